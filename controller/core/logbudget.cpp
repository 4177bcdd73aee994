/*
 * Counts log lines and bytes in one window under a mutex. admit and drain both go through
 * rollLocked, which opens a new window once the old one is over and hands back the notice for what
 * the old one dropped.
 */
#include "controller/core/logbudget.h"

#include <fmt/format.h>

#include "common/gostr.h"

namespace zelk {

std::string logBudgetNotice(int64_t dropped) {
  return fmt::format("журнал: пропущено строк: {} (больше 1000 строк или 1 МиБ за минуту)", dropped);
}

std::string logName(std::string_view name) {
  constexpr size_t kMax = 256;
  if (name.size() <= kMax) return std::string(name);
  return cutUTF8(name, kMax) + "…";
}

std::string LogBudget::rollLocked(Clock::time_point now) {
  if (started_ && now - start_ < window_) return "";
  std::string notice = dropped_ > 0 ? logBudgetNotice(dropped_) : "";
  start_ = now;
  started_ = true;
  lines_ = bytes_ = dropped_ = 0;
  return notice;
}

bool LogBudget::admit(size_t bytes, std::string& notice, Clock::time_point now) {
  std::lock_guard lk(mu_);
  notice = rollLocked(now);
  // A refused line is charged to neither counter, so a shorter one can still fit in the same
  // window.
  if (lines_ >= maxLines_ || bytes_ + static_cast<int64_t>(bytes) > maxBytes_) {
    dropped_++;
    return false;
  }
  lines_++;
  bytes_ += static_cast<int64_t>(bytes);
  return true;
}

std::string LogBudget::drain(Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (!started_ || dropped_ == 0) return "";
  return rollLocked(now);
}

}  // namespace zelk

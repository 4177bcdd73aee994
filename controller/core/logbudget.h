// A budget for log lines written on behalf of outside peers: at most
// maxLines lines and maxBytes bytes per window (one minute by default); what
// goes over is dropped and counted, and one line says how many were dropped
// once the window is over. Also the cut applied to names such lines carry.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zelk {

class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogBudget(int64_t maxLines = 1000, int64_t maxBytes = 1 << 20,
                     Clock::duration window = std::chrono::minutes(1))
      : maxLines_(maxLines), maxBytes_(maxBytes), window_(window) {}

  // Whether a line of `bytes` bytes may be written now. When an earlier
  // window dropped lines, `notice` receives the line that says so (to be
  // written first); otherwise it is left empty.
  bool admit(size_t bytes, std::string& notice, Clock::time_point now = Clock::now());
  // The notice of a finished window that dropped lines, "" otherwise; for a
  // periodic task, so the count appears even when no further line comes.
  std::string drain(Clock::time_point now = Clock::now());

 private:
  std::string rollLocked(Clock::time_point now);
  int64_t maxLines_, maxBytes_;
  Clock::duration window_;
  std::mutex mu_;
  Clock::time_point start_{};
  bool started_ = false;
  int64_t lines_ = 0, bytes_ = 0, dropped_ = 0;
};

// The text of a dropped-lines notice.
std::string logBudgetNotice(int64_t dropped);

// A name as log lines show it: at most 256 bytes, cut at a code-point
// boundary, with "…" appended when cut.
std::string logName(std::string_view name);

}  // namespace zelk

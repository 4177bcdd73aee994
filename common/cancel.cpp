/*
 * Implements the token as a flag, a condition variable and an eventfd in one state that copies
 * share, so a single cancel() wakes both sleepers and pollers.
 */
#include "common/cancel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelk {

struct Cancel::State {
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~State() {
    if (efd >= 0) ::close(efd);
  }
};

Cancel::Cancel() : st_(std::make_shared<State>()) {}

void Cancel::cancel() const {
  {
    // The flag flips under the mutex so a sleeper cannot test it, miss the notify and then wait
    // out its full time.
    std::lock_guard lk(st_->mu);
    if (st_->done.exchange(true)) return;
  }
  st_->cv.notify_all();
  if (st_->efd >= 0) {
    uint64_t one = 1;
    (void)!::write(st_->efd, &one, sizeof one);
  }
}

bool Cancel::cancelled() const { return st_->done.load(); }

bool Cancel::sleepFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, d, [&] { return st_->done.load(); });
}

int Cancel::fd() const { return st_->efd; }

}  // namespace zelk

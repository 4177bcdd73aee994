// A cancellation token for long jobs that run on threads of their own. The
// owner keeps a copy and calls cancel(); the job checks cancelled(), sleeps
// with sleepFor (which ends early on cancel) and may poll fd(), which becomes
// readable once cancelled. Copies share one state; a default token can be
// cancelled like any other. Thread-safe.
#pragma once

#include <chrono>
#include <memory>

namespace zelk {

class Cancel {
 public:
  Cancel();
  void cancel() const;
  bool cancelled() const;
  // Waits up to d; true when cancelled (before or during the wait).
  bool sleepFor(std::chrono::milliseconds d) const;
  // Descriptor readable once cancelled (for poll); -1 when none could be made,
  // in which case waiters poll cancelled() at short intervals.
  int fd() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace zelk

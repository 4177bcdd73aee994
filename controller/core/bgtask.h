// Background tasks of the daemon's supervision loop. A kind of task runs at
// most once at a time: the loop starts it (the kind is then busy), the task
// runs on a thread of its own and leaves its one report in the kind's slot,
// then wakes the loop; the loop takes the report on its own thread, which
// clears busy, and runs the kind's handler. A failure that escapes the task
// is caught at its boundary and turned into a report. The thread is
// detached: a task still running when the daemon ends does not hold up the
// exit (the daemon then ends with _exit, see tasksRunning in the loop).
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace zelk {

template <class R>
class BgTask {
 public:
  // wake is called (on the task's thread) after the report was left.
  explicit BgTask(std::function<void()> wake) : sh_(std::make_shared<Shared>()) { sh_->wake = std::move(wake); }

  // Loop thread only.
  bool busy() const { return busy_; }

  // Loop thread only. Starts work unless busy; a failure escaping work is
  // reported as onFailure(its text). False when nothing was started.
  bool start(std::function<R()> work, std::function<R(const std::string&)> onFailure) {
    if (busy_) return false;
    std::shared_ptr<Shared> sh = sh_;
    try {
      std::thread([sh, work = std::move(work), onFailure = std::move(onFailure)] {
        std::optional<R> r;
        try {
          r = work();
        } catch (const std::exception& e) {
          r = onFailure(e.what());
        } catch (...) {
          r = onFailure("unknown failure");
        }
        {
          std::lock_guard lk(sh->mu);
          sh->report = std::move(r);
        }
        sh->wake();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    busy_ = true;
    return true;
  }

  // Loop thread only: the report, when one has arrived; taking it ends busy.
  std::optional<R> take() {
    std::optional<R> r;
    {
      std::lock_guard lk(sh_->mu);
      r = std::exchange(sh_->report, std::nullopt);
    }
    if (r) busy_ = false;
    return r;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::optional<R> report;  // the slot: room for one
    std::function<void()> wake;
  };
  std::shared_ptr<Shared> sh_;
  bool busy_ = false;
};

// A kind of task that may run several at a time (the newest request
// supersedes older ones, which the caller cancels). Reports wait in a queue
// with room for `room`; a task that finds no room drops its report, and a
// task may report nothing. A failure escaping work goes to onFailure and is
// no report.
template <class R>
class BgQueue {
 public:
  BgQueue(size_t room, std::function<void()> wake) : sh_(std::make_shared<Shared>()) {
    sh_->room = room;
    sh_->wake = std::move(wake);
  }

  // Loop thread only. False when no thread could be started.
  bool start(std::function<std::optional<R>()> work, std::function<void(const std::string&)> onFailure) {
    std::shared_ptr<Shared> sh = sh_;
    sh->running++;
    try {
      std::thread([sh, work = std::move(work), onFailure = std::move(onFailure)] {
        std::optional<R> r;
        try {
          r = work();
        } catch (const std::exception& e) {
          onFailure(e.what());
        } catch (...) {
          onFailure("unknown failure");
        }
        if (r) {
          std::lock_guard lk(sh->mu);
          if (sh->reports.size() < sh->room) sh->reports.push_back(std::move(*r));
        }
        sh->running--;
        sh->wake();
      }).detach();
    } catch (const std::system_error&) {
      sh->running--;
      return false;
    }
    return true;
  }

  // Loop thread only: the reports that arrived, oldest first.
  std::deque<R> takeAll() {
    std::lock_guard lk(sh_->mu);
    return std::exchange(sh_->reports, {});
  }

  // Tasks that have not ended yet (any thread).
  int running() const { return sh_->running.load(); }

 private:
  struct Shared {
    std::mutex mu;
    std::deque<R> reports;
    size_t room = 1;
    std::atomic<int> running{0};
    std::function<void()> wake;
  };
  std::shared_ptr<Shared> sh_;
};

}  // namespace zelk

/*
 * Runs posted jobs one by one on a worker thread; post and loop share waiting_ under mu_, and the
 * destructor sets stop_ there before joining.
 */
#include "bridge/tasklane.h"

#include <exception>

#include "bridge/log.h"

namespace zelk::bridge {

TaskLane::TaskLane(size_t room) : room_(room), worker_([this] { loop(); }) {}

TaskLane::~TaskLane() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    waiting_.clear();
  }
  cv_.notify_all();
  worker_.join();
}

bool TaskLane::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    // The running job has already left waiting_, so a room of 2 allows one running and two
    // waiting.
    if (stop_ || waiting_.size() >= room_) return false;
    waiting_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void TaskLane::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stop_ || !waiting_.empty(); });
      if (stop_) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      logf("task: {}", e.what());
    }
  }
}

}  // namespace zelk::bridge

// A worker thread with a bounded line of jobs: the jobs run one at a time in
// the order they were posted; a post finds room for at most `room` waiting
// jobs and is refused beyond that. Used for the archive and exemption
// requests, so a client that pipelines them cannot make the service build
// any number of archives at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zelk::bridge {

class TaskLane {
 public:
  explicit TaskLane(size_t room);
  // Lets the running job end, drops the waiting ones.
  ~TaskLane();
  TaskLane(const TaskLane&) = delete;
  TaskLane& operator=(const TaskLane&) = delete;

  // Queues job; false (job dropped) when `room` jobs are waiting already.
  // An exception of a job is logged and the next job runs.
  [[nodiscard]] bool post(std::function<void()> job);

 private:
  void loop();
  const size_t room_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> waiting_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace zelk::bridge

// One controller "stream" child for every client subscribed to "stream":
// started with the first listener, kept 5 s after the last one leaves,
// restarted with a growing back-off while listeners remain, killed with its
// process group. Its valid JSON lines go out as "stream" events.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio/steady_timer.hpp>

namespace zelk::bridge {

class Server;

// The next restart delay: 2 s after a run of 10 s or more, else double the
// last one, at most 30 s.
std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds ran, std::chrono::nanoseconds backoff);
// Whether a stream output line is forwarded; sets data to the trimmed line.
bool streamLineData(std::string_view line, std::string_view& data);

class StreamMgr {
 public:
  StreamMgr(Server& s, std::chrono::nanoseconds backoff);
  ~StreamMgr();
  void acquire();
  void release();
  bool running();
  void stopNow();

 private:
  struct Child;
  void startLocked();
  void killLocked();
  void readChild(std::shared_ptr<Child> ch);
  // Runs fn on the long-lived starter thread and waits for it: the child's
  // parent-death signal follows the thread that started it.
  void onStarter(const std::function<void()>& fn);
  void starterLoop();

  Server& s_;
  std::mutex mu_;
  int n_ = 0;
  std::shared_ptr<Child> cmd_;
  std::unique_ptr<boost::asio::steady_timer> stopT_;
  std::unique_ptr<boost::asio::steady_timer> restartT_;
  std::chrono::nanoseconds backoff_;

  std::mutex stMu_;
  std::condition_variable stCv_;
  std::deque<std::function<void()>> stQueue_;
  std::thread starter_;
};

}  // namespace zelk::bridge

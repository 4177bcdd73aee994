// Background-task plumbing of the supervision loop and the gateway refresh
// schedule.
#include "controller/core/daemon_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "controller/core/bgtask.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(GatewayRefreshInterval, ThirtyMinutesOrThreePerMissUpToFifteen) {
  struct Case {
    int misses;
    int minutes;
  } cases[] = {{0, 30}, {1, 3}, {2, 6}, {3, 9}, {4, 12}, {5, 15}, {6, 15}, {100, 15}};
  for (const auto& c : cases) EXPECT_EQ(gatewayRefreshInterval(c.misses).count(), c.minutes) << c.misses;
}

// A wake-up the test can wait on, standing in for the loop.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  void wake() {
    std::lock_guard lk(mu);
    wakes++;
    cv.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return wakes >= n; });
  }
};

TEST(BgTask, OneAtATimeReportOnceAndFailuresBecomeReports) {
  Waker w;
  BgTask<int> t([&] { w.wake(); });
  std::atomic<bool> release{false};
  ASSERT_TRUE(t.start(
      [&] {
        while (!release) std::this_thread::sleep_for(1ms);
        return 7;
      },
      [](const std::string&) { return -1; }));
  EXPECT_TRUE(t.busy());
  EXPECT_FALSE(t.start([] { return 8; }, [](const std::string&) { return -1; })) << "a second one while busy";
  EXPECT_FALSE(t.take());
  release = true;
  ASSERT_TRUE(w.waitFor(1));
  EXPECT_TRUE(t.busy()) << "busy until the loop has taken the report";
  auto r = t.take();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_FALSE(t.busy());
  EXPECT_FALSE(t.take()) << "one report, taken once";

  std::string seen;
  ASSERT_TRUE(t.start([]() -> int { throw std::runtime_error("boom"); },
                      [&](const std::string& what) {
                        seen = what;
                        return -1;
                      }));
  ASSERT_TRUE(w.waitFor(2));
  r = t.take();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, -1);
  EXPECT_EQ(seen, "boom");
}

}  // namespace
}  // namespace zelk

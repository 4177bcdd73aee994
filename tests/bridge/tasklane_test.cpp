// The bounded job line behind the archive and exemption requests.
#include "bridge/tasklane.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/harness.h"
#include "bridge/log.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

TEST(BridgeTaskLane, OneAtATimeInOrderWithBoundedRoom) {
  TempDir dir;
  bridge::initLog(dir.file("log"));
  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](const std::string& what) {
    std::lock_guard lk(mu);
    ran.push_back(what);
  };
  std::promise<void> started, release;
  auto releasedF = release.get_future().share();
  {
    // The inner scope ends the lane before the checks below read ran without the lock.
    bridge::TaskLane lane(2);
    ASSERT_TRUE(lane.post([&] {
      started.set_value();
      releasedF.wait();
      note("a");
    }));
    // Once the first job has begun it no longer waits in line. Posting earlier could find it still
    // holding one of the two places, and "c" would be refused.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    // The running job leaves room for two waiting ones.
    EXPECT_TRUE(lane.post([&] { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(lane.post([&] { note("c"); }));
    EXPECT_FALSE(lane.post([&] { note("refused"); }));
    release.set_value();
    // The throwing job notes nothing, so two entries mean "a" and "c": the exception was caught
    // and the line went on.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return ran.size() == 2;
    }));
    // Room again once the line has drained.
    std::promise<void> done;
    EXPECT_TRUE(lane.post([&] {
      note("d");
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_NE(readFileOr(dir.file("log")).find("task: boom"), std::string::npos);
  bridge::initLog("");
}

TEST(BridgeTaskLane, EndingDropsWaitingJobs) {
  std::promise<void> started, release;
  auto releasedF = release.get_future().share();
  bool ranWaiting = false;
  // Declared outside the block because it must still run while the lane's destructor waits.
  std::thread releaser;
  {
    bridge::TaskLane lane(4);
    ASSERT_TRUE(lane.post([&] {
      started.set_value();
      releasedF.wait();
    }));
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(lane.post([&] { ranWaiting = true; }));
    // The destructor blocks this thread until the running job returns, so another thread has to
    // release it. The 100 ms let the destructor start first; with an earlier release the waiting
    // job could run and set ranWaiting.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      release.set_value();
    });
  }  // waits for the running job only
  releaser.join();
  EXPECT_FALSE(ranWaiting);
}

}  // namespace
}  // namespace zelk::test

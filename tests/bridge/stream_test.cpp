// The stream manager and event fan-out to slow clients.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "bridge/harness.h"
#include "common/procinfo.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// Running and not a zombie (an orphan's zombie stays until pid 1 reaps it).
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0 && procState(pid) != 'Z'; }

// The end of a process, seen through a pidfd opened while it runs.
class EndWatch {
 public:
  explicit EndWatch(pid_t pid) : fd_(int(::syscall(SYS_pidfd_open, pid, 0))) { EXPECT_GE(fd_, 0) << pid; }
  ~EndWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;
  // When the process ended; nothing when it still runs after the limit.
  std::optional<Clock::time_point> wait(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) == 1) return Clock::now();
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

pid_t streamPid(const BridgeEnv& env) { return pid_t(std::atoi(readFileOr(env.fake + "/stream.pid", "0").c_str())); }

int starts(const BridgeEnv& env) {
  std::string t = readFileOr(env.fake + "/stream.starts");
  return int(std::count(t.begin(), t.end(), '\n'));
}

TEST(BridgeStream, SharedChildFilteredLinesAndIdleStop) {
  ZELK_REQUIRE_ROOT();
  NsOptions opt;
  opt.ownPids = true;
  inNamespaces([] {
    BridgeEnv env;
    env.set("stream.lines", "ok\n{\n{}\n {\"tr\":{\"up\":1.0}} \n");
    env.start();
    LineClient a(17830), b(17830), watcher(17830);
    EXPECT_EQ(a.request(R"({"cmd":"sub","args":{"topics":["stream","stream"]}})")["data"]["topics"],
              json::array({"stream"}));
    b.request(R"({"cmd":"sub","args":{"topics":["stream"]}})");
    // Only valid JSON lines arrive, trimmed and unchanged. The child was
    // started by a's subscription, so b may join in the middle of the first
    // round of lines: a first line that ends a round is skipped (and checked).
    const std::string empty = R"({"ev":"stream","data":{}})", traffic = R"({"ev":"stream","data":{"tr":{"up":1.0}}})";
    std::vector<std::string> got;
    for (bool first = true; got.size() < 4; first = false) {
      auto l = b.readLine(5s);
      ASSERT_TRUE(l);
      if (first && *l == traffic) continue;
      got.push_back(*l);
    }
    EXPECT_EQ(got[0], empty);
    EXPECT_EQ(got[1], traffic);
    EXPECT_EQ(got[2], got[0]);
    EXPECT_EQ(starts(env), 1) << "listeners share one child";
    pid_t child = streamPid(env);
    EXPECT_TRUE(alive(child));
    EXPECT_EQ(watcher.request(R"({"cmd":"info"})")["data"]["stream_running"], true);

    // The client that started it goes away: the child stays.
    a.request(R"({"cmd":"unsub","args":{"topics":["stream"]}})");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(alive(child));
    // Unsubscribe, subscribe again 2 s later, unsubscribe again: the new
    // listener cancelled the first stop, so the same child goes on until 5 s
    // after the second unsubscription (a later stop is no fault).
    EndWatch childEnd(child);
    b.request(R"({"cmd":"unsub","args":{"topics":["stream"]}})");
    std::this_thread::sleep_for(2s);
    b.request(R"({"cmd":"sub","args":{"topics":["stream"]}})");
    EXPECT_TRUE(alive(child));
    auto second = Clock::now();
    b.request(R"({"cmd":"unsub","args":{"topics":["stream"]}})");
    auto end = childEnd.wait(20s);
    ASSERT_TRUE(end) << "never stopped";
    EXPECT_GE(*end - second, 5s);
    EXPECT_EQ(starts(env), 1);
    EXPECT_TRUE(eventually([&] { return env.log().find("stream: stopped (no listeners)") != std::string::npos; }));
    EXPECT_EQ(watcher.request(R"({"cmd":"info"})")["data"]["stream_running"], false);

    // A listener that closes its connection leaves as well: a new child,
    // killed 5 s after the close.
    b.request(R"({"cmd":"sub","args":{"topics":["stream"]}})");
    ASSERT_TRUE(eventually([&] { return starts(env) == 2 && streamPid(env) != child && alive(streamPid(env)); }));
    pid_t child2 = streamPid(env);
    EndWatch child2End(child2);
    auto closed = Clock::now();
    { LineClient gone = std::move(b); }
    end = child2End.wait(20s);
    ASSERT_TRUE(end) << "never stopped";
    EXPECT_GE(*end - closed, 5s);
  }, opt);
}

TEST(BridgeStream, ChildDiesWithTheBridge) {
  ZELK_REQUIRE_ROOT();
  NsOptions opt;
  opt.ownPids = true;
  inNamespaces([] {
    BridgeEnv env;
    env.start();
    {
      // Started by a client that leaves again at once.
      LineClient a(17830);
      a.request(R"({"cmd":"sub","args":{"topics":["stream"]}})");
    }
    LineClient b(17830);
    b.request(R"({"cmd":"sub","args":{"topics":["stream"]}})");
    ASSERT_TRUE(eventually([&] { return alive(streamPid(env)); }));
    pid_t child = streamPid(env);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(alive(child));
    ::kill(env.proc->pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !alive(child); }, 3s)) << "the stream child dies with the bridge";
  }, opt);
}

TEST(BridgeStream, RestartBackoffAndOverlongLine) {
  ZELK_REQUIRE_ROOT();
  NsOptions opt;
  opt.ownPids = true;
  inNamespaces([] {
    BridgeEnv env;
    // One line of 5 MiB without an end, then the child would go on forever.
    writeFileOrDie(env.fake + "/stream.lines", std::string(5u << 20, 'x'));
    env.start();
    LineClient c(17830);
    c.request(R"({"cmd":"sub","args":{"topics":["stream"]}})");
    ASSERT_TRUE(eventually([&] { return env.log().find("stream: zelkctl stream ended, again in 4s") != std::string::npos; }, 10s))
        << env.log();
    EXPECT_EQ(c.request(R"({"cmd":"ping"})").value("ok", false), true) << "an over-long line hangs nothing";
    // A child that ends at once is restarted after the back-off.
    env.unset("stream.lines");
    env.set("stream.count", "1");
    ASSERT_TRUE(eventually([&] { return starts(env) >= 2; }, 6s));
    EXPECT_TRUE(eventually([&] { return env.log().find("again in 8s") != std::string::npos; }, 5s)) << env.log();
  }, opt);
}

TEST(BridgeStream, SlowClientLosesOnlyItsOwnEvents) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    // Small socket buffers in this namespace: writes to a client that does
    // not read stall after a few dozen lines, not after megabytes.
    writeFileOrDie("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 65536");
    writeFileOrDie("/proc/sys/net/ipv4/tcp_rmem", "4096 16384 65536");
    BridgeEnv env;
    std::string lines;
    for (int i = 0; i < 100; i++) lines += "{\"pad\":\"" + std::string(4000, 'p') + "\"}\n";
    env.set("stream.lines", lines);
    env.set("stream.every", "0.01");
    env.start();
    LineClient slow(17830), fast(17830);
    int rcv = 4096;
    ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    slow.request(R"({"cmd":"sub","args":{"topics":["stream"]}})");
    fast.request(R"({"cmd":"sub","args":{"topics":["stream"]}})");
    // Both clients are offered every event. The slow one holds at most its
    // queue of 512 lines, one write of 64 and its socket buffers; once the
    // fast one has read far more than that, the slow one's queue is full and
    // the fast one still gets events.
    int n = 0;
    while (n < 1000 && fast.nextEvent("stream", 5s)) n++;
    ASSERT_EQ(n, 1000);
    // The slow client asks for something: its reply cannot be queued, and
    // 10 s later it is closed.
    slow.send(R"({"cmd":"ping"})");
    EXPECT_TRUE(eventually([&] { return env.log().find("does not read: dropped") != std::string::npos; }, 15s))
        << env.log();
    EXPECT_EQ(fast.request(R"({"cmd":"ping"})", 5s).value("ok", false), true);
  });
}

}  // namespace
}  // namespace zelk::test

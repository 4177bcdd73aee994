// The live stream: line cadence and keys, its end after its limit, after its
// parent's exit (adopted by pid 1 or by a subreaper) and after its reader
// has gone.
#include "controller/api/traffic.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "controller/core/paths.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Stream, LoopStopsAtItsLimitOnePerInterval) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  StreamOptions o;
  o.limit = 450ms;
  o.interval = 100ms;
  o.fd = p[1];
  o.line = [](int64_t n) { return "line " + std::to_string(n); };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(apiStream(o), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(p[1]);
  // One line per interval until the limit (a loaded machine may fit fewer).
  std::string got = drain(p[0]), want;
  int n = 0;
  while (want.size() < got.size()) want += "line " + std::to_string(n++) + "\n";
  EXPECT_EQ(got, want);
  EXPECT_GE(n, 2);
  EXPECT_LE(n, 5);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2s);
  ::close(p[0]);
}

TEST(Stream, LoopEndsWhenTheReaderHasGone) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  StreamOptions o;
  o.interval = 10ms;
  o.fd = p[1];
  o.line = [](int64_t) { return std::string("x"); };
  EXPECT_EQ(apiStream(o), 0);  // SIGPIPE ignored, the failed write ends it
  ::close(p[1]);
}

// Lines 1, 4, 7, … carry the snapshot; every line the traffic totals.
TEST(Stream, LineKeys) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    TempDir data, mod;
    setPaths(mod.path, data.path);
    Settings s = loadSettings();
    for (int64_t n = 0; n < 5; n++) {
      auto [doc, err] = parseOJSON(streamLine(n, s));
      ASSERT_FALSE(err);
      std::vector<std::string> keys;
      for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
      if (n % 3 == 0)
        EXPECT_EQ(keys, (std::vector<std::string>{"s", "tr"})) << n;
      else
        EXPECT_EQ(keys, std::vector<std::string>{"tr"}) << n;
      std::vector<std::string> tr;
      for (auto it = doc["tr"].begin(); it != doc["tr"].end(); ++it) tr.push_back(it.key());
      EXPECT_EQ(tr, (std::vector<std::string>{"conns", "down", "ok", "t", "up"}));
      EXPECT_EQ(doc["tr"]["ok"], false);
      EXPECT_GT(doc["tr"]["t"].get<int64_t>(), 1700000000000);
    }
  });
}

// Starts `zelkctl stream` from a short-lived middle process, so the stream
// is adopted when the middle ends; returns how long the stream lived on.
// Runs in the caller, which must be the process that adopts orphans.
double lifeAfterParentExit(const std::string& dataDir, const std::string& modDir) {
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t s = ::fork();
    if (s == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::setenv("ZELK_DATA", dataDir.c_str(), 1);
      ::setenv("ZELK_MODDIR", modDir.c_str(), 1);
      std::string bin = test::binPath("zelkctl");
      ::execl(bin.c_str(), bin.c_str(), "stream", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(1500ms);  // the stream is well under way
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(middle, &st, 0);
  auto t0 = std::chrono::steady_clock::now();
  // The stream is now our child: wait for it, 10 s at most.
  for (;;) {
    pid_t p = ::waitpid(-1, &st, WNOHANG);
    if (p > 0) break;
    if (std::chrono::steady_clock::now() - t0 > 10s) {
      ::kill(0, SIGKILL);
      return 99;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Stream, EndsSoonAfterParentExitUnderPid1) {
  ZELK_REQUIRE_ROOT();
  test::NsOptions o;
  o.ownPids = true;
  test::inNamespaces(
      [] {
        ASSERT_EQ(::getpid(), 1);
        TempDir data, mod;
        EXPECT_LT(lifeAfterParentExit(data.path, mod.path), 2.5);
      },
      o);
}

TEST(Stream, EndsSoonAfterParentExitUnderSubreaper) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir data, mod;
    EXPECT_LT(lifeAfterParentExit(data.path, mod.path), 2.5);
  });
}

TEST(Stream, HeadOfOneLineEndsWithStatus0) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    TempDir data, mod;
    auto env = test::ctlEnv(data, mod);
    test::ProcResult r = test::runProc(
        {"/bin/bash", "-c", "\"$0\" stream | head -1; echo \"status=${PIPESTATUS[0]}\"", test::binPath("zelkctl")},
        env, "", 30);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto lines = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(lines.rfind("{\"s\":{\"running\":false", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nstatus=0\n"), std::string::npos) << r.out;
  });
}

}  // namespace
}  // namespace zelk

// The shared main of the test programs, run as the controller would run
// itself and as ctest runs a test.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace zelk::test {
namespace {

std::string self() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  EXPECT_GT(n, 0);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

TEST(TestMain, RefusesCommandWordsAndTakesFrameworkFlags) {
  struct Case {
    std::vector<std::string> args;
    bool refused;
  } cases[] = {
      {{"daemon"}, true},
      {{"router"}, true},
      {{"--gtest_list_tests", "probe"}, true},
      {{"-x"}, true},
      {{"--gtest_list_tests", "--gtest_filter=TestMain.*"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{self()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcResult r = runProc(argv, {}, "", 120);
    SCOPED_TRACE(testing::PrintToString(c.args));
    if (c.refused) {
      EXPECT_NE(r.exitCode, 0);
      EXPECT_EQ(r.out, "") << "no test may run";
      EXPECT_NE(r.err.find("\"" + c.args.back() + "\""), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(r.out.find("RefusesCommandWordsAndTakesFrameworkFlags"), std::string::npos) << r.out;
    }
  }
}

// Code takes a parent of pid 1 for the sign of an orphan (the controller's
// stream ends then): the tests never run as a child of pid 1.
TEST(TestMain, TestsDoNotLookOrphaned) { EXPECT_NE(::getppid(), 1); }

// Run by the test below only: leaves a process running, detached in a
// session of its own, that holds the descriptor named by ZELK_TEST_HOLD_FD
// and writes one byte to it when it is up.
TEST(TestMain, DISABLED_LeavesADetachedProcessRunning) {
  const char* fdText = std::getenv("ZELK_TEST_HOLD_FD");
  if (!fdText) GTEST_SKIP() << "run by NothingATestStartsOutlivesTheProgram";
  int fd = std::atoi(fdText);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      int null = ::open("/dev/null", O_RDWR);
      for (int i = 0; i < 3; i++) ::dup2(null, i);
      (void)!::write(fd, "u", 1);
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    }
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
}

TEST(TestMain, NothingATestStartsOutlivesTheProgram) {
  ZELK_REQUIRE_ROOT();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // inherited on purpose
  ProcResult r = runProc({self(), "--gtest_also_run_disabled_tests",
                          "--gtest_filter=TestMain.DISABLED_LeavesADetachedProcessRunning"},
                         {{"ZELK_TEST_HOLD_FD", std::to_string(p[1])}}, "", 120);
  ::close(p[1]);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // The byte of the detached process, then the end of the pipe once every
  // holder is gone; the bound only catches a holder that never goes.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd pf{p[0], POLLIN, 0};
    ASSERT_TRUE(std::chrono::steady_clock::now() < deadline) << "still held after the program ended; got \"" << got << "\"";
    if (::poll(&pf, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(p[0], &c, 1);
    if (n <= 0) break;
    got += c;
  }
  ::close(p[0]);
  EXPECT_EQ(got, "u") << "the detached process never started";
}

}  // namespace
}  // namespace zelk::test

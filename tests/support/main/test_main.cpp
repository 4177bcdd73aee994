// The main of every test program.
//
// A test program takes only the test framework's flags. The controller starts
// its own executable with a command word ("daemon", "router", ...); when a
// test reaches such a start in-process, that executable is the test program,
// which must then end at once instead of running every test again.
//
// As root, the tests run in a pid namespace of their own (pid 1 is a small
// reaper, with a fresh /proc in a private mount namespace): whatever a test
// starts, even detached in a session of its own, ends with the program.
// Under ctest every test is a program run of its own, so each test gets its
// own namespace.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

namespace {

bool isFrameworkFlag(std::string_view a) {
  if (a == "--help" || a == "-h" || a == "-?" || a == "/?") return true;
  while (!a.empty() && (a.front() == '-' || a.front() == '/')) a.remove_prefix(1);
  return a.starts_with("gtest_") || a.starts_with("gtest-") || a.starts_with("gmock_") || a.starts_with("gmock-");
}

pid_t g_forwardTo = 0;
void forwardSignal(int sig) {
  if (g_forwardTo > 0) ::kill(g_forwardTo, sig);
}
void forwardStopSignals(pid_t to) {
  g_forwardTo = to;
  struct sigaction sa {};
  sa.sa_handler = forwardSignal;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
}

// Ends this process the way a child with wait status st ended.
[[noreturn]] void endLike(int st) {
  if (WIFSIGNALED(st)) {
    ::signal(WTERMSIG(st), SIG_DFL);
    ::raise(WTERMSIG(st));
    ::_exit(128 + WTERMSIG(st));
  }
  ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
}

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "test main: %s: %s\n", what, strerror(errno));
  ::_exit(3);
}

// Waits for child (forwarding stop signals to it) and reaps every other child
// meanwhile; returns child's wait status.
int waitReaping(pid_t child) {
  forwardStopSignals(child);
  int st = 0;
  for (;;) {
    pid_t w = ::waitpid(-1, &st, 0);
    if (w == child) return st;
    if (w < 0 && errno != EINTR) fail("waitpid");
  }
}

// Returns in the process that runs the tests; the processes around it end
// the way the tests end.
[[maybe_unused]] void runInOwnPidNamespace() {
  if (::geteuid() != 0) return;
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    fprintf(stderr, "test main: no pid namespace of its own (%s); the tests run without one\n", strerror(errno));
    return;
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount --make-rprivate /");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
  fflush(stdout);
  fflush(stderr);
  pid_t init = ::fork();
  if (init < 0) fail("fork");
  if (init == 0) {
    ::close(sv[0]);
    // Ends with the outer process whenever that goes (looked at once after
    // asking, for an end before).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd p{sv[1], POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ::_exit(3);
    ::umount2("/proc", MNT_DETACH);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail("mount /proc");
    // Pid 1 reaps orphans until pid 2 ends; its own end then kills whatever
    // is left. Pid 2 only waits for the tests (pid 3) and reports their
    // status, so that the tests' parent is never pid 1, which code takes for
    // the sign of an orphan.
    pid_t middle = ::fork();
    if (middle < 0) fail("fork");
    if (middle > 0) {
      waitReaping(middle);
      ::_exit(0);
    }
    pid_t tests = ::fork();
    if (tests < 0) fail("fork");
    if (tests > 0) {
      int st = waitReaping(tests);
      (void)!::write(sv[1], &st, sizeof st);
      ::_exit(0);
    }
    ::close(sv[1]);
    return;
  }
  ::close(sv[1]);
  forwardStopSignals(init);
  int st = 0;
  while (::waitpid(init, &st, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  int testsSt = 0;
  ssize_t n;
  while ((n = ::read(sv[0], &testsSt, sizeof testsSt)) < 0 && errno == EINTR) {
  }
  if (n != sizeof testsSt) {
    fprintf(stderr, "test main: the tests ended without a status (namespace status %d)\n", st);
    ::_exit(3);
  }
  endLike(testsSt);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  for (int i = 1; i < argc; i++) {
    if (!isFrameworkFlag(argv[i])) {
      fprintf(stderr, "%s: a test program takes no command word (\"%s\"); only test framework flags\n", argv[0],
              argv[i]);
      return 2;
    }
  }
#ifndef ZELK_TEST_MAIN_NO_PIDNS
  runInOwnPidNamespace();
#endif
  return RUN_ALL_TESTS();
}

/*
 * Starts real programs and checks what a caller gets back: trimmed output, error text, wait status
 * and the state of the processes left behind. The Run tests go through the call that feeds input,
 * collects output and waits under a time limit. The Spawn tests start a child with chosen options
 * and reap it themselves with waitExit, except where it is detached. Several tests use a 30 s
 * sleeper with a much shorter bound on elapsed time, so a wait on the wrong process shows up as a
 * failure. Pid files and /proc tell what became of processes that are not direct children.
 */
#include "common/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::readFileOr;
using test::TempDir;
using test::writeFileOrDie;

// True once pid is gone or a zombie (waits up to 3 s for the kernel to finish it).
bool goneSoon(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    std::string stat = readFileOr("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold blanks or a ')', so the last ')'
    // is the only sure end of it. In "412 (sleep) Z 1 ..." the state letter is two characters
    // after it.
    auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Polls for about 3 s until the shell has written the pid, and gives -1 if it never does. Text
// that is not a number comes back as 0 from atoi, so callers must check for a value above 0.
pid_t readPidFile(const std::string& path) {
  for (int i = 0; i < 300; ++i) {
    std::string s = readFileOr(path);
    // The closing newline proves that the whole number is there. Without this check a read in
    // mid-write could turn 1234 into 12.
    if (!s.empty() && s.back() == '\n') return pid_t(std::atoi(s.c_str()));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(Run, OutputAndErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string out;
    std::string err;  // "" for success
  };
  // In the last row no input is passed, so cat must meet end of file at once. If it inherited an
  // open terminal or pipe instead, it would sit there until the 10 s limit.
  const Case cases[] = {
      {"stdout and stderr interleave in write order",
       {"sh", "-c", "echo one; echo two >&2; echo three; echo four >&2"},
       "one\ntwo\nthree\nfour",
       ""},
      {"surrounding white space trimmed, inner kept",
       {"printf", "  \n\t a  b \n\n"},
       "a  b",
       ""},
      {"exit status", {"sh", "-c", "echo partial; exit 3"}, "partial", "exit status 3"},
      {"killed by a signal", {"sh", "-c", "kill -TERM $$"}, "", "signal: terminated"},
      {"program not on PATH",
       {"zelk-no-such-program"},
       "",
       "exec: \"zelk-no-such-program\": executable file not found in $PATH"},
      {"path that does not exist",
       {"/nonexistent/zelk-prog"},
       "",
       "fork/exec /nonexistent/zelk-prog: no such file or directory"},
      {"standard input is the null device", {"cat"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program name goes to run separately, so the arguments start at the second element.
    std::vector<std::string> args(c.argv.begin() + 1, c.argv.end());
    auto [out, err] = run(10s, c.argv[0], args);
    EXPECT_EQ(out, c.out);
    // An Error without a failure prints as "<nil>", which is why an empty expectation is
    // translated before comparing.
    EXPECT_EQ(err.str(), c.err.empty() ? "<nil>" : c.err);
  }
}

TEST(Run, StandardInput) {
  {
    auto [out, err] = run(10s, "cat", {}, std::string("hello\nworld\n"));
    EXPECT_TRUE(err.ok()) << err.str();
    EXPECT_EQ(out, "hello\nworld");
  }
  {
    // More than a pipe buffer holds, so writing and reading must interleave.
    std::string big(4 << 20, 'x');
    // 4 << 20 is 4194304 bytes. Writing all of it before reading, or the reverse, could block both
    // sides, and a lost tail would show in the count that wc prints.
    auto [out, err] = run(20s, "wc", {"-c"}, big);
    EXPECT_TRUE(err.ok()) << err.str();
    EXPECT_EQ(out, std::to_string(big.size()));
  }
  {
    // A program that never reads its input: no SIGPIPE for us, its own status.
    auto [out, err] = run(20s, "sh", {"-c", "exit 0"}, std::string(4 << 20, 'y'));
    EXPECT_TRUE(err.ok()) << err.str();
  }
  {
    // An empty string is still supplied input, unlike no input at all; cat has to see it end at
    // once.
    auto [out, err] = run(10s, "cat", {}, std::string());
    EXPECT_TRUE(err.ok()) << err.str();
    EXPECT_EQ(out, "");
  }
}

TEST(Run, TimeoutKillsTheWholeProcessGroup) {
  TempDir dir;
  std::string pidFile = dir.file("grandchild.pid");
  // The grandchild inherits the output pipe and would keep it open for 30 s.
  auto start = std::chrono::steady_clock::now();
  // The final wait keeps the shell alive until the limit strikes. A non-interactive shell leaves
  // its background jobs in its own process group, so a kill sent to the group reaches the sleeper
  // too.
  auto [out, err] =
      run(300ms, "sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; echo started; wait"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.str(), "signal: killed");
  EXPECT_EQ(out, "started");
  // The bound lies between the 300 ms limit and the 30 s sleep: killing only the shell and then
  // reading the pipe to its end would overrun it.
  EXPECT_LT(took, 5s);
  pid_t grandchild = readPidFile(pidFile);
  ASSERT_GT(grandchild, 0);
  // The sleeper is a grandchild, so this process cannot reap it. A zombie therefore counts as
  // gone.
  EXPECT_TRUE(goneSoon(grandchild)) << "grandchild " << grandchild << " survived the time-out";
}

TEST(Run, TimeoutOfAProgramThatClosedItsOutput) {
  auto start = std::chrono::steady_clock::now();
  // After the exec no process holds the output pipe, so end of file arrives long before the
  // program ends. The limit must still hold while only the exit is awaited, and the text read
  // earlier must be kept.
  auto [out, err] = run(300ms, "sh", {"-c", "echo bye; exec >/dev/null 2>&1; sleep 30"});
  EXPECT_EQ(err.str(), "signal: killed");
  EXPECT_EQ(out, "bye");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Run, LeftoverHolderOfTheOutputDoesNotHangANormalExit) {
  TempDir dir;
  std::string pidFile = dir.file("bg.pid");
  auto start = std::chrono::steady_clock::now();
  // No time-out at all: the program ends at once, its background child keeps
  // the pipe open for 30 s.
  auto [out, err] = run(0ms, "sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; echo done"});
  EXPECT_TRUE(err.ok()) << err.str();
  EXPECT_EQ(out, "done");
  // Waiting for the pipe to close would take 30 s, so anything under 10 s shows that the exit of
  // the shell ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pid_t bg = readPidFile(pidFile);
  // The guard matters: kill with -1 would signal every process it may reach, and with 0 the test's
  // own group.
  if (bg > 0) ::kill(bg, SIGKILL);
}

TEST(Run, ManyAtOnceFromThreads) {
  // The daemon's background tasks run tools side by side: no run may see
  // another one's output or wait for another one's child.
  std::vector<std::thread> threads;
  // Both vectors get their full size before a thread starts, and each thread touches only its own
  // index, so no lock is needed.
  std::vector<std::string> outs(16);
  std::vector<Error> errs(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i, &outs, &errs] {
      for (int round = 0; round < 5; ++round) {
        // Odd threads supply input that the shell never reads and even ones supply none, so both
        // ways of setting up standard input run at the same time.
        auto [out, err] = run(20s, "sh", {"-c", "echo " + std::to_string(i) + "; exit " + std::to_string(i % 3)},
                              i % 2 ? std::optional<std::string>("input") : std::nullopt);
        outs[size_t(i)] += out + ",";
        if (err) errs[size_t(i)] = err;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) {
    // Five rounds leave five copies: thread 4 must end with "4,4,4,4,4," and, as 4 % 3 is 1, with
    // "exit status 1".
    std::string one = std::to_string(i) + ",";
    EXPECT_EQ(outs[size_t(i)], one + one + one + one + one);
    EXPECT_EQ(errs[size_t(i)].str(), i % 3 ? "exit status " + std::to_string(i % 3) : "<nil>");
  }
}

TEST(Spawn, ChildStartsClean) {
  // Ignored and blocked signals of the caller must not reach the child.
  struct sigaction ign {}, oldTerm {};
  // An ignored signal stays ignored across exec and a blocked one stays blocked, so the child is
  // clean only if spawning resets both.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &oldTerm);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
  // A descriptor opened without close-on-exec (as a careless library might).
  int leaky = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the child's own standard streams and exist there anyway, so the leak check
  // means something only from 3 up.
  ASSERT_GE(leaky, 3);

  auto [out, err] = run(10s, "sh",
                        {"-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status; "
                               "if [ -e /proc/self/fd/" + std::to_string(leaky) + " ]; then echo leaked; fi"});

  ::close(leaky);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  // The caller's mask and SIGTERM handling are already restored here, so a failed check does not
  // carry them into later tests.
  EXPECT_TRUE(err.ok()) << err.str();
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000");
}

TEST(Spawn, OptionsReachTheChild) {
  ZELK_REQUIRE_ROOT();
  TempDir dir;
  ::setenv("ZELK_SPAWN_T", "inherited", 1);
  ::setenv("ZELK_SPAWN_KEEP", "kept", 1);
  int outFd = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  SpawnOptions opt;
  opt.prog = "sh";
  // Fields 5 and 6 of the stat line are process group and session. Cutting at blanks works because
  // the name "sh" has none, and a group equal to $$ means that the child leads its own.
  opt.args = {"-c",
              "echo \"$ZELK_SPAWN_T $ZELK_SPAWN_KEEP $ZELK_SPAWN_NEW\"; env | grep -c '^ZELK_SPAWN_T='; "
              "id -g; grep ^Groups: /proc/self/status; pwd; echo err >&2; "
              "set -- $(cut -d' ' -f5,6 /proc/$$/stat); [ \"$1\" = $$ ] && echo own-group"};
  opt.dir = dir.path;
  opt.stdoutFd = outFd;
  opt.stderrFd = outFd;
  // An entry must replace the inherited variable of the same name, not sit beside it; the grep
  // count of 1 in the output checks that. ZELK_SPAWN_KEEP is not listed and must pass through.
  opt.env = {"ZELK_SPAWN_T=replaced", "ZELK_SPAWN_NEW=added"};
  opt.gid = 23333;
  auto [pid, err] = spawn(opt);
  ::close(outFd);
  ::unsetenv("ZELK_SPAWN_T");
  ::unsetenv("ZELK_SPAWN_KEEP");
  ASSERT_TRUE(err.ok()) << err.str();
  int st = 0;
  ASSERT_TRUE(waitExit(pid, &st, std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The supplementary groups stay as they are.
  std::string status = readFileOr("/proc/self/status");
  auto g = status.find("\nGroups:");
  // Cuts out the "Groups:" line without either newline, starting one past the match because the
  // search text begins with '\n'.
  std::string groups = status.substr(g + 1, status.find('\n', g + 1) - g - 1);
  EXPECT_EQ(readFileOr(dir.file("out")),
            "replaced kept added\n1\n23333\n" + groups + "\n" + dir.path + "\nerr\nown-group\n");
}

// Each failure must come back from spawn itself, with pid -1 and the failing step named in the
// text. The closing waitpid returns -1 only if this process has no children whatever; a running
// one would give 0 and a zombie its pid.
TEST(Spawn, StartFailures) {
  TempDir dir;
  // Mode 0644 has no execute bit at all, so the start is refused even for root.
  writeFileOrDie(dir.file("noexec"), "#!/bin/sh\n", 0644);
  struct Case {
    SpawnOptions opt;
    std::string err;
  };
  SpawnOptions noExec;
  noExec.prog = dir.file("noexec");
  SpawnOptions badDir;
  badDir.prog = "true";
  badDir.dir = "/nonexistent/zelk";
  SpawnOptions notFound;
  notFound.prog = "zelk-no-such-program";
  const Case cases[] = {
      {noExec, "fork/exec " + dir.file("noexec") + ": permission denied"},
      {badDir, "chdir /nonexistent/zelk: no such file or directory"},
      {notFound, "exec: \"zelk-no-such-program\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto [pid, err] = spawn(c.opt);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(pid, -1);
  }
  // Nothing was left unreaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Spawn, DetachedProgramIsNotOurChild) {
  TempDir dir;
  SpawnOptions opt;
  opt.prog = "sleep";
  opt.args = {"30"};
  opt.newSession = true;
  opt.detach = true;
  auto [pid, err] = spawn(opt);
  ASSERT_TRUE(err.ok()) << err.str();
  ASSERT_GT(pid, 0);
  // For a running child WNOHANG would give 0; -1 with ECHILD means that the program is no child of
  // this process.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::string stat = readFileOr("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  ASSERT_NE(close, std::string::npos);
  // Fields after the name: state ppid pgrp session.
  std::vector<std::string> f;
  // From "412 (sleep) S 1 400 400 ..." the loop collects S, 1, 400 and 400, so f[1] is the parent,
  // f[2] the group and f[3] the session.
  size_t pos = close + 2;
  for (int i = 0; i < 4; ++i) {
    size_t sp = stat.find(' ', pos);
    f.push_back(stat.substr(pos, sp - pos));
    pos = sp + 1;
  }
  EXPECT_NE(f[1], std::to_string(::getpid()));
  // A session of its own, led by the intermediate child that has ended.
  EXPECT_NE(f[3], std::to_string(::getsid(0)));
  EXPECT_EQ(f[2], f[3]);
  ::kill(pid, SIGKILL);
  // The intermediate child was reaped by spawn.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Spawn, WaitExitWithDeadline) {
  SpawnOptions opt;
  opt.prog = "sleep";
  opt.args = {"30"};
  auto [pid, err] = spawn(opt);
  ASSERT_TRUE(err.ok()) << err.str();
  int st = 0;
  // A passed deadline only returns false. The child keeps running and stays unreaped, so the
  // second waitExit can still collect its status.
  EXPECT_FALSE(waitExit(pid, &st, std::chrono::steady_clock::now() + 100ms));
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitExit(pid, &st, std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(LookPath, Table) {
  TempDir dir;
  writeFileOrDie(dir.file("bin/tool"), "#!/bin/sh\n", 0755);
  writeFileOrDie(dir.file("bin/plain"), "data\n", 0644);
  // Directories normally carry execute bits, so a lookup that tested only those would wrongly
  // accept this one.
  std::filesystem::create_directories(dir.file("bin/adir"));
  writeFileOrDie(dir.file("later/plain"), "#!/bin/sh\n", 0700);
  const char* old = std::getenv("PATH");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", (dir.file("bin") + ":" + dir.file("later")).c_str(), 1);
  struct Case {
    std::string prog, path, err;
  };
  // A name with a slash skips the PATH search and comes back unchanged, even though ./x/y was
  // never created.
  const Case cases[] = {
      {"tool", dir.file("bin/tool"), ""},
      {"plain", dir.file("later/plain"), ""},  // not executable in the first directory
      {"adir", "", "exec: \"adir\": executable file not found in $PATH"},
      {"./x/y", "./x/y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prog);
    auto [path, err] = lookPath(c.prog);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(err.ok() ? std::string() : err.msg(), c.err);
  }
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace zelk

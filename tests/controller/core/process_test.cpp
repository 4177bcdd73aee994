/*
 * Tests how child programs are started, watched and stopped, and how processes are recognised from
 * pid files and /proc. startScript writes a shell script and hands it to startChildGID; the
 * resulting child is then followed through its pid file, its log and its Done result, which Exited
 * reads without removing and which take or Stop consumes. setPaths and setLogging act on the whole
 * process, so a test that uses the run or log directory builds a ScratchPaths first. Tests that
 * scan for stray processes or mount a file system do so in a namespace of their own.
 */
#include "controller/core/process.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/exec.h"
#include "common/gostr.h"
#include "controller/core/paths.h"
#include "tests/support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::modeOf;
using test::readFileOr;
using test::TempDir;
using test::writeFileOrDie;
using Clock = std::chrono::steady_clock;

// The members are created before the constructor body runs, so their paths are ready for setPaths,
// which must in turn precede runDir and logDir.
struct ScratchPaths {
  TempDir mod, data;
  ScratchPaths() {
    setPaths(mod.path, data.path);
    std::filesystem::create_directories(runDir());
    std::filesystem::create_directories(logDir());
  }
};

// Waits until the file holds `want` (the child has written it).
std::string waitForContent(const std::string& path, const std::string& wantSuffix) {
  std::string s;
  for (int i = 0; i < 500; ++i) {
    s = readFileOr(path);
    // The size test keeps s.size() - wantSuffix.size() from wrapping round while the file is still
    // short.
    if (s.size() >= wantSuffix.size() && s.compare(s.size() - wantSuffix.size(), wantSuffix.size(), wantSuffix) == 0)
      return s;
    std::this_thread::sleep_for(10ms);
  }
  // After 500 rounds of 10 ms, about 5 s, the last text read is returned instead of an error, so
  // the caller has to compare the content itself.
  return s;
}

// A started shell script child; `body` is its text after the #! line.
Result<ChildRef> startScript(const TempDir& dir, const std::string& name, const std::string& body,
                             gid_t gid = 23333, int mode = 0755) {
  std::string path = dir.file(name + ".sh");
  writeFileOrDie(path, "#!/bin/sh\n" + body, mode);
  return startChildGID(name, gid, path, {"one", "two words"});
}

TEST(Child, StartsWithItsSetting) {
  ZELK_REQUIRE_ROOT();
  ScratchPaths paths;
  TempDir bin;
  setLogging(true);
  // No execute bits: made 0755 and started anyway.
  auto [c, err] = startScript(bin, "sing-box",
                              "echo \"args: $1|$2\"; id -g; grep ^Groups: /proc/self/status; pwd\n"
                              "echo \"$HOME $TMPDIR $XRAY_LOCATION_ASSET\"\n"
                              "set -- $(cut -d' ' -f5 /proc/$$/stat); [ \"$1\" = $$ ] && echo own-group\n"
                              "echo to-stderr >&2; read x || echo stdin-empty\n",
                              23333, 0644);
  // The script's output is still expected in the log, so the switch is applied at the start, and
  // turning it off now does not cut a running child off.
  setLogging(false);
  ASSERT_TRUE(err.ok()) << err.str();
  EXPECT_EQ(modeOf(bin.file("sing-box.sh")), 0755);
  EXPECT_EQ(c->Name, "sing-box");
  EXPECT_EQ(c->Cmd.path, bin.file("sing-box.sh"));
  EXPECT_EQ(readFileOr(runFile("sing-box.pid")), std::to_string(c->pid()));
  auto r = c->Done.take(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok()) << r->str();

  // The child runs with group 23333 but should keep the supplementary groups of this process, so
  // its Groups line is compared with ours. g is the newline ahead of that line; the length leaves
  // out both newlines.
  std::string status = readFileOr("/proc/self/status");
  auto g = status.find("\nGroups:");
  std::string groups = status.substr(g + 1, status.find('\n', g + 1) - g - 1);
  // Field 5 of /proc/pid/stat is the process group; when it equals the script's own pid, the child
  // leads its own group and own-group is printed. read fails at end of input, which shows that
  // stdin is empty. The working directory, HOME and TMPDIR are each the run directory.
  EXPECT_EQ(readFileOr(logFile("sing-box.log")),
            "----- zelkctl: core start -----\nargs: one|two words\n23333\n" + groups + "\n" + runDir() + "\n" +
                runDir() + " " + runDir() + " " + dataFile("assets") + "\nown-group\nto-stderr\nstdin-empty\n");

  // Each start appends its marker to the same log.
  setLogging(true);
  auto [c2, err2] = startScript(bin, "sing-box", "echo again\n");
  setLogging(false);
  ASSERT_TRUE(err2.ok()) << err2.str();
  c2->Done.take(10s);
  waitForContent(logFile("sing-box.log"), "again\n");
  EXPECT_NE(readFileOr(logFile("sing-box.log")).find("stdin-empty\n----- zelkctl: core start -----\nagain\n"),
            std::string::npos);
}

TEST(Child, LoggingOffWritesNoLog) {
  ScratchPaths paths;
  TempDir bin;
  setLogging(false);
  auto [c, err] = startScript(bin, "xray", "echo output\n", 0);
  ASSERT_TRUE(err.ok()) << err.str();
  c->Done.take(10s);
  EXPECT_FALSE(std::filesystem::exists(logFile("xray.log")));
}

TEST(Child, StartFailures) {
  ScratchPaths paths;
  auto [c, err] = startChildGID("xray", 23333, "/nonexistent/xray", {"run"});
  EXPECT_EQ(err.str(), "не найден /nonexistent/xray");
  EXPECT_EQ(c, nullptr);
  EXPECT_FALSE(std::filesystem::exists(runFile("xray.pid")));

  // A file that is there but cannot be executed.
  TempDir bin;
  // The literal is split because a hex escape takes in every following hex digit, and the E of ELF
  // is one. The kernel rejects such a file at exec, and that late error must still reach the
  // caller.
  writeFileOrDie(bin.file("bad"), "\x7f" "ELF garbage", 0755);
  auto [c2, err2] = startChildGID("xray", 23333, bin.file("bad"), {});
  EXPECT_EQ(err2.str(), "fork/exec " + bin.file("bad") + ": exec format error");
  EXPECT_EQ(c2, nullptr);
}

TEST(Child, ExitedDoesNotConsume) {
  ScratchPaths paths;
  TempDir bin;
  struct Case {
    const char* script;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0\n", "<nil>"},
      {"exit 3\n", "exit status 3"},
      {"kill -KILL $$\n", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto [child, err] = startScript(bin, "tgws", c.script, 0);
    ASSERT_TRUE(err.ok()) << err.str();
    ExitState s;
    for (int i = 0; i < 500 && !s.done; ++i) {
      s = child->Exited();
      if (!s.done) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(s.done);
    EXPECT_EQ(s.err.str(), c.err);
    // Still there for the next reader.
    EXPECT_TRUE(child->Exited().done);
    EXPECT_EQ(child->Exited().err.str(), c.err);
    auto taken = child->Done.take(0ms);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->str(), c.err);
    // Once the result is taken, Exited reports not done again, so done == false does not prove
    // that the child is running.
    EXPECT_FALSE(child->Exited().done);
    // An ended child cannot be signalled any more: its pid may be someone else's.
    EXPECT_FALSE(child->Signal(SIGTERM));
  }
  Child never;
  EXPECT_FALSE(never.Exited().done);
}

TEST(Child, Stop) {
  ScratchPaths paths;
  TempDir bin;
  struct Case {
    const char* name;
    const char* script;
    // The lower bound of 3900 ms, against a grace of 4 s, shows that SIGKILL is not sent early.
    std::chrono::milliseconds atLeast, atMost;
    std::string err;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "exec sleep 30\n", 0ms, 2000ms, "signal: terminated"},
      // The ignored signal stays ignored through exec.
      {"ignores SIGTERM: killed after 4 s", "trap '' TERM\nexec sleep 30\n", 3900ms, 6500ms, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [child, err] = startScript(bin, "router", c.script, 0);
    ASSERT_TRUE(err.ok()) << err.str();
    std::this_thread::sleep_for(100ms);  // the trap is set
    ASSERT_TRUE(std::filesystem::exists(runFile("router.pid")));
    auto start = Clock::now();
    child->Stop();
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    EXPECT_FALSE(std::filesystem::exists(runFile("router.pid")));
    // The result was consumed by the stop.
    EXPECT_FALSE(child->Exited().done);
    // An ended child that nobody collected would show as 'Z'; 0 means that no such process is
    // left.
    EXPECT_EQ(procState(child->pid()), 0) << "reaped";
    // A second stop returns at once.
    start = Clock::now();
    child->Stop();
    EXPECT_LT(Clock::now() - start, 500ms);
  }
  Child never;
  never.Stop();  // nothing to do
}

TEST(WaitPort, Outcomes) {
  ScratchPaths paths;
  TempDir bin;
  // A listener on a free loopback port.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one, which getsockname then reads back for the
  // address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t alen = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  const std::string open = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // A port nobody listens on: bound but not listening.
  int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This socket is never put into listening state, so connecting is refused, and keeping it open
  // until the end reserves the port against other programs.
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(cfd, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  socklen_t blen = sizeof b;
  ::getsockname(cfd, reinterpret_cast<sockaddr*>(&b), &blen);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(b.sin_port));

  auto [quitter, qerr] = startScript(bin, "xray", "echo bye; exit 1\n", 0);
  ASSERT_TRUE(qerr.ok());
  auto [sleeper, serr] = startScript(bin, "sing-box", "exec sleep 30\n", 0);
  ASSERT_TRUE(serr.ok());

  struct Case {
    const char* name;
    std::string addr;
    std::chrono::milliseconds timeout;
    Child* child;
    std::string err;
    // This bound, rather than timeout, proves an early return: the case whose child ends first may
    // wait 10 s but must report within 2 s.
    std::chrono::milliseconds atMost;
  };
  const Case cases[] = {
      {"open port", open, 5000ms, sleeper.get(), "<nil>", 1000ms},
      {"child ends first", closed, 10000ms, quitter.get(), "xray завершился: exit status 1", 2000ms},
      {"never opens", closed, 700ms, sleeper.get(), "порт " + closed + " не открылся за 700ms", 2000ms},
      {"no child", closed, 300ms, nullptr, "порт " + closed + " не открылся за 300ms", 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    Error err = waitPort("tcp", c.addr, c.timeout, c.child);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_LE(Clock::now() - start, c.atMost);
  }
  // waitPort left the exit result in place.
  EXPECT_TRUE(quitter->Exited().done);
  sleeper->Stop();
  ::close(lfd);
  ::close(cfd);
}

TEST(PidFiles, ReadAndWrite) {
  ScratchPaths paths;
  ASSERT_FALSE(writePid("x.pid", 4321));
  EXPECT_EQ(readFileOr(runFile("x.pid")), "4321");
  EXPECT_EQ(modeOf(runFile("x.pid")), 0600);
  ASSERT_FALSE(writePid("x.pid", 7));
  // The shorter number must replace the old content in full; overwriting in place would leave
  // "7321".
  EXPECT_EQ(readFileOr(runFile("x.pid")), "7");
  struct Case {
    const char* content;  // nullptr: no file
    pid_t want;
  };
  // 0 stands for no usable pid. Surrounding white space is accepted, but trailing letters spoil
  // the whole number, so "12abc" is not read as 12, and 99999999999 does not fit a 32-bit pid_t.
  const Case cases[] = {
      {"123", 123}, {" 42\n", 42}, {"abc", 0}, {"", 0}, {"12abc", 0}, {"99999999999", 0}, {nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    std::filesystem::remove(runFile("y.pid"));
    if (c.content) writeFileOrDie(runFile("y.pid"), c.content);
    EXPECT_EQ(readPid("y.pid"), c.want);
  }
}

TEST(PidAlive, ZombiesAreDead) {
  EXPECT_TRUE(pidAlive(::getpid()));
  // For kill, 0 means the caller's process group and -1 every process it may signal, so passing
  // these numbers on would make them look alive.
  EXPECT_FALSE(pidAlive(0));
  EXPECT_FALSE(pidAlive(-1));
  pid_t z = ::fork();
  // _exit skips the exit handlers and buffered output copied from the test process.
  if (z == 0) ::_exit(0);
  // Not reaped yet: a zombie.
  for (int i = 0; i < 300 && procState(z) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(procState(z), 'Z');
  EXPECT_EQ(::kill(z, 0), 0) << "signal 0 alone would call it alive";
  EXPECT_FALSE(pidAlive(z));
  ::waitpid(z, nullptr, 0);
  EXPECT_FALSE(pidAlive(z));
}

TEST(DaemonPid, NeedsALiveDaemonCommandLine) {
  ScratchPaths paths;
  EXPECT_EQ(daemonPid(), 0);  // no file
  // A process that looks like the daemon.
  SpawnOptions like;
  like.prog = "sh";
  // With sh -c, the words after the script become $0 and $1, so the command line shows zelkctl and
  // daemon. The trailing : keeps the shell from replacing itself with sleep, which would lose
  // those words.
  like.args = {"-c", "sleep 30; :", "zelkctl", "daemon"};
  auto [pid, err] = spawn(like);
  ASSERT_TRUE(err.ok()) << err.str();
  ASSERT_FALSE(writePid("daemon.pid", pid));
  EXPECT_EQ(daemonPid(), pid);
  // A live process without "daemon" in its command line (a reused pid).
  ASSERT_FALSE(writePid("daemon.pid", ::getpid()));
  EXPECT_EQ(daemonPid(), 0);
  // The daemon has ended but is not collected yet.
  ASSERT_FALSE(writePid("daemon.pid", pid));
  ::kill(pid, SIGKILL);
  // The pid still exists until waitExit collects it, so its mere presence must not count as a
  // running daemon.
  for (int i = 0; i < 300 && procState(pid) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(daemonPid(), 0);
  waitExit(pid, nullptr);
  writeFileOrDie(runFile("daemon.pid"), "garbage");
  EXPECT_EQ(daemonPid(), 0);
}

TEST(KillStrays, OnlyOurLeftovers) {
  ZELK_REQUIRE_ROOT();
  test::NsOptions ns;
  ns.ownPids = true;  // the scan must not see other tests' processes
  test::inNamespaces(
      [] {
        ScratchPaths paths;
        TempDir work;
        // Programs that block on opening a FIFO, started under the names and
        // arguments a leftover would have.
        for (const std::string& fifo : {runFile("sing-box.json"), runFile("xray.json"), runFile("router.json"),
                                       work.file("sing-box.json"), work.file("tgws")})
          ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
        struct Case {
          const char* name;
          std::string script;
          bool stray;
          int sig;  // how it should end
        };
        // exec -a sets the first word of the command line, so cat can pose as another program. A
        // core or router stray here has both a known name, as first or second word, and one of our
        // documents in run; the relay is told by zelkctl and tgws instead. Its cat opens the FIFO
        // tgws in the work directory and blocks there, before it gets to -secret.
        const Case cases[] = {
            {"core on our document", "exec -a /data/bin/sing-box cat " + runFile("sing-box.json"), true, SIGTERM},
            {"xray on our document", "exec -a xray cat " + runFile("xray.json"), true, SIGTERM},
            {"router: zelkctl as second word", "exec -a /bin/sh cat /x/zelkctl " + runFile("router.json"), true,
             SIGTERM},
            {"core on another document", "exec -a sing-box cat " + work.file("sing-box.json"), false, 0},
            {"other program on our document", "exec -a cat cat " + runFile("sing-box.json"), false, 0},
            {"relay whatever its flags", "cd " + work.path + " && exec -a /opt/zelkctl cat tgws -- -secret x", true,
             SIGTERM},
            {"relay that ignores SIGTERM", "trap '' TERM; cd " + work.path + " && exec -a zelkctl cat tgws", true,
             SIGKILL},
            {"sing-box as second word", "exec -a /bin/sh cat /x/sing-box " + runFile("xray.json"), true, SIGTERM},
        };
        std::vector<pid_t> pids;
        for (const auto& c : cases) {
          SpawnOptions o;
          // bash is needed because exec -a is not part of the POSIX shell.
          o.prog = "bash";
          o.args = {"-c", c.script};
          auto [pid, err] = spawn(o);
          ASSERT_TRUE(err.ok()) << err.str();
          pids.push_back(pid);
        }
        // Let every program reach its blocking open.
        std::this_thread::sleep_for(300ms);
        for (size_t i = 0; i < pids.size(); ++i) ASSERT_NE(procState(pids[i]), 'Z') << cases[i].name << " " << readFileOr("/proc/" + std::to_string(pids[i]) + "/cmdline");

        auto start = Clock::now();
        killStrays();
        auto took = Clock::now() - start;
        EXPECT_GE(took, 2900ms) << "waited for the one that ignores SIGTERM";
        // The 3 s grace once, with room for a loaded machine.
        EXPECT_LE(took, 7000ms);
        for (size_t i = 0; i < pids.size(); ++i) {
          SCOPED_TRACE(cases[i].name);
          int st = 0;
          // A process to be spared uses up the 1 s wait and is still running; it is then killed
          // and collected here so that it is not left behind.
          bool ended = waitExit(pids[i], &st, Clock::now() + 1s);
          EXPECT_EQ(ended, cases[i].stray);
          if (ended) {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == cases[i].sig) << st;
          } else {
            ::kill(pids[i], SIGKILL);
            waitExit(pids[i], nullptr);
          }
        }
      },
      ns);
}

TEST(KillStrays, NothingToDoIsQuick) {
  ZELK_REQUIRE_ROOT();
  test::NsOptions ns;
  ns.ownPids = true;
  test::inNamespaces(
      [] {
        ScratchPaths paths;
        auto start = Clock::now();
        killStrays();
        EXPECT_LT(Clock::now() - start, 500ms);
      },
      ns);
}

bool hasCapSysResource() {
  std::string status = readFileOr("/proc/self/status");
  auto at = status.find("\nCapEff:\t");
  if (at == std::string::npos) return false;
  // The searched text is 9 characters long, so at + 9 is the first of the 16 hex digits of the
  // mask.
  uint64_t caps = std::stoull(status.substr(at + 9, 16), nullptr, 16);
  return (caps >> 24) & 1;  // CAP_SYS_RESOURCE
}

TEST(EscapeCgroup, WritesPidAndScore) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    // Stand-in cgroup files on a scratch mount; the real ones stay untouched.
    ASSERT_EQ(::mount("tmpfs", "/sys/fs/cgroup", "tmpfs", 0, nullptr), 0);
    writeFileOrDie("/sys/fs/cgroup/cgroup.procs", "");
    {
      // Tests and demos must not make anything immune to the host's OOM killer.
      test::ScopedEnv off("ZELK_NO_CGROUP", "1");
      // Runs before the enabled case, which may change the score for the rest of this process.
      std::string score = readFileOr("/proc/self/oom_score_adj");
      escapeCgroup();
      EXPECT_EQ(readFileOr("/sys/fs/cgroup/cgroup.procs"), "");
      EXPECT_EQ(readFileOr("/proc/self/oom_score_adj"), score);
    }
    {
      test::ScopedEnv on("ZELK_NO_CGROUP", "");
      escapeCgroup();
      EXPECT_EQ(readFileOr("/sys/fs/cgroup/cgroup.procs"), std::to_string(::getpid()));
      // Lowering the score needs CAP_SYS_RESOURCE, which a container may withhold.
      if (hasCapSysResource()) {
        // -1000 is the lowest score and exempts the process from the OOM killer; procfs adds a
        // newline, hence trimSpace.
        EXPECT_EQ(trimSpace(readFileOr("/proc/self/oom_score_adj")), "-1000");
      }
      // Files that do not exist are not created.
      EXPECT_FALSE(std::filesystem::exists("/acct/cgroup.procs"));
    }
  });
}

TEST(ModuleDescription, ReplacesOnlyThatLine) {
  ScratchPaths paths;
  const std::string tail =
      " Туннель по подпискам для выбранных приложений и групп + обход блокировок ChatGPT, Claude, Gemini, Grok, "
      "Copilot. Без VPN.";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Lines are matched from their first character, so the one with a leading space stays, while
  // both true matches are replaced. The \r on the version line and a missing final newline are
  // kept as they are.
  const Case cases[] = {
      {"one description among other lines",
       "id=Zelkarn\nname=Zelkarn\nversion=v3\r\ndescription=old text\nauthor=x\n",
       "id=Zelkarn\nname=Zelkarn\nversion=v3\r\ndescription=[✅ работает]" + tail + "\nauthor=x\n"},
      {"no final newline", "id=Z\ndescription=", "id=Z\ndescription=[✅ работает]" + tail},
      {"two description lines", "description=a\n description=b\ndescription=c\n",
       "description=[✅ работает]" + tail + "\n description=b\ndescription=[✅ работает]" + tail + "\n"},
      {"no description line: written back unchanged", "id=Z\n\n", "id=Z\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from 0600 to show that the mode ends as 0644, even when no line was changed.
    writeFileOrDie(modDir() + "/module.prop", c.before, 0600);
    setModuleDescription("[✅ работает]");
    EXPECT_EQ(readFileOr(modDir() + "/module.prop"), c.after);
    EXPECT_EQ(modeOf(modDir() + "/module.prop"), 0644);
  }
  std::filesystem::remove(modDir() + "/module.prop");
  setModuleDescription("[⏹ остановлен]");
  EXPECT_FALSE(std::filesystem::exists(modDir() + "/module.prop"));
}

}  // namespace
}  // namespace zelk

// The daemon under faults: a pid file that cannot be written, a full disk,
// signal storms, a daemon that dies while another process waits on it, and
// crashes at named points (fail points of the tested build). Each runs the
// built zelkctl with the stand-in cores inside private namespaces.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/failpoint.h"
#include "common/gostr.h"
#include "controller/core/daemon.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "daemon_sandbox.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The private pid namespace is what makes counting possible here: /proc then lists this test's
// processes only, so a check for exactly one daemon means something on a busy machine.
void inSandboxNs(const std::function<void()>& body) {
  NsOptions o;
  o.ownPids = true;
  inNamespaces(body, o);
}

// Live processes whose command line holds `what` (this pid namespace only).
std::vector<pid_t> processesWith(const std::string& what) {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      // atoi gives 0 for entries such as "self" or "meminfo", so the test below leaves only the
      // numbered process directories.
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0 || !procAlive(pid)) continue;
      // The text may span arguments, as "zelkctl daemon" does, and it matches anywhere in the
      // line.
      if (pidCmdline(pid).find(what) != std::string::npos) out.push_back(pid);
    }
    ::closedir(d);
  }
  return out;
}

size_t daemons() { return processesWith("zelkctl daemon").size(); }

// Covers netfilter rules and policy routing together, since either one left behind could still
// misdirect traffic. The dumps are joined so that a single hit in any of them gives false.
bool noOwnRules() {
  std::string rules = iptablesSave() + iptablesSave(true);
  std::string policy = runProc({"/usr/sbin/ip", "rule", "show"}).out + runProc({"/usr/sbin/ip", "-6", "rule", "show"}).out;
  return rules.find("ZELK_") == std::string::npos && policy.find("lookup 2025") == std::string::npos;
}

// Fills the file system of dir until a write fails; returns the filler's path.
std::string fillUp(const std::string& dir) {
  std::string filler = dir + "/filler";
  std::ofstream f(filler, std::ios::binary);
  std::string block(4096, 'x');
  // The loop ends only when the file system refuses a write. Both callers therefore mount a small
  // tmpfs over the run directory first; on an ordinary disk this would use up all the free space.
  while (f.write(block.data(), block.size())) {
  }
  f.close();
  return filler;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Steps on by one character, so overlapping matches would count too. For the log markers
  // searched here that makes no difference.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

TEST(ReloadQueue, BurstsCoalesce) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    std::deque<int> pending;
  } cases[] = {
      {"one of each, in order", {SIGUSR1, SIGUSR2}, {SIGUSR1, SIGUSR2}},
      {"light ones coalesce, hangup is light", {SIGUSR1, SIGHUP, SIGUSR1}, {SIGUSR1}},
      {"full ones coalesce", {SIGUSR2, SIGUSR2, SIGUSR2}, {SIGUSR2}},
      {"a pending full absorbs later light ones", {SIGUSR2, SIGUSR1, SIGHUP}, {SIGUSR2}},
      {"a burst of both costs one each", {SIGUSR1, SIGUSR2, SIGUSR1, SIGUSR2, SIGHUP}, {SIGUSR1, SIGUSR2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<int> q;
    // In the last case SIGUSR1 and SIGUSR2 are queued first. The next SIGUSR1 is absorbed by the
    // waiting full reload, the second SIGUSR2 merges with it, and SIGHUP counts as light and is
    // absorbed too, which leaves one of each.
    for (int s : c.signals) queueReload(q, s);
    EXPECT_EQ(q, c.pending);
  }
}

TEST(DaemonFaults, EmptyPidFileHidesNothing) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    pid_t dpid = sb.pidFile("daemon.pid");
    ASSERT_GT(dpid, 0);
    // What a full disk or a crash of the writer leaves.
    writeFileOrDie(sb.run("daemon.pid"), "", 0600);

    // With nothing in the pid file, status has to find the live daemon in another way. Each
    // command below depends on the same ability.
    auto r = sb.ctl({"status"});
    EXPECT_TRUE(hasPrefix(r.out, "Zelkarn 3.0.1: ● работает\n")) << r.out;
    r = sb.ctl({"start"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A start that trusted the empty file would have launched a second daemon beside the first.
    EXPECT_EQ(daemons(), 1u);
    int64_t gen = sb.state().gen;
    r = sb.ctl({"restart"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(sb.state().gen, gen) << "the reload reached the daemon";

    r = sb.ctl({"stop"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(procAlive(dpid));
    EXPECT_EQ(daemons(), 0u);
    EXPECT_TRUE(noOwnRules());
  });
}

TEST(DaemonFaults, PidFileThatCannotBeWrittenFailsTheStart) {
  ZELK_REQUIRE_ROOT();
  struct Case {
    const char* name;
    // Runs before the start. A case prepares its fault either here, in the file system, or through
    // the fail point named next to it.
    std::function<void(Sandbox&)> arrange;
    std::string failpoint;
    std::string error;  // part of the state's error
  } cases[] = {
      {"a directory in its place", [](Sandbox& sb) { ::mkdir(sb.run("daemon.pid").c_str(), 0700); }, "",
       "daemon.pid: is a directory"},
      {"a write that fails", [](Sandbox&) {}, "fail:daemon.pid", "daemon.pid: no space left on device"},
  };
  for (const auto& c : cases) {
    // Only the cases that need a fail point are left out when the build has none; the directory
    // case runs in any build.
    if (!c.failpoint.empty() && !kFailPoints) continue;
    SCOPED_TRACE(c.name);
    inSandboxNs([&] {
      Sandbox sb;
      c.arrange(sb);
      if (!c.failpoint.empty()) sb.env["ZELK_FAILPOINT"] = c.failpoint;
      auto r = sb.ctl({"start"});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      State st = sb.state();
      EXPECT_EQ(st.phase, "error");
      EXPECT_NE(st.error.find(c.error), std::string::npos) << st.error;
      // start may return before the daemon process is quite gone, so its end is waited for. The
      // checks for cores and rules come after that.
      EXPECT_TRUE(waitFor([] { return daemons() == 0; }, 10s));
      EXPECT_TRUE(processesWith("sing-box run").empty());
      EXPECT_TRUE(noOwnRules());
      EXPECT_TRUE(hasPrefix(sb.description(), "[❌ ошибка запуска] ")) << sb.description();
      sb.env.erase("ZELK_FAILPOINT");
      ::rmdir(sb.run("daemon.pid").c_str());
    });
  }
}

TEST(DaemonFaults, FullDiskAtStartEndsQuicklyWithItsOwnMessage) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    // The small tmpfs over the run directory can be filled in a moment and keeps the full disk
    // away from the log, which lies elsewhere.
    ASSERT_EQ(::mount("tmpfs", sb.run("").c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0);
    fillUp(sb.data.file("run"));
    auto began = Clock::now();
    auto r = sb.ctl({"start"});
    EXPECT_LT(Clock::now() - began, 30s) << "waited for a daemon that had ended";
    EXPECT_EQ(r.exitCode, 1);
    // The state file cannot be written either, so start never learns the cause. It sees only that
    // the daemon ended, unlike the pid file cases above, where the state carries the error.
    EXPECT_EQ(r.err, "Ошибка: служба завершилась во время запуска, смотрите журнал\n");
    EXPECT_TRUE(waitFor([] { return daemons() == 0; }, 10s));
    EXPECT_TRUE(processesWith("sing-box run").empty());
    EXPECT_TRUE(noOwnRules());
    r = sb.ctl({"status"});
    EXPECT_TRUE(hasPrefix(r.out, "Zelkarn 3.0.1: ■ остановлен\n")) << r.out;
    ::umount2(sb.run("").c_str(), MNT_DETACH);
  });
}

TEST(DaemonFaults, StateIsWrittenAgainOnceTheDiskHasRoom) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    // 1 MB leaves room for a normal start; the disk is filled only once the daemon is up.
    ASSERT_EQ(::mount("tmpfs", sb.run("").c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0);
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    pid_t dpid = sb.pidFile("daemon.pid");
    int64_t gen = sb.state().gen;
    std::string filler = fillUp(sb.data.file("run"));
    ::kill(dpid, SIGUSR1);  // a light reload renews gen, which cannot be written now
    std::this_thread::sleep_for(3s);
    // The failed write must leave the previous state file whole and readable, with the old gen in
    // it.
    EXPECT_EQ(sb.state().gen, gen);
    ::unlink(filler.c_str());
    // No further signal is sent once the filler is gone: the daemon has to repeat the write by
    // itself.
    EXPECT_TRUE(waitFor([&] { return sb.state().gen != gen; }, 10s)) << "the state stayed stale";
    EXPECT_EQ(sb.state().phase, "running");
    // The daemon keeps its files on the tmpfs, so it is stopped before the mount is taken away.
    ASSERT_EQ(sb.ctl({"stop"}).exitCode, 0);
    ::umount2(sb.run("").c_str(), MNT_DETACH);
  });
}

TEST(DaemonFaults, StopIsNeverLostInASignalStorm) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    pid_t dpid = sb.pidFile("daemon.pid");
    size_t before = count(readFileOr(sb.log("zelkctl.log")), "[daemon] reloaded: mode=");
    // Every third signal, starting with the first, is light: 10 SIGUSR1 and 20 SIGUSR2. The kernel
    // merges equal pending signals, so fewer may arrive, which is why the test sets only an upper
    // bound on reloads.
    for (int i = 0; i < 30; i++) ::kill(dpid, i % 3 ? SIGUSR2 : SIGUSR1);
    ::kill(dpid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !procAlive(dpid); }, 20s)) << "SIGTERM was lost behind the reloads";
    EXPECT_EQ(sb.state().phase, "stopped");
    // The reload under way when the burst came, at most: the rest waited
    // behind the stop.
    size_t reloads = count(readFileOr(sb.log("zelkctl.log")), "[daemon] reloaded: mode=") - before;
    EXPECT_LE(reloads, 1u);
    EXPECT_TRUE(noOwnRules());
  });
}

TEST(DaemonFaults, RestartReportsADaemonThatEndedWithoutReloading) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    pid_t dpid = sb.pidFile("daemon.pid");
    // The reload hangs in the validation of the new configuration.
    sb.coreFaults(R"({"sing-box": {"check_sleep": 30}})");
    ProcResult r;
    std::thread restarter([&] { r = sb.ctl({"restart"}); });
    // A running check proves that the request has reached the daemon. Killing it earlier would
    // test a request that was never taken up.
    ASSERT_TRUE(waitFor([] { return !processesWith("sing-box check").empty(); }, 20s));
    // The daemon dies without answering; another process starts a new one
    // (which removes state.json first).
    ::kill(dpid, SIGKILL);
    auto killedAt = Clock::now();
    sb.coreFaults("{}");
    auto started = sb.ctl({"start"});
    EXPECT_EQ(started.exitCode, 0) << started.err;
    restarter.join();
    EXPECT_EQ(r.exitCode, 1) << r.out;
    // The new daemon's state is "running" and has a gen of its own. restart must not take that for
    // the answer to its request, which died with the old daemon.
    EXPECT_EQ(r.err, "Ошибка: демон завершился, не выполнив запрос, смотрите журнал\n");
    EXPECT_LT(Clock::now() - killedAt, 30s);
    // The killed daemon could not end its check, which would sleep on for up to 30 s.
    for (pid_t p : processesWith("sing-box check")) ::kill(p, SIGKILL);
  });
}

TEST(DaemonFaults, CrashWhileRulesAreAppliedLeavesTheMarker) {
  ZELK_REQUIRE_ROOT();
  if (!kFailPoints) GTEST_SKIP() << "fail points are compiled only into the tested build";
  inSandboxNs([] {
    Sandbox sb;
    sb.env["ZELK_FAILPOINT"] = "rules-half-applied";
    auto r = sb.ctl({"start"});
    sb.env.erase("ZELK_FAILPOINT");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Ошибка: служба завершилась во время запуска, смотрите журнал\n");
    ASSERT_NE(iptablesSave().find("ZELK_"), std::string::npos) << "the crash came after the first table";
    // The marker is already there when the crash comes half way, so it is not left until all the
    // tables are done. It is how status and stop can know of rules without a daemon.
    EXPECT_NE(readFileOr(sb.run("rules.applied"), "none"), "none");
    r = sb.ctl({"status"});
    EXPECT_NE(r.out.find("остались правила от аварийно завершённой службы"), std::string::npos) << r.out;

    // The dead daemon cleans up nothing; stop does it all.
    EXPECT_FALSE(processesWith("sing-box run").empty());
    // There is no daemon to signal, so stop itself has to remove the rules, the marker and the
    // orphaned core, and correct the state.
    r = sb.ctl({"stop"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(noOwnRules());
    EXPECT_EQ(readFileOr(sb.run("rules.applied"), "none"), "none");
    EXPECT_TRUE(processesWith("sing-box run").empty());
    EXPECT_EQ(sb.state().phase, "stopped");
  });
}

TEST(DaemonFaults, RelaunchBacksOffAndRecovers) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    auto failures = [&] { return count(readFileOr(sb.log("zelkctl.log")), "[daemon] restart failed: "); };
    // The core keeps failing to start for 15 s: the waits between attempts
    // double (1, 2, 4, 8 s), so a few attempts, not one per tick.
    sb.coreFaults(R"({"sing-box": {"fail_run": "boom"}})");
    ::kill(sb.pidFile("sing-box.pid"), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return sb.state().phase == "restarting"; }, 30s));
    std::this_thread::sleep_for(15s);
    // Waits of 1, 2, 4 and 8 s put the attempts at about 1, 3, 7 and 15 s after the crash, so
    // around four fit in. The bounds of 2 and 5 leave room for a slow machine, while one attempt
    // per tick would exceed them.
    size_t n = failures();
    EXPECT_GE(n, 2u);
    EXPECT_LE(n, 5u) << "relaunched without backing off";
    sb.coreFaults("{}");
    ASSERT_TRUE(waitFor([&] { return sb.state().phase == "running"; }, 60s));
    // After a success the back-off starts again at 1 s.
    pid_t core = sb.pidFile("sing-box.pid");
    ::kill(core, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return sb.state().phase == "restarting"; }, 30s));
    // The clock starts once "restarting" is seen, so the time taken to notice the crash does not
    // count against the limit.
    auto crashed = Clock::now();
    ASSERT_TRUE(waitFor([&] { return sb.state().phase == "running"; }, 60s));
    // Without the reset the wait alone would be 16 s or more.
    EXPECT_LT(Clock::now() - crashed, 12s);
    EXPECT_NE(sb.pidFile("sing-box.pid"), core);
  });
}

TEST(DaemonFaults, StopRemovesTheScratchChainOfACrashedProbe) {
  ZELK_REQUIRE_ROOT();
  if (!kFailPoints) GTEST_SKIP() << "fail points are compiled only into the tested build";
  inSandboxNs([] {
    Sandbox sb;
    sb.env["ZELK_FAILPOINT"] = "caps-probe";
    auto r = sb.ctl({"start"});
    sb.env.erase("ZELK_FAILPOINT");
    EXPECT_EQ(r.exitCode, 1);
    // iptables-save declares a chain with a leading colon, so this finds the scratch chain itself
    // even when no rule jumps to it.
    ASSERT_NE(iptablesSave().find(":ZELK_PROBE"), std::string::npos);
    r = sb.ctl({"stop"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The crash came during the probe, before the tunnel's own rules, so stop has to look for
    // leftovers even when no tunnel was ever up.
    EXPECT_EQ(iptablesSave().find("ZELK_"), std::string::npos) << iptablesSave();
  });
}

}  // namespace
}  // namespace zelk::test

// The `daemon` command: single-instance check, the start sequence, and the
// supervision loop that owns the Daemon record for the rest of the process's
// life. Signals are blocked before anything else and taken by one thread
// with sigwaitinfo into a bounded queue; the loop waits on that queue, the
// 2 s tick and the result slots of background tasks.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/gostr.h"
#include "common/staletemps.h"
#include "controller/core/bgtask.h"
#include "controller/core/daemon.h"
#include "controller/core/daemon_jobs.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "controller/nodes/groups.h"
#include "controller/nodes/subs.h"
#include "controller/steering/ai.h"
#include "controller/steering/netfilter_check.h"
#include "controller/steering/udpcheck.h"
#include "controller/steering/uids.h"
#include "controller/steering/netfilter_apply.h"
#include "controller/steering/tg_status.h"

#ifndef ZELK_VERSION
#define ZELK_VERSION "3.0.1"
#endif

namespace zelk {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDaemonSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP};

sigset_t daemonSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kDaemonSignals) sigaddset(&set, s);
  return set;
}

// What the loop waits on. Background tasks of the periodic jobs add their
// result slots here and notify cv.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  int stopSignal = 0;          // SIGTERM or SIGINT, once asked to stop
  std::deque<int> reloads;     // pending reload requests, coalesced
  bool taskReported = false;   // some background task left its report
};

// The signal thread: a stop request is set apart (never queued behind
// reloads); reload requests are coalesced.
void signalThread(Events* ev, sigset_t set) {
  for (;;) {
    siginfo_t si;
    int sig = ::sigwaitinfo(&set, &si);
    if (sig < 0) continue;
    std::lock_guard<std::mutex> g(ev->mu);
    if (sig == SIGTERM || sig == SIGINT) {
      if (ev->stopSignal == 0) ev->stopSignal = sig;
    } else {
      queueReload(ev->reloads, sig);
    }
    ev->cv.notify_one();
  }
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
  }
  return "signal";
}

struct Supervisor {
  Daemon d;
  Events* ev = nullptr;
  Clock::duration backoff = 1s;
  Clock::time_point nextRelaunch{};
  Clock::time_point nextRelayRetry{};
  // A restart reason from the health probe, for the sing-box child it names.
  std::optional<std::pair<ChildRef, std::string>> probeVerdict;
  // Timing of the periodic jobs (set again when the loop starts).
  JobTimes jt = JobTimes::at(Clock::now());
  // Ends the waits of the background tasks at shutdown.
  Cancel life;
  // Background tasks of the periodic jobs; each wakes the loop when it reports.
  BgTask<GwReport> gwTask{[this] { wake(); }};
  int gatewayMisses = 0;
  BgTask<ProbeReport> probeTask{[this] { wake(); }};
  ChildRef probedChild;  // the child the memory below is about
  ChildRef probeFor;     // the child the running probe asks
  ProbeMemory probeMem;
  FakeIPMemory fakeIP;
  BgTask<std::function<void()>> routeTask{[this] { wake(); }};
  BgTask<int> failTask{[this] { wake(); }};
  JobTime lastFailUpdate{};
  BgTask<bool> dueTask{[this] { wake(); }};
  BgQueue<std::pair<int, SelfTestSummary>> selfTests{4, [this] { wake(); }};
  Cancel selfTestCancel;  // of the newest self-test
  int selfTestNumber = 0;
  bool tproxyWorked = false;

  void wake() {
    std::lock_guard<std::mutex> g(ev->mu);
    ev->taskReported = true;
    ev->cv.notify_one();
  }
  bool tasksRunning() const {
    return gwTask.busy() || probeTask.busy() || routeTask.busy() || failTask.busy() || dueTask.busy() ||
           selfTests.running() > 0;
  }

  // Start-failure path: the daemon ends with phase "error".
  void startFailed(const Error& e) {
    logf("start failed: {}", e.str());
    d.removeRules();
    d.stopCore();
    d.state.phase = "error";
    d.state.error = e.str();
    d.state.since = unixNow();
    d.save();
    ::unlink(runFile("daemon.pid").c_str());
    setModuleDescription("[❌ ошибка запуска]");
  }

  // Steps after the signal subscription; false when the start failed.
  bool start() {
    RemoveAllRules();
    killStrays();
    d.caps = detectCaps();
    d.state.caps = capsJSON(d.caps);
    logf("caps: {}", capsText(d.caps));
    auto [prep, perr] = d.prepare(d.settings);
    if (perr) {
      startFailed(perr);
      return false;
    }
    d.genResult = std::move(prep.first);
    d.mode = prep.second;
    if (Error err = d.launch()) {
      startFailed(err);
      return false;
    }
    if (Error err = d.applyRules()) {
      startFailed(errorf("не удалось применить правила iptables: {}", err.str()));
      return false;
    }
    d.state.started_at = unixNow();
    d.state.gen = unixNanoNow();
    d.setPhase("running", "");
    logf("running: mode={} app_mode={} uids={} ai_uids={} ai={} v6={} xray={}", d.mode, d.settings.app_mode,
         d.uids.size(), d.aiUIDs.size(), d.state.ai_route, d.state.v6, d.state.xray_nodes);
    jt = JobTimes::at(Clock::now());
    trimLogs();
#ifndef ZELK_BENCH_NO_JOBS
    requestGatewayRefresh(3s);
    requestSelfTest();
#endif
    return true;
  }

  // Periodic jobs: requests made by the start and by SIGUSR2.
  void requestGatewayRefresh(Clock::duration delay) {
    if (gwTask.busy() || d.state.ai_route != "gateway") return;
    Settings s = d.settings;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
    Cancel c = life;
    gwTask.start([s, wait, c] { return gatewayRefreshTask(s, wait, c); },
                 [](const std::string& what) {
                   logf("ai: gateway refresh panic: {}", what);
                   return GwReport{false, 1};
                 });
  }
  // A new self-test supersedes the running one, whose result would be
  // ignored anyway: it is cancelled (its probe child killed).
  void requestSelfTest() {
    const auto& run = daemonHooks().selfTest;
    if (!run) return;
    selfTestCancel.cancel();
    selfTestCancel = Cancel();
    int n = ++selfTestNumber;
    Cancel c = selfTestCancel;
    selfTests.start(
        [n, c, run]() -> std::optional<std::pair<int, SelfTestSummary>> {
          if (c.sleepFor(6000ms)) return std::nullopt;
          SelfTestSummary t = run(c);
          if (c.cancelled()) return std::nullopt;
          return std::make_pair(n, std::move(t));
        },
        [](const std::string& what) { logf("self-test panic: {}", what); });
  }

  void onSelfTest(int n, const SelfTestSummary& t) {
    auto out = selfTestOutcome(n, selfTestNumber, t, d.mode, tproxyWorked);
    if (!out) return;
    d.state.check = out->check;
    d.state.check_ok = out->ok;
    d.state.check_at = unixNow();
    d.save();
    logf("self-test: ok={} {}", goBool(out->ok), out->check);
    for (const auto& st : t.steps) logf("  [{}] {}: {}", st[0], st[1], st[2]);
  }

  void onProbeReport(const ProbeReport& r) {
    if (!probeFor || probeFor != d.singBox || d.state.phase != "running") return;
    ProbeStep st = probeStep(probeMem, r);
    if (st.soon) jt.lastProbe = Clock::now() - jobPeriod(4s);
    if (!st.log.empty()) logf("{}", st.log);
    if (!st.verdict.empty()) probeVerdict = std::make_pair(d.singBox, st.verdict);
  }

  void onFailureReport(int r) {
    if (r > 0) lastFailUpdate = Clock::now();
    if (r == 2) {
      logf("подписки обновлены после сбоя узлов, перезапуск ядра");
      d.reloadFull();
    }
  }

  void onDueReport(bool changed) {
    if (changed && (d.state.phase == "running" || d.state.phase == "restarting")) {
      logf("subscriptions changed, reloading core");
      d.reloadFull();
    }
  }

  void onGatewayReport(const GwReport& r) {
    gatewayMisses = r.missing > 0 ? gatewayMisses + 1 : 0;
    jt.nextGateway = Clock::now() + jobPeriod(gatewayRefreshInterval(gatewayMisses));
    if (r.changed && d.state.phase == "running") {
      logf("ai: gateways changed, router updated");
      if (Error err = d.writeRouterConfig()) logf("ai: router config: {}", err.str());
    }
  }

  // Handlers of the background tasks' reports, on the loop's thread.
  void takeReports() {
    if (auto r = gwTask.take()) onGatewayReport(*r);
    if (auto r = probeTask.take()) onProbeReport(*r);
    if (auto r = routeTask.take(); r && *r) (*r)();
    if (auto r = failTask.take()) onFailureReport(*r);
    if (auto r = dueTask.take()) onDueReport(*r);
    for (auto& [n, t] : selfTests.takeAll()) onSelfTest(n, t);
  }

  static std::optional<Error> ended(const ChildRef& c) {
    if (!c) return std::nullopt;
    auto [err, done] = c->Exited();
    if (!done) return std::nullopt;
    return err;
  }

  void superviseChildren() {
    std::string reason;
    if (auto e = ended(d.singBox))
      reason = fmt::format("sing-box завершился ({}) {}", e->str(), lastLogLine("sing-box.log"));
    if (auto e = ended(d.tgws)) {
      logf("Telegram WS завершился ({}) {} — перезапуск", e->str(), lastLogLine("tgws.log"));
      d.tgws.reset();
      d.tgKey.clear();
      nextRelayRetry = Clock::time_point{};
    }
    if (!d.tgws && tgActive(d.settings) && Clock::now() >= nextRelayRetry) {
      nextRelayRetry = Clock::now() + 30s;
      if (Error err = d.syncTg()) logf("{}", err.str());
      bool running = d.tgws != nullptr;
      if ((running && d.tgUIDs.empty()) || (!running && !d.tgUIDs.empty())) {
        if (Error err = d.applyRules()) logf("reapply failed: {}", err.str());
        d.save();
      }
    }
    if (reason.empty() && probeVerdict && probeVerdict->first == d.singBox && d.singBox) {
      d.singBox->Signal(SIGKILL);
      reason = probeVerdict->second;
    }
    if (reason.empty()) {
      if (auto e = ended(d.router)) {
        logf("SNI-роутер завершился ({}) {} — перезапуск", e->str(), lastLogLine("router.log"));
        d.router.reset();
        if (Error err = d.startRouter()) reason = err.str();
      }
    }
    if (reason.empty()) {
      if (auto e = ended(d.xray)) reason = fmt::format("xray завершился ({}) {}", e->str(), lastLogLine("xray.log"));
    }
    if (!reason.empty()) {
      logf("{}", reason);
      if (!d.settings.kill_switch) d.removeRules();
      d.stopCore();
      d.state.restarts++;
      d.setPhase("restarting", reason);
      nextRelaunch = Clock::now() + backoff;
    }
    probeVerdict.reset();
  }

  void relaunch() {
    if (Error err = d.launch()) {
      logf("restart failed: {}", err.str());
      d.state.error = err.str();
      d.save();
      if (backoff < 60s) backoff *= 2;
      nextRelaunch = Clock::now() + backoff;
      return;
    }
    if (Error err = d.applyRules()) {
      logf("rules after restart failed: {}", err.str());
      d.stopCore();
      d.state.error = err.str();
      nextRelaunch = Clock::now() + backoff;
      d.save();
      return;
    }
    d.setPhase("running", "");
    logf("core restarted");
    backoff = 1s;
  }

  // Every log the daemon owns, each to its limit.
  static void trimLogs() {
    trimChildLogs();
    trimLog(logFile("zelkctl.log"), 1 << 20);
  }

  void startProbe(JobTime now) {
    jt.lastProbe = now;
    if (d.singBox != probedChild) {
      probedChild = d.singBox;
      probeMem = ProbeMemory{};
    }
    Settings s = d.settings;
    bool answered = probeMem.answered;
    if (probeTask.start([s, answered] { return zelk::probeTask(s, answered); },
                        [](const std::string&) { return ProbeReport{false, false, "panic"}; }))
      probeFor = d.singBox;
  }

  void udpCheck() {
    UDPCounters c = udpTproxyCounters();
    if (!c.ok || c.marked < 30 || c.delivered != 0) return;
    d.udpBroken = true;
    logf("UDP через TPROXY не доходит до ядра ({} пакетов потеряно) — UDP выбранных приложений отключён, DNS "
         "через REDIRECT",
         c.marked);
    if (Error err = d.applyRules()) logf("reapply failed: {}", err.str());
    d.save();
  }

  void fakeIPCheck(JobTime now) {
    FakeIPCount c = fakeIPPackets();
    if (!c.ok) return;
    FakeIPStep st = fakeIPStep(fakeIP, d.state.fake_ip, c.packets, now);
    if (st.log)
      logf("приложения туннеля обращаются к 198.18.x.x ({} пакетов): адреса fake-IP от другой программы, такие "
           "соединения идут мимо туннеля",
           c.packets);
    d.state.fake_ip = st.on;
    if (st.save) d.save();
  }

  void networkCheck() {
    std::string dev;
    bool idle = false;
    const Settings& s = d.settings;
    if (d.mode != "tun" && s.tunnel_net != "all" && s.tunnel_on) {
      dev = currentNetDev(d.uids.empty() ? 10000 : d.uids.front());
      idle = netIdle(s.tunnel_net, dev);
    }
    if (dev != d.state.net_dev || idle != d.state.net_idle) {
      d.state.net_dev = dev;
      d.state.net_idle = idle;
      d.save();
    }
  }

  void packageAndRulesCheck() {
    const Settings& s = d.settings;
    // The uid lists read the package list: only when it changed.
    if (int64_t stamp = packagesStamp(); stamp != d.pkgStamp) {
      UIDTable table = loadUIDTable(s);
      std::vector<int> uids = resolveUIDs(table, s.apps);
      std::vector<int> ai;
      if (d.aiOn) ai = aiUIDs(uids, s, table);
      std::vector<int> tg;
      if (s.tg_transparent && d.tgws) tg = resolveUIDs(table, s.tg_apps);
      d.pkgStamp = stamp;
      if (uids != d.uids || ai != d.aiUIDs || plansKeyOf(groupPlans(s, table)) != d.plansKey || tg != d.tgUIDs) {
        logf("package list changed, reapplying rules");
        if (d.mode == "tun") {
          d.reloadFull();
        } else if (Error err = d.applyRules()) {
          logf("reapply failed: {}", err.str());
        }
        d.save();
      }
    }
    d.cleanForeign();
    if (d.state.phase == "running" && !RulesPresent(d.mode, !d.aiUIDs.empty(), !d.tgUIDs.empty(), d.dnsRedir)) {
      logf("rules disappeared (another app flushed iptables?), reapplying");
      if (Error err = d.applyRules()) logf("reapply failed: {}", err.str());
      d.save();
    }
  }

  // The periodic jobs, after supervision and relaunch, in the table's order.
  void tickJobs() {
    const JobTime now = Clock::now();
    const DaemonHooks& hooks = daemonHooks();
    JobInputs in;
    in.phase = d.state.phase;
    in.mode = d.mode;
    in.aiRoute = d.state.ai_route;
    in.singBox = d.singBox != nullptr;
    in.config = d.genResult.has_value();
    in.groupApps = groupsHaveApps(d.settings);
    in.nodeTags = d.genResult && !d.genResult->Tags.empty();
    in.udpBroken = d.udpBroken;
    in.tunnelOn = d.settings.tunnel_on;
    in.subUpdateOnFail = d.settings.sub_update_on_fail;
    in.routeBusy = routeTask.busy() || !hooks.routeSample;
    in.probeBusy = probeTask.busy();
    in.gwBusy = gwTask.busy();
    in.failBusy = failTask.busy();
    in.dueBusy = dueTask.busy();
    const JobsDue due = jobsDue(in, jt, now);

    if (due.route) {
      Settings s = d.settings;
      std::vector<std::string> tags = d.genResult->GroupOut;
      auto sample = hooks.routeSample;
      routeTask.start([s, tags, sample] { return sample(tags, s); },
                      [](const std::string&) { return std::function<void()>(); });
    }
    if (due.probe) startProbe(now);
    if (due.udp) {
      jt.lastUDP = now;
      udpCheck();
    }
    if (due.fakeIP) {
      jt.lastFakeIP = now;
      fakeIPCheck(now);
    }
    if (due.net) {
      jt.lastNet = now;
      networkCheck();
    }
    if (due.pkg) {
      jt.lastPkg = now;
      packageAndRulesCheck();
    }
    if (due.gateway) requestGatewayRefresh(0s);
    if (due.failure) {
      jt.lastFailCheck = now;
      Settings s = d.settings;
      bool allowed = failureUpdateAllowed(lastFailUpdate, now);
      Cancel c = life;
      auto test = hooks.testAllNodes;
      failTask.start([s, allowed, c, test] { return failureUpdateTask(s, allowed, c, test); },
                     [](const std::string&) { return 0; });
    }
    if (due.subs) {
      jt.lastDue = now;
      std::vector<std::string> ids = dueSubscriptions(d.settings);
      if (!ids.empty())
        dueTask.start([ids] { return dueSubscriptionsTask(ids); }, [](const std::string&) { return false; });
    }
    if (due.trim) {
      jt.lastTrim = now;
      trimLogs();
    }
  }

  void tick() {
    // A state that could not be written (a full disk) is written again.
    if (d.stateUnsaved) d.save();
    if (d.state.phase == "running") superviseChildren();
    if (d.state.phase == "restarting" && Clock::now() >= nextRelaunch) relaunch();
    // The idle benchmark's comparison build supervises only (bench/CMakeLists.txt).
#ifndef ZELK_BENCH_NO_JOBS
    tickJobs();
#endif
  }

  // Serves one signal; false when the daemon is to end.
  bool onSignal(int sig) {
    switch (sig) {
      case SIGTERM:
      case SIGINT:
        // The tasks' waits end now; a self-test kills its probe child while
        // the shutdown goes on without waiting for them.
        life.cancel();
        selfTestCancel.cancel();
        d.shutdown(std::string("signal ") + signalName(sig));
        return false;
      case SIGUSR1:
      case SIGHUP:
        d.reloadRules();
        return true;
      case SIGUSR2:
        d.reloadFull();
        requestSelfTest();
        if (d.state.ai_route == "gateway") requestGatewayRefresh(0s);
        return true;
    }
    return true;
  }

  void loop() {
    auto nextTick = Clock::now() + 2s;
    for (;;) {
      int stop = 0;
      int reload = 0;
      bool reported = false;
      {
        std::unique_lock<std::mutex> g(ev->mu);
        ev->cv.wait_until(g, nextTick,
                          [&] { return ev->stopSignal != 0 || !ev->reloads.empty() || ev->taskReported; });
        // A stop request goes before any reload still waiting.
        stop = ev->stopSignal;
        if (stop == 0 && !ev->reloads.empty()) {
          reload = ev->reloads.front();
          ev->reloads.pop_front();
        } else if (stop == 0) {
          reported = std::exchange(ev->taskReported, false);
        }
      }
      if (stop != 0) {
        onSignal(stop);
        return;
      }
      if (reload != 0) {
        onSignal(reload);
        continue;
      }
      if (reported) takeReports();
      if (Clock::now() >= nextTick) {
        tick();
        nextTick += 2s;
        if (nextTick < Clock::now()) nextTick = Clock::now() + 2s;
      }
    }
  }
};

}  // namespace

void queueReload(std::deque<int>& pending, int sig) {
  const int kind = sig == SIGUSR2 ? SIGUSR2 : SIGUSR1;
  for (int p : pending)
    if (p == SIGUSR2 || p == kind) return;  // a full one covers both kinds
  pending.push_back(kind);
}

void runDaemon() {
  // Before anything else (and before any thread exists): the daemon's signals
  // wait blocked until the signal thread takes them, so a reload request that
  // arrives while the daemon starts is queued instead of killing it.
  sigset_t set = daemonSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  setLogRole("daemon");
  // Single instance: the lock is held until the process ends (the kernel
  // drops it then, however the end comes) and is never passed to children.
  int lockFd = ::open(runFile(kDaemonLock).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    logf("daemon: {}", pathError("open", runFile(kDaemonLock), errno).str());
    return;
  }
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    logf("daemon already running (pid {})", daemonPid());
    return;
  }
  escapeCgroup();
  // Temporaries of writers that were killed before their rename.
  for (const std::string& dir : {dataDir(), runDir(), dataFile("bin")}) removeStaleTempsIn(dir);

  // Kept for the whole process: the signal thread uses the queue until the end.
  static Supervisor* sup = new Supervisor;
  static Events* events = new Events;
  sup->ev = events;
  Daemon& d = sup->d;
  try {
    d.settings = effectiveSettings();
    setLogging(d.settings.logging);
    // Without its pid file the daemon would be invisible to those that only
    // read the file: a pid that cannot be written fails the start.
    if (Error err = writePid("daemon.pid", ::getpid())) {
      d.state = State{};
      d.state.caps = zeroCapsJSON();
      sup->startFailed(err);
      return;
    }
    d.state = State{};
    d.state.caps = zeroCapsJSON();
    d.state.phase = "starting";
    d.state.since = unixNow();
    d.state.gen = unixNanoNow();
    d.save();
    logf("daemon {} starting (pid {})", ZELK_VERSION, ::getpid());
    std::thread(signalThread, sup->ev, set).detach();
    if (!sup->start()) return;
    sup->loop();
    // A background task still running (a gateway refresh can take minutes)
    // must not hold up the exit nor run while the process tears down.
    if (sup->tasksRunning()) {
      // A cancelled self-test is given a moment to remove its probe child.
      for (int i = 0; i < 30 && sup->selfTests.running() > 0; i++) std::this_thread::sleep_for(100ms);
      std::fflush(nullptr);
      ::_exit(0);
    }
  } catch (const std::exception& e) {
    logf("daemon panic: {} — removing rules", e.what());
    d.shutdown("panic");
  } catch (...) {
    logf("daemon panic: {} — removing rules", "unknown");
    d.shutdown("panic");
  }
}

}  // namespace zelk

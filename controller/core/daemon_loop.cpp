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
#include "controller/core/bgtask.h"
#include "controller/core/daemon.h"
#include "controller/core/daemon_jobs.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"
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
  Clock::time_point lastLogTrim = Clock::now();
  // Background tasks of the periodic jobs; each wakes the loop when it reports.
  BgTask<GwReport> gwTask{[this] { wake(); }};
  Clock::time_point nextGatewayRefresh{};
  int gatewayMisses = 0;

  void wake() {
    std::lock_guard<std::mutex> g(ev->mu);
    ev->taskReported = true;
    ev->cv.notify_one();
  }
  bool tasksRunning() const { return gwTask.busy(); }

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
    requestGatewayRefresh(3s);
    requestSelfTest();
    return true;
  }

  // Periodic jobs: requests made by the start and by SIGUSR2.
  void requestGatewayRefresh(Clock::duration delay) {
    if (gwTask.busy() || d.state.ai_route != "gateway") return;
    Settings s = d.settings;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
    gwTask.start([s, wait] { return gatewayRefreshTask(s, wait); },
                 [](const std::string& what) {
                   logf("ai: gateway refresh panic: {}", what);
                   return GwReport{false, 1};
                 });
  }
  void requestSelfTest() {}

  void onGatewayReport(const GwReport& r) {
    gatewayMisses = r.missing > 0 ? gatewayMisses + 1 : 0;
    nextGatewayRefresh = Clock::now() + gatewayRefreshInterval(gatewayMisses);
    if (r.changed && d.state.phase == "running") {
      logf("ai: gateways changed, router updated");
      if (Error err = d.writeRouterConfig()) logf("ai: router config: {}", err.str());
    }
  }

  // Handlers of the background tasks' reports, on the loop's thread.
  void takeReports() {
    if (auto r = gwTask.take()) onGatewayReport(*r);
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

  // The periodic jobs, after supervision and relaunch.
  void tickJobs() {
    auto now = Clock::now();
    if (d.state.phase == "running" && d.state.ai_route == "gateway" && !gwTask.busy() && now >= nextGatewayRefresh)
      requestGatewayRefresh(0s);
    if (now - lastLogTrim > 60s) {
      lastLogTrim = now;
      trimChildLogs();
      trimLog(logFile("zelkctl.log"), 1 << 20);
    }
  }

  void tick() {
    // A state that could not be written (a full disk) is written again.
    if (d.stateUnsaved) d.save();
    if (d.state.phase == "running") superviseChildren();
    if (d.state.phase == "restarting" && Clock::now() >= nextRelaunch) relaunch();
    tickJobs();
  }

  // Serves one signal; false when the daemon is to end.
  bool onSignal(int sig) {
    switch (sig) {
      case SIGTERM:
      case SIGINT:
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

#include "controller/core/control.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/exec.h"
#include "common/procinfo.h"
#include "common/gostr.h"
#include "controller/core/daemon_state.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "controller/core/selfexe.h"
#include "controller/core/vpn.h"
#include "controller/nodes/groups.h"
#include "controller/steering/ai.h"
#include "controller/steering/caps.h"
#include "controller/steering/netfilter_apply.h"
#include "controller/steering/tg_status.h"

namespace zelk {

using namespace std::chrono_literals;

namespace {

const char* const kDaemonEndedText = "демон завершился, не выполнив запрос, смотрите журнал";
const char* const kStartEndedText = "служба завершилась во время запуска, смотрите журнал";

// Nothing of the three parts is wanted by e.
bool wantsNothing(const Settings& e) { return !e.tunnel_on && !aiActive(e) && !tgActive(e); }

}  // namespace

// The detached start; the daemon's pid is returned for the caller's wait.
static Result<pid_t> spawnDaemonPid() {
  auto [exe, err] = ownExecutable();
  if (err) return {0, err};
  SpawnOptions o;
  o.prog = exe;
  o.args = {"daemon"};
  o.dir = "/";  // standard streams stay on the null device (-1)
  o.env = {"ZELK_DATA=" + dataDir(), "ZELK_MODDIR=" + modDir()};
  o.newSession = true;
  o.detach = true;
  return spawn(o);
}

Error spawnDaemon() { return spawnDaemonPid().err; }

Error cliStart() {
  auto [lock, lerr] = lockFile("ctl.lock", 40s);
  if (lerr) return lerr;
  struct Release {
    FileLock& l;
    ~Release() { l.Unlock(); }
  } release{lock};

  Settings stored = loadSettings();
  if (stored.vpn_pause && !vpnInterface().empty()) setVPNPaused(true);
  Settings e = effectiveSettings();
  if (wantsNothing(e)) {
    if (stored.tunnel_on && stored.vpn_pause && vpnPaused()) return {};
    return Error("туннель, обход ИИ и Telegram WS выключены");
  }
  if (daemonPid() > 0) {
    State st = readState();
    if (st.phase == "error") return Error(st.error);
    return {};
  }
  if (Error err = needNodesError(activeNodes(loadNodes(), loadSubs()).size(), e)) return err;
  ::unlink(runFile("state.json").c_str());

  auto [pid, serr] = spawnDaemonPid();
  if (serr) return serr;
  ProcRef spawned(pid);

  static const char* kTooLong = "запуск не завершился за 90 секунд, смотрите журнал";
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    // Whether the spawned daemon is still there, asked before the state is
    // read so that a daemon that wrote its last state and ended is seen.
    bool gone = !spawned.alive();
    State st = readState();
    if (st.phase == "error") return Error(st.error);
    if (st.phase == "running") return {};
    // A daemon that ended without "running" or "error" (killed, a full disk)
    // will never answer: no point in waiting out the 90 s.
    if (gone) return Error(kStartEndedText);
  }
  return Error(kTooLong);
}

Error cliStop() {
  auto [lock, lerr] = lockFile("ctl.lock", 40s);
  if (lerr) return lerr;
  struct Release {
    FileLock& l;
    ~Release() { l.Unlock(); }
  } release{lock};

  setVPNPaused(false);
  if (pid_t pid = daemonPid(); pid > 0) {
    // Pinned, so that a pid reused after the daemon's end is never signalled.
    ProcRef daemon(pid);
    daemon.signal(SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (daemon.alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(150ms);
    if (daemon.alive()) daemon.signal(SIGKILL);
  }
  RemoveAllRules();
  removeProbeChains();
  killStrays();
  ::unlink(runFile("daemon.pid").c_str());

  State st = readState();
  st.phase = "stopped";
  st.error.clear();
  st.rules_on = false;
  st.since = unixNow();
  ignoreError(writeState(st), "the stop goes on; status falls back to what it finds");
  setModuleDescription("[⏹ остановлен]");
  return {};
}

Error cliSignal(int sig, std::chrono::milliseconds timeout) {
  pid_t pid = daemonPid();
  if (pid <= 0) return {};
  // Pinned: a pid freed by the daemon's end is never signalled, and its end
  // is seen at once.
  ProcRef daemon(pid);
  if (daemon.empty() || daemonPid() != pid) return {};
  int64_t g = readState().gen;
  if (!daemon.signal(sig)) {
    int e = errno;
    if (!daemon.alive()) return {};  // it ended first: no daemon runs
    return sysError("kill", e);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return errorf("демон не ответил за {}", goDuration(timeout));
    std::this_thread::sleep_for(200ms);
    // Asked before the state is read, so an answer written just before the
    // end still counts.
    bool gone = !daemon.alive();
    State st = readState();
    // Only a new gen written by the signalled daemon is its answer; a missing
    // state (gen 0) or one of another daemon is none.
    if (st.gen != 0 && st.gen != g && st.daemon_pid == pid) {
      if (!st.reload_error.empty()) return Error(st.reload_error);
      return {};
    }
    if (gone) return Error(kDaemonEndedText);
  }
}

Error restartDaemon() {
  if (daemonPid() > 0) return cliSignal(SIGUSR2, 90s);
  return cliStart();
}

}  // namespace zelk

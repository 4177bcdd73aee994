// Light and full reloads, the proxy-mode write-back and the orderly shutdown.
#include <unistd.h>

#include <chrono>

#include "common/gostr.h"
#include "common/shorterr.h"
#include "controller/core/daemon.h"
#include "controller/core/paths.h"
#include "controller/nodes/groups.h"
#include "controller/steering/ai.h"
#include "controller/steering/uids.h"

namespace zelk {

using namespace std::chrono_literals;

namespace {

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

}  // namespace

void revertProxyMode(const std::string& value) {
  auto [lock, err] = lockFile("store.lock", 10s);
  if (err) return;
  Settings s = loadSettings();
  if (s.proxy_mode != value) {
    s.proxy_mode = value;
    ignoreError(saveSettings(s), "the revert is best effort; the running mode is already the old one");
  }
  lock.Unlock();
}

void Daemon::reloadRules() {
  Settings n = effectiveSettings();
  setLogging(n.logging);
  std::string nmode = chooseMode(caps, n).value;

  bool full = nmode != mode;
  if (!full && mode == "tun") {
    UIDTable table = loadUIDTable(n);
    full = n.app_mode != settings.app_mode || resolveUIDs(table, n.apps) != uids ||
           plansKeyOf(groupPlans(n, table)) != plansKey;
  }
  if (!full) full = groupsKey(n) != groupsKey(settings);
  if (!full) full = aiActive(n) != aiActive(settings);
  if (!full) full = (!genResult || genResult->Tags.empty()) && fullAppsSelected(n);
  if (full) {
    reloadFull();
    return;
  }

  settings = n;
  if (router) ignoreError(writeRouterConfig(), "the router keeps its last good table");
  if (state.phase == "running") {
    if (Error err = syncTg()) logf("{}", err.str());
  }
  if (state.phase == "running" || (state.phase == "restarting" && n.kill_switch)) {
    if (Error err = applyRules()) {
      state.reload_error = err.str();
      logf("rules reload failed: {}", err.str());
    } else {
      state.reload_error.clear();
    }
  } else if (state.phase == "restarting" && state.rules_on) {
    // The kill switch was turned off while the cores are down with the rules
    // kept: remove them, or the apps would stay cut off until the relaunch.
    removeRules();
  }
  state.gen = unixNanoNow();
  save();
  logf("rules reloaded: uids={}", uids.size());
}

void Daemon::reloadFull() {
  Settings n = effectiveSettings();
  setLogging(n.logging);
  auto [prep, perr] = prepare(n);
  if (perr) {
    state.reload_error = perr.str();
    state.gen = unixNanoNow();
    save();
    logf("reload rejected: {}", perr.str());
    return;
  }
  auto& [gen, nmode] = prep;
  bool modeChanged = nmode != mode;
  if (modeChanged) udpBroken = false;
  if (modeChanged || !settings.kill_switch) removeRules();
  stopCore();

  Settings oldSettings = settings;
  std::optional<GenResult> oldGen = genResult;
  std::string oldMode = mode;
  settings = n;
  genResult = gen;
  mode = nmode;
  state.reload_error.clear();

  Error lerr = launch();
  if (!lerr) {
    if (Error err = applyRules()) state.reload_error = err.str();
    state.gen = unixNanoNow();
    setPhase("running", "");
    logf("reloaded: mode={} uids={}", mode, uids.size());
    return;
  }
  logf("reload launch failed: {}", lerr.str());
  if (modeChanged && oldGen && !oldMode.empty()) {
    removeRules();
    Settings newSettings = settings;
    std::optional<GenResult> newGen = genResult;
    std::string newMode = mode;
    settings = oldSettings;
    genResult = oldGen;
    mode = oldMode;
    Error ferr = launch();
    if (!ferr) {
      if (Error err = applyRules()) logf("rules after fallback: {}", err.str());
      revertProxyMode(oldSettings.proxy_mode);
      state.reload_error = fmt::format("Режим {} не запустился, вернул {}. {}", upper(newMode), upper(oldMode),
                                       shortErr(lerr.str()));
      state.gen = unixNanoNow();
      setPhase("running", "");
      logf("fallback to {} after {} failed", oldMode, newMode);
      return;
    }
    logf("fallback launch failed too: {}", ferr.str());
    settings = newSettings;
    genResult = newGen;
    mode = newMode;
  }
  // The cores are down and the loop relaunches the new configuration. With the
  // kill switch on and the same mode the rules stay, so the tunnelled apps do
  // not leak to the direct route while the cores are down; the relaunch then
  // re-applies them in place.
  if (modeChanged || !settings.kill_switch) removeRules();
  state.gen = unixNanoNow();
  setPhase("restarting", lerr.str());
}

void Daemon::shutdown(const std::string& reason) {
  logf("stopping: {}", reason);
  state.phase = "stopping";
  save();
  removeRules();
  stopCore();
  killStrays();
  state.phase = "stopped";
  state.since = unixNow();
  state.error.clear();
  save();
  ::unlink(runFile("daemon.pid").c_str());
  setModuleDescription("[⏹ остановлен]");
}

}  // namespace zelk

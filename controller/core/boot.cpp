/*
 * Brings the service up once the phone has booted, then stays as its watchdog. bootAutostart
 * clears the old run state, settles the stored settings, tries cliStart and ends in watchdog,
 * which keeps looping and judges the daemon by its pid and the rules.applied marker.
 */
#include "controller/core/boot.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/exec.h"
#include "common/gostr.h"
#include "controller/core/control.h"
#include "controller/core/daemon_state.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "controller/core/store.h"
#include "controller/core/vpn.h"
#include "controller/steering/ai.h"
#include "controller/steering/tg_status.h"

namespace zelk {

using namespace std::chrono_literals;

void bootAutostart() {
  setLogRole("boot");
  // If the property never becomes 1, the boot goes on after 180 tries.
  for (int i = 0; i < 180; ++i) {
    auto [out, err] = run(5s, "getprop", {"sys.boot_completed"});
    if (trimSpace(out) == "1") break;
    std::this_thread::sleep_for(1s);
  }
  std::this_thread::sleep_for(5s);
  ::unlink(runFile("daemon.pid").c_str());
  ::unlink(runFile("rules.applied").c_str());
  // The marker removed above must not outlive a reboot: without a live daemon it would look to the
  // watchdog like a crash.
  State st = readState();
  st.phase = "stopped";
  st.error.clear();
  ignoreError(writeState(st), "the record is rewritten by the start that follows");
  setModuleDescription("[⏹ остановлен]");

  Settings s = loadSettings();
  setVPNPaused(false);
  if (!s.autostart && s.tunnel_on) {
    // A busy store.lock must not start the tunnel against the user's choice:
    // try a few times before going on with the record as it is.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto [lock, lerr] = lockFile("store.lock", 20s);
      if (lerr) continue;
      // Read again under the lock, so a change saved by another process in the meantime is not
      // overwritten.
      s = loadSettings();
      s.tunnel_on = false;
      ignoreError(saveSettings(s), "boot goes on with the record as it is");
      lock.Unlock();
      break;
    }
  }
  if (!s.tunnel_on && !aiActive(s) && !tgActive(s)) {
    logf("autostart: nothing to start (tunnel, AI bypass and Telegram WS are off)");
  } else if (!s.autostart && !aiActive(s) && !tgActive(s)) {
    // Reached only when all three lock attempts failed, since s then still has tunnel_on set with
    // autostart off.
    logf("autostart disabled");
  } else {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      Error err = cliStart();
      if (!err) {
        logf("autostart ok");
        break;
      }
      logf("autostart attempt {} failed: {}", attempt, err.str());
      std::this_thread::sleep_for(20s);
    }
  }
  watchdog();
}

void watchdog() {
  setLogRole("watchdog");
  // The loop below never releases this lock, which is what keeps a second watchdog out.
  auto [lock, lerr] = lockFile("watchdog.lock", 1s);
  if (lerr) return;
  auto deadWithRules = [] { return daemonPid() <= 0 && fileExists(runFile("rules.applied")); };
  for (uint64_t turn = 0;; ++turn) {
    std::this_thread::sleep_for(3s);
    vpnWatch();
    // Passes 6, 13, 20 and so on go further; the others only check the VPN.
    if (turn % 7 != 6) continue;
    if (!deadWithRules()) continue;
    // A second look, because cliStop ends the daemon before it removes the rules, so an ordinary
    // stop can briefly look the same.
    std::this_thread::sleep_for(3s);
    if (!deadWithRules()) continue;
    logf("daemon died with rules installed, restarting tunnel");
    // cliStart also fails when no part is wanted any more, and the leftover rules are then removed
    // too.
    if (Error err = cliStart()) {
      logf("restart failed ({}), removing rules so apps keep direct internet", err.str());
      ignoreError(cliStop(), "the stop logs its own failures; the watchdog tries again");
    }
  }
}

}  // namespace zelk

// Rows of the stored settings: read them whole, change some keys and make a
// running daemon take the change with the lightest reload that covers it.
#include <signal.h>

#include "controller/api/handle.h"
#include "controller/api/reload.h"
#include "controller/api/settings_patch.h"
#include "controller/core/control.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "controller/nodes/groups.h"

namespace zelk {

using namespace std::chrono_literals;

namespace {

CmdReply settingsReply(Error err = {}) { return withData(settingsToJSON(loadSettings()), std::move(err)); }

CmdReply cmdSettingsGet(CmdArgs) { return settingsReply(); }

CmdReply cmdSettingsSet(CmdArgs args) {
  SettingsPatch p;
  std::string oldGroups;
  {
    auto [lock, lerr] = lockFile("store.lock", 20s);
    if (lerr) return withError(lerr);
    Settings cur = loadSettings();
    oldGroups = groupsKey(cur);
    auto [patch, perr] = applySettingsPatch(cur, args);
    if (perr) return withError(perr);
    p = std::move(patch);
    if (Error err = saveSettings(p.next)) return withError(err);
  }  // the lock is released before the daemon is asked to reload

  Settings back = loadSettings();
  if (groupsKey(back) != oldGroups) p.full = true;
  if (daemonPid() > 0) {
    if (p.full) return settingsReply(cliSignal(SIGUSR2, 90s));
    if (p.selectsNode) {
      if (Error err = applySelection(back)) return settingsReply(err);
    }
    return settingsReply(cliSignal(SIGUSR1, 60s));
  }
  return settingsReply();
}

}  // namespace

std::vector<Command> settingsCommands() {
  return {
      {"settings.get", cmdSettingsGet},
      {"settings.set", cmdSettingsSet},
  };
}

}  // namespace zelk

// The daemon: one record per daemon process (the effective settings it runs
// on, the probed abilities, the interception mode, its four children, the
// running configuration, the resolved uids and the rule bookkeeping, and the
// published State), the building blocks that bring the service up (mode
// choice, preparation and validation, launch, SNI router, Telegram relay),
// the rule plan, the reloads and the orderly shutdown. Everything here runs on
// the supervision loop's thread, which alone owns the record.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "controller/core/daemon_state.h"
#include "controller/core/process.h"
#include "controller/core/store.h"
#include "controller/nodes/genconfig.h"
#include "controller/steering/caps.h"
#include "controller/steering/uids.h"

namespace zelk {

struct Daemon {
  Settings settings;
  Caps caps;
  std::string mode;
  ChildRef singBox;
  ChildRef xray;
  std::optional<GenResult> genResult;
  std::vector<int> uids;
  std::vector<int> aiUIDs;
  bool aiOn = false;
  ChildRef router;
  ChildRef tgws;
  std::string tgKey;
  std::vector<int> tgUIDs;
  std::string plansKey;
  int64_t pkgStamp = 0;
  State state;
  bool udpBroken = false;
  bool dnsRedir = false;
  std::string appliedMode;
  // The last state.json write failed; the loop writes it again each tick.
  bool stateUnsaved = false;

  // state.json with daemon_pid set; a failure marks the state unsaved.
  void save();
  // Changes phase and error; a new phase renews since and writes the module
  // description of "running" and "restarting". Always saves.
  void setPhase(const std::string& phase, const std::string& err);
  // RemoveAllRules plus the bookkeeping (rules_on false, appliedMode empty).
  void removeRules();

  // A validated configuration and its mode for s; changes nothing.
  Result<std::pair<GenResult, std::string>> prepare(const Settings& s);
  // Writes the documents and starts xray, sing-box, the router and the relay
  // as needed; on failure every child started is stopped again.
  Error launch();
  Error startRouter();
  Error writeRouterConfig();
  // Makes the relay child match the settings.
  Error syncTg();
  // Removes other programs' loopback blocks for the uids sent to loopback.
  // Uses the caller's uid table when given; otherwise reads one only when a
  // list it needs names a package.
  void cleanForeign(const UIDTable* known = nullptr);
  // Stops relay, router, sing-box, xray.
  void stopCore();

  // Builds the rule plan and installs it (in place when possible).
  Error applyRules();

  void reloadRules();
  void reloadFull();
  void shutdown(const std::string& reason);
};

// The interception mode for s on a device with caps, or the Russian error.
Result<std::string> chooseMode(const Caps& caps, const Settings& s);
// Writes the validation copies "sing-box.<tag>.json" / "xray.<tag>.json" and
// has the cores check them; the copies are removed again.
Error checkConfigs(const GenResult& r, const std::string& tag);
// Short user text from a core's output: the last four lines mentioning
// fatal/error/failed, else the error's text; at most 600 bytes and "…".
std::string cleanCoreErr(const std::string& output, const Error& err);
// Canonical text of the app-group plans (index and uids of each).
std::string plansKeyOf(const std::vector<GroupPlan>& plans);
// Writes proxy_mode back into the stored settings under store.lock (10 s).
void revertProxyMode(const std::string& mode);

// Adds a reload request (SIGUSR2 full; SIGUSR1 and SIGHUP light) to the
// pending ones: a pending full reload absorbs every further request, a
// pending light one absorbs further light ones; so at most one of each kind
// waits, in the order first asked.
void queueReload(std::deque<int>& pending, int sig);

// The `daemon` command.
void runDaemon();

}  // namespace zelk

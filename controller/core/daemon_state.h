// The daemon's published state (state.json in the run directory) and the small
// functions that the daemon, the control client and the API share: the
// effective settings, the "no nodes" decision, whether the tunnel has apps,
// the package-list stamp and the last lines of a child's log.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/jsonutil.h"
#include "controller/core/store.h"

namespace zelk {

// state.json, keys in this order. The last four are left out when empty.
struct State {
  std::string phase;          // "starting" "running" "restarting" "error" "stopping" "stopped"
  int64_t since = 0;          // Unix seconds of the last phase change
  int64_t started_at = 0;     // Unix seconds when "running" was first reached
  std::string mode;
  std::string error;
  std::string warning;
  std::string v6;
  int64_t uids = 0;
  int64_t restarts = 0;
  int64_t xray_nodes = 0;
  int64_t gen = 0;            // Unix nanoseconds
  std::string reload_error;
  bool rules_on = false;
  std::string check;
  bool check_ok = false;
  int64_t check_at = 0;
  ojson caps;                 // the Caps object; six false flags when unset
  int64_t daemon_pid = 0;
  int64_t ai_uids = 0;
  std::string ai_route;
  bool udp_broken = false;
  bool net_idle = false;
  std::string net_dev;
  bool fake_ip = false;

  // started_at as Unix seconds (0 when never running).
  int64_t startTime() const { return started_at; }
};

// The Caps object with every flag false.
ojson zeroCapsJSON();
ojson stateToJSON(const State& s);
// Decodes over a zero State (wrong-typed values keep the zero value).
State stateFromJSON(const json& obj);

// state.json of the run directory; a missing or broken file reads as the zero
// State (empty phase, gen 0).
State readState();
// Writes state.json (two-space indentation, atomic, 0600).
Error writeState(const State& s);

// The stored settings with the tunnel part cut off when the tunnel is off or
// paused for another VPN: tunnel_on false, app_mode "whitelist", no apps and
// groups without apps. Never writes the store.
Settings effectiveSettings();
// The same cut applied to a given record (vpnPausedNow: a pause is in force).
Settings cutTunnelPart(Settings s, bool vpnPausedNow);

// Whether the daemon can run with n usable nodes: none, or the Russian error.
Error needNodesError(size_t n, const Settings& s);
// The tunnel has apps to carry: app_mode not "whitelist", or apps, or a group
// with apps.
bool fullAppsSelected(const Settings& s);
// Modification time of the Android package list in Unix nanoseconds; 0 when
// the file cannot be examined.
int64_t packagesStamp();
// How a child ended, from the last lines of its log after the last start
// marker: "— a | b | c", or "" when there is nothing to show.
std::string lastLogLine(const std::string& name);

// Current time in Unix seconds / nanoseconds.
int64_t unixNow();
int64_t unixNanoNow();

}  // namespace zelk

// The status snapshot: what a user interface shows about the service, built
// afresh from the stored settings, the daemon's state.json, daemon.pid, the
// stores and the run directory's marker files. Never fails: an unreadable
// source leaves its fields empty.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/jsonutil.h"
#include "controller/core/store.h"

namespace zelk {

inline constexpr const char* kVersion = ZELK_VERSION;

// One traffic route of the status (the main route or an app group).
struct RouteInfo {
  std::string name;
  std::string node;
  std::string node_id;          // omitted when empty
  std::vector<std::string> apps;
  int64_t conns = 0;
  int64_t up = 0;
  int64_t down = 0;
  bool same = false;            // omitted when false
  int64_t up_rate = 0;
  int64_t down_rate = 0;
  int64_t index = -1;
  std::string key;              // route-statistics key; not written
};

struct StatusInfo {
  bool running = false;
  std::string phase;
  std::string mode;
  std::string error;
  std::string warning;
  std::string reload_error;     // omitted when empty
  bool ai_hidden = false;
  bool tg_on = false;
  bool tg_transparent = false;
  bool tg_proxy = false;
  int64_t tg_ws_auto = 0;
  int64_t tg_ws_proxy = 0;
  std::string tunnel_net;
  bool net_idle = false;
  std::string net_dev;          // omitted when empty
  bool udp_broken = false;      // omitted when false
  bool fake_ip = false;         // omitted when false
  std::vector<RouteInfo> routes;  // omitted when empty
  int64_t uptime = 0;
  std::string v6;
  int64_t uids = 0;
  std::string app_mode;
  int64_t apps_count = 0;
  std::string node_id;
  std::string node_name;
  std::string active_name;
  std::string active_id;        // omitted when empty
  int64_t up = 0;
  int64_t down = 0;
  int64_t conns = 0;
  bool api_ok = false;
  bool stale = false;
  int64_t restarts = 0;
  std::string version = kVersion;
  int64_t nodes = 0;
  int64_t subs = 0;
  bool autostart = false;
  ojson caps;                   // the state's caps object
  std::string check;
  bool check_ok = false;
  int64_t ai_uids = 0;
  std::string ai_route;
  bool ai_on = false;
  bool vpn_paused = false;
  bool tunnel_on = false;
  bool tunnel_live = false;
  bool ai_enabled = false;
  std::string vpn;              // omitted when empty
  bool logging = false;
};

ojson routeToJSON(const RouteInfo& r);
ojson statusToJSON(const StatusInfo& st);

// The snapshot. While the daemon runs, the core is asked (at the same time)
// for the active node, its traffic totals and the app groups' nodes.
StatusInfo getStatus();
// The same; `alongside`, when set, runs beside those queries (with the
// stored settings) exactly when the snapshot says running, and has finished
// when this returns. In every other phase it is not called.
StatusInfo getStatus(const std::function<void(const Settings&)>& alongside);
// The number of apps listed by all app groups together.
int64_t groupAppCount(const Settings& s);
// Display name of the selection: "Авто (лучший пинг)", "Авто из избранных (N)"
// (N: favourites among the usable nodes), the selected node's name (names:
// node ID -> name of every node), or "" when it is gone.
std::string selectionName(const Settings& s, const std::map<std::string, std::string>& names,
                          const std::set<std::string>& usable);

// Byte count with one decimal and a unit: "0.0 Б", "1.5 КБ", "1.0 ТБ".
std::string human(int64_t bytes);
// The status screen text (the lines printStatus prints).
std::string statusText(const StatusInfo& st);
// Prints statusText(getStatus()) on standard output.
void printStatus();

}  // namespace zelk

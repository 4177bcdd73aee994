/*
 * Collects one snapshot of the service and renders it as JSON or as text for the terminal. The
 * settings, the node and subscription lists and the daemon's recorded state come first. The
 * recorded phase is then corrected by whether the daemon process is alive. Only for a running
 * service are the live figures asked from the core, several questions at a time, together with the
 * caller's own work. The renderers read nothing but the finished snapshot.
 */
#include "controller/api/status.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <future>

#include "controller/api/nodes_lite.h"
#include "controller/api/reload.h"
#include "controller/api/routes.h"
#include "controller/core/daemon_state.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "controller/core/vpn.h"
#include "controller/nodes/coreprobe.h"
#include "controller/nodes/groups.h"
#include "controller/steering/ai.h"
#include "controller/steering/tg_status.h"

namespace zelk {

namespace {

// An empty list gives an empty array, not null.
ojson strings(const std::vector<std::string>& v) {
  ojson a = ojson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

ojson routeToJSON(const RouteInfo& r) {
  ojson o = ojson::object();
  o["name"] = r.name;
  o["node"] = r.node;
  if (!r.node_id.empty()) o["node_id"] = r.node_id;
  o["apps"] = strings(r.apps);
  o["conns"] = r.conns;
  o["up"] = r.up;
  o["down"] = r.down;
  if (r.same) o["same"] = true;
  o["up_rate"] = r.up_rate;
  o["down_rate"] = r.down_rate;
  o["index"] = r.index;
  return o;
}

ojson statusToJSON(const StatusInfo& st) {
  ojson o = ojson::object();
  o["running"] = st.running;
  o["phase"] = st.phase;
  o["mode"] = st.mode;
  o["error"] = st.error;
  o["warning"] = st.warning;
  if (!st.reload_error.empty()) o["reload_error"] = st.reload_error;
  o["ai_hidden"] = st.ai_hidden;
  o["tg_on"] = st.tg_on;
  o["tg_transparent"] = st.tg_transparent;
  o["tg_proxy"] = st.tg_proxy;
  o["tg_ws_auto"] = st.tg_ws_auto;
  o["tg_ws_proxy"] = st.tg_ws_proxy;
  o["tunnel_net"] = st.tunnel_net;
  o["net_idle"] = st.net_idle;
  if (!st.net_dev.empty()) o["net_dev"] = st.net_dev;
  if (st.udp_broken) o["udp_broken"] = true;
  if (st.fake_ip) o["fake_ip"] = true;
  if (!st.routes.empty()) {
    ojson rs = ojson::array();
    for (const auto& r : st.routes) rs.push_back(routeToJSON(r));
    o["routes"] = std::move(rs);
  }
  o["uptime"] = st.uptime;
  o["v6"] = st.v6;
  o["uids"] = st.uids;
  o["app_mode"] = st.app_mode;
  o["apps_count"] = st.apps_count;
  o["node_id"] = st.node_id;
  o["node_name"] = st.node_name;
  o["active_name"] = st.active_name;
  if (!st.active_id.empty()) o["active_id"] = st.active_id;
  o["up"] = st.up;
  o["down"] = st.down;
  o["conns"] = st.conns;
  o["api_ok"] = st.api_ok;
  o["stale"] = st.stale;
  o["restarts"] = st.restarts;
  o["version"] = st.version;
  o["nodes"] = st.nodes;
  o["subs"] = st.subs;
  o["autostart"] = st.autostart;
  // A state without recorded capabilities still yields the key, filled with the zero form.
  o["caps"] = st.caps.is_null() ? zeroCapsJSON() : st.caps;
  o["check"] = st.check;
  o["check_ok"] = st.check_ok;
  o["ai_uids"] = st.ai_uids;
  o["ai_route"] = st.ai_route;
  o["ai_on"] = st.ai_on;
  o["vpn_paused"] = st.vpn_paused;
  o["tunnel_on"] = st.tunnel_on;
  o["tunnel_live"] = st.tunnel_live;
  o["ai_enabled"] = st.ai_enabled;
  if (!st.vpn.empty()) o["vpn"] = st.vpn;
  o["logging"] = st.logging;
  return o;
}

// Sums the list sizes, so an app that appears in two groups counts twice.
int64_t groupAppCount(const Settings& s) {
  int64_t n = 0;
  for (const auto& g : s.groups) n += static_cast<int64_t>(g.apps.size());
  return n;
}

// With "auto" selected, five favourites of which three are usable give the number 3. With none
// usable, or with auto_all set, the general text is used. A selected node missing from names gives
// an empty string.
std::string selectionName(const Settings& s, const std::map<std::string, std::string>& names,
                          const std::set<std::string>& usable) {
  if (s.selected_node == "auto") {
    // The generator puts only usable favourites into the auto group.
    int fav = 0;
    for (const auto& id : s.favorites)
      if (usable.count(id)) fav++;
    if (fav > 0 && !s.auto_all) return fmt::format("Авто из избранных ({})", fav);
    return "Авто (лучший пинг)";
  }
  auto it = names.find(s.selected_node);
  return it != names.end() ? it->second : "";
}

namespace {

// The figures of the running core, asked at the same time: the selector
// "proxy" (then "auto"), the traffic totals and the own-tag groups, and the
// caller's own work beside them.
void addLiveFigures(StatusInfo& st, const Settings& s, const std::map<std::string, std::string>& names,
                    const std::function<void(const Settings&)>& alongside) {
  // Allows the library to postpone a task until get() and run it on the calling thread. Each
  // future therefore needs its get(), or the work might not happen at all.
  constexpr auto kPolicy = std::launch::async | std::launch::deferred;
  std::map<std::string, std::string> rev;
  // Turns the table round, since the core answers with tags while the status needs node ids.
  for (const auto& [id, tag] : loadTags()) rev[tag] = id;

  bool wantRoutes = groupsHaveApps(s);
  RoutePlan plan;
  if (wantRoutes) plan = planRoutes(s);

  std::future<void> extra;
  // The task holds references to the caller's function and settings. That works because its future
  // is collected before this function returns.
  if (alongside) extra = std::async(kPolicy, [&alongside, &s] { alongside(s); });
  auto active = std::async(kPolicy, [&s] {
    std::string now = clashNow("proxy", s);
    // Noted before the second question: an answer from "proxy" already proves that the core's API
    // responds, even if "auto" then gives nothing.
    bool ok = !now.empty();
    if (now == "auto") now = clashNow("auto", s);
    return std::make_pair(now, ok);
  });
  auto traffic = std::async(kPolicy, [&s] { return clashTraffic(s); });
  std::vector<std::future<std::string>> groupAsks;
  for (const auto& tag : plan.ownTags)
    groupAsks.push_back(std::async(kPolicy, [&s, tag] { return clashNow(tag, s); }));

  auto [now, ok] = active.get();
  if (ok) st.api_ok = true;
  // A tag that belongs to a node is shown by the node's name and id. Any other is shown as it
  // stands, without an id.
  if (auto id = rev.find(now); id != rev.end()) {
    auto n = names.find(id->second);
    st.active_name = n != names.end() ? n->second : "";
    st.active_id = id->second;
  } else {
    st.active_name = now;
  }
  ClashTraffic t = traffic.get();
  // A failed traffic query leaves the counters untouched and does not take back api_ok from the
  // answer above.
  if (t.ok) {
    st.up = t.up;
    st.down = t.down;
    st.conns = t.conns;
    st.api_ok = true;
  }
  std::map<std::string, std::string> groupNow;
  // Answers are matched to tags by position, as the questions were queued in the order of ownTags.
  for (size_t k = 0; k < groupAsks.size(); k++) groupNow[plan.ownTags[k]] = groupAsks[k].get();
  // Has to come after the active node and all group answers are in, because it takes both.
  if (wantRoutes) st.routes = buildRoutes(plan, names, rev, st.active_name, st.active_id, s, groupNow);
  // Waits for the caller's work, or runs it now if it was postponed. An exception thrown there
  // comes out here.
  if (extra.valid()) extra.get();
}

}  // namespace

StatusInfo getStatus() { return getStatus(nullptr); }

StatusInfo getStatus(const std::function<void(const Settings&)>& alongside) {
  StatusInfo st;
  Settings s = loadSettings();
  State state = readState();
  std::vector<NodeLite> nodes = loadNodesLite();
  std::vector<Subscription> subs = loadSubs();
  // The result points into nodes, so that vector must not change while these pointers are in use.
  std::vector<const NodeLite*> active = activeNodesLite(nodes, subs);
  std::set<std::string> usable;
  for (const NodeLite* n : active) usable.insert(n->id);
  std::map<std::string, std::string> names;
  // Takes in all nodes, not just the active ones, so a selected node that is not active still has
  // a name.
  for (const auto& n : nodes) names[n.id] = n.name;

  st.nodes = static_cast<int64_t>(active.size());
  st.subs = static_cast<int64_t>(subs.size());
  st.apps_count = static_cast<int64_t>(s.apps.size()) + groupAppCount(s);
  st.ai_on = aiActive(s);

  st.phase = state.phase;
  st.mode = state.mode;
  st.error = state.error;
  st.warning = state.warning;
  st.reload_error = state.reload_error;
  st.ai_hidden = s.ai_hidden;
  st.tg_on = tgActive(s);
  st.tg_transparent = s.tg_transparent;
  st.tg_proxy = s.tg_ws;
  st.tunnel_net = s.tunnel_net;
  st.net_idle = state.net_idle;
  st.net_dev = state.net_dev;
  st.udp_broken = state.udp_broken;
  st.fake_ip = state.fake_ip;
  st.v6 = state.v6;
  st.uids = state.uids;
  st.app_mode = s.app_mode;
  st.node_id = s.selected_node;
  st.restarts = state.restarts;
  st.autostart = s.autostart;
  st.caps = state.caps;
  st.check = state.check;
  st.check_ok = state.check_ok;
  st.ai_uids = state.ai_uids;
  st.ai_route = state.ai_route;
  st.vpn_paused = vpnPaused();
  // The interface is looked up only during a pause, so otherwise the key is left out of the JSON.
  if (st.vpn_paused) st.vpn = vpnInterface();
  st.tunnel_on = s.tunnel_on;
  st.ai_enabled = s.ai_enabled;
  st.logging = s.logging;

  if (st.tg_on) {
    json tg;
    // A missing or malformed file is no error here: the two counters just keep their initial
    // values.
    if (!readJSON(runFile("tgws.json"), tg) && tg.is_object()) {
      getInt(tg, "ws_auto", st.tg_ws_auto);
      getInt(tg, "ws_proxy", st.tg_ws_proxy);
    }
  }

  bool alive = daemonPid() != 0;
  if (!alive) {
    // The recorded state can outlive the daemon. A phase that claims activity without a process
    // means it ended without recording so, and the phase and error are replaced. Other phases,
    // with their own error, are kept.
    if (oneOf(st.phase, {"running", "restarting", "starting"})) {
      st.phase = "stopped";
      st.error = "служба была остановлена аварийно";
    } else if (st.phase.empty()) {
      st.phase = "stopped";
    }
    // Asked only when no daemon is alive, since a living one has its rules in place rightfully.
    st.stale = fileExists(runFile("rules.applied"));
  }
  // Needs both the process and the recorded phase. "starting" does not count, so no live figures
  // are asked for at that point.
  st.running = alive && (state.phase == "running" || state.phase == "restarting");
  // Another VPN stops the tunnel only if the user turned on vpn_pause.
  st.tunnel_live = st.running && st.tunnel_on && !(s.vpn_pause && st.vpn_paused);
  // A clock set back never gives a negative uptime.
  if (st.running && state.started_at > 0)
    st.uptime = std::max<int64_t>(0, static_cast<int64_t>(::time(nullptr)) - state.started_at);

  // Needs the names and usable ids gathered above, but not the core, so a stopped service shows
  // its selection too.
  st.node_name = selectionName(s, names, usable);
  // This is the only place where alongside is handed on. When the service is not running, it is
  // never called.
  if (st.running) addLiveFigures(st, s, names, alongside);
  return st;
}

std::string human(int64_t bytes) {
  static const char* units[] = {"Б", "КБ", "МБ", "ГБ"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  // Divides by 1024 and stops at the last unit of the table, so 1536 bytes become 1.5 КБ.
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    u++;
  }
  // Still 1024 or more after gigabytes: 5120 ГБ is written as 5.0 ТБ.
  if (v >= 1024) return fmt::format("{:.1f} ТБ", v / 1024);
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string statusText(const StatusInfo& st) {
  std::string out;
  const char* state = !st.running ? "■ остановлен" : (st.phase == "restarting" ? "◐ перезапуск ядра" : "● работает");
  out += fmt::format("Zelkarn {}: {}\n", st.version, state);
  if (st.running) {
    out += fmt::format("  режим: {}, приложений: {} (uid: {}), IPv6: {}\n", st.mode, st.apps_count, st.uids, st.v6);
    if (st.ai_on) {
      // Any other route leaves the text empty, but the line is still printed.
      std::string route = st.ai_route == "proxy" ? "через узел" : st.ai_route == "gateway" ? "публичные шлюзы" : "";
      out += fmt::format("  обход ИИ: {}, приложений ИИ (uid): {}\n", route, st.ai_uids);
    }
    if (st.nodes > 0) {
      // Left without a line end, because the arrow may follow. The traffic line below starts with
      // the break that closes it.
      out += fmt::format("  узел: {}", st.node_name);
      // The arrow appears only when the active node differs from the selection, as with an
      // automatic choice.
      if (!st.active_name.empty() && st.active_name != st.node_name) out += fmt::format(" → {}", st.active_name);
    } else {
      out += "  узлов нет — работает только обход ИИ";
    }
    out += fmt::format("\n  трафик: ↑{} ↓{}, соединений: {}\n", human(st.up), human(st.down), st.conns);
  }
  // Printed for a stopped service as well, where the error often tells why it stopped.
  if (!st.error.empty()) out += fmt::format("  ошибка: {}\n", st.error);
  if (!st.warning.empty()) out += fmt::format("  внимание: {}\n", st.warning);
  if (st.stale) out += "  остались правила от аварийно завершённой службы — выполните: zelkctl cleanup\n";
  return out;
}

void printStatus() {
  std::string text = statusText(getStatus());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zelk

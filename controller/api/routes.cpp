/*
 * Builds the list of routes shown in the status, the main one first and then the groups that have
 * an installed app. planRoutes gathers the local facts, routesInfo asks the core which node the
 * groups' own selectors use now, and buildRoutes joins both with the node names and the saved
 * traffic figures. Groups are tied to groups.json and routes.json by their position in s.groups,
 * so that index must be carried through unchanged even when earlier groups are skipped.
 */
#include "controller/api/routes.h"

#include <future>
#include <set>

#include "controller/core/daemon_state.h"
#include "controller/core/paths.h"
#include "controller/nodes/coreprobe.h"
#include "controller/steering/uids.h"

namespace zelk {

namespace {

std::vector<std::string> installedOf(const std::vector<std::string>& apps, const std::map<std::string, int>& inst) {
  std::vector<std::string> out;
  for (const auto& a : apps)
    if (inst.count(a)) out.push_back(a);
  return out;
}

// The settings may hold more groups than groups.json lists; the empty tag returned then makes
// buildRoutes show the group on the main route's node.
std::string tagOf(const RoutePlan& p, size_t k) { return k < p.groupTags.size() ? p.groupTags[k] : ""; }

}  // namespace

std::optional<std::map<std::string, RouteStat>> readRouteStats(int64_t now) {
  json j;
  if (readJSON(runFile("routes.json"), j) || !j.is_object()) return std::nullopt;
  int64_t at = 0;
  // With now at 110, a stamp of 100 is still accepted and 99 is not.
  if (!getInt(j, "at", at) || now - at > 10) return std::nullopt;
  std::map<std::string, RouteStat> out;
  auto it = j.find("routes");
  if (it != j.end() && it->is_object()) {
    for (auto r = it->begin(); r != it->end(); ++r) {
      RouteStat st;
      getInt(r.value(), "conns", st.conns);
      getInt(r.value(), "up", st.up);
      getInt(r.value(), "down", st.down);
      getInt(r.value(), "up_rate", st.up_rate);
      getInt(r.value(), "down_rate", st.down_rate);
      out.emplace(r.key(), st);
    }
  }
  return out;
}

RoutePlan planRoutes(const Settings& s) {
  RoutePlan p;
  json g;
  if (!readJSON(runFile("groups.json"), g) && g.is_array())
    for (const auto& el : g) p.groupTags.push_back(el.is_string() ? el.get<std::string>() : "");
  p.installed = packageUIDs();
  std::set<std::string> seen;
  for (size_t k = 0; k < s.groups.size(); k++) {
    if (installedOf(s.groups[k].apps, p.installed).empty()) continue;
    std::string tag = tagOf(p, k);
    if (tag.empty() || tag == "proxy" || tag == "direct") continue;
    // Groups that share a tag lead to a single question to the core; routesInfo later pairs the
    // answers with these tags by position.
    if (seen.insert(tag).second) p.ownTags.push_back(tag);
  }
  return p;
}

std::vector<RouteInfo> buildRoutes(const RoutePlan& plan, const std::map<std::string, std::string>& names,
                                   const std::map<std::string, std::string>& rev, const std::string& activeName,
                                   const std::string& activeID, const Settings& s,
                                   const std::map<std::string, std::string>& groupNow) {
  std::vector<RouteInfo> routes;
  RouteInfo main;
  main.name = "Основной";
  main.node = activeName;
  main.node_id = activeID;
  main.apps = installedOf(s.apps, plan.installed);
  main.index = -1;
  main.key = "main";
  routes.push_back(main);

  for (size_t k = 0; k < s.groups.size(); k++) {
    std::vector<std::string> apps = installedOf(s.groups[k].apps, plan.installed);
    if (apps.empty()) continue;
    RouteInfo r;
    r.name = s.groups[k].name;
    r.apps = std::move(apps);
    r.index = static_cast<int64_t>(k);
    // k counts skipped groups too: if group 0 has no installed app, the next group still gets key
    // "1", the key its figures have in routes.json.
    r.key = std::to_string(k);
    std::string tag = tagOf(plan, k);
    if (tag.empty() || tag == "proxy") {
      r.node = main.node;
      r.node_id = main.node_id;
      r.same = true;
    } else if (tag == "direct") {
      r.node = "напрямую";
    } else {
      auto a = groupNow.find(tag);
      // Without an answer from the core the group's tag is looked up itself, so a tag that is
      // already a node's own tag still resolves to that node; a tag rev does not know is shown as
      // it stands.
      std::string now = a != groupNow.end() && !a->second.empty() ? a->second : tag;
      if (auto id = rev.find(now); id != rev.end()) {
        auto n = names.find(id->second);
        r.node = n != names.end() ? n->second : "";
        r.node_id = id->second;
      } else {
        r.node = now;
      }
    }
    routes.push_back(std::move(r));
  }

  // Stale or missing statistics leave the routes as built, so the list itself does not depend on
  // the daemon's sampling.
  if (auto stats = readRouteStats(unixNow())) {
    for (auto& r : routes) {
      auto st = stats->find(r.key);
      if (st == stats->end()) continue;
      r.conns = st->second.conns;
      r.up = st->second.up;
      r.down = st->second.down;
      r.up_rate = st->second.up_rate;
      r.down_rate = st->second.down_rate;
    }
  }
  return routes;
}

std::vector<RouteInfo> routesInfo(const std::map<std::string, std::string>& names,
                                  const std::map<std::string, std::string>& rev, const std::string& activeName,
                                  const std::string& activeID, const Settings& s) {
  RoutePlan plan = planRoutes(s);
  std::vector<std::future<std::string>> asks;
  // tag is copied but s is borrowed, which holds because the answers are collected before this
  // function returns. The combined policy lets the library defer a question, which then runs
  // inside get().
  for (const auto& tag : plan.ownTags)
    asks.push_back(std::async(std::launch::async | std::launch::deferred, [&s, tag] { return clashNow(tag, s); }));
  std::map<std::string, std::string> now;
  for (size_t k = 0; k < asks.size(); k++) now[plan.ownTags[k]] = asks[k].get();
  return buildRoutes(plan, names, rev, activeName, activeID, s, now);
}

}  // namespace zelk

// The per-route view of the status: the main route and every app group with
// installed apps, the node each one uses now and its figures from the
// route statistics (routes.json, written by the daemon, used while fresh).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controller/api/status.h"
#include "controller/core/store.h"

namespace zelk {

struct RouteStat {
  int64_t conns = 0;
  int64_t up = 0;
  int64_t down = 0;
  int64_t up_rate = 0;
  int64_t down_rate = 0;
};

// routes.json of the run directory when it was written at most 10 s before
// now (Unix seconds); nothing when missing, undecodable or older.
std::optional<std::map<std::string, RouteStat>> readRouteStats(int64_t now);

// What the routes need before the core is asked: the group tags of
// groups.json, the installed packages, and the own tags whose selector the
// core must be asked about (groups with installed apps and a tag other than
// "", "proxy" and "direct").
struct RoutePlan {
  std::vector<std::string> groupTags;
  std::map<std::string, int> installed;
  std::vector<std::string> ownTags;
};
RoutePlan planRoutes(const Settings& s);

// The routes from a plan and the core's answers for the own tags (a missing
// answer counts as empty). names: node ID -> name; rev: tag -> node ID.
std::vector<RouteInfo> buildRoutes(const RoutePlan& plan, const std::map<std::string, std::string>& names,
                                   const std::map<std::string, std::string>& rev, const std::string& activeName,
                                   const std::string& activeID, const Settings& s,
                                   const std::map<std::string, std::string>& groupNow);

// planRoutes, the core's answers (clashNow, 2 s each, asked at once) and buildRoutes.
std::vector<RouteInfo> routesInfo(const std::map<std::string, std::string>& names,
                                  const std::map<std::string, std::string>& rev, const std::string& activeName,
                                  const std::string& activeID, const Settings& s);

}  // namespace zelk

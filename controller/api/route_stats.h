// Per-route traffic of the app groups: the daemon samples the core's
// connection list and keeps routes.json in the run directory (read back by
// the status while fresh); plus the delay test of one route.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/jsonutil.h"
#include "controller/api/routes.h"
#include "controller/core/store.h"

namespace zelk {

using RouteStats = std::map<std::string, RouteStat>;  // route key -> figures

// Outbound tag -> route key ("0", "1", …) for every group tag other than "",
// "proxy" and "direct"; on a shared tag the later index wins.
std::map<std::string, std::string> routeKeys(const std::vector<std::string>& groupTags);

// The route key a per-group inbound's type names: the digits after the last
// "-g" when they are a group index; "main" otherwise (a sign, a blank, an
// overflow or an index past the groups). nullopt when the type has no "-g".
std::optional<std::string> routeKeyOfType(std::string_view type, size_t groups);

// Kept between samples by the daemon's job (one sample at a time).
struct RouteSampler {
  using Clock = std::chrono::steady_clock;
  // Byte totals (up, down) per connection ID of the last successful sample.
  std::optional<std::unordered_map<std::string, std::pair<int64_t, int64_t>>> prev;
  Clock::time_point at{};

  // GET /connections from the core (2 s) and sampleBody; nothing when the
  // list was not obtained (prev and at stay).
  std::optional<RouteStats> sample(const std::vector<std::string>& groupTags, const Settings& s);
  // The figures of one connection list taken at now; nothing (and no change)
  // when the body does not decode. Rates need a previous sample more than
  // 0.2 s before.
  std::optional<RouteStats> sampleBody(std::string_view body, const std::vector<std::string>& groupTags,
                                       Clock::time_point now);
};

// routes.json: {"at": now, "routes": {...}}, written atomically.
Error writeRouteStats(const RouteStats& routes, int64_t now);

// Delay test of one route: a negative index, one past groups.json or an empty
// entry tests "proxy" (the selector's current member); "direct" answers
// {"direct":true,"ms":0} without the core. {"ms":…} or {"error":…}.
json routeTest(int64_t index, const Settings& s);
// Which tag routeTest tests for an index over these group tags.
std::string routeTestTag(int64_t index, const std::vector<std::string>& groupTags);

}  // namespace zelk

/*
 * Turns the core's connection list into traffic figures per route and stores them as routes.json.
 * A sample fetches the list, books connections to route keys and derives speeds from the byte
 * totals the previous sample left in prev and at, so the same sampler has to be kept from one call
 * to the next. Writing is a separate step that takes the finished figures. The delay test does not
 * use the sampler: it reads groups.json, turns an index into an outbound tag and asks the core.
 */
#include "controller/api/route_stats.h"

#include <charconv>

#include "common/shorterr.h"
#include "controller/core/paths.h"
#include "controller/nodes/coreprobe.h"

namespace zelk {

using namespace std::chrono_literals;

std::map<std::string, std::string> routeKeys(const std::vector<std::string>& groupTags) {
  std::map<std::string, std::string> keys;
  for (size_t i = 0; i < groupTags.size(); i++) {
    const std::string& t = groupTags[i];
    if (t.empty() || t == "proxy" || t == "direct") continue;
    // The key is the position in groupTags, so skipped tags still use up an index: "", "a",
    // "proxy", "a" yields one entry, "a" with key "3".
    keys[t] = std::to_string(i);
  }
  return keys;
}

// The two ways of not finding an index differ for sampleBody: nullopt sends it on to the chains,
// while "main" settles the route. With 3 groups, "x-g2" gives "2", "x-g3" gives "main" and "x"
// gives nullopt.
std::optional<std::string> routeKeyOfType(std::string_view type, size_t groups) {
  size_t pos = type.rfind("-g");
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view digits = type.substr(pos + 2);
  if (digits.empty()) return "main";
  for (char c : digits)
    if (c < '0' || c > '9') return "main";
  uint64_t idx = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
  if (ec != std::errc() || p != digits.data() + digits.size() || idx >= groups) return "main";
  return std::to_string(idx);
}

std::optional<RouteStats> RouteSampler::sampleBody(std::string_view body, const std::vector<std::string>& groupTags,
                                                   Clock::time_point now) {
  auto [doc, err] = parseJSON(body);
  if (err || !doc.is_object()) return std::nullopt;
  auto list = doc.find("connections");
  if (list != doc.end() && !list->is_null() && !list->is_array()) return std::nullopt;

  double elapsed = std::chrono::duration<double>(now - at).count();
  // A gap of 0.2 s or less leaves the rates at zero, yet prev and at still move on to this sample.
  bool rates = prev.has_value() && elapsed > 0.2;
  std::map<std::string, std::string> keys = routeKeys(groupTags);
  RouteStats out;
  out["main"] = RouteStat{};
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> seen;
  if (list != doc.end() && list->is_array()) {
    seen.reserve(list->size());
    for (const json& c : *list) {
      if (!c.is_object()) continue;
      std::string id, type;
      getString(c, "id", id);
      if (auto md = c.find("metadata"); md != c.end()) getString(*md, "type", type);
      std::vector<std::string> chains;
      getStrings(c, "chains", chains);
      int64_t up = 0, down = 0;
      getInt(c, "upload", up);
      getInt(c, "download", down);

      std::string key = "main";
      if (auto k = routeKeyOfType(type, groupTags.size())) {
        key = *k;
      } else {
        for (const auto& ch : chains)
          if (auto it = keys.find(ch); it != keys.end()) {
            key = it->second;
            break;
          }
      }
      // Direct traffic that belongs to no group is left out of the figures and of seen; a group
      // routed direct keeps its own key through the inbound type and is still counted.
      if (key == "main" && !chains.empty() && chains.front() == "direct") continue;

      RouteStat& st = out[key];
      if (rates) {
        auto [pu, pd] = std::pair<int64_t, int64_t>{0, 0};
        // A connection unknown to the previous sample starts from 0, so its whole total counts in
        // this interval. Going from 5000 to 9000 bytes in 2 s adds 2000 per second; a total that
        // shrank adds nothing.
        if (auto it = prev->find(id); it != prev->end()) std::tie(pu, pd) = it->second;
        if (up > pu) st.up_rate += static_cast<int64_t>(static_cast<double>(up - pu) / elapsed);
        if (down > pd) st.down_rate += static_cast<int64_t>(static_cast<double>(down - pd) / elapsed);
      }
      st.conns++;
      st.up += up;
      st.down += down;
      seen[id] = {up, down};
    }
  }
  prev = std::move(seen);
  at = now;
  return out;
}

std::optional<RouteStats> RouteSampler::sample(const std::vector<std::string>& groupTags, const Settings& s) {
  ClashReply r = clashDo("GET", "/connections", nullptr, 2s, s);
  if (r.err || r.status != 200) return std::nullopt;
  return sampleBody(r.body, groupTags, Clock::now());
}

Error writeRouteStats(const RouteStats& routes, int64_t now) {
  ojson rs = ojson::object();  // the map's order is the keys' order
  for (const auto& [key, st] : routes) {
    ojson o = ojson::object();
    o["conns"] = st.conns;
    o["up"] = st.up;
    o["down"] = st.down;
    o["up_rate"] = st.up_rate;
    o["down_rate"] = st.down_rate;
    rs[key] = std::move(o);
  }
  ojson doc = ojson::object();
  doc["at"] = now;
  doc["routes"] = std::move(rs);
  return writeJSON(runFile("routes.json"), doc);
}

std::string routeTestTag(int64_t index, const std::vector<std::string>& groupTags) {
  if (index < 0 || static_cast<uint64_t>(index) >= groupTags.size() || groupTags[index].empty()) return "proxy";
  return groupTags[index];
}

json routeTest(int64_t index, const Settings& s) {
  std::vector<std::string> tags;
  json g;
  // Entries that are not strings become empty tags instead of being dropped, which keeps later
  // tags at their group index.
  if (!readJSON(runFile("groups.json"), g) && g.is_array())
    for (const auto& el : g) tags.push_back(el.is_string() ? el.get<std::string>() : "");
  std::string tag = routeTestTag(index, tags);
  if (tag == "direct") return {{"direct", true}, {"ms", 0}};
  auto [ms, err] = clashDelay(tag, 6000, s);
  if (err) return {{"error", shortErr(err.msg())}};
  return {{"ms", ms}};
}

}  // namespace zelk

/*
 * Turns the settings and the stored gateway addresses into a table of server names and group
 * modes, saves and reloads it as JSON, and finds the group for a name. Building settles the SOCKS
 * address first, because a group's mode can depend on it, then adds the built-in groups and last
 * the user's own domains, which never displace a route already present. Lookup lower-cases the
 * name but not the stored keys, so a key with capitals is never found. The reader accepts what the
 * writer leaves out: an absent gateway or SOCKS address comes back empty.
 */
#include "controller/steering/router_config.h"

#include <array>

#include "controller/core/paths.h"
#include "controller/steering/ai.h"

namespace zelk {

namespace {

constexpr std::array<std::string_view, 10> kGoogleFamily = {
    "google.com", "googleapis.com", "gstatic.com", "googleusercontent.com", "googlevideo.com",
    "youtube.com", "ggpht.com", "gvt1.com", "gvt2.com", "google"};

// The first rule that fits wins: an effective proxy route beats a known gateway, a gateway beats
// the proxy of "auto", and ai_fail_block counts only when none of these apply. With "auto", no
// gateway and a SOCKS address the result is "proxy"; without the SOCKS address it is "block" or
// "direct". gwOut is filled only for "gateway".
std::string groupMode(const std::string& effective, const std::string& socks, const Settings& s,
                      const std::string& gw, std::string& gwOut) {
  gwOut.clear();
  if (effective == "proxy") return "proxy";
  if (!gw.empty()) {
    gwOut = gw;
    return "gateway";
  }
  if (s.ai_route == "auto" && !socks.empty()) return "proxy";
  if (s.ai_fail_block) return "block";
  return "direct";
}

RouterGroup makeGroup(const std::string& effective, const std::string& socks, const Settings& s,
                      const std::string& gw) {
  RouterGroup g;
  g.Mode = groupMode(effective, socks, s, gw, g.Gateway);
  return g;
}

std::string gatewayOf(const std::map<std::string, std::string>& gws, std::string_view id) {
  auto it = gws.find(std::string(id));
  return it == gws.end() ? std::string() : it->second;
}

}  // namespace

std::string RouterConfig::lookup(std::string_view name) const {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return {};
  std::string n(name);
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto it = Routes.find(n); it != Routes.end()) return it->second;
  std::string key;
  key.reserve(n.size() + 2);
  // For "a.b.com" the keys tried are "*.b.com" and then "*.com". A "*." key does not cover its own
  // bare domain, which needs a separate entry.
  for (size_t i = 0; i < n.size(); i++) {
    if (n[i] != '.') continue;
    key.assign("*.");
    key.append(n, i + 1, std::string::npos);
    if (auto it = Routes.find(key); it != Routes.end()) return it->second;
  }
  return {};
}

ojson routerConfigToJSON(const RouterConfig& c) {
  ojson doc = ojson::object();
  ojson routes = ojson::object();
  for (const auto& [k, v] : c.Routes) routes[k] = v;  // map order: keys ascending
  ojson groups = ojson::object();
  for (const auto& [id, g] : c.Groups) {
    ojson o = ojson::object();
    o["mode"] = g.Mode;
    if (!g.Gateway.empty()) o["gateway"] = g.Gateway;
    groups[id] = std::move(o);
  }
  doc["routes"] = std::move(routes);
  doc["groups"] = std::move(groups);
  if (!c.Socks.empty()) doc["socks"] = c.Socks;
  doc["log"] = c.Log;
  return doc;
}

// A null document or null section counts as empty. The first wrong-typed part ends the decoding
// with the earlier parts still in the value, so check err before using it.
Result<RouterConfig> routerConfigFromJSON(const json& doc) {
  Result<RouterConfig> r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) {
    r.err = Error("json: cannot unmarshal " + std::string(doc.type_name()) + " into RouterConfig");
    return r;
  }
  auto bad = [&](const char* what) {
    r.err = Error(std::string("json: cannot unmarshal ") + what);
    return r;
  };
  if (auto it = doc.find("routes"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return bad("routes");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return bad("routes value");
      r.value.Routes[k] = v.get<std::string>();
    }
  }
  if (auto it = doc.find("groups"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return bad("groups");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_object() && !v.is_null()) return bad("groups value");
      RouterGroup g;
      if (v.is_object()) {
        // contains() has to come first: operator[] on a const json must not be asked for an absent
        // key.
        if (v.contains("mode") && !v["mode"].is_string() && !v["mode"].is_null()) return bad("mode");
        if (v.contains("gateway") && !v["gateway"].is_string() && !v["gateway"].is_null()) return bad("gateway");
        getString(v, "mode", g.Mode);
        getString(v, "gateway", g.Gateway);
      }
      r.value.Groups[k] = std::move(g);
    }
  }
  if (auto it = doc.find("socks"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return bad("socks");
    r.value.Socks = it->get<std::string>();
  }
  if (auto it = doc.find("log"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad("log");
    r.value.Log = it->get<bool>();
  }
  return r;
}

Result<RouterConfig> loadRouterConfig(const std::string& path) {
  json doc;
  if (Error err = readJSON(path, doc)) return {{}, err};
  return routerConfigFromJSON(doc);
}

bool isGoogleFamily(std::string_view name) {
  for (std::string_view suf : kGoogleFamily) {
    if (name == suf) return true;
    // The character before the suffix must be a dot: "maps.google.com" matches, "notgoogle.com"
    // does not. The size test keeps that index inside the name.
    if (name.size() > suf.size() && name.substr(name.size() - suf.size()) == suf &&
        name[name.size() - suf.size() - 1] == '.')
      return true;
  }
  return false;
}

RouterConfig buildRouterConfig(const std::map<std::string, std::string>& gateways, bool proxyUsable,
                               const Settings& s) {
  RouterConfig c;
  std::string effective = aiRouteFor(s, proxyUsable);
  // With "auto" the address is kept even if groups have gateways, so that a connection can still
  // take the proxy after its gateway failed.
  if (proxyUsable && (effective == "proxy" || s.ai_route == "auto"))
    c.Socks = fmt::format("127.0.0.1:{}", portAISocks);
  for (const AIGroup* g : aiEnabledGroups(s)) {
    std::string id(g->ID);
    c.Groups[id] = makeGroup(effective, c.Socks, s, gatewayOf(gateways, g->ID));
    for (std::string_view h : g->Exact) c.Routes[std::string(h)] = id;
    for (std::string_view w : g->Wild) c.Routes["*." + std::string(w)] = id;
  }
  static const std::array<std::string_view, 2> googleCands = {"gemini", "notebook"};
  static const std::array<std::string_view, 6> otherCands = {"chatgpt", "claude", "grok",
                                                             "copilot", "gemini", "notebook"};
  for (const std::string& d : s.ai_domains) {
    bool google = isGoogleFamily(d);
    std::string id = google ? "custom-google" : "custom";
    // The group is made at the first domain of its kind; later ones share its gateway, the first
    // non-empty one in candidate order.
    if (!c.Groups.count(id)) {
      std::string gw;
      auto pick = [&](auto& cands) {
        for (std::string_view cand : cands) {
          gw = gatewayOf(gateways, cand);
          if (!gw.empty()) return;
        }
      };
      if (google) {
        pick(googleCands);
      } else {
        pick(otherCands);
      }
      c.Groups[id] = makeGroup(effective, c.Socks, s, gw);
    }
    // try_emplace leaves a built-in route for the same name in place, and repeated domains do no
    // harm.
    c.Routes.try_emplace(d, id);
    c.Routes.try_emplace("*." + d, id);
  }
  c.Log = s.logging;
  return c;
}

Error writeRouterConfig(const RouterConfig& c) { return writeJSON(runFile("router.json"), routerConfigToJSON(c)); }

}  // namespace zelk

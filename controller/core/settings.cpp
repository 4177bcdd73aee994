// The settings record: defaults, JSON form and normalisation.
#include <arpa/inet.h>

#include <cstring>
#include <set>

#include "common/gostr.h"
#include "controller/core/store.h"

namespace zelk {

// Used for a new record and for a null "ai_apps" in JSON. A list the user emptied is not refilled
// from here, since normalize only cleans what is there.
const std::vector<std::string>& defaultAIApps() {
  static const std::vector<std::string> apps = {
      "com.openai.chatgpt",
      "com.anthropic.claude",
      "com.google.android.apps.bard",
      "com.google.android.apps.labs.language.tailwind",
      "ai.x.grok",
      "com.microsoft.copilot",
      "com.google.android.googlequicksearchbox",
      "com.android.chrome",
      "com.google.android.webview",
  };
  return apps;
}

// The same two uses as defaultAIApps, for "tg_apps".
const std::vector<std::string>& defaultTgApps() {
  static const std::vector<std::string> apps = {
      "org.telegram.messenger",    "org.telegram.messenger.web", "org.telegram.messenger.beta",
      "org.thunderdog.challegram", "tw.nekomimi.nekogram",       "com.exteragram.messenger",
      "uz.unnarsx.cherrygram",     "com.radolyn.ayugram",        "xyz.nextalone.nagram",
      "nekox.messenger",           "org.telegram.plus",          "it.octogram.android",
      "com.iMe.android",           "org.forkgram.messenger",     "app.nicegram",
  };
  return apps;
}

// Both the default and the full set of accepted ids: normalize drops an id from ai_services that
// is missing here, so a new service must be added to this list first.
const std::vector<std::string>& aiServiceIDs() {
  static const std::vector<std::string> ids = {"chatgpt", "claude", "gemini", "notebook", "grok", "copilot"};
  return ids;
}

// The words chosen here must belong to the sets in normalize, or it would replace them. hwid and
// clash_secret are not set here; normalize fills them in when needed.
Settings defaultSettings() {
  Settings s;
  s.autostart = false;
  s.app_mode = "whitelist";
  s.proxy_mode = "auto";
  s.ipv6 = "block";
  s.dns_remote = kDefaultDNSRemote;
  s.dns_direct = kDefaultDNSDirect;
  s.dns_strategy = "ipv4_only";
  s.test_url = kDefaultTestURL;
  s.log_level = "warn";
  s.sub_update_hours = 24;
  s.selected_node = "auto";
  s.settings_version = 0;
  s.ai_enabled = true;
  s.ai_apps = defaultAIApps();
  s.ai_route = "gateway";
  s.ai_services = aiServiceIDs();
  s.vpn_pause = true;
  s.tunnel_on = true;
  s.sub_update_on_fail = true;
  s.tg_apps = defaultTgApps();
  s.tunnel_net = "all";
  s.dns_capture = "redirect";
  return s;
}

// The comparison is exact, so normalize treats "Auto" as unknown and puts the default in its
// place.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list)
    if (e == s) return true;
  return false;
}

bool isPackageName(std::string_view s) {
  // The required dot also rules out the empty string. "com.example.app" passes, "example" fails
  // here and "com.my-app" fails at the hyphen below.
  if (s.size() > 255 || s.find('.') == std::string_view::npos) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

bool isDomainish(std::string_view s) {
  // The limit counts bytes, not letters, so a name in Cyrillic reaches it with about half as many
  // characters.
  if (s.empty() || s.size() > 253) return false;
  static constexpr std::string_view bad = "/\\\"'`;$|&<>(){}[]";
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    char32_t r = decodeRune(s, i, &len);
    // Refuses control characters and the blank (32); letters outside ASCII pass, so a domain may
    // be written in its national script.
    if (r < 33) return false;
    // The range test must come before the cast: U+0122 cut to one byte would be 0x22, the double
    // quote, and be refused by mistake.
    if (r < 0x80 && bad.find(static_cast<char>(r)) != std::string_view::npos) return false;
    i += len;
  }
  return true;
}

bool validHWID(std::string_view s) {
  // normalize replaces an id that fails this test with the one from autoHWID.
  if (s.size() < 10 || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '=' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Keeps the order of the input and the first of equal entries. Checking comes after the clean-up,
// so with domainFlag " *.Example.com " and "example.com" end as one "example.com". Without the
// flag the case is kept, as package names need.
std::vector<std::string> cleanList(const std::vector<std::string>& in, bool (*valid)(std::string_view),
                                   bool domainFlag) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : in) {
    std::string e = trimSpace(raw);
    if (domainFlag) {
      e = toLower(e);
      if (hasPrefix(e, "*.")) e.erase(0, 2);
      if (hasPrefix(e, ".")) e.erase(0, 1);
    }
    if (e.empty() || seen.count(e) || !valid(e)) continue;
    // The set takes its copy before the next line moves the string away.
    seen.insert(e);
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// A parsed IP address: 16 bytes, v4 addresses (also v4-mapped) flagged.
struct IPAddr {
  unsigned char b[16] = {};
  bool v4 = false;  // written in IPv4 notation or as ::ffff:a.b.c.d
  // Set for dotted notation alone; it decides whether a prefix length is counted out of 32 or 128
  // bits.
  bool v4Notation = false;
};

// Both families end in one 16-byte form, with a dotted address in the last four bytes. Pass a
// fresh IPAddr: flags are not cleared on the IPv6 path.
bool parseIP(const std::string& s, IPAddr& ip) {
  unsigned char v4[4];
  if (::inet_pton(AF_INET, s.c_str(), v4) == 1) {
    std::memset(ip.b, 0, 10);
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b + 12, v4, 4);
    ip.v4 = ip.v4Notation = true;
    return true;
  }
  if (s.find(':') == std::string::npos) return false;
  if (::inet_pton(AF_INET6, s.c_str(), ip.b) != 1) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::memcmp(ip.b, mapped, 12) == 0;
  return true;
}

std::string ipString(const IPAddr& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (ip.v4) {
    ::inet_ntop(AF_INET, ip.b + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, ip.b, buf, sizeof buf);
  }
  return buf;
}

// "addr/prefix" in canonical form (host bits cleared); false when invalid.
bool canonicalCIDR(const std::string& s, std::string& out) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  IPAddr ip;
  if (!parseIP(s.substr(0, slash), ip)) return false;
  std::string ps = s.substr(slash + 1);
  // At most three digits keeps the sum below 1000, so it cannot overflow; the loop refuses signs
  // and blanks.
  if (ps.empty() || ps.size() > 3) return false;
  int prefix = 0;
  for (char c : ps) {
    if (c < '0' || c > '9') return false;
    prefix = prefix * 10 + (c - '0');
  }
  int bits = ip.v4Notation ? 32 : 128;
  if (prefix > bits) return false;
  int keep = ip.v4Notation ? 96 + prefix : prefix;  // bits kept of the 16-byte form
  for (int i = 0; i < 128; i++) {
    if (i >= keep) ip.b[i / 8] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
  }
  // The prefix length counts bits of the notation the address was written in,
  // so the network keeps that notation: "::ffff:10.1.2.3/104" is
  // "::ffff:10.0.0.0/104" (never "10.0.0.0/104"), "::ffff:10.1.2.3/80" is "::/80".
  ip.v4 = ip.v4Notation;
  // The prefix is printed from the number, so "/08" comes out as "/8".
  out = ipString(ip) + "/" + std::to_string(prefix);
  return true;
}

}  // namespace

std::vector<std::string> cleanCIDRs(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& raw : in) {
    std::string e = trimSpace(raw);
    if (e.empty()) continue;
    if (e.find('/') == std::string::npos) {
      IPAddr ip;
      if (!parseIP(e, ip)) continue;
      e = ipString(ip) + (ip.v4 ? "/32" : "/128");
    }
    std::string canon;
    if (!canonicalCIDR(e, canon)) continue;
    if (contains(out, canon)) continue;
    // Once the list is full, further networks are dropped without an error and the earliest stay.
    if (out.size() >= kMaxDirectCIDRs) continue;
    out.push_back(std::move(canon));
  }
  return out;
}

// Repairs the record in place and reports nothing: a bad single value falls back to its default, a
// bad list entry is dropped. Order matters for the app lists: step 17 compares exact strings, so
// apps must have been trimmed in step 6 to match the groups' cleaned names.
void Settings::normalize() {
  // 1. Fixed sets of values.
  if (!oneOf(app_mode, {"whitelist", "blacklist", "global"})) app_mode = "whitelist";
  if (!oneOf(proxy_mode, {"auto", "tproxy", "redirect", "tun"})) proxy_mode = "auto";
  if (!oneOf(ipv6, {"proxy", "block"})) ipv6 = "block";
  if (!oneOf(dns_strategy, {"ipv4_only", "prefer_ipv4", "prefer_ipv6", "as_is"})) dns_strategy = "ipv4_only";
  if (!oneOf(log_level, {"trace", "debug", "info", "warn", "error"})) log_level = "warn";
  if (!oneOf(tunnel_net, {"all", "mobile", "wifi"})) tunnel_net = "all";
  if (!oneOf(dns_capture, {"redirect", "tproxy"})) dns_capture = "redirect";
  if (!oneOf(ai_route, {"auto", "proxy", "gateway"})) ai_route = "gateway";
  // 2-5.
  if (trimSpace(dns_remote).empty()) dns_remote = kDefaultDNSRemote;
  if (trimSpace(dns_direct).empty()) dns_direct = kDefaultDNSDirect;
  if (!hasPrefix(test_url, "http://") && !hasPrefix(test_url, "https://")) test_url = kDefaultTestURL;
  // Only negative values change, so 0 stays a valid setting and -5 becomes 0.
  if (sub_update_hours < 0) sub_update_hours = 0;
  if (selected_node.empty()) selected_node = "auto";
  // 6-8. (A null list was turned into its default when decoded.)
  apps = cleanList(apps, isPackageName);
  tg_apps = cleanList(tg_apps, isPackageName);
  direct_cidrs = cleanCIDRs(direct_cidrs);
  // 9.
  hwid = trimSpace(hwid);
  if (!validHWID(hwid)) hwid = autoHWID();
  // 10.
  {
    std::vector<std::string> fav;
    for (const auto& f : favorites) {
      std::string t = trimSpace(f);
      // "auto" is the word selected_node falls back to, so it is not kept as a favourite.
      if (t.empty() || t == "auto" || contains(fav, t)) continue;
      fav.push_back(std::move(t));
    }
    favorites = std::move(fav);
  }
  // 11-12.
  direct_domains = cleanList(direct_domains, isDomainish, true);
  proxy_domains = cleanList(proxy_domains, isDomainish, true);
  ai_apps = cleanList(ai_apps, isPackageName);
  // 13.
  {
    std::vector<std::string> svc;
    // The user's order is kept; unknown and repeated ids fall out.
    for (const auto& id : ai_services)
      if (contains(aiServiceIDs(), id) && !contains(svc, id)) svc.push_back(id);
    ai_services = std::move(svc);
  }
  // 14-15.
  ai_domains = cleanList(ai_domains, isDomainish, true);
  {
    std::vector<std::string> gws;
    for (const auto& g : ai_gateways) {
      IPAddr ip;
      if (!parseIP(trimSpace(g), ip) || !ip.v4) continue;
      std::string t = ipString(ip);
      if (!contains(gws, t)) gws.push_back(std::move(t));
    }
    ai_gateways = std::move(gws);
  }
  // 16. App groups.
  {
    std::vector<AppGroup> taken;
    std::set<std::string> ids;
    std::set<std::string> groupApps;
    for (auto& g : groups) {
      // Groups past the limit are dropped before their apps are claimed, so those apps stay in the
      // main list if they are there.
      if (taken.size() >= kMaxGroups) break;
      AppGroup ng = g;
      ng.name = trimSpace(ng.name);
      // "x." supplies the dot isPackageName asks for, so only the id's length and characters are
      // tested: "a1b2" passes, "a b" does not. The empty id needs its own test because "x." would
      // pass. Of two groups with one id, the first keeps it.
      if (ng.id.empty() || ids.count(ng.id) || !isPackageName("x." + ng.id)) ng.id = randHex(4);
      ids.insert(ng.id);
      // The number is the group's place among those kept, so the first unnamed group at the top is
      // "Группа 1".
      if (ng.name.empty()) ng.name = "Группа " + std::to_string(taken.size() + 1);
      std::vector<std::string> apps2;
      // An app belongs to the first group that lists it; later groups lose it, which leaves one
      // group per app.
      for (auto& a : cleanList(ng.apps, isPackageName))
        if (!groupApps.count(a)) apps2.push_back(std::move(a));
      for (const auto& a : apps2) groupApps.insert(a);
      ng.apps = std::move(apps2);
      // Node ids may hold any characters; they are trimmed, freed of repeats and must be shorter
      // than 100 bytes.
      ng.nodes = cleanList(ng.nodes, [](std::string_view id) { return id.size() < 100; });
      taken.push_back(std::move(ng));
    }
    groups = std::move(taken);
    // 17.
    if (!groupApps.empty()) {
      // An app claimed by a group leaves the main list: apps {a, b} with b in a group becomes {a}.
      std::vector<std::string> rest;
      for (auto& a : apps)
        if (!groupApps.count(a)) rest.push_back(std::move(a));
      apps = std::move(rest);
    }
  }
  // 18.
  if (clash_secret.empty()) clash_secret = randHex(16);
}

namespace {

ojson strings(const std::vector<std::string>& v) {
  // Starting from an array writes an empty list as [] and not as null. For ai_apps, ai_services
  // and tg_apps null means the default on reading, so a list the user emptied would otherwise come
  // back full.
  ojson a = ojson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

ojson groupToJSON(const AppGroup& g) {
  ojson o = ojson::object();
  o["id"] = g.id;
  o["name"] = g.name;
  o["apps"] = strings(g.apps);
  o["nodes"] = strings(g.nodes);
  o["main"] = g.main;
  return o;
}

// Nothing is checked here; normalize later repairs the id, the name and the lists.
AppGroup groupFromJSON(const json& obj) {
  AppGroup g;
  getString(obj, "id", g.id);
  getString(obj, "name", g.name);
  getStrings(obj, "apps", g.apps);
  getStrings(obj, "nodes", g.nodes);
  getBool(obj, "main", g.main);
  return g;
}

// A list of strings decoded over dst; null gives nullValue.
void listField(const json& obj, const char* key, std::vector<std::string>& dst,
               const std::vector<std::string>& nullValue) {
  bool isNull = false;
  if (!getStrings(obj, key, dst, &isNull) && isNull) dst = nullValue;
}

}  // namespace

// The keys must match those in settingsFromJSON; a new setting needs a line in both functions or
// it is lost on saving or loading.
ojson settingsToJSON(const Settings& s) {
  ojson o = ojson::object();
  o["autostart"] = s.autostart;
  o["app_mode"] = s.app_mode;
  o["apps"] = strings(s.apps);
  o["proxy_mode"] = s.proxy_mode;
  o["ipv6"] = s.ipv6;
  o["block_quic"] = s.block_quic;
  o["kill_switch"] = s.kill_switch;
  o["dns_remote"] = s.dns_remote;
  o["dns_direct"] = s.dns_direct;
  o["dns_strategy"] = s.dns_strategy;
  o["bypass_ru"] = s.bypass_ru;
  o["direct_domains"] = strings(s.direct_domains);
  o["proxy_domains"] = strings(s.proxy_domains);
  o["test_url"] = s.test_url;
  o["log_level"] = s.log_level;
  o["sub_update_hours"] = s.sub_update_hours;
  o["selected_node"] = s.selected_node;
  o["clash_secret"] = s.clash_secret;
  o["settings_version"] = s.settings_version;
  o["ai_enabled"] = s.ai_enabled;
  o["ai_apps"] = strings(s.ai_apps);
  o["ai_route"] = s.ai_route;
  o["ai_node"] = s.ai_node;
  o["ai_services"] = strings(s.ai_services);
  o["ai_domains"] = strings(s.ai_domains);
  o["ai_fail_block"] = s.ai_fail_block;
  o["ai_gateways"] = strings(s.ai_gateways);
  ojson groups = ojson::array();
  for (const auto& g : s.groups) groups.push_back(groupToJSON(g));
  o["groups"] = std::move(groups);
  o["logging"] = s.logging;
  o["vpn_pause"] = s.vpn_pause;
  o["tunnel_on"] = s.tunnel_on;
  o["sub_update_on_fail"] = s.sub_update_on_fail;
  o["favorites"] = strings(s.favorites);
  o["ai_hidden"] = s.ai_hidden;
  o["tg_ws"] = s.tg_ws;
  o["tg_transparent"] = s.tg_transparent;
  o["tg_apps"] = strings(s.tg_apps);
  o["tunnel_net"] = s.tunnel_net;
  o["lan_proxy"] = s.lan_proxy;
  o["direct_cidrs"] = strings(s.direct_cidrs);
  o["dns_capture"] = s.dns_capture;
  o["hwid"] = s.hwid;
  o["no_hwid"] = s.no_hwid;
  o["auto_all"] = s.auto_all;
  return o;
}

// Decodes over the record it is given, so the caller decides the starting values. Anything but an
// object leaves s untouched. Values are taken as found, and it is normalize that brings them into
// range.
void settingsFromJSON(const json& o, Settings& s) {
  if (!o.is_object()) return;
  static const std::vector<std::string> none;
  getBool(o, "autostart", s.autostart);
  getString(o, "app_mode", s.app_mode);
  listField(o, "apps", s.apps, none);
  getString(o, "proxy_mode", s.proxy_mode);
  getString(o, "ipv6", s.ipv6);
  getBool(o, "block_quic", s.block_quic);
  getBool(o, "kill_switch", s.kill_switch);
  getString(o, "dns_remote", s.dns_remote);
  getString(o, "dns_direct", s.dns_direct);
  getString(o, "dns_strategy", s.dns_strategy);
  getBool(o, "bypass_ru", s.bypass_ru);
  listField(o, "direct_domains", s.direct_domains, none);
  listField(o, "proxy_domains", s.proxy_domains, none);
  getString(o, "test_url", s.test_url);
  getString(o, "log_level", s.log_level);
  getInt(o, "sub_update_hours", s.sub_update_hours);
  getString(o, "selected_node", s.selected_node);
  getString(o, "clash_secret", s.clash_secret);
  getInt(o, "settings_version", s.settings_version);
  getBool(o, "ai_enabled", s.ai_enabled);
  // Unlike apps, where null means an empty list, null here brings back the defaults.
  listField(o, "ai_apps", s.ai_apps, defaultAIApps());
  getString(o, "ai_route", s.ai_route);
  getString(o, "ai_node", s.ai_node);
  listField(o, "ai_services", s.ai_services, aiServiceIDs());
  listField(o, "ai_domains", s.ai_domains, none);
  getBool(o, "ai_fail_block", s.ai_fail_block);
  listField(o, "ai_gateways", s.ai_gateways, none);
  // A missing key, or a value that is neither null nor an array, leaves the groups as they were;
  // null clears them.
  if (auto it = o.find("groups"); it != o.end()) {
    if (it->is_null()) {
      s.groups.clear();
    } else if (it->is_array()) {
      std::vector<AppGroup> gs;
      // An element that is not an object still becomes an empty group, so the others keep their
      // places, and normalize gives it an id and a name. The new list replaces the old one whole,
      // without merging.
      for (const auto& el : *it) gs.push_back(el.is_object() ? groupFromJSON(el) : AppGroup{});
      s.groups = std::move(gs);
    }
  }
  getBool(o, "logging", s.logging);
  getBool(o, "vpn_pause", s.vpn_pause);
  getBool(o, "tunnel_on", s.tunnel_on);
  getBool(o, "sub_update_on_fail", s.sub_update_on_fail);
  listField(o, "favorites", s.favorites, none);
  getBool(o, "ai_hidden", s.ai_hidden);
  getBool(o, "tg_ws", s.tg_ws);
  getBool(o, "tg_transparent", s.tg_transparent);
  listField(o, "tg_apps", s.tg_apps, defaultTgApps());
  getString(o, "tunnel_net", s.tunnel_net);
  getBool(o, "lan_proxy", s.lan_proxy);
  listField(o, "direct_cidrs", s.direct_cidrs, none);
  getString(o, "dns_capture", s.dns_capture);
  getString(o, "hwid", s.hwid);
  getBool(o, "no_hwid", s.no_hwid);
  getBool(o, "auto_all", s.auto_all);
}

}  // namespace zelk

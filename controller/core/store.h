// The user's records and their stores in the data directory: settings.json
// (Settings), subs.json (Subscription list) and nodes.json (Node list), plus
// the device identifier file and random hexadecimal strings.
// Loads never fail (a missing or broken file reads as defaults / an empty
// list); saves return an error. Read-modify-write callers hold store.lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/jsonutil.h"

namespace zelk {

// A named group of apps with its own nodes; Settings holds at most 7.
struct AppGroup {
  std::string id;
  std::string name;
  std::vector<std::string> apps;
  std::vector<std::string> nodes;
  bool main = false;
};

// settings.json, 44 fields in key order.
struct Settings {
  bool autostart = false;
  std::string app_mode;                       // "whitelist" | "blacklist" | "global"
  std::vector<std::string> apps;
  std::string proxy_mode;                     // "auto" | "tproxy" | "redirect" | "tun"
  std::string ipv6;                           // "proxy" | "block"
  bool block_quic = false;
  bool kill_switch = false;
  std::string dns_remote;
  std::string dns_direct;
  std::string dns_strategy;
  bool bypass_ru = false;
  std::vector<std::string> direct_domains;
  std::vector<std::string> proxy_domains;
  std::string test_url;
  std::string log_level;
  int64_t sub_update_hours = 0;
  std::string selected_node;
  std::string clash_secret;
  int64_t settings_version = 0;
  bool ai_enabled = false;
  std::vector<std::string> ai_apps;
  std::string ai_route;                       // "auto" | "proxy" | "gateway"
  std::string ai_node;
  std::vector<std::string> ai_services;
  std::vector<std::string> ai_domains;
  bool ai_fail_block = false;
  std::vector<std::string> ai_gateways;
  std::vector<AppGroup> groups;
  bool logging = false;
  bool vpn_pause = false;
  bool tunnel_on = false;
  bool sub_update_on_fail = false;
  std::vector<std::string> favorites;
  bool ai_hidden = false;
  bool tg_ws = false;
  bool tg_transparent = false;
  std::vector<std::string> tg_apps;
  std::string tunnel_net;                     // "all" | "mobile" | "wifi"
  bool lan_proxy = false;
  std::vector<std::string> direct_cidrs;
  std::string dns_capture;                    // "redirect" | "tproxy"
  std::string hwid;
  bool no_hwid = false;
  bool auto_all = false;

  // Fixes every field in place (never fails); see settings normalisation.
  void normalize();
};

struct SubInfo {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;
};

struct ExcludedNode {
  std::string id;
  std::string name;
};

// One element of subs.json.
struct Subscription {
  std::string id;
  std::string name;
  std::string url;
  std::string user_agent;
  bool enabled = false;
  bool auto_update = false;
  bool via_proxy = false;
  bool insecure = false;
  int64_t last_update = 0;
  std::string last_error;
  std::string format;
  int64_t node_count = 0;
  std::optional<SubInfo> info;              // "info", left out when absent
  std::string web_page;                     // left out when empty
  std::vector<ExcludedNode> excluded;       // left out when empty
};

// One element of nodes.json. singbox and xray are raw JSON fragments kept as
// compact text ("" when absent); they are embedded unchanged when stored.
struct Node {
  std::string id;
  std::string sub_id;
  std::string name;
  std::string type;
  std::string server;
  int64_t port = 0;
  std::string engine;                       // "sing-box" | "xray"
  std::string network;                      // left out when empty
  std::string security;                     // JSON "security", left out when empty
  std::string singbox;                      // raw JSON, left out when empty
  std::string sb_kind;                      // "outbound" | "endpoint", left out when empty
  std::string xray;                         // raw JSON {"main":…,"extra":…}, left out when empty
  std::string warn;                         // left out when empty
};

Settings defaultSettings();

// Default values of the settings that name outside services.
inline constexpr const char* kDefaultDNSRemote = "https://1.1.1.1/dns-query";
inline constexpr const char* kDefaultDNSDirect = "77.88.8.8";
inline constexpr const char* kDefaultTestURL = "http://www.gstatic.com/generate_204";
// The HTTPS form older layouts stored; upgraded to kDefaultTestURL.
inline constexpr const char* kOldTestURL = "https://www.gstatic.com/generate_204";
inline constexpr int64_t kSettingsVersion = 6;
inline constexpr size_t kMaxGroups = 7;
inline constexpr size_t kMaxDirectCIDRs = 64;

// Default app lists and the AI service group ids in table order.
const std::vector<std::string>& defaultAIApps();
const std::vector<std::string>& defaultTgApps();
const std::vector<std::string>& aiServiceIDs();

// Settings list cleaning and value tests.
// Trims each entry (with domainFlag also lower-cases it and strips one "*."
// then one "."), drops empty, repeated and invalid entries; never null.
std::vector<std::string> cleanList(const std::vector<std::string>& in,
                                   bool (*valid)(std::string_view), bool domainFlag = false);
bool isPackageName(std::string_view s);
bool isDomainish(std::string_view s);
// Canonical network/prefix forms, bare addresses as /32 or /128, at most 64.
std::vector<std::string> cleanCIDRs(const std::vector<std::string>& in);
bool validHWID(std::string_view s);
bool oneOf(std::string_view s, std::initializer_list<std::string_view> words);
bool contains(const std::vector<std::string>& list, std::string_view s);

// JSON forms (records keep their field order).
ojson settingsToJSON(const Settings& s);
// Decodes obj over `into` field by field (wrong-typed values keep the field).
void settingsFromJSON(const json& obj, Settings& into);
ojson subToJSON(const Subscription& s);
Subscription subFromJSON(const json& obj);
// Node text as stored (raw fragments re-indented at their depth).
std::string nodesToText(const std::vector<Node>& nodes, int indent = 2);
ojson nodeToJSON(const Node& n);             // fragments parsed into the tree
Node nodeFromJSON(const json& obj);

Settings loadSettings();
// Settings text decoded as a load decodes the stored file: defaults under
// what it holds (defaults alone when it is no JSON object), older layouts
// upgraded, normalised. Writes nothing.
Settings settingsFromText(std::string_view text);
Error saveSettings(Settings& s);              // normalises s, then writes it
std::vector<Subscription> loadSubs();
Error saveSubs(const std::vector<Subscription>& subs);
std::vector<Node> loadNodes();
Error saveNodes(const std::vector<Node>& nodes);

// Undecodable store files are never written over: a save first moves such a
// file aside to "<name>.broken.<unix seconds>" (and logs it).
// Moves path aside when it exists but does not decode as the given kind
// (object for the settings, list for the other stores); true when moved.
bool moveAsideIfBroken(const std::string& path, bool wantObject);

// n random bytes as 2n lower-case hexadecimal characters.
std::string randHex(size_t n);
// The device identifier from the data directory's hwid file (made when missing).
std::string autoHWID();

}  // namespace zelk

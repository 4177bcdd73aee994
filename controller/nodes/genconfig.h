// Generation of the core configuration documents: one sing-box document
// always, one xray document when a node needs xray, the node-to-tag map
// (tags.json) and the outbound of each app group (groups.json).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/jsonutil.h"
#include "controller/core/numbers.h"
#include "controller/core/store.h"
#include "controller/nodes/groups.h"

namespace zelk {

// One generated configuration.
struct GenResult {
  std::string SingBox;                      // the sing-box document
  std::string Xray;                         // the xray document; empty without xray nodes
  std::map<std::string, std::string> Tags;  // node ID -> sing-box outbound tag
  int XrayN = 0;                            // number of xray nodes
  std::vector<std::string> GroupOut;        // per app group: the outbound carrying it
};

// Builds both documents from the usable nodes (already filtered by
// activeNodes), the interception mode ("tproxy", "redirect", "tun"), whether
// AI bypass is active, the effective settings and the TUN uid lists.
// Errors: "нет узлов: добавьте подписку или ссылку" (no nodes, AI off),
// "ни один узел не удалось преобразовать в конфигурацию" (no fragment read).
// Nodes whose fragment cannot be read are skipped silently.
Result<GenResult> GenerateConfigsAI(const std::vector<Node>& nodes, std::string_view mode, bool ai,
                                    const Settings& s, const TunSpec& tun);

// tags.json and groups.json texts (two-space indent).
std::string tagsJSONText(const GenResult& r);
std::string groupsJSONText(const GenResult& r);

// A sing-box DNS server object for a server text ("local", "1.1.1.1",
// "tls://dns.example:853", "https://host/dns-query", …) with the given tag and
// detour (left out when empty); second is true when the server is a host
// name rather than an IP literal.
std::pair<json, bool> dnsServer(std::string_view addr, std::string_view tag, std::string_view detour);
// The sing-box and xray "log" objects.
json singBoxLog(const Settings& s);
json xrayLog(std::string_view level, const Settings& s);
// xray log level for the setting log_level: "info" for debug/trace/info, else "warning".
std::string xrayLevel(std::string_view logLevel);
// DNS inbounds: "dns-in" on 127.0.0.1, plus "dns-in6" on ::1 when a UDP
// socket can be bound to the IPv6 loopback address right now.
std::vector<json> dnsInbounds();

}  // namespace zelk

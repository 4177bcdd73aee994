// The one table of outside addresses the controller talks to: fallback DNS
// resolvers, the smart-DNS service and gateway pool of the AI bypass, and
// Telegram's data centres, web front and endpoint names.
// Built-in values can be replaced for tests and diagnostics by a JSON file
// named in ZELK_ENDPOINTS; the file is honoured only when it is a regular file
// owned by root and not writable by group or others, and every directory on
// its path is root's alone (owned by root, not writable by group or others
// unless sticky); otherwise the built-in table is used, with one log line.
// Keys of the file (each optional, decoded over the built-in values):
//   "dns_fallback": ["ip:53", ...]           fallback resolvers, in order
//   "doh_urls": ["https://.../dns-query"]    smart-DNS service over HTTPS
//   "dns_bootstrap": ["ip", ...]             resolvers for the DoH host name
//   "smartdns_plain": ["ip", ...]            the smart-DNS service's plain DNS
//   "dns_exclude": "ip"                      resolver whose answers are never gateways
//   "gw_pool": ["ip", ...]                   built-in gateway addresses
//   "tg_dcs": {"1": "ip", ..., "203": "ip"}  direct-TCP address per DC
//   "tg_port": 443                           port of DCs and the web front
//   "tg_front": "ip"                         WebSocket front address
//   "tg_ws_prefix", "tg_ws_domain"           endpoint name = prefix + n + domain
//   "tg_origin": "https://..."               Origin header of the WebSocket
//   "tg_net_main": "a.b.c.0"                 the /24 split between DC 2 and DC 4
//   "tg_net_203": "a.b.c.0"                  first of the two /24s of DC 203
//   "trace_urls": ["https://ip/...", "https://host/..."]  the two general
//                                            trace pages (the second's host is
//                                            also the probe's DNS test name)
//   "ai_trace": {"chatgpt": "https://...", ...}  trace page per AI service group
//   "public_dns": ["ip", "ip", "ip"]         public resolvers (port 53); the
//                                            first is the probe's default
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zelk {

struct Endpoints {
  std::vector<std::string> dnsFallback;
  std::vector<std::string> dohURLs;        // AI gateway discovery (port 53 implied below)
  std::vector<std::string> dnsBootstrap;
  std::vector<std::string> smartDNSPlain;
  std::string dnsExclude;
  std::vector<std::string> gwPool;
  std::map<int, std::string> tgDCs;
  int tgPort = 443;
  std::string tgFront;
  std::string tgWSPrefix;
  std::string tgWSDomain;
  std::string tgOrigin;
  std::string tgNetMain;
  std::string tgNet203;
  std::vector<std::string> traceURLs;        // the two general trace pages, in order
  std::map<std::string, std::string> aiTrace;  // AI service group id -> trace page
  std::vector<std::string> publicDNS;        // IPv4 addresses, port 53 implied
};

// The built-in table.
Endpoints builtinEndpoints();
// The table in force for this process (read once, on first use).
const Endpoints& endpoints();
// The override file this process honoured ("" when it runs on the built-in
// table), so a child that must see the same addresses can be told of it.
const std::string& endpointsOverride();
// Reads an override file over `base`; false (base untouched, reason logged)
// when the file or its path fails the checks above or is not a JSON object.
// Never blocks on a FIFO or device.
bool loadEndpointsFile(const std::string& path, Endpoints& base);

}  // namespace zelk

// DNS servers, the DNS section and the log sections of the core documents.
#include <arpa/inet.h>

#include <cstdlib>

#include "common/gostr.h"
#include "common/netaddr.h"
#include "controller/core/paths.h"
#include "controller/nodes/domains.h"
#include "controller/nodes/endpoints.h"
#include "controller/nodes/genconfig.h"
#include "controller/nodes/genconfig_parts.h"
#include "controller/nodes/url.h"

namespace zelk {

namespace {


// strconv.Atoi; 0 when the text is not a decimal number in range.
int64_t portNumber(const std::string& p) {
  // An empty text, a lone sign or a stray character gives 0, which dnsServer treats as no port.
  if (p.empty()) return 0;
  size_t i = (p[0] == '+' || p[0] == '-') ? 1 : 0;
  if (i == p.size()) return 0;
  int64_t v = 0;
  for (; i < p.size(); i++) {
    if (p[i] < '0' || p[i] > '9') return 0;
    v = v * 10 + (p[i] - '0');
    // The cap bounds v before the next multiplication by ten, so a digit run of any length cannot
    // overflow int64_t.
    if (v > (int64_t(1) << 40)) return 0;
  }
  return p[0] == '-' ? -v : v;
}

// Strips every bracket at either end, so "[::1]" becomes "::1" and "[]" becomes empty. Brackets
// further inside stay.
std::string trimBrackets(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '[' || s[b] == ']')) b++;
  while (e > b && (s[e - 1] == '[' || s[e - 1] == ']')) e--;
  return std::string(s.substr(b, e - b));
}

// The decoded path of a URL reference such as "/custom?x=1#f"; false when it
// does not parse (control characters, bad escapes, a bad authority after "//").
bool urlPath(std::string_view ref, std::string& path) {
  auto u = parseURL(ref);
  if (u.err) return false;
  path = std::move(u.value.path);
  return true;
}

// The first fallback resolver of the controller's own lookups, without its port.
std::string bootResolver() {
  const auto& list = endpoints().dnsFallback;
  // An empty configured list falls back to the built-in one, whose front() is read unchecked, so
  // the built-in list must hold at least one entry.
  std::string first = list.empty() ? builtinEndpoints().dnsFallback.front() : list.front();
  std::string host, port;
  if (splitHostPort(first, host, port)) return host;
  return first;
}

// Brackets must be gone before this call, since inet_pton rejects "[::1]". An empty host is no
// literal either and so counts as a name.
bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::pair<json, bool> dnsServer(std::string_view addr, std::string_view tag, std::string_view detour) {
  std::string a = trimSpace(addr);
  if (a == "local" || a == "system") {
    return {json{{"type", "local"}, {"tag", tag}}, false};
  }
  std::string scheme = "udp";
  std::string rest = a;
  size_t sep = a.find("://");
  if (sep != std::string::npos && sep >= 1) {
    scheme = toLower(a.substr(0, sep));
    rest = a.substr(sep + 3);
  }
  std::string type;
  if (scheme == "udp" || scheme == "tcp" || scheme == "tls" || scheme == "quic" || scheme == "https" ||
      scheme == "h3") {
    type = scheme;
  } else if (scheme == "doh") {
    type = "https";
  } else if (scheme == "dot") {
    type = "tls";
  } else {
    // An unknown scheme is served as UDP, with its prefix already cut off.
    type = "udp";
  }
  // The path has to come off first, because splitHostPort must see only "host:853" and not
  // "host:853/dns-query".
  std::string hostPort = rest, path;
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    hostPort = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  std::string host, portText;
  int64_t port = 0;
  if (splitHostPort(hostPort, host, portText)) {
    port = portNumber(portText);
  } else {
    host = trimBrackets(hostPort);
  }
  json obj = {{"type", type}, {"tag", tag}, {"server", host}};
  // A missing or unreadable port leaves server_port out, and the core then uses the default port
  // of the server type.
  if (port >= 1) obj["server_port"] = port;
  // Only the two HTTP types have a path. "/dns-query" is already the core's default, so it is not
  // written.
  if ((type == "https" || type == "h3") && !path.empty() && path != "/dns-query") {
    std::string p;
    // A bare "/" is no path: the core keeps its own default.
    if (urlPath(path, p) && p != "/") obj["path"] = p;
  }
  if (!detour.empty()) obj["detour"] = detour;
  return {obj, !isIPLiteral(host)};
}

json singBoxLog(const Settings& s) {
  if (!s.logging) return json{{"disabled", true}};
  return json{{"level", s.log_level}, {"output", logFile("sing-box.log")}, {"timestamp", true}};
}

std::string xrayLevel(std::string_view logLevel) {
  if (logLevel == "debug" || logLevel == "trace" || logLevel == "info") return "info";
  return "warning";
}

json xrayLog(std::string_view level, const Settings& s) {
  // The access log is off in both branches; with logging on, only the error log is written.
  if (!s.logging) return json{{"loglevel", "none"}, {"access", "none"}};
  return json{{"loglevel", level}, {"access", "none"}, {"error", logFile("xray.log")}};
}

namespace gen {

// Name servers given by host name form a chain: dns-remote is looked up through dns-direct, and
// dns-direct through dns-boot. The resolver keys must be set before the objects are moved into the
// array.
json dnsSection(const Context& c) {
  const Settings& s = *c.s;
  auto [remote, remoteByName] = dnsServer(s.dns_remote, "dns-remote", c.j >= 1 ? "proxy" : "");
  auto [direct, directByName] = dnsServer(s.dns_direct, "dns-direct", "");
  json servers = json::array();
  if (remoteByName) remote["domain_resolver"] = "dns-direct";
  if (directByName) direct["domain_resolver"] = "dns-boot";
  servers.push_back(std::move(remote));
  servers.push_back(std::move(direct));
  if (directByName) {
    // dns-boot gets no domain_resolver, so the chain ends here.
    servers.push_back(json{{"type", "udp"}, {"tag", "dns-boot"}, {"server", bootResolver()}});
  }

  std::vector<std::string> directList = s.direct_domains;
  if (s.bypass_ru) directList.insert(directList.end(), ruDirectDomains.begin(), ruDirectDomains.end());

  json dns = json::object();
  dns["servers"] = std::move(servers);
  json rules = json::array();
  // The first matching rule wins, so a domain in both proxy_domains and the direct list is
  // resolved by dns-remote.
  if (!s.proxy_domains.empty() && c.j >= 1) {
    rules.push_back(json{{"domain_suffix", s.proxy_domains}, {"action", "route"}, {"server", "dns-remote"}});
  }
  if (!directList.empty()) {
    rules.push_back(json{{"domain_suffix", directList}, {"action", "route"}, {"server", "dns-direct"}});
  }
  if (!rules.empty()) dns["rules"] = std::move(rules);
  dns["final"] = "dns-remote";
  if (s.dns_strategy != "as_is") dns["strategy"] = s.dns_strategy;
  return dns;
}

}  // namespace gen
}  // namespace zelk

// Inbounds and route rules of the sing-box document.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "controller/nodes/cidrs.h"
#include "controller/nodes/domains.h"
#include "controller/nodes/genconfig.h"
#include "controller/nodes/genconfig_parts.h"

namespace zelk {

namespace {

// True when a UDP socket can be bound to [::1]:0 right now.
bool ipv6LoopbackUsable() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  // Port 0 lets the kernel pick a free port, so the probe cannot fail because portDNS is taken.
  sa.sin6_port = 0;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The "::1" listener is added only after a successful probe, since sing-box does not start when an
// inbound cannot bind. Callers should keep one result for both the inbounds and the route rule: a
// second probe could answer differently and leave a rule naming an inbound that does not exist.
std::vector<json> dnsInbounds() {
  std::vector<json> in;
  in.push_back(json{{"type", "direct"},
                    {"tag", "dns-in"},
                    {"listen", "127.0.0.1"},
                    {"listen_port", portDNS},
                    {"network", "udp"}});
  if (ipv6LoopbackUsable()) {
    in.push_back(json{{"type", "direct"},
                      {"tag", "dns-in6"},
                      {"listen", "::1"},
                      {"listen_port", portDNS},
                      {"network", "udp"}});
  }
  return in;
}

namespace gen {

namespace {

// In these two modes each app group has its own listening port, so the inbound tag identifies the
// group. In "tun" mode all apps share one inbound and the uid has to do it.
bool interceptsByPort(std::string_view mode) { return mode == "tproxy" || mode == "redirect"; }

// The match of app group i, or nothing when the group gets no rules.
std::optional<json> groupMatch(const Context& c, size_t i) {
  if (interceptsByPort(c.mode)) {
    return json{{"inbound", json::array({groupInTag(c.mode, static_cast<int>(i))})}};
  }
  // A group without resolved uids gets no rule, because an empty user_id list would not restrict
  // the rule to that group's apps.
  if (c.mode == "tun" && i < c.tun->groupUIDs.size() && !c.tun->groupUIDs[i].empty()) {
    return json{{"user_id", c.tun->groupUIDs[i]}};
  }
  return std::nullopt;
}

}  // namespace

json inboundsSection(const Context& c) {
  const Settings& s = *c.s;
  json in = json::array();
  in.push_back(json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", portMixed}});
  // routeSection names "ai-socks" under this same condition; change both together.
  if (c.ai && c.j >= 1) {
    in.push_back(
        json{{"type", "socks"}, {"tag", "ai-socks"}, {"listen", "127.0.0.1"}, {"listen_port", portAISocks}});
  }
  if (interceptsByPort(c.mode)) {
    // The group index is added to the base port and put in the tag, so group 2 in "tproxy" mode
    // listens on portGroupTProxyBase + 2 as "tproxy-g2". groupMatch builds the same tag for the
    // rules.
    for (size_t i = 0; i < s.groups.size(); i++) {
      std::string tag = groupInTag(c.mode, static_cast<int>(i));
      if (c.mode == "tproxy") {
        in.push_back(json{{"type", "tproxy"},
                          {"tag", tag},
                          {"listen", "::"},
                          {"listen_port", portGroupTProxyBase + static_cast<int>(i)}});
      } else {
        in.push_back(json{{"type", "redirect"},
                          {"tag", tag},
                          {"listen", "::"},
                          {"listen_port", portGroupRedirectBase + static_cast<int>(i)}});
      }
    }
  }
  if (c.mode == "redirect") {
    in.push_back(json{{"type", "redirect"}, {"tag", "redir-in"}, {"listen", "::"}, {"listen_port", portRedirect}});
    for (const auto& d : c.dnsIn) in.push_back(d);
  } else if (c.mode == "tproxy") {
    for (const auto& d : c.dnsIn) in.push_back(d);
    in.push_back(json{{"type", "tproxy"}, {"tag", "tproxy-in"}, {"listen", "::"}, {"listen_port", portTProxy}});
  } else if (c.mode == "tun") {
    const TunSpec& t = *c.tun;
    // A whitelist with no uids must capture nothing, but a TUN inbound without include_uid would
    // take the traffic of all apps. The inbound is therefore dropped, leaving the local listeners.
    if (!(s.app_mode == "whitelist" && t.include.empty())) {
      json tun = {{"type", "tun"},
                  {"tag", "tun-in"},
                  {"interface_name", "zelk0"},
                  {"address", json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                  {"mtu", 9000},
                  {"auto_route", true},
                  {"strict_route", false},
                  {"stack", "gvisor"}};
      if (!t.include.empty()) tun["include_uid"] = t.include;
      if (!t.exclude.empty()) tun["exclude_uid"] = t.exclude;
      if (!t.users.empty()) tun["include_android_user"] = t.users;
      in.push_back(std::move(tun));
    }
  }
  return in;
}

// The core takes the first rule that decides a connection, so the order of the pushes is the
// policy: AI, DNS, local ranges, direct lists, proxy domains, the built-in direct list, then whole
// app groups.
json routeSection(const Context& c) {
  const Settings& s = *c.s;
  const auto& groupOut = *c.groupOut;
  json rules = json::array();
  // Sniffing decides nothing itself, but it supplies the protocol and domain that later rules
  // match on, so it has to come first.
  rules.push_back(json{{"action", "sniff"}});
  if (c.ai && c.j >= 1) {
    // An ai_node that is empty or has no tag in this document falls back to the common "proxy"
    // outbound.
    std::string out = "proxy";
    auto it = c.tags->find(s.ai_node);
    if (it != c.tags->end()) out = it->second;
    rules.push_back(json{{"inbound", json::array({"ai-socks"})}, {"outbound", out}});
  }
  if (interceptsByPort(c.mode)) {
    json tags = json::array();
    for (const auto& d : c.dnsIn) tags.push_back(d["tag"]);
    rules.push_back(json{{"inbound", tags}, {"action", "hijack-dns"}});
  }
  rules.push_back(json{{"protocol", json::array({"dns"})}, {"action", "hijack-dns"}});
  // Catches port 53 traffic that sniffing did not recognise as DNS.
  rules.push_back(json{{"port", json::array({53})}, {"action", "hijack-dns"}});
  if (s.lan_proxy) {
    auto isLAN = [](std::string_view cidr) {
      return std::find(lanCIDRs4.begin(), lanCIDRs4.end(), cidr) != lanCIDRs4.end() ||
             std::find(lanCIDRs6.begin(), lanCIDRs6.end(), cidr) != lanCIDRs6.end();
    };
    // With lan_proxy on, the LAN ranges are left out of this direct rule and fall through to the
    // rules below, while the other reserved ranges still go direct.
    json cidrs = json::array();
    for (auto cidr : reservedCIDRs4) {
      if (!isLAN(cidr)) cidrs.push_back(cidr);
    }
    for (auto cidr : reservedCIDRs6) {
      if (!isLAN(cidr)) cidrs.push_back(cidr);
    }
    rules.push_back(json{{"ip_cidr", cidrs}, {"outbound", "direct"}});
  } else {
    rules.push_back(json{{"ip_is_private", true}, {"outbound", "direct"}});
  }
  if (!s.direct_cidrs.empty()) rules.push_back(json{{"ip_cidr", s.direct_cidrs}, {"outbound", "direct"}});
  // Stands before the proxy_domains rules, so a domain in both lists is routed direct.
  if (!s.direct_domains.empty()) {
    rules.push_back(json{{"domain_suffix", s.direct_domains}, {"outbound", "direct"}});
  }
  if (!s.proxy_domains.empty() && c.j >= 1) {
    // These rules keep a group's apps on the group's own outbound for proxy domains. Without them
    // the general rule after the loop would send that traffic to "proxy", as the plain group rules
    // come last.
    for (size_t i = 0; i < s.groups.size() && i < groupOut.size(); i++) {
      auto m = groupMatch(c, i);
      if (!m) continue;
      json r = *m;
      r["domain_suffix"] = s.proxy_domains;
      r["outbound"] = groupOut[i];
      rules.push_back(std::move(r));
    }
    rules.push_back(json{{"domain_suffix", s.proxy_domains}, {"outbound", "proxy"}});
  }
  // Placed after proxy_domains, so a user can proxy a domain that the built-in list would send
  // direct.
  if (s.bypass_ru) {
    json list = json::array();
    for (auto d : ruDirectDomains) list.push_back(d);
    rules.push_back(json{{"domain_suffix", list}, {"outbound", "direct"}});
  }
  bool groupRules = false;
  // Coming last, a group's outbound takes only what no earlier rule claimed; its apps still follow
  // the direct lists.
  for (size_t i = 0; i < s.groups.size() && i < groupOut.size(); i++) {
    auto m = groupMatch(c, i);
    if (!m) continue;
    json r = *m;
    r["outbound"] = groupOut[i];
    rules.push_back(std::move(r));
    groupRules = true;
  }
  // "dns-direct" can be named unconditionally because dnsSection always adds it. Process lookup is
  // switched on only when user_id rules exist, as the port modes recognise groups by inbound.
  return json{{"rules", std::move(rules)},
              {"final", c.j >= 1 ? "proxy" : "direct"},
              {"default_domain_resolver", "dns-direct"},
              {"find_process", c.mode == "tun" && groupRules}};
}

}  // namespace gen
}  // namespace zelk

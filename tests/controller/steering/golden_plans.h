// Representative rule plans whose generated texts are kept as golden files
// (tests/controller/steering/golden/<name>.rules).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "controller/steering/netfilter.h"

namespace zelk::golden {

// Plans used by the golden texts; each names the features it covers.
inline RulePlan tproxyFull() {
  RulePlan p;
  p.mode = "tproxy";
  p.appMode = "whitelist";
  p.uids = {10123, 10200, 9996};
  p.ipv6 = "proxy";
  p.blockQUIC = true;
  p.xrayCount = 2;
  p.aiUIDs = {10300};
  // Pairs of a group number and its uids. Number 1 is left out, so the generated text cannot rely
  // on consecutive numbers.
  p.groups = {{0, {10400}}, {2, {10401, 10402}}};
  p.tgUIDs = {10500};
  p.tgRelay = true;
  p.tunnelNet = "wifi";
  // Mixes both address families on purpose of use: the same plan feeds the IPv4 and the IPv6
  // texts.
  p.directCIDRs = {"203.0.113.0/24", "2001:db8::/32", "10.0.0.0/8"};
  p.dnsViaNAT = true;
  return p;
}

inline RulePlan tproxyUDPBroken() {
  // Contrasts with tproxyFull(): a blacklist, no IPv6 NAT, LAN proxying and UDP marked as broken.
  RulePlan p;
  p.mode = "tproxy";
  p.appMode = "blacklist";
  p.uids = {10123};
  p.ipv6 = "proxy";
  p.noNat6 = true;
  p.groups = {{1, {10401}}};
  p.tunnelNet = "mobile";
  p.lanProxy = true;
  p.directCIDRs = {"10.0.0.0/8", "fd00::/8"};
  p.udpBroken = true;
  return p;
}

inline RulePlan redirectPlan() {
  RulePlan p;
  p.mode = "redirect";
  p.appMode = "blacklist";
  p.uids = {10123, 10124};
  p.ipv6 = "proxy";
  p.blockQUIC = true;
  p.xrayCount = 1;
  p.aiUIDs = {10300, 10301};
  // Group 1 has no uids, which covers a group that exists but matches no app.
  p.groups = {{0, {10400}}, {1, {}}};
  p.tgUIDs = {10500};
  p.tunnelNet = "mobile";
  return p;
}

inline RulePlan tunWhitelist() {
  RulePlan p;
  p.mode = "tun";
  p.appMode = "whitelist";
  p.uids = {10123, 10124};
  p.ipv6 = "proxy";
  p.aiUIDs = {10300};
  p.groups = {{0, {10400}}};
  p.tgUIDs = {10500};
  p.tgRelay = true;
  return p;
}

inline RulePlan tunGlobal() {
  RulePlan p;
  p.mode = "tun";
  p.appMode = "global";
  // No uids are set, as global mode does not pick apps.
  p.ipv6 = "block";
  return p;
}

// Takes the plan by value, so the change stays in the returned copy and one base plan can serve
// several IPv6 states.
inline RulePlan withIPv6(RulePlan p, const std::string& state) {
  p.ipv6 = state;
  return p;
}

struct GoldenCase {
  std::string name;
  // Chooses the address family of the generated text, separately from plan.ipv6, which says how
  // IPv6 traffic is treated.
  bool v6;
  RulePlan plan;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoldenCase; without it, failures would print raw bytes instead of the name.
inline void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Each name is also the stem of a file in golden/, so renaming a case means renaming its file.
inline std::vector<GoldenCase> goldenCases() {
  return {
      {"tproxy_v4", false, tproxyFull()},
      {"tproxy_v6_proxy", true, withIPv6(tproxyFull(), "proxy")},
      {"tproxy_v6_dnsonly", true, withIPv6(tproxyFull(), "dnsonly")},
      {"tproxy_v6_block", true, withIPv6(tproxyFull(), "block")},
      {"tproxy_udpbroken_v4", false, tproxyUDPBroken()},
      {"tproxy_udpbroken_v6_proxy", true, tproxyUDPBroken()},
      {"redirect_v4", false, redirectPlan()},
      {"redirect_v6_proxy", true, redirectPlan()},
      {"redirect_v6_dnsonly", true, withIPv6(redirectPlan(), "dnsonly")},
      {"redirect_v6_block", true, withIPv6(redirectPlan(), "block")},
      {"tun_whitelist_v4", false, tunWhitelist()},
      {"tun_whitelist_v6_proxy", true, tunWhitelist()},
      {"tun_global_v4", false, tunGlobal()},
      {"tun_global_v6_block", true, tunGlobal()},
  };
}

}  // namespace zelk::golden

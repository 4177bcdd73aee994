// The firewall rule set: the plan it is built from, its fixed chain names,
// marks, identities and ports, and GenRules, which turns a plan into the
// complete iptables-restore (IPv4) or ip6tables-restore (IPv6) input text.
// Generation is pure: it runs nothing, reads nothing and cannot fail; the
// same plan always yields the same text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "controller/core/numbers.h"
#include "controller/nodes/groups.h"

namespace zelk {

// Everything the generator reads, passed by value.
struct RulePlan {
  std::string mode;                      // "tproxy" | "redirect" | "tun"
  std::string appMode;                   // "whitelist" | "blacklist" | "global"
  std::vector<int> uids;                 // selected (whitelist) or excluded (blacklist) uids
  std::string ipv6;                      // setting "proxy"/"block"; for IPv6 text the IPv6 state
  bool blockQUIC = false;
  int xrayCount = 0;                     // xray SOCKS inbounds portXrayBase + 0 .. xrayCount-1
  bool noNat6 = false;                   // ip6tables has no nat REDIRECT
  std::vector<int> aiUIDs;
  std::vector<GroupPlan> groups;         // app groups, settings order
  std::vector<int> tgUIDs;
  bool tgRelay = false;                  // the Telegram relay runs
  std::string tunnelNet;                 // "all" | "wifi" | "mobile"; empty in tun mode
  bool lanProxy = false;                 // private LAN ranges go through the tunnel
  std::vector<std::string> directCIDRs;  // canonical CIDRs, both families mixed
  bool dnsViaNAT = false;                // DNS captured by nat REDIRECT
  bool udpBroken = false;                // UDP through TPROXY does not reach the core
  // The guard of the local ports matches loopback destinations only, for a
  // kernel without the addrtype match; otherwise it matches every address of
  // the device.
  bool loopbackGuard = false;
};

// Chain names.
inline constexpr std::string_view chainOut = "ZELK_OUT";
inline constexpr std::string_view chainApp = "ZELK_APP";
inline constexpr std::string_view chainPre = "ZELK_PRE";
inline constexpr std::string_view chainMark = "ZELK_MARK";
inline constexpr std::string_view chainTunShield = "ZELK_TSH";
inline constexpr std::string_view chainNat = "ZELK_NAT";
inline constexpr std::string_view chainNatSel = "ZELK_NSEL";
inline constexpr std::string_view chainNatShield = "ZELK_NSH";
inline constexpr std::string_view chainAI = "ZELK_AI";
inline constexpr std::string_view chainAISel = "ZELK_AISEL";
inline constexpr std::string_view chainTG = "ZELK_TG";
inline constexpr std::string_view chainDNS = "ZELK_DNS";
inline constexpr std::string_view chainDNSRedir = "ZELK_DNSR";
inline constexpr std::string_view chainFilter = "ZELK_FLT";
inline constexpr std::string_view chainFilterSel = "ZELK_FSEL";
inline constexpr std::string_view chainInput = "ZELK_IN";
inline constexpr std::string_view chainAIFilter = "ZELK_AIF";

// Every chain the rule set may create, per table, in removal order.
struct OwnChains {
  std::string_view table;
  std::vector<std::string> chains;
};
const std::vector<OwnChains>& ownChains();

// The places where own chains are hooked into built-in chains, in order.
struct RuleHook {
  std::string_view table;
  std::string_view builtin;
  std::string_view chain;
};
inline constexpr std::array<RuleHook, 10> ruleHooks = {{
    {"mangle", "OUTPUT", "ZELK_OUT"},
    {"mangle", "PREROUTING", "ZELK_PRE"},
    {"mangle", "OUTPUT", "ZELK_TSH"},
    {"nat", "OUTPUT", "ZELK_NAT"},
    {"nat", "OUTPUT", "ZELK_NSH"},
    {"nat", "OUTPUT", "ZELK_AI"},
    {"nat", "OUTPUT", "ZELK_TG"},
    {"nat", "OUTPUT", "ZELK_DNS"},
    {"filter", "OUTPUT", "ZELK_FLT"},
    {"filter", "INPUT", "ZELK_IN"},
}};

// A mark as the rules write it: "0x%x".
std::string markText(uint32_t mark);

// Identities.
inline constexpr std::string_view allAppUIDs = "1-2147483647";  // every uid but root

// Telegram's published data-centre networks (one /22 and one /23; three /48
// and one /32).
inline constexpr std::array<std::string_view, 2> telegramCIDRs4 = {"149.154.164.0/22",
                                                                    "91.105.192.0/23"};
inline constexpr std::array<std::string_view, 4> telegramCIDRs6 = {
    "2001:b28:f23d::/48", "2001:b28:f23f::/48", "2001:67c:4e8::/48", "2a0a:f280::/32"};

// The whole restore text of the IPv4 (v6 false) or IPv6 (v6 true) rule set.
std::string GenRules(bool v6, const RulePlan& plan);

// Pieces of the generator, exposed for the checks that read the live tables.
// Destinations that pass direct for the family: the reserved ranges (less the
// LAN ranges when lanProxy is on), then the family's direct CIDRs not yet listed.
std::vector<std::string> directNets(bool v6, const RulePlan& plan);
// Local ports only root may reach.
struct GuardPorts {
  std::vector<int> tcp;
  std::vector<int> udp;
};
GuardPorts guardPorts(const RulePlan& plan);

}  // namespace zelk

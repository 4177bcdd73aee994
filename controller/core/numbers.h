// The numbers the rule set, the generated core documents, the launcher, the
// SNI router and the Telegram relay must agree on: loopback ports, the group
// id the cores run with, the firewall marks and the policy-routing tables.
// Each is defined here and only here; everything else names it. A number
// changed alone elsewhere would silently send traffic nowhere.
#pragma once

#include <cstdint>
#include <string>

namespace zelk {

// Loopback ports (127.0.0.1, except the core's inbounds that listen on "::").
inline constexpr int portGroupRedirectBase = 17870;  // app group i, "redirect" mode: + i
inline constexpr int portGroupTProxyBase = 17880;    // app group i, "tproxy" mode: + i
inline constexpr int portTProxy = 17890;             // the core's main TPROXY inbound "tproxy-in" (TCP, UDP)
inline constexpr int portMixed = 17891;              // the core's mixed inbound "mixed-in"
inline constexpr int portCoreAPI = 17892;            // the core's control API
inline constexpr int portDNS = 17893;                // the core's DNS inbounds "dns-in", "dns-in6" (UDP)
inline constexpr int portRedirect = 17894;           // the core's main REDIRECT inbound "redir-in" (TCP)
inline constexpr int portTGProxy = 17895;            // Telegram relay, MTProto proxy listener
inline constexpr int portRouter = 17896;             // SNI router
inline constexpr int portAISocks = 17897;            // the core's SOCKS inbound "ai-socks" for the router
inline constexpr int portRouterStats = 17898;        // SNI router's traffic totals
inline constexpr int portTGTransparent = 17899;      // Telegram relay, transparent listener
inline constexpr int portXrayBase = 17900;           // xray SOCKS inbound k: + k

// "127.0.0.1:<port>".
inline std::string loopbackAddr(int port) { return "127.0.0.1:" + std::to_string(port); }

// The group id the cores and the relay run with; the rules let it through.
inline constexpr int coreGID = 23333;

// Firewall marks. Every mark the rule set sets carries bit mainMark, which
// policy routing matches.
inline constexpr uint32_t mainMark = 0x1000000;
inline constexpr uint32_t wholeMarkMask = 0xffffffff;
inline constexpr uint32_t coreClearMask = 0xf000000;
// Mark of app group i (0..6): 0x3000000 + i * 0x2000000.
inline constexpr uint32_t groupMark(int i) { return 0x3000000u + uint32_t(i) * 0x2000000u; }

// Policy routing: fwmark mainMark/mainMark -> routeTable4 (IPv6 routeTable6),
// rule preference routePref.
inline constexpr int routeTable4 = 20250;
inline constexpr int routeTable6 = 20251;
inline constexpr int routePref = 9000;

}  // namespace zelk

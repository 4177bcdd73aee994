/*
 * Pins the DNS and logging parts of the generated configuration, from single builders up to whole
 * documents. Address strings go straight to dnsServer first; the DnsSection tests then run
 * generateChecked and read the "dns" section of the sing-box document, which also covers how
 * servers refer to each other by tag and which rules appear. The remaining tests check the
 * built-in domain list that those rules embed, and the log sections, both from their builders and
 * inside a generated pair of documents. Tests that need settings start from genSettings() and
 * override a few fields, so some expectations rest on its defaults.
 */
#include <gtest/gtest.h>

#include "controller/core/paths.h"
#include "controller/nodes/domains.h"
#include "controller/nodes/gen_check.h"
#include "controller/nodes/gen_fixtures.h"

namespace zelk {
namespace {

using test::byTag;
using test::genSettings;
using test::generateChecked;
using test::sbNode;

TEST(DnsServer, Forms) {
  struct Case {
    std::string addr;
    std::string want;  // the object without tag
    // True when the server part is a host name, which has to be resolved before the server can be
    // used; false for IP literals and for "local".
    bool byName;
  };
  const Case cases[] = {
      {"local", R"({"type":"local"})", false},
      {" system ", R"({"type":"local"})", false},
      {"8.8.8.8", R"({"type":"udp","server":"8.8.8.8"})", false},
      {"udp://9.9.9.9", R"({"type":"udp","server":"9.9.9.9"})", false},
      {"8.8.8.8:5353", R"({"type":"udp","server":"8.8.8.8","server_port":5353})", false},
      {"tcp://[2001:db8::1]:53", R"({"type":"tcp","server":"2001:db8::1","server_port":53})", false},
      {"[2001:db8::1]", R"({"type":"udp","server":"2001:db8::1"})", false},
      {"2001:db8::1", R"({"type":"udp","server":"2001:db8::1"})", false},
      {"tls://dns.example", R"({"type":"tls","server":"dns.example"})", true},
      {"DoT://dns.example:853", R"({"type":"tls","server":"dns.example","server_port":853})", true},
      {"doh://1.1.1.1/dns-query", R"({"type":"https","server":"1.1.1.1"})", false},
      {"https://dns.example/dns-query", R"({"type":"https","server":"dns.example"})", true},
      {"https://dns.example/custom?x=1", R"({"type":"https","server":"dns.example","path":"/custom"})", true},
      {"h3://dns.example/a%20b#frag", R"({"type":"h3","server":"dns.example","path":"/a b"})", true},
      // A bare "/" is no path of its own.
      {"https://dns.example/", R"({"type":"https","server":"dns.example"})", true},
      {"https://dns.example/?x=1", R"({"type":"https","server":"dns.example"})", true},
      {"https://dns.example/bad%zz", R"({"type":"https","server":"dns.example"})", true},
      // A path read as a URL reference: "//" starts an authority, "///" does not.
      {"https://dns.example//h/p", R"({"type":"https","server":"dns.example","path":"/p"})", true},
      {"https://dns.example///p", R"({"type":"https","server":"dns.example","path":"///p"})", true},
      {"https://dns.example//bad host/p", R"({"type":"https","server":"dns.example"})", true},
      {"https://dns.example//h:x/p", R"({"type":"https","server":"dns.example"})", true},
      {"tls://dns.example/ignored", R"({"type":"tls","server":"dns.example"})", true},
      {"quic://dns.example:x", R"({"type":"quic","server":"dns.example"})", true},
      {"sdns://abc", R"({"type":"udp","server":"abc"})", true},
      {"8.8.8.8:0", R"({"type":"udp","server":"8.8.8.8"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto [obj, byName] = dnsServer(c.addr, "t", "");
    json want = json::parse(c.want);
    want["tag"] = "t";
    // Whole objects are compared, so an extra key fails just like a wrong value. As the detour
    // passed above is empty, a stray "detour" key would show up here.
    EXPECT_EQ(obj, want);
    EXPECT_EQ(byName, c.byName);
  }
  auto [withDetour, byName] = dnsServer("1.1.1.1", "dns-remote", "proxy");
  EXPECT_EQ(withDetour["detour"], "proxy");
  auto [local, lb] = dnsServer("local", "x", "proxy");
  EXPECT_FALSE(local.contains("detour")) << "a local server has nothing but type and tag";
}

// When both addresses are names, lookups form a chain: dns-remote is resolved through dns-direct,
// and dns-direct through dns-boot, which has an IP address and so ends the chain. A server given
// by IP address or as "local" gets no resolver.
TEST(DnsSection, ServersAndResolvers) {
  struct Case {
    const char* remote;
    const char* direct;
    bool boot;              // "dns-boot" added, direct resolved through it
    bool remoteResolver;    // dns-remote resolved through dns-direct
  };
  const Case cases[] = {
      {"https://1.1.1.1/dns-query", "8.8.8.8", false, false},
      {"https://dns.example/dns-query", "udp://8.8.8.8", false, true},
      {"1.1.1.1", "tls://dns.direct.example", true, false},
      {"tls://dns.remote.example", "https://dns.direct.example/dns-query", true, true},
      {"local", "local", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " / " + c.direct);
    Settings s = genSettings();
    s.dns_remote = c.remote;
    s.dns_direct = c.direct;
    auto g = generateChecked({sbNode("n1", "A")}, "tproxy", false, s);
    const json& servers = g.sb["dns"]["servers"];
    // Fatal on mismatch, because the lines below index a const json array, where reading past the
    // end is undefined instead of throwing.
    ASSERT_EQ(servers.size(), c.boot ? 3u : 2u);
    EXPECT_EQ(servers[0]["tag"], "dns-remote");
    EXPECT_EQ(servers[1]["tag"], "dns-direct");
    // A "local" server has no detour, and operator[] on a const json must not be asked for an
    // absent key.
    if (std::string(c.remote) != "local") {
      EXPECT_EQ(servers[0]["detour"], "proxy");
    }
    EXPECT_FALSE(servers[1].contains("detour"));
    EXPECT_EQ(servers[0].contains("domain_resolver"), c.remoteResolver);
    if (c.remoteResolver) {
      EXPECT_EQ(servers[0]["domain_resolver"], "dns-direct");
    }
    if (c.boot) {
      EXPECT_EQ(servers[1]["domain_resolver"], "dns-boot");
      EXPECT_EQ(servers[2], json::parse(R"({"type":"udp","tag":"dns-boot","server":"77.88.8.8"})"));
    } else {
      EXPECT_FALSE(servers[1].contains("domain_resolver"));
    }
  }
}

TEST(DnsSection, RulesFinalStrategy) {
  std::vector<std::string> ru(ruDirectDomains.begin(), ruDirectDomains.end());
  // User entries come before the domestic list and share one rule with it. JSON arrays compare in
  // order, so this concatenation order is part of the expectation.
  std::vector<std::string> directPlusRu = {"corp.example"};
  directPlusRu.insert(directPlusRu.end(), ru.begin(), ru.end());
  struct Case {
    const char* what;
    std::vector<std::string> proxy, direct;
    bool bypassRu;
    bool nodes;
    std::string wantRules;  // "" = no "rules" key
  };
  const Case cases[] = {
      {"nothing", {}, {}, false, true, ""},
      {"proxy only", {"p.example"}, {}, false, true,
       R"([{"domain_suffix":["p.example"],"action":"route","server":"dns-remote"}])"},
      {"proxy without nodes", {"p.example"}, {}, false, false, ""},
      {"both", {"p.example"}, {"corp.example"}, false, true,
       R"([{"domain_suffix":["p.example"],"action":"route","server":"dns-remote"},
           {"domain_suffix":["corp.example"],"action":"route","server":"dns-direct"}])"},
      {"direct and domestic list", {}, {"corp.example"}, true, true,
       json::array({json{{"domain_suffix", directPlusRu}, {"action", "route"}, {"server", "dns-direct"}}}).dump()},
      {"domestic list only", {}, {}, true, false,
       json::array({json{{"domain_suffix", ru}, {"action", "route"}, {"server", "dns-direct"}}}).dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = genSettings();
    s.proxy_domains = c.proxy;
    s.direct_domains = c.direct;
    s.bypass_ru = c.bypassRu;
    std::vector<Node> nodes;
    if (c.nodes) nodes.push_back(sbNode("n1", "A"));
    // AI is switched on exactly for the rows without nodes, since generation with an empty node
    // list fails when it is off.
    auto g = generateChecked(nodes, "redirect", !c.nodes, s);
    const json& dns = g.sb["dns"];
    // Without nodes the proxy domains yield no rule, while the domestic list still does, as its
    // rule points to dns-direct and needs no node.
    if (c.wantRules.empty()) {
      EXPECT_FALSE(dns.contains("rules"));
    } else {
      EXPECT_EQ(dns["rules"], json::parse(c.wantRules));
    }
    EXPECT_EQ(dns["final"], "dns-remote");
    EXPECT_EQ(dns["strategy"], "ipv4_only");
  }
  Settings s = genSettings();
  // "as_is" is expressed by leaving the key out, whereas "prefer_ipv6" below is copied through
  // unchanged.
  s.dns_strategy = "as_is";
  auto g = generateChecked({sbNode("n1", "A")}, "tproxy", false, s);
  EXPECT_FALSE(g.sb["dns"].contains("strategy"));
  s.dns_strategy = "prefer_ipv6";
  g = generateChecked({sbNode("n1", "A")}, "tproxy", false, s);
  EXPECT_EQ(g.sb["dns"]["strategy"], "prefer_ipv6");
}

TEST(DomesticList, Shape) {
  std::set<std::string_view> seen;
  for (auto d : ruDirectDomains) {
    EXPECT_TRUE(seen.insert(d).second) << "duplicate " << d;
    // Read as unsigned so that bytes of a raw UTF-8 name arrive as 128 or more and fall outside
    // the accepted ranges.
    for (unsigned char c : d) {
      // Suffixes as DNS and TLS carry them: lower-case ASCII (IDN in punycode).
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') << d;
    }
  }
  // Fixes the position as well as the spelling: inserting an entry ahead of index 2 makes this
  // fail.
  EXPECT_EQ(ruDirectDomains[2], "xn--p1ai");
}

TEST(Logs, Sections) {
  Settings s = genSettings();
  // The sing-box levels collapse into two for xray: the three most verbose become "info", and the
  // rest, including an empty level, become "warning".
  for (const char* lvl : {"trace", "debug", "info"}) EXPECT_EQ(xrayLevel(lvl), "info") << lvl;
  for (const char* lvl : {"warn", "error", ""}) EXPECT_EQ(xrayLevel(lvl), "warning") << lvl;

  s.logging = false;
  EXPECT_EQ(singBoxLog(s), json::parse(R"({"disabled":true})"));
  EXPECT_EQ(xrayLog("info", s), json::parse(R"({"loglevel":"none","access":"none"})"));

  s.logging = true;
  s.log_level = "debug";
  // The outer parentheses are needed: without them the preprocessor would split the macro
  // arguments at the commas inside the braces.
  EXPECT_EQ(singBoxLog(s), (json{{"level", "debug"}, {"output", logFile("sing-box.log")}, {"timestamp", true}}));
  EXPECT_EQ(xrayLog("info", s), (json{{"loglevel", "info"}, {"access", "none"}, {"error", logFile("xray.log")}}));

  // An xray node is required here because no xray document is produced without one. The single
  // setting "debug" reaches sing-box unchanged and xray as "info".
  auto g = generateChecked({test::xrayNode("n1", "X")}, "tproxy", false, s);
  EXPECT_EQ(g.x["log"]["loglevel"], "info");
  EXPECT_EQ(g.sb["log"]["level"], "debug");
}

}  // namespace
}  // namespace zelk

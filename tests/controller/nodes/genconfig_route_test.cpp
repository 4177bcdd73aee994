/*
 * Checks which inbounds each interception mode opens and in what order the route rules come out.
 * Settings, nodes and, for TUN, a uid specification go through generateChecked, and the tests read
 * "inbounds" and "route" from the sing-box document. The two are linked by inbound tags: redirect
 * and tproxy groups are matched by the inbound their traffic arrives on, TUN groups by uid. Rules
 * are checked by position because sing-box works through them in order. DNS inbounds depend on
 * whether the machine has IPv6 loopback, so expectations either ask dnsInbounds() as well or fix
 * the state in a private network namespace.
 */
#include <gtest/gtest.h>

#include "controller/nodes/cidrs.h"
#include "controller/nodes/domains.h"
#include "controller/nodes/gen_check.h"
#include "controller/nodes/gen_fixtures.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::genSettings;
using test::generateChecked;
using test::group;
using test::sbNode;
using test::tagsOf;

// Tags of the DNS inbounds this machine offers right now.
std::vector<std::string> dnsTags() { return tagsOf(json(dnsInbounds())); }

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The kernel flag means "disable", hence the inversion. Call it inside test::inNetns, otherwise it
// changes the machine's own loopback.
void setLoopbackIPv6(bool on) {
  test::writeFileOrDie("/proc/sys/net/ipv6/conf/lo/disable_ipv6", on ? "0" : "1");
}

// The namespace makes both states reproducible. dnsInbounds() looks at the system on each call, so
// toggling the flag between two calls is enough to change its answer.
TEST(DnsInbounds, FollowIPv6Loopback) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    setLoopbackIPv6(true);
    auto with = dnsInbounds();
    ASSERT_EQ(with.size(), 2u);
    EXPECT_EQ(with[0], json::parse(R"({"type":"direct","tag":"dns-in","listen":"127.0.0.1",
                                       "listen_port":17893,"network":"udp"})"));
    EXPECT_EQ(with[1], json::parse(R"({"type":"direct","tag":"dns-in6","listen":"::1",
                                       "listen_port":17893,"network":"udp"})"));

    setLoopbackIPv6(false);
    auto without = dnsInbounds();
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(without[0]["tag"], "dns-in");

    // The document then neither listens on ::1 nor hijacks from dns-in6.
    Settings s = genSettings();
    auto g = generateChecked({sbNode("n1", "A")}, "tproxy", false, s);
    EXPECT_EQ(tagsOf(g.sb["inbounds"]), (std::vector<std::string>{"mixed-in", "dns-in", "tproxy-in"}));
    // Index 1 because the sniff rule comes first and AI is off; with AI on, its rule would sit in
    // between.
    EXPECT_EQ(g.sb["route"]["rules"][1], json::parse(R"({"inbound":["dns-in"],"action":"hijack-dns"})"));
  });
}

// The DNS inbounds are placed differently per mode: before the main inbound for tproxy, after it
// for redirect. In both, group inbounds come ahead of the main one and carry the group's index in
// the tag.
TEST(GenInbounds, PerMode) {
  Settings s = genSettings();
  s.groups = {group("g0", "Work", {}, {}), group("g1", "Home", {}, {})};
  std::vector<Node> two = {sbNode("n1", "A"), sbNode("n2", "B")};

  // tproxy, two groups, AI on with nodes.
  auto g = generateChecked(two, "tproxy", true, s);
  EXPECT_EQ(tagsOf(g.sb["inbounds"]),
            concat(concat({"mixed-in", "ai-socks", "tproxy-g0", "tproxy-g1"}, dnsTags()), {"tproxy-in"}));
  EXPECT_EQ(test::byTag(g.sb["inbounds"], "tproxy-g1"),
            json::parse(R"({"type":"tproxy","tag":"tproxy-g1","listen":"::","listen_port":17881})"));
  EXPECT_EQ(test::byTag(g.sb["inbounds"], "tproxy-in"),
            json::parse(R"({"type":"tproxy","tag":"tproxy-in","listen":"::","listen_port":17890})"));
  EXPECT_EQ(test::byTag(g.sb["inbounds"], "ai-socks"),
            json::parse(R"({"type":"socks","tag":"ai-socks","listen":"127.0.0.1","listen_port":17897})"));
  // The hijack rule must name exactly the DNS inbounds that exist, so it is built from the same
  // query as the inbound list.
  EXPECT_EQ(g.sb["route"]["rules"][2], (json{{"inbound", dnsTags()}, {"action", "hijack-dns"}}));

  // redirect, groups.
  g = generateChecked(two, "redirect", false, s);
  EXPECT_EQ(tagsOf(g.sb["inbounds"]), concat({"mixed-in", "redir-g0", "redir-g1", "redir-in"}, dnsTags()));
  EXPECT_EQ(test::byTag(g.sb["inbounds"], "redir-g1")["listen_port"], 17871);
  EXPECT_EQ(test::byTag(g.sb["inbounds"], "redir-in"),
            json::parse(R"({"type":"redirect","tag":"redir-in","listen":"::","listen_port":17894})"));

  // redirect, no groups.
  Settings plain = genSettings();
  g = generateChecked(two, "redirect", false, plain);
  EXPECT_EQ(tagsOf(g.sb["inbounds"]), concat({"mixed-in", "redir-in"}, dnsTags()));

  // AI on without nodes: no ai-socks.
  g = generateChecked({}, "redirect", true, plain);
  EXPECT_EQ(tagsOf(g.sb["inbounds"]), concat({"mixed-in", "redir-in"}, dnsTags()));
}

// In TUN mode there are no DNS inbounds, so no hijack rule may name one; DNS is caught by protocol
// and port instead.
TEST(GenInbounds, Tun) {
  Settings s = genSettings();
  std::vector<Node> nodes = {sbNode("n1", "A")};
  struct Case {
    const char* what;
    const char* appMode;
    // In order: uids to include, uids to exclude, Android users, and uids per group.
    TunSpec tun;
    bool ai;
    std::string tunInbound;  // "" = no TUN inbound
  };
  // Has no braces of its own, so that each row can append its uid keys and close the object.
  const std::string base =
      R"("type":"tun","tag":"tun-in","interface_name":"zelk0","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],
         "mtu":9000,"auto_route":true,"strict_route":false,"stack":"gvisor")";
  // A whitelist with no uids must give no TUN inbound at all, since an inbound without include_uid
  // would capture every app. In the other rows an empty list means that its key is left out.
  const Case cases[] = {
      {"whitelist without apps", "whitelist", TunSpec{{}, {}, {0}, {}}, true, ""},
      {"whitelist", "whitelist", TunSpec{{10100, 9996}, {}, {0, 10}, {}}, false,
       "{" + base + R"(,"include_uid":[10100,9996],"include_android_user":[0,10]})"},
      {"blacklist", "blacklist", TunSpec{{}, {0, 10100}, {0}, {}}, false,
       "{" + base + R"(,"exclude_uid":[0,10100],"include_android_user":[0]})"},
      {"no users", "global", TunSpec{{}, {0}, {}, {}}, false, "{" + base + R"(,"exclude_uid":[0]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.app_mode = c.appMode;
    auto g = generateChecked(nodes, "tun", c.ai, s, c.tun);
    std::vector<std::string> want = {"mixed-in"};
    if (c.ai) want.push_back("ai-socks");
    if (!c.tunInbound.empty()) want.push_back("tun-in");
    EXPECT_EQ(tagsOf(g.sb["inbounds"]), want);
    if (!c.tunInbound.empty()) {
      EXPECT_EQ(test::byTag(g.sb["inbounds"], "tun-in"), json::parse(c.tunInbound));
    }
    for (const auto& r : g.sb["route"]["rules"]) {
      EXPECT_FALSE(r.contains("inbound") && r.value("action", "") == "hijack-dns") << "no DNS inbound rule in tun mode";
    }
    EXPECT_EQ(g.sb["route"]["find_process"], false);
  }
}

// Order decides precedence. Sniffing comes first so that later domain rules have a name to match,
// and DNS is hijacked before the private-address rule could send it out directly. User direct
// entries beat proxy domains, which in turn beat the domestic list. The group rules without a
// domain come last because they take everything left from their inbound.
TEST(GenRoute, RuleOrder) {
  Settings s = genSettings();
  // Group g0 has one usable node and resolves to "B"; g1 has none and gets its own url test, "⚡
  // Home".
  s.groups = {group("g0", "Work", {}, {"n2"}), group("g1", "Home", {}, {})};
  s.ai_node = "n2";
  s.direct_cidrs = {"203.0.113.0/24"};
  s.direct_domains = {"corp.example"};
  s.proxy_domains = {"p.example"};
  s.bypass_ru = true;
  auto g = generateChecked({sbNode("n1", "A"), sbNode("n2", "B")}, "redirect", true, s);
  json ru = json::array();
  for (auto d : ruDirectDomains) ru.push_back(d);
  json want = json::array({
      json::parse(R"({"action":"sniff"})"),
      json::parse(R"({"inbound":["ai-socks"],"outbound":"B"})"),
      json{{"inbound", dnsTags()}, {"action", "hijack-dns"}},
      json::parse(R"({"protocol":["dns"],"action":"hijack-dns"})"),
      json::parse(R"({"port":[53],"action":"hijack-dns"})"),
      json::parse(R"({"ip_is_private":true,"outbound":"direct"})"),
      json::parse(R"({"ip_cidr":["203.0.113.0/24"],"outbound":"direct"})"),
      json::parse(R"({"domain_suffix":["corp.example"],"outbound":"direct"})"),
      json::parse(R"({"inbound":["redir-g0"],"domain_suffix":["p.example"],"outbound":"B"})"),
      json::parse(R"({"inbound":["redir-g1"],"domain_suffix":["p.example"],"outbound":"⚡ Home"})"),
      json::parse(R"({"domain_suffix":["p.example"],"outbound":"proxy"})"),
      json{{"domain_suffix", ru}, {"outbound", "direct"}},
      json::parse(R"({"inbound":["redir-g0"],"outbound":"B"})"),
      json::parse(R"({"inbound":["redir-g1"],"outbound":"⚡ Home"})"),
  });
  EXPECT_EQ(g.sb["route"]["rules"], want);
  EXPECT_EQ(g.sb["route"]["final"], "proxy");
  EXPECT_EQ(g.sb["route"]["default_domain_resolver"], "dns-direct");
  EXPECT_EQ(g.sb["route"]["find_process"], false);
}

// An AI node that is unset or unknown must not leave the rule without a target.
TEST(GenRoute, AINodeFallsBackToProxy) {
  Settings s = genSettings();
  for (const char* aiNode : {"", "gone"}) {
    s.ai_node = aiNode;
    auto g = generateChecked({sbNode("n1", "A")}, "tproxy", true, s);
    EXPECT_EQ(g.sb["route"]["rules"][1], json::parse(R"({"inbound":["ai-socks"],"outbound":"proxy"})"));
  }
}

TEST(GenRoute, LanProxyKeepsLanInTunnel) {
  Settings s = genSettings();
  s.lan_proxy = true;
  auto g = generateChecked({sbNode("n1", "A")}, "tun", false, s, TunSpec{{10100}, {}, {0}, {}});
  const json& rules = g.sb["route"]["rules"];
  // Index 3 is read below, after the sniff rule and the two DNS rules.
  ASSERT_GE(rules.size(), 4u);
  EXPECT_EQ(rules[3], json::parse(R"({"ip_cidr":["0.0.0.0/8","127.0.0.0/8","169.254.0.0/16","192.0.0.0/24",
      "198.18.0.0/15","224.0.0.0/4","240.0.0.0/4","::/128","::1/128","::ffff:0:0/96","64:ff9b:1::/48",
      "fe80::/10","ff00::/8"],"outbound":"direct"})"));
}

TEST(GenRoute, TunGroupsMatchByUid) {
  Settings s = genSettings();
  s.app_mode = "whitelist";
  s.proxy_domains = {"p.example"};
  s.groups = {group("g0", "Empty", {"com.not.installed"}, {"n1"}), group("g1", "Work", {"com.work"}, {"n2"}),
              group("g2", "Short", {"com.x"}, {"n1"})};
  // The uid lists may be shorter than the group list; missing lists mean no rule.
  TunSpec tun{{10100, 10200, 9996}, {}, {0}, {{}, {10200}}};
  // Three groups meet two uid lists here: g0 has an empty list, g1 has 10200, and g2 has no entry,
  // so g1 alone gets rules.
  auto g = generateChecked({sbNode("n1", "A"), sbNode("n2", "B")}, "tun", false, s, tun);
  const json& rules = g.sb["route"]["rules"];
  json groupRules = json::array();
  for (const auto& r : rules) {
    if (r.contains("user_id")) groupRules.push_back(r);
  }
  EXPECT_EQ(groupRules, json::parse(R"([{"user_id":[10200],"domain_suffix":["p.example"],"outbound":"B"},
                                         {"user_id":[10200],"outbound":"B"}])"));
  EXPECT_EQ(rules.back(), json::parse(R"({"user_id":[10200],"outbound":"B"})"));
  // Matching by uid requires the process lookup, so the flag has to be on as soon as one user_id
  // rule exists.
  EXPECT_EQ(g.sb["route"]["find_process"], true);

  // No group has uids: no group rule, no process lookup.
  tun.groupUIDs = {{}, {}, {}};
  g = generateChecked({sbNode("n1", "A"), sbNode("n2", "B")}, "tun", false, s, tun);
  for (const auto& r : g.sb["route"]["rules"]) EXPECT_FALSE(r.contains("user_id"));
  EXPECT_EQ(g.sb["route"]["find_process"], false);
}

// With no nodes there is no "proxy" outbound, and a rule that named it would refer to nothing. The
// group keeps its catch-all rule, now aimed at "direct".
TEST(GenRoute, NoNodesEverythingDirect) {
  Settings s = genSettings();
  s.proxy_domains = {"p.example"};
  s.groups = {group("g0", "Work", {}, {"n1"})};
  auto g = generateChecked({}, "tproxy", true, s);
  EXPECT_EQ(g.sb["route"]["final"], "direct");
  for (const auto& r : g.sb["route"]["rules"]) {
    EXPECT_FALSE(r.contains("domain_suffix")) << "no proxy-domain rule without nodes";
    // Rules with an action such as sniff have no outbound; the default value lets them pass
    // without an exception.
    EXPECT_NE(r.value("outbound", std::string()), "proxy");
  }
  EXPECT_EQ(g.sb["route"]["rules"].back(), json::parse(R"({"inbound":["tproxy-g0"],"outbound":"direct"})"));
}

}  // namespace
}  // namespace zelk

/*
 * Checks how nodes and groups turn into sing-box outbounds and endpoints and into the companion
 * xray document. Most tests build nodes and settings with the shared helpers, run generateChecked
 * and look up results by tag; the error cases and the odd tag case call GenerateConfigsAI
 * directly. Tags link everything: a node gets a unique one, the "auto" and "proxy" outbounds and
 * the groups list members by it, and the Tags and GroupOut results report the outcome by node ID
 * and by group position. Xray nodes appear twice, as a local socks outbound in sing-box and as a
 * matching inbound and outbound pair in xray.
 */
#include <gtest/gtest.h>

#include "controller/nodes/gen_check.h"
#include "controller/nodes/gen_fixtures.h"

namespace zelk {
namespace {

using test::byTag;
using test::genSettings;
using test::generateChecked;
using test::group;
using test::sbNode;
using test::tagsOf;
using test::wgNode;
using test::xrayNode;

// Throws if the value is not an array of strings, for example when the key was missing; GoogleTest
// reports that as a failure.
std::vector<std::string> strs(const json& j) { return j.get<std::vector<std::string>>(); }

// Two different failures are kept apart: an empty node list, and a list in which no node can be
// converted.
TEST(GenOutbounds, Errors) {
  Settings s = genSettings();
  auto [r, err] = GenerateConfigsAI({}, "tproxy", false, s, {});
  EXPECT_EQ(err.str(), "нет узлов: добавьте подписку или ссылку");

  // Four ways to be unusable: text that is not JSON, an xray fragment without "main", an unknown
  // engine, and valid JSON that is not an object.
  Node broken = sbNode("n1", "A");
  broken.singbox = "{not json";
  Node noMain = xrayNode("n2", "B");
  noMain.xray = R"({"extra":[]})";
  Node otherEngine = sbNode("n3", "C");
  otherEngine.engine = "clash";
  Node notObject = sbNode("n4", "D");
  notObject.singbox = "[1,2]";
  // AI rescues an empty list, as NoNodesWithAI shows, but not a list whose nodes all fail.
  for (bool ai : {false, true}) {
    auto [r2, err2] = GenerateConfigsAI({broken, noMain, otherEngine, notObject}, "tproxy", ai, s, {});
    EXPECT_EQ(err2.str(), "ни один узел не удалось преобразовать в конфигурацию") << "ai " << ai;
  }
}

// Tags are handed out before a node is known to be usable. The broken n1 takes "Same", so n2
// becomes "Same #2" although n1 never reaches the document. Repairing or breaking one node thus
// does not rename the others.
TEST(GenOutbounds, SkippedNodeStillUsesItsTag) {
  Settings s = genSettings();
  Node broken = sbNode("n1", "Same");
  broken.singbox = "";
  auto g = generateChecked({broken, sbNode("n2", "Same")}, "tproxy", false, s);
  EXPECT_EQ(g.r.Tags, (std::map<std::string, std::string>{{"n2", "Same #2"}}));
  EXPECT_EQ(strs(byTag(g.sb["outbounds"], "proxy")["outbounds"]), (std::vector<std::string>{"Same #2"}));
}

// With one node there is no "auto" outbound, as there would be nothing to choose between. Groups
// without nodes then point to "proxy", whether main or not.
TEST(GenOutbounds, OneNode) {
  Settings s = genSettings();
  s.groups = {group("ga", "Work", {}, {}), group("gb", "Main", {}, {}, true)};
  auto g = generateChecked({sbNode("n1", "Solo")}, "tproxy", false, s);
  EXPECT_EQ(tagsOf(g.sb["outbounds"]), (std::vector<std::string>{"Solo", "proxy", "direct"}));
  json proxy = byTag(g.sb["outbounds"], "proxy");
  EXPECT_EQ(proxy["type"], "selector");
  EXPECT_EQ(strs(proxy["outbounds"]), (std::vector<std::string>{"Solo"}));
  EXPECT_EQ(proxy["default"], "Solo");
  EXPECT_EQ(proxy["interrupt_exist_connections"], true);
  // GroupOut is matched to the settings by position, one entry per group.
  EXPECT_EQ(g.r.GroupOut, (std::vector<std::string>{"proxy", "proxy"}));
  // The node's fragment is kept, with its tag set.
  json solo = byTag(g.sb["outbounds"], "Solo");
  EXPECT_EQ(solo["type"], "vless");
  EXPECT_EQ(solo["server"], "a.example");
  EXPECT_EQ(solo["tls"]["server_name"], "a.example");
}

// Favorites narrow and order the members of "auto", but the "proxy" selector still offers every
// node in node order. Repeated and unknown IDs are skipped, so {"n2", "gone", "n2"} leaves just B.
// If no favorite remains, all nodes are used.
TEST(GenOutbounds, AutoMembersAndDefault) {
  std::vector<Node> nodes = {sbNode("n1", "A"), sbNode("n2", "B"), sbNode("n3", "C")};
  struct Case {
    const char* what;
    std::vector<std::string> favorites;
    bool autoAll;
    // A node ID or "auto", whereas def below is the resulting tag: selected "n2" gives default
    // "B", even where B is not among the members of "auto".
    std::string selected;
    std::vector<std::string> autoMembers;
    std::string def;
  };
  const Case cases[] = {
      {"favorites twice plus a missing ID", {"n2", "gone", "n2"}, false, "auto", {"B"}, "auto"},
      {"favorites in their own order", {"n3", "n1"}, false, "n2", {"C", "A"}, "B"},
      {"auto_all ignores favorites", {"n2"}, true, "auto", {"A", "B", "C"}, "auto"},
      {"no favorite usable", {"gone"}, false, "gone", {"A", "B", "C"}, "auto"},
      {"no favorites", {}, false, "n3", {"A", "B", "C"}, "C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = genSettings();
    s.favorites = c.favorites;
    s.auto_all = c.autoAll;
    s.selected_node = c.selected;
    auto g = generateChecked(nodes, "tproxy", false, s);
    EXPECT_EQ(tagsOf(g.sb["outbounds"]), (std::vector<std::string>{"A", "B", "C", "auto", "proxy", "direct"}));
    json autoOb = byTag(g.sb["outbounds"], "auto");
    EXPECT_EQ(strs(autoOb["outbounds"]), c.autoMembers);
    EXPECT_EQ(autoOb["url"], s.test_url);
    EXPECT_EQ(autoOb["interval"], "5m");
    EXPECT_EQ(autoOb["tolerance"], 80);
    EXPECT_EQ(autoOb["idle_timeout"], "30m");
    json proxy = byTag(g.sb["outbounds"], "proxy");
    EXPECT_EQ(strs(proxy["outbounds"]), (std::vector<std::string>{"auto", "A", "B", "C"}));
    EXPECT_EQ(proxy["default"], c.def);
  }
}

// The fallback depends on what exists: "auto" is not an outbound when there is one node, so the
// default becomes that node's tag, and with two nodes an unknown selection falls back to "auto".
TEST(GenOutbounds, SelectedNodeNotUsableFallsBack) {
  Settings s = genSettings();
  s.selected_node = "auto";
  auto one = generateChecked({sbNode("n1", "A")}, "tproxy", false, s);
  EXPECT_EQ(byTag(one.sb["outbounds"], "proxy")["default"], "A");
  s.selected_node = "unusable";
  auto two = generateChecked({sbNode("n1", "A"), sbNode("n2", "B")}, "tproxy", false, s);
  EXPECT_EQ(byTag(two.sb["outbounds"], "proxy")["default"], "auto");
}

TEST(GenOutbounds, GroupOutbounds) {
  Settings s = genSettings();
  s.groups = {
      group("g0", "Work", {}, {"n2"}),             // one usable node: its tag
      group("g1", "Video", {}, {"n1", "gone", "n3"}),  // two: url test
      group("g2", "Video", {}, {"n3", "n2"}),      // same name: tag #2
      group("g3", "All", {}, {"gone"}),            // none usable, not main: url test over all
      group("g4", "Main", {}, {"gone"}, true),     // none usable, main: proxy
      group("g5", "Empty", {}, {}),                // no nodes, not main: url test over all
  };
  auto g = generateChecked({sbNode("n1", "A"), sbNode("n2", "B"), sbNode("n3", "C")}, "tproxy", false, s);
  // The two groups named "Video" must stay apart, hence the "#2" on the second tag. Groups g0 and
  // g4 add no outbound of their own, as they reuse "B" and "proxy".
  EXPECT_EQ(g.r.GroupOut,
            (std::vector<std::string>{"B", "⚡ Video", "⚡ Video #2", "⚡ All", "proxy", "⚡ Empty"}));
  // Group url tests come after "direct", in group order.
  EXPECT_EQ(tagsOf(g.sb["outbounds"]), (std::vector<std::string>{"A", "B", "C", "auto", "proxy", "direct", "⚡ Video",
                                                                 "⚡ Video #2", "⚡ All", "⚡ Empty"}));
  EXPECT_EQ(strs(byTag(g.sb["outbounds"], "⚡ Video")["outbounds"]), (std::vector<std::string>{"A", "C"}));
  // Members follow the group's own list, here n3 then n2, not the node order.
  EXPECT_EQ(strs(byTag(g.sb["outbounds"], "⚡ Video #2")["outbounds"]), (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(strs(byTag(g.sb["outbounds"], "⚡ All")["outbounds"]), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(byTag(g.sb["outbounds"], "⚡ All")["type"], "urltest");

  // With a single node a group without usable nodes falls back to "proxy".
  auto one = generateChecked({sbNode("n1", "A")}, "tproxy", false, s);
  // Group g1 keeps n1 alone out of its three IDs and so points straight to "A"; g0 wants n2, which
  // is gone, and falls back like the rest.
  EXPECT_EQ(one.r.GroupOut, (std::vector<std::string>{"proxy", "A", "proxy", "proxy", "proxy", "proxy"}));
}

// Node tags are reserved before group tags. The group "X" would be "⚡ X", which n1 already holds,
// so it gets the suffix instead of the node.
TEST(GenOutbounds, GroupTagDoesNotTakeANodeTag) {
  Settings s = genSettings();
  s.groups = {group("g0", "X", {}, {"n1", "n2"})};
  auto g = generateChecked({sbNode("n1", "⚡ X"), sbNode("n2", "B")}, "tproxy", false, s);
  EXPECT_EQ(g.r.GroupOut, (std::vector<std::string>{"⚡ X #2"}));
}

// An empty list is accepted when AI is on, and traffic then goes out directly. There is no "proxy"
// outbound, so nothing may refer to it: groups, main or not, resolve to "direct", dns-remote has
// no detour, and the proxy domains give no DNS rule.
TEST(GenOutbounds, NoNodesWithAI) {
  Settings s = genSettings();
  s.proxy_domains = {"example.org"};
  s.groups = {group("g0", "Work", {}, {"n1"}), group("g1", "Main", {}, {}, true)};
  auto g = generateChecked({}, "tproxy", true, s);
  EXPECT_EQ(tagsOf(g.sb["outbounds"]), (std::vector<std::string>{"direct"}));
  EXPECT_EQ(g.r.GroupOut, (std::vector<std::string>{"direct", "direct"}));
  EXPECT_TRUE(g.r.Tags.empty());
  EXPECT_TRUE(g.r.Xray.empty());
  json remote = byTag(g.sb["dns"]["servers"], "dns-remote");
  EXPECT_FALSE(remote.contains("detour"));
  EXPECT_FALSE(g.sb["dns"].contains("rules"));
}

// Xray numbering counts xray nodes alone: n3 is the third node but gets index 0 and port 17900,
// and n4 gets index 1 and port 17901. The port in the sing-box socks outbound must equal the one
// the xray inbound listens on, or the node is unreachable.
TEST(GenOutbounds, EndpointsAndXrayNodes) {
  Settings s = genSettings();
  auto g = generateChecked({sbNode("n1", "A"), wgNode("n2", "WG"), xrayNode("n3", "X1", true), xrayNode("n4", "X2")},
                           "tproxy", false, s);
  EXPECT_EQ(g.r.XrayN, 2);
  // Node outbounds stay in node order; the endpoint goes to "endpoints".
  EXPECT_EQ(tagsOf(g.sb["outbounds"]), (std::vector<std::string>{"A", "X1", "X2", "auto", "proxy", "direct"}));
  EXPECT_EQ(tagsOf(g.sb["endpoints"]), (std::vector<std::string>{"WG"}));
  EXPECT_EQ(strs(byTag(g.sb["outbounds"], "proxy")["outbounds"]),
            (std::vector<std::string>{"auto", "A", "WG", "X1", "X2"}));
  EXPECT_EQ(byTag(g.sb["outbounds"], "X1"),
            json::parse(R"({"type":"socks","tag":"X1","server":"127.0.0.1","server_port":17900,"version":"5"})"));
  EXPECT_EQ(byTag(g.sb["outbounds"], "X2")["server_port"], 17901);

  // xray side: main tagged out-k, chain elements prefixed xk-, dialerProxy follows.
  EXPECT_EQ(tagsOf(g.x["outbounds"]), (std::vector<std::string>{"out-0", "x0-relay", "out-1", "direct"}));
  EXPECT_EQ(g.x["outbounds"][0]["streamSettings"]["sockopt"]["dialerProxy"], "x0-relay");
  EXPECT_EQ(g.x["outbounds"][3], json::parse(R"({"protocol":"freedom","tag":"direct"})"));
  EXPECT_EQ(tagsOf(g.x["inbounds"]), (std::vector<std::string>{"in-0", "in-1"}));
  EXPECT_EQ(g.x["inbounds"][1],
            json::parse(R"({"tag":"in-1","listen":"127.0.0.1","port":17901,"protocol":"socks",
                            "settings":{"auth":"noauth","udp":true,"ip":"127.0.0.1"}})"));
  // Each inbound is tied to the outbound with the same index, which keeps the nodes apart inside
  // the one xray process.
  EXPECT_EQ(g.x["routing"],
            json::parse(R"({"domainStrategy":"AsIs","rules":[
                {"type":"field","inboundTag":["in-0"],"outboundTag":"out-0"},
                {"type":"field","inboundTag":["in-1"],"outboundTag":"out-1"}]})"));
  EXPECT_EQ(g.r.Tags, (std::map<std::string, std::string>{{"n1", "A"}, {"n2", "WG"}, {"n3", "X1"}, {"n4", "X2"}}));
}

// A missing or null "extra" counts as an empty chain, while any other value that is not a list of
// objects rejects the whole node.
TEST(GenOutbounds, XrayFragmentShapes) {
  Settings s = genSettings();
  struct Case {
    const char* what;
    std::string xray;
    bool used;
  };
  const Case cases[] = {
      {"main only", R"({"main":{"protocol":"freedom"}})", true},
      {"extra null", R"({"main":{"protocol":"freedom"},"extra":null})", true},
      {"main null", R"({"main":null,"extra":[]})", false},
      {"main a list", R"({"main":[],"extra":[]})", false},
      {"extra not a list", R"({"main":{"protocol":"freedom"},"extra":{}})", false},
      {"extra element not an object", R"({"main":{"protocol":"freedom"},"extra":[1]})", false},
      {"not JSON", R"({"main":)", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Node x = xrayNode("nx", "X");
    x.xray = c.xray;
    // The plain node A keeps generation from failing when the xray node is dropped.
    auto g = generateChecked({sbNode("n1", "A"), x}, "tproxy", false, s);
    EXPECT_EQ(g.r.XrayN, c.used ? 1 : 0);
    EXPECT_EQ(g.r.Tags.count("nx"), c.used ? 1u : 0u);
    EXPECT_EQ(g.r.Xray.empty(), !c.used);
  }
}

// Each chain gets its own prefix so that equal hop names in different nodes cannot clash. The
// tested node is the second xray node, hence index 1; its main tag "mine" is replaced by "out-1".
TEST(GenOutbounds, XrayChainTagsAndDialersGetPrefix) {
  Settings s = genSettings();
  Node x = xrayNode("nx", "X");
  x.xray = R"({"main":{"protocol":"vless","tag":"mine","streamSettings":{"sockopt":{"dialerProxy":"hop1"}}},
               "extra":[{"protocol":"vless","tag":"hop1","streamSettings":{"sockopt":{"dialerProxy":"hop2"}}},
                        {"protocol":"socks","tag":"hop2","streamSettings":{"sockopt":{"dialerProxy":""}}},
                        {"protocol":"freedom","tag":7}]})";
  // Not validated: the odd tag 7 is there to show that only text tags change.
  auto [r, err] = GenerateConfigsAI({sbNode("n0", "A"), xrayNode("n1", "First", true), x}, "tproxy", false, s, {});
  ASSERT_FALSE(err);
  json ob = json::parse(r.Xray)["outbounds"];
  // Two entries from "First", four from the tested node and the final "direct" make seven, which
  // puts the tested node at indices 2 to 5.
  ASSERT_EQ(ob.size(), 7u);
  EXPECT_EQ(ob[2]["tag"], "out-1");
  EXPECT_EQ(ob[2]["streamSettings"]["sockopt"]["dialerProxy"], "x1-hop1");
  EXPECT_EQ(ob[3]["tag"], "x1-hop1");
  EXPECT_EQ(ob[3]["streamSettings"]["sockopt"]["dialerProxy"], "x1-hop2");
  EXPECT_EQ(ob[4]["tag"], "x1-hop2");
  EXPECT_EQ(ob[4]["streamSettings"]["sockopt"]["dialerProxy"], "");  // empty stays empty
  EXPECT_EQ(ob[5]["tag"], 7);                                        // a non-text tag is left alone
}

TEST(GenOutbounds, DocumentsAndSideFiles) {
  Settings s = genSettings();
  s.groups = {group("g0", "Work", {}, {"n1"})};
  auto g = generateChecked({sbNode("n1", "A"), sbNode("n2", "B")}, "tproxy", false, s);
  EXPECT_EQ(g.sb["experimental"],
            json::parse(R"({"clash_api":{"external_controller":"127.0.0.1:17892",
                            "secret":"0123456789abcdef0123456789abcdef"}})"));
  EXPECT_FALSE(g.sb.contains("endpoints"));
  EXPECT_EQ(g.sb["log"], json::parse(R"({"disabled":true})"));
  // Two-space indentation and keys in ascending order.
  EXPECT_EQ(g.r.SingBox.substr(0, 12), "{\n  \"dns\": {");
  // A position check on the text is needed because parsed objects no longer show the order in
  // which keys were written.
  EXPECT_LT(g.r.SingBox.find("\"experimental\""), g.r.SingBox.find("\"inbounds\""));
  EXPECT_EQ(tagsJSONText(g.r), "{\n  \"n1\": \"A\",\n  \"n2\": \"B\"\n}");
  // Written as a plain array, so the group is identified by its place in the settings.
  EXPECT_EQ(groupsJSONText(g.r), "[\n  \"A\"\n]");
}

TEST(GenOutbounds, FragmentNumbersStayIntegers) {
  Settings s = genSettings();
  Node n = sbNode("n1", "A");
  // 443.0 has to come out as 443, and the second number is the largest unsigned 64-bit value,
  // which would lose its last digits if it passed through a double.
  n.singbox = R"({"type":"vless","server":"a.example","server_port":443.0,"uuid":"u","big":18446744073709551615})";
  auto g = generateChecked({n}, "tproxy", false, s);
  // The comma belongs to the check: "443.0," would not match. It is there because "type" and
  // "uuid" sort after this key.
  EXPECT_NE(g.r.SingBox.find("\"server_port\": 443,"), std::string::npos) << g.r.SingBox;
  EXPECT_NE(g.r.SingBox.find("18446744073709551615"), std::string::npos);
}

}  // namespace
}  // namespace zelk

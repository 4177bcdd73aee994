// Node latency tests, the core's recorded delays, the favourites key, the
// route sampler and the route test's choice of tag; the tests that connect
// run inside private network namespaces against real sockets, a stand-in
// DNS server, the stand-in core and the stand-in daemon.
#include "controller/api/nodetest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "controller/api/route_stats.h"
#include "controller/core/numbers.h"
#include "controller/core/paths.h"
#include "support/bgproc.h"
#include "support/netfakes.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// The tag map runs from node ID to core tag, and the answer is keyed by node ID. Outbounds outside
// the map are dropped, such as "direct" with its delay of 5. One value of the wrong type discards
// the whole body: in the last case "now":5 also costs n1 its good delay of 10.
TEST(AutoDelays, FromTheCoresProxyList) {
  std::map<std::string, std::string> tags = {{"n1", "node-1"}, {"n2", "node-2"}, {"n3", "node-3"}};
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      // Only the last entry counts, and only above 0.
      {R"({"proxies":{"node-1":{"history":[{"delay":0},{"delay":120}]},
                      "node-2":{"history":[{"delay":80},{"delay":0}]},
                      "node-3":{"history":[]},
                      "direct":{"history":[{"delay":5}]},
                      "auto":{"now":"node-1","history":[{"delay":9}]}}})",
       R"({"delays":{"n1":{"kind":"auto","ms":120}},"now":"n1"})"},
      // "auto" on an outbound that is no node, or missing.
      {R"({"proxies":{"auto":{"now":"direct"},"node-2":{"history":[{"delay":7}]}}})",
       R"({"delays":{"n2":{"kind":"auto","ms":7}},"now":""})"},
      {R"({"proxies":{"node-2":{"history":[{"delay":7}]}}})", R"({"delays":{"n2":{"kind":"auto","ms":7}},"now":""})"},
      // Bodies that do not decode give nothing.
      {"", R"({"delays":{},"now":""})"},
      {"<html>", R"({"delays":{},"now":""})"},
      {R"({"proxies":[1]})", R"({"delays":{},"now":""})"},
      {R"({"proxies":{"node-1":{"history":[{"delay":"fast"}]}}})", R"({"delays":{},"now":""})"},
      {R"({"proxies":{"node-1":{"history":[{"delay":10}]},"auto":{"now":5}}})", R"({"delays":{},"now":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAutoDelays(c.body, tags), json::parse(c.want)) << c.body;
}

// The key is the usable favourites' IDs, sorted and joined with commas. Both the favourites and
// the catalogue list b2 before a1, so "a1,b2" can only come from sorting.
TEST(FavKey, OnlyUsableNodesSorted) {
  // Sets just the fields these cases turn on: the ID, the subscription and whether there is a
  // fragment. An empty subscription ID stands for a node outside any subscription, which stays
  // usable.
  auto node = [](const char* id, const char* sub, bool frag = true) {
    NodeLite n;
    n.id = id;
    n.sub_id = sub;
    n.singbox = frag;
    return n;
  };
  std::vector<NodeLite> nodes = {node("b2", "on"), node("a1", ""), node("c3", "off"), node("d4", "on", false),
                                 node("e5", "gone")};
  // "off" keeps the default value of enabled, and the {"c3"} case needs that default to be false.
  Subscription on, off;
  on.id = "on";
  on.enabled = true;
  off.id = "off";
  std::vector<Subscription> subs = {on, off};
  struct Case {
    V favorites;
    const char* want;
  } cases[] = {
      {{"b2", "a1"}, "a1,b2"},
      {{"c3"}, ""},            // disabled subscription
      {{"d4", "zz"}, ""},      // no fragment; no such node
      {{"e5", "b2"}, "b2"},    // subscription gone
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Fresh defaults for each case keep one row's favourites out of the next.
    Settings s = defaultSettings();
    s.favorites = c.favorites;
    EXPECT_EQ(favKeyOf(s, nodes, subs), c.want) << c.favorites.size();
  }
}

TEST(RouteStats, KeysOfTypesAndTags) {
  // The key is the group's position in the list. "g-1" stands at 1 and again at 5, and the later
  // position wins. "proxy", "direct" and the empty entry get no key.
  EXPECT_EQ(routeKeys({"proxy", "g-1", "", "direct", "g-4", "g-1"}),
            (std::map<std::string, std::string>{{"g-1", "5"}, {"g-4", "4"}}));
  // With 3 groups the valid indexes are 0 to 2, so g3 already falls back to "main", as do a sign,
  // a space, no digits or an overflow. The index follows the last "-g", hence "2" for "a-gb-g2". A
  // type without "-g" gives no answer at all, which leaves the sampler to look at the chain.
  struct Case {
    const char* type;
    std::optional<std::string> want;
  } cases[] = {
      {"tproxy-g1", "1"},   {"redir-g0", "0"},   {"tproxy-g3", "main"}, {"tproxy-g-1", "main"},
      {"tproxy-g+1", "main"}, {"tproxy-g 1", "main"}, {"tproxy-g", "main"},
      {"tproxy-g99999999999999999999999", "main"}, {"a-gb-g2", "2"},  {"tproxy", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(routeKeyOfType(c.type, 3), c.want) << c.type;
}

// One sampler goes through all the steps, so each expected rate depends on the samples before it.
// Moving or dropping a step changes the later numbers.
TEST(RouteStats, SamplerTable) {
  // Only "g-one" can be recognised by its tag in a chain. The "direct" group at index 2 is reached
  // through the connection type, as in "tproxy-g2".
  std::vector<std::string> groups = {"proxy", "g-one", "direct"};
  auto conn = [](const std::string& id, const std::string& type, V chains, int64_t up, int64_t down) {
    return json{{"id", id}, {"metadata", {{"type", type}}}, {"chains", chains}, {"upload", up}, {"download", down}};
  };
  auto body = [](std::vector<json> cs) { return json{{"connections", cs}}.dump(); };
  // Flattens a route to connections, up, down, up rate and down rate. A missing route gives an
  // empty vector, so it can't pass for a route whose counts are all zero.
  auto stat = [](const RouteStats& r, const std::string& k) {
    auto it = r.find(k);
    return it == r.end() ? std::vector<int64_t>{} : std::vector<int64_t>{it->second.conns, it->second.up, it->second.down,
                                                                         it->second.up_rate, it->second.down_rate};
  };

  RouteSampler rs;
  // The sample times are passed in as offsets from t0, which makes the rates exact without any
  // sleeping.
  Clock::time_point t0 = Clock::now();
  // First sample: counts and totals, no rates.
  auto r1 = rs.sampleBody(body({conn("a", "tun", {"node-x", "proxy"}, 100, 1000),
                                conn("b", "tproxy-g1", {"node-y"}, 10, 20),
                                conn("c", "tun", {"direct"}, 5, 5),          // direct on main: not counted
                                conn("d", "tproxy-g2", {"direct"}, 7, 7),    // direct on a group: counted
                                conn("e", "tproxy-g7", {"node-z"}, 1, 1),    // index past the groups: main
                                conn("f", "tun", {"x", "g-one"}, 2, 2)}),    // a group's own tag in the chain
                          groups, t0);
  ASSERT_TRUE(r1);
  // Connections a and e: 100 + 1 up and 1000 + 1 down.
  EXPECT_EQ(stat(*r1, "main"), (std::vector<int64_t>{2, 101, 1001, 0, 0}));
  // b is placed by its type and f by the tag "g-one" in its chain: 10 + 2 up, 20 + 2 down.
  EXPECT_EQ(stat(*r1, "1"), (std::vector<int64_t>{2, 12, 22, 0, 0}));
  EXPECT_EQ(stat(*r1, "2"), (std::vector<int64_t>{1, 7, 7, 0, 0}));

  // 0.1 s later: no rates yet, totals follow.
  auto r2 = rs.sampleBody(body({conn("a", "tun", {"node-x"}, 200, 1000)}), groups, t0 + 100ms);
  // The 100 bytes gained in 0.1 s show no rate, yet this sample still becomes the base for the
  // next one: r3 counts from 200 bytes at t0 + 100 ms.
  EXPECT_EQ(stat(*r2, "main"), (std::vector<int64_t>{1, 200, 1000, 0, 0}));

  // A failed fetch changes nothing; the next success rates over the whole
  // interval (2 s since the last success). A new connection counts whole.
  EXPECT_FALSE(rs.sampleBody("not json", groups, t0 + 1100ms));
  // Valid JSON is not enough: "connections" as an object instead of an array fails the sample too.
  EXPECT_FALSE(rs.sampleBody(R"({"connections":{}})", groups, t0 + 1100ms));
  auto r3 = rs.sampleBody(body({conn("a", "tun", {"node-x"}, 1201, 900),  // download shrank: no rate
                                conn("n", "tproxy-g1", {"node-y"}, 300, 3)}),
                          groups, t0 + 2100ms);
  // (1201 - 200) / 2 s = 500.5, cut to 500. The shrunken download gives 0 rather than a negative
  // rate.
  EXPECT_EQ(stat(*r3, "main"), (std::vector<int64_t>{1, 1201, 900, 500, 0}));
  // "n" was not in the previous sample, so all its 300 bytes count as new: 300 / 2 s = 150.
  EXPECT_EQ(stat(*r3, "1"), (std::vector<int64_t>{1, 300, 3, 150, 1}));  // 3/2 cut to 1

  // Skipped connections are not remembered: "c" counts whole once it moves to a group.
  auto r4 = rs.sampleBody(body({conn("c", "tun", {"direct"}, 5, 5)}), groups, t0 + 3100ms);
  // "main" is present with zeros even when no connection was counted, so a reader can look it up
  // without checking first.
  EXPECT_EQ(stat(*r4, "main"), (std::vector<int64_t>{0, 0, 0, 0, 0}));
  auto r5 = rs.sampleBody(body({conn("c", "tproxy-g1", {"direct"}, 5, 5)}), groups, t0 + 4100ms);
  // The interval is 1 s, so the full 5 bytes each way become a rate of 5. Had r4 remembered "c",
  // the rates would be 0.
  EXPECT_EQ(stat(*r5, "1"), (std::vector<int64_t>{1, 5, 5, 5, 5}));
  // Totals given as integral floats count.
  auto r6 = rs.sampleBody(R"({"connections":[{"id":"f","chains":["x"],"upload":1e3,"download":2.0}]})", groups,
                          t0 + 4200ms);
  // This connection has no metadata and its chain names no group, so it lands on "main". The
  // sample comes 0.1 s after the last one, hence no rates.
  EXPECT_EQ(stat(*r6, "main"), (std::vector<int64_t>{1, 1000, 2, 0, 0}));
}

// The clock is an argument to both the writer and the reader, so the age limit can be tested to
// the second.
TEST(RouteStats, WrittenFileReadsBack) {
  test::TempDir data, mod;
  setPaths(mod.path, data.path);
  std::filesystem::create_directories(runDir());
  // The values stand in the order connections, up, down, up rate, down rate.
  RouteStats r = {{"main", {3, 10, 20, 1, 2}}, {"1", {1, 5, 6, 0, 0}}};
  ASSERT_FALSE(writeRouteStats(r, 1000));
  auto [doc, err] = parseOJSON(test::readFileOr(runFile("routes.json")));
  ASSERT_FALSE(err);
  // Compared as text, so the key order is checked too: routes come out sorted, with "1" before
  // "main" although r names "main" first, and each route keeps the order of its fields.
  EXPECT_EQ(dumpJSON(doc), R"({"at":1000,"routes":{"1":{"conns":1,"up":5,"down":6,"up_rate":0,"down_rate":0},)"
                           R"("main":{"conns":3,"up":10,"down":20,"up_rate":1,"down_rate":2}}})");
  auto back = readRouteStats(1010);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("main").down_rate, 2);
  EXPECT_EQ(back->at("1").down, 6);
  // Statistics written at 1000 are still accepted at an age of 10 and refused at 11.
  EXPECT_FALSE(readRouteStats(1011));
}

// An index outside the list and an empty entry both fall back to "proxy". With four groups, 4 is
// the first index past the end.
TEST(RouteTest, TagForIndex) {
  std::vector<std::string> g = {"direct", "", "g-two", "proxy"};
  struct Case {
    int64_t index;
    const char* want;
  } cases[] = {{-1, "proxy"}, {0, "direct"}, {1, "proxy"}, {2, "g-two"}, {3, "proxy"}, {4, "proxy"}, {99, "proxy"}};
  for (const auto& c : cases) EXPECT_EQ(routeTestTag(c.index, g), c.want) << c.index;
  // With no groups at all even index 0 is out of range.
  EXPECT_EQ(routeTestTag(0, {}), "proxy");
}

// A catalogue in a temporary data directory with a stand-in daemon (phase
// from hold), DNS on 127.0.0.1 and a listening socket on 127.0.0.1:4443.
struct NodeRig {
  // The directories are declared before the processes that use them. Members are destroyed in
  // reverse order, so the process handles go first and the directories last.
  test::TempDir data, mod, work;
  // Built from data and mod, so it has to stay below them.
  std::map<std::string, std::string> env = test::ctlEnv(data, mod);
  std::unique_ptr<test::DnsFake> dns;
  std::unique_ptr<test::BgProc> listener, daemon, core;

  // The order matters: setPaths must come before anything that uses runDir, runFile or the
  // settings, and the helpers' files must exist before the helpers start.
  explicit NodeRig(const std::string& hold) {
    setPaths(mod.path, data.path);
    std::filesystem::create_directories(runDir());
    Settings s = loadSettings();
    s.dns_direct = "127.0.0.1";
    // Must match the secret in the configuration that startCore writes, or the control API calls
    // would not carry the right one.
    s.clash_secret = "s3cret";
    EXPECT_FALSE(saveSettings(s));
    // "known.test" is the one name given an address. The "nosuch.test" node relies on having none.
    dns = std::make_unique<test::DnsFake>(work, "127.0.0.1:53", V{"--a", "known.test=127.0.0.1"});
    // The script never calls accept: the kernel completes the handshakes from the backlog of 64,
    // which is enough for a connect test. It creates the ready file after listen, so waiting for
    // that file means the port is open.
    listener = std::make_unique<test::BgProc>(
        V{"/usr/bin/python3", "-c",
          "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',4443))\ns.listen(64)\n"
          "open('" + work.file("ready") + "','w').close()\ntime.sleep(600)"});
    EXPECT_TRUE(test::waitForFile(work.file("ready"), 10s));
    // Port 9 never answers.
    EXPECT_EQ(test::runProc({"/usr/sbin/iptables", "-A", "INPUT", "-p", "tcp", "--dport", "9", "-j", "DROP"}).exitCode, 0);
    // Written before the daemon starts, so the wanted phase is in place from the beginning.
    test::writeFileOrDie(runFile("fakedaemon.json"), json{{"hold", hold}}.dump());
    daemon = std::make_unique<test::BgProc>(
        V{test::srcPath("tests/fakes/fakedaemon/fakedaemon.py"), "zelkctl", "daemon"}, env);
    EXPECT_TRUE(test::waitForFile(runFile("daemon.pid"), 10s));
  }

  // The stand-in core with a control API and outbounds node-a, node-u.
  void startCore(const std::string& faults) {
    // The link gives the script the name "sing-box", the same name the fault file uses as its key.
    std::filesystem::create_symlink(test::srcPath("tests/fakes/fakecore/fakecore.py"), work.file("sing-box"));
    test::writeFileOrDie(work.file("fakecore.json"), faults);
    // The controller port has to be the one behind portCoreAPI, which is waited for below. "auto"
    // has node-a as its sole member, so its current choice is predictable.
    test::writeFileOrDie(work.file("sb.json"), R"({
      "outbounds": [{"type": "urltest", "tag": "auto", "outbounds": ["node-a"]},
                    {"type": "vless", "tag": "node-a"}, {"type": "tuic", "tag": "node-u"}],
      "experimental": {"clash_api": {"external_controller": "127.0.0.1:17892", "secret": "s3cret"}}})");
    core = std::make_unique<test::BgProc>(V{"/usr/bin/python3", work.file("sing-box"), "run", "-c", work.file("sb.json")},
                                          std::map<std::string, std::string>{}, work.file("core.log"));
    EXPECT_TRUE(test::waitForPort("127.0.0.1", portCoreAPI, 10s)) << test::readFileOr(work.file("core.log"));
  }
};

// Leaves sub_id empty and always sets a fragment, so these nodes are usable without any saved
// subscription.
Node node(const std::string& id, const std::string& type, const std::string& server, int64_t port,
          const std::string& name) {
  Node n;
  n.id = id;
  n.name = name;
  n.type = type;
  n.server = server;
  n.port = port;
  n.engine = "sing-box";
  n.singbox = R"({"type":")" + type + R"("})";
  return n;
}

// Puts all results on one line for failure messages.
std::string show(const std::map<std::string, NodeResult>& m) {
  std::string s;
  for (const auto& [id, r] : m) s += id + "=" + nodeResultToJSON(r).dump() + " ";
  return s;
}

TEST(TestNodes, KindsAndResultsWithoutTheCore) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    NodeRig rig("restarting");  // the core is not asked while restarting
    // "up" and "udp-in" have tags here and would qualify for a test through the core. The kinds
    // "tcp" and "udp" expected below show that the daemon's phase rules that out.
    test::writeFileOrDie(runFile("tags.json"), R"({"up":"node-a","udp-in":"node-u"})");
    // One node for each outcome. Port 65980 would wrap to 444 in 16 bits, so its "invalid port"
    // text proves the number was rejected and not truncated.
    ASSERT_FALSE(saveNodes({node("up", "vless", "127.0.0.1", 4443, "Up"),
                            node("closed", "trojan", "127.0.0.1", 4444, "Closed"),
                            node("silent", "trojan", "127.0.0.1", 9, "Silent"),
                            node("nxname", "vless", "nosuch.test", 4443, "NoName"),
                            node("named", "vless", "known.test", 4443, "Named"),
                            node("udp-in", "tuic", "127.0.0.1", 4443, "Tuic"),
                            node("wide", "vless", "127.0.0.1", 65980, "Wide"),
                            node("neg", "vless", "127.0.0.1", -1, "Neg")}));
    // An empty list means every stored node.
    std::map<std::string, NodeResult> r = testNodes({});
    ASSERT_EQ(r.size(), 8u) << show(r);
    struct Want {
      const char* id;
      const char* kind;
      bool ms;
      const char* error;  // exact, or "" with ms
    } wants[] = {
        {"up", "tcp", true, ""},
        {"closed", "tcp", false, "отказ в соединении"},
        {"silent", "tcp", false, "таймаут"},
        {"nxname", "tcp", false, ""},
        {"named", "tcp", true, ""},
        {"udp-in", "udp", false, kUDPOnlyText},
        {"wide", "tcp", false, "dial tcp: address 65980: invalid port"},
        {"neg", "tcp", false, "dial tcp: address -1: invalid port"},
    };
    for (const auto& w : wants) {
      // operator[] would add an empty result for a missing ID; the size check above and the kind
      // check below catch that.
      const NodeResult& got = r[w.id];
      EXPECT_EQ(got.kind, w.kind) << w.id;
      EXPECT_EQ(got.ms.has_value(), w.ms) << w.id << " " << show(r);
      if (got.ms) {
        // A connect to the loopback address can take less than a millisecond, but a success must
        // still report at least 1.
        EXPECT_GE(*got.ms, 1) << w.id;
      }
      // Skips the rows with a measured time and "nxname", whose exact text depends on the
      // resolver. Its prefix is checked after the loop.
      if (*w.error) {
        EXPECT_EQ(got.error, w.error) << w.id;
      }
    }
    EXPECT_EQ(r["nxname"].error.rfind("DNS: ", 0), 0u) << r["nxname"].error;

    // Chosen IDs: unknown ones get no entry, a repeat is tested once.
    r = testNodes({"up", "nope", "up", "udp-in"});
    EXPECT_EQ(r.size(), 2u) << show(r);
    EXPECT_TRUE(r.count("up") && r.count("udp-in"));

    // The word prints in stored order: measured, failed, UDP.
    test::ProcResult out = test::runProc({test::binPath("zelkctl"), "test"}, rig.env, "", 60);
    EXPECT_EQ(out.exitCode, 0) << out.err;
    // The latencies vary from run to run, so the pattern leaves their digits open and fixes the
    // rest, including the order of the lines.
    RE2 want(
        R"( {0,5}\d{1,6}ms  Up\n   —     Closed \(отказ в соединении\)\n   —     Silent \(таймаут\)\n)"
        R"(   —     NoName \(DNS: [^\n]*\)\n {0,5}\d{1,6}ms  Named\n   —     Tuic \(UDP — проверка только при запуске\)\n)"
        R"(   —     Wide \(dial tcp: address 65980: invalid port\)\n   —     Neg \(dial tcp: address -1: invalid port\)\n)");
    EXPECT_TRUE(RE2::FullMatch(out.out, want)) << out.out;
    // A latency of 1 ms prints as five spaces and "1", which puts "ms" at offset 6.
    EXPECT_EQ(out.out.find("ms  Up\n"), 6u) << "right-aligned in 6 characters: " << out.out;

    // No core was started in this test. The result still has both keys, empty, just as for a body
    // that does not decode.
    EXPECT_EQ(autoDelays(), json::parse(R"({"delays":{},"now":""})"));
  });
}

TEST(TestNodes, ThroughTheRunningCore) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    NodeRig rig("running");
    rig.startCore(R"({"sing-box": {"delays": {"node-a": 77, "node-u": null}}})");
    test::writeFileOrDie(runFile("tags.json"), R"({"a":"node-a","u":"node-u"})");
    // Nodes a, u and t point at port 9, where packets are dropped, so the 77 ms for "a" can only
    // have come through the core. "t" and "p" have no tag and are handled without it: "t" as
    // UDP-only, "p" by a direct TCP connect.
    ASSERT_FALSE(saveNodes({node("a", "vless", "127.0.0.1", 9, "A"), node("u", "tuic", "127.0.0.1", 9, "U"),
                            node("t", "tuic", "127.0.0.1", 9, "T"), node("p", "vless", "127.0.0.1", 4443, "P")}));
    std::map<std::string, NodeResult> r = testNodes({});
    EXPECT_EQ(nodeResultToJSON(r["a"]), json::parse(R"({"kind":"real","ms":77})"));
    // A UDP-only type the running configuration carries gets a real test;
    // the core's own message passes as it is ("Timeout" is no exact match).
    EXPECT_EQ(nodeResultToJSON(r["u"]), json::parse(R"({"kind":"real","error":"Timeout"})")) << show(r);
    EXPECT_EQ(nodeResultToJSON(r["t"]), json({{"kind", "udp"}, {"error", kUDPOnlyText}}));
    EXPECT_EQ(r["p"].kind, "tcp");
    EXPECT_TRUE(r["p"].ms.has_value());

    // The delay test of "a" left a history in the core.
    json d = autoDelays();
    // "u" failed its test and so has no delay to show.
    EXPECT_EQ(d["delays"], json::parse(R"({"a":{"kind":"auto","ms":77}})"));
    // The core names its choice by tag, node-a, which is mapped back to the node ID.
    EXPECT_EQ(d["now"], "a");
  });
}

// The sampler over the stand-in core's connection list: a failed fetch
// keeps the previous sample, the next success rates over the whole interval.
TEST(RouteStats, SampleFromTheCore) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    NodeRig rig("running");
    auto conns = [](int64_t up) {
      return json{{"sing-box",
                   {{"connections",
                     {{"connections",
                       {{{"id", "x"}, {"metadata", {{"type", "tproxy-g0"}}}, {"chains", {"node-a"}}, {"upload", up},
                         {"download", 0}}}}}}}}}
          .dump();
    };
    rig.startCore(conns(100));
    Settings s = loadSettings();
    RouteSampler rs;
    auto r1 = rs.sample({"g-zero"}, s);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->at("0").conns, 1);
    EXPECT_EQ(r1->at("0").up, 100);
    EXPECT_EQ(r1->at("0").up_rate, 0);
    // Keeps the time of the last good sample, to compare after the failed fetch and to work out
    // the interval later.
    auto at = rs.at;

    test::writeFileOrDie(rig.work.file("fakecore.json"), R"({"sing-box": {"connections": {"status": 500}}})");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(rs.sample({"g-zero"}, s));
    // A failure must leave both the time and the remembered totals alone, or the next rate would
    // cover too short an interval.
    EXPECT_EQ(rs.at, at);
    ASSERT_TRUE(rs.prev);
    EXPECT_EQ(rs.prev->at("x").first, 100);

    test::writeFileOrDie(rig.work.file("fakecore.json"), conns(1100));
    std::this_thread::sleep_for(500ms);
    auto r2 = rs.sample({"g-zero"}, s);
    ASSERT_TRUE(r2);
    // Taken from the sampler's own times, so a slow machine does not upset the check. The two
    // pauses of 500 ms make it at least 1 s; an interval counted from the failed fetch could be
    // shorter.
    double secs = std::chrono::duration<double>(rs.at - at).count();
    EXPECT_GE(secs, 1.0);
    // The upload grew from 100 to 1100. Over 1.25 s, for example, that gives 800.
    EXPECT_EQ(r2->at("0").up_rate, static_cast<int64_t>(1000 / secs));
    EXPECT_EQ(r2->at("main").conns, 0);
  });
}

// Through the core too, no more than 12 delay tests are in flight at once.
TEST(TestNodes, AtMostTwelveDelayTestsInTheCore) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    NodeRig rig("running");
    // Each delay test lasts half a second, long enough for the tests to overlap and the limit to
    // be reached.
    rig.startCore(R"({"sing-box": {"delay_sleep": 0.5}})");
    json tags = json::object();
    std::vector<Node> nodes;
    for (int i = 0; i < 30; i++) {
      std::string id = "n" + std::to_string(i);
      nodes.push_back(node(id, "vless", "127.0.0.1", 9, id));
      // All 30 IDs share one tag, so a single outbound in the core serves every test.
      tags[id] = "node-a";
    }
    ASSERT_FALSE(saveNodes(nodes));
    test::writeFileOrDie(runFile("tags.json"), tags.dump());
    std::map<std::string, NodeResult> r = testNodes({});
    ASSERT_EQ(r.size(), 30u);
    for (const auto& [id, res] : r) EXPECT_EQ(res.kind, "real") << id;
    for (const auto& [id, res] : r) EXPECT_TRUE(res.ms.has_value()) << id << " " << res.error;
    // An exact match: a lower peak fails as well, so the test also shows that the 12 places are
    // really used.
    EXPECT_EQ(test::readFileOr(rig.work.file("delay_inflight")), "12");
  });
}

// At most 12 tests at once: 24 silent nodes take about two connect limits.
TEST(TestNodes, BoundedConcurrency) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    // In this phase the core is not asked, so every node takes the direct TCP path and waits for
    // its timeout.
    NodeRig rig("restarting");
    std::vector<Node> nodes;
    for (int i = 0; i < 24; i++) nodes.push_back(node("s" + std::to_string(i), "trojan", "127.0.0.1", 9, "S"));
    ASSERT_FALSE(saveNodes(nodes));
    auto t0 = Clock::now();
    std::map<std::string, NodeResult> r = testNodes({});
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(r.size(), 24u);
    for (const auto& [id, res] : r) EXPECT_EQ(res.error, "таймаут") << id;
    // Two rounds of 12 must fit between 7.5 and 12 s, which puts one round between 3.75 and 6 s.
    // Without a limit all 24 would end in one round, under 7.5 s; with a limit of 6 they would
    // need four rounds, at least 15 s.
    EXPECT_GE(secs, 7.5);
    EXPECT_LT(secs, 12.0);
  });
}

}  // namespace
}  // namespace zelk

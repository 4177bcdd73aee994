// The node-list rows through the built zelkctl: the catalogue view, the
// selection (switched in the stand-in core or by a full reload of the
// stand-in daemon), favourites, tests, recorded delays and the route test.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "controller/core/numbers.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "controller/nodes/coreprobe.h"
#include "support/bgproc.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

struct Rig {
  test::TempDir data, mod, work;
  std::map<std::string, std::string> env = test::ctlEnv(data, mod);
  std::unique_ptr<test::BgProc> daemon, core;

  explicit Rig(const std::string& hold = "running") {
    setPaths(mod.path, data.path);
    std::filesystem::create_directories(runDir());
    Settings s = loadSettings();
    s.clash_secret = "s3cret";
    s.dns_direct = "127.0.0.1";
    EXPECT_FALSE(saveSettings(s));
    test::writeFileOrDie(runFile("fakedaemon.json"), json{{"hold", hold}}.dump());
    daemon = std::make_unique<test::BgProc>(
        V{test::srcPath("tests/fakes/fakedaemon/fakedaemon.py"), "zelkctl", "daemon"}, env);
    EXPECT_TRUE(test::waitForFile(runFile("daemon.pid"), 10s));
  }
  // The stand-in core: selector "proxy" over node-a and node-b (no "auto"
  // member, so a switch to "auto" is refused), own group tag g-one.
  void startCore(const std::string& faults = "{}") {
    std::filesystem::create_symlink(test::srcPath("tests/fakes/fakecore/fakecore.py"), work.file("sing-box"));
    test::writeFileOrDie(work.file("fakecore.json"), faults);
    test::writeFileOrDie(work.file("sb.json"), R"({
      "outbounds": [{"type": "selector", "tag": "proxy", "outbounds": ["node-a", "node-b"]},
                    {"type": "vless", "tag": "node-a"}, {"type": "trojan", "tag": "node-b"},
                    {"type": "selector", "tag": "g-one", "outbounds": ["node-b"]}, {"type": "direct", "tag": "direct"}],
      "experimental": {"clash_api": {"external_controller": "127.0.0.1:17892", "secret": "s3cret"}}})");
    core = std::make_unique<test::BgProc>(V{"/usr/bin/python3", work.file("sing-box"), "run", "-c", work.file("sb.json")},
                                          std::map<std::string, std::string>{}, work.file("core.log"));
    EXPECT_TRUE(test::waitForPort("127.0.0.1", portCoreAPI, 10s)) << test::readFileOr(work.file("core.log"));
  }
  std::string coreLog() {
    std::string s = test::readFileOr(work.file("api.log"));
    std::filesystem::remove(work.file("api.log"));
    return s;
  }
  json api(const std::string& cmd, const json& args = nullptr) {
    json req = {{"cmd", cmd}};
    if (!args.is_null()) req["args"] = args;
    test::ProcResult r = test::runProc({test::binPath("zelkctl"), "api", req.dump()}, env, "", 120);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto [doc, err] = parseJSON(r.out);
    EXPECT_FALSE(err) << r.out << r.err;
    return doc;
  }
  std::string signals() {
    std::string s = test::readFileOr(runFile("fakedaemon.log"));
    std::filesystem::remove(runFile("fakedaemon.log"));
    return s;
  }
};

Node node(const std::string& id, const std::string& sub, const std::string& name, bool fragment = true) {
  Node n;
  n.id = id;
  n.sub_id = sub;
  n.name = name;
  n.type = "vless";
  n.server = "127.0.0.1";
  n.port = 4443;
  n.engine = "sing-box";
  if (fragment) n.singbox = R"({"type":"vless"})";
  return n;
}

void catalogue() {
  Subscription on, off;
  on.id = "on";
  on.name = "On";
  on.enabled = true;
  off.id = "off";
  off.name = "Off";
  ASSERT_FALSE(saveSubs({on, off}));
  Node a = node("a", "on", "A");
  a.network = "ws";
  a.security = "tls";
  a.warn = "careful";
  ASSERT_FALSE(saveNodes({a, node("b", "", "B"), node("c", "off", "C"), node("d", "", "D", false)}));
}

TEST(NodesApi, ListShowsEveryKeyAndUsability) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Rig rig("stopped");
    EXPECT_EQ(rig.api("nodes.list"),
              json::parse(R"({"ok":true,"data":{"auto_all":false,"favorites":[],"nodes":[],"selected":"auto"}})"));
    catalogue();
    test::ProcResult r = test::runProc({test::binPath("zelkctl"), "api", R"({"cmd":"nodes.list"})"}, rig.env);
    std::string want =
        R"({"ok":true,"data":{"auto_all":false,"favorites":[],"nodes":[)"
        R"({"id":"a","sub_id":"on","name":"A","type":"vless","server":"127.0.0.1","port":4443,"engine":"sing-box",)"
        R"("network":"ws","security":"tls","warn":"careful","active":true},)"
        R"({"id":"b","sub_id":"","name":"B","type":"vless","server":"127.0.0.1","port":4443,"engine":"sing-box",)"
        R"("network":"","security":"","warn":"","active":true},)"
        R"({"id":"c","sub_id":"off","name":"C","type":"vless","server":"127.0.0.1","port":4443,"engine":"sing-box",)"
        R"("network":"","security":"","warn":"","active":false},)"
        R"({"id":"d","sub_id":"","name":"D","type":"vless","server":"127.0.0.1","port":4443,"engine":"sing-box",)"
        R"("network":"","security":"","warn":"","active":false}],"selected":"auto"}})"
        "\n";
    EXPECT_EQ(r.out, want);
    // Inside a batch, next to the status.
    json b = rig.api("batch", json::parse(R"([{"cmd":"nodes.list"},{"cmd":"status"}])"));
    EXPECT_EQ(b["data"][0]["data"]["nodes"].size(), 4u);
  });
}

TEST(NodesApi, SelectSwitchesOrReloads) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Rig rig;
    catalogue();
    rig.startCore();
    test::writeFileOrDie(runFile("tags.json"), R"({"a":"node-a","b":"node-b"})");
    rig.coreLog();

    // A node the running configuration carries: switched in the core, no reload.
    json r = rig.api("nodes.select", {{"id", "b"}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["data"]["node_name"], "B");    // the status shows the chosen node
    EXPECT_EQ(r["data"]["active_name"], "B");  // as the core uses it now
    EXPECT_NE(rig.coreLog().find("PUT /proxies/proxy"), std::string::npos);
    EXPECT_EQ(rig.signals(), "");
    EXPECT_EQ(loadSettings().selected_node, "b");
    EXPECT_EQ(clashNow("proxy", loadSettings()), "node-b");

    // Not in tags.json: a full reload instead, no switch.
    r = rig.api("nodes.select", {{"id", "new"}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(rig.signals(), "USR2 lock=free\n");
    EXPECT_EQ(rig.coreLog().find("PUT"), std::string::npos);
    EXPECT_EQ(loadSettings().selected_node, "new");

    // "auto" refused by the core: one node's tag instead.
    r = rig.api("nodes.select", {{"id", "auto"}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    std::string log = rig.coreLog();
    EXPECT_NE(log.find("PUT /proxies/proxy"), std::string::npos) << log;
    EXPECT_EQ(clashNow("proxy", loadSettings()), "node-a");  // the smallest ID's tag

    // Without a core: the switch error, no data, the choice saved anyway.
    rig.core.reset();
    r = rig.api("nodes.select", {{"id", "a"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(r.contains("data"));
    EXPECT_EQ(r["error"].get<std::string>().rfind("не удалось переключить узел: ", 0), 0u) << r.dump();
    EXPECT_EQ(loadSettings().selected_node, "a");
  });
}

TEST(NodesApi, FavouritesReloadOnlyWhenUsableOnesChange) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Rig rig;
    catalogue();
    struct Case {
      json ids;
      const char* signals;
    } cases[] = {
        {{"b", "a"}, "USR2 lock=free\n"},
        {{"a", "b", "c"}, ""},       // c: a disabled subscription's node
        {{"a", "b", "zz", "d"}, ""}, // no such node; no fragment
        {{"a"}, "USR2 lock=free\n"},
        {json::array(), "USR2 lock=free\n"},
    };
    for (const auto& c : cases) {
      json r = rig.api("nodes.fav", {{"ids", c.ids}});
      EXPECT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(r["data"], json({{"favorites", loadSettings().favorites}})) << c.ids;
      EXPECT_EQ(rig.signals(), c.signals) << c.ids;
    }
  });
}

TEST(NodesApi, TestsDelaysAndRouteTest) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Rig rig;
    catalogue();
    rig.startCore(R"({"sing-box": {"delays": {"node-a": 41, "node-b": 42}}})");
    test::writeFileOrDie(runFile("tags.json"), R"({"a":"node-a"})");
    json r = rig.api("nodes.test", {{"ids", {"a", "nope"}}});
    EXPECT_EQ(r, json::parse(R"({"ok":true,"data":{"a":{"kind":"real","ms":41}}})"));
    // A member of the wrong type names no node; it does not widen the test to all.
    r = rig.api("nodes.test", json::parse(R"({"ids":["a",5]})"));
    EXPECT_EQ(r, json::parse(R"({"ok":true,"data":{"a":{"kind":"real","ms":41}}})"));
    r = rig.api("nodes.delays");
    EXPECT_EQ(r, json::parse(R"({"ok":true,"data":{"delays":{"a":{"kind":"auto","ms":41}},"now":""}})"));
    // A last delay of 0 drops a node whose earlier test succeeded.
    test::writeFileOrDie(runFile("tags.json"), R"({"a":"node-a","b":"node-b"})");
    test::writeFileOrDie(rig.work.file("fakecore.json"),
                         R"({"sing-box": {"delays": {"node-a": 41, "node-b": 42}, "history": {"node-b": [30, 0]}}})");
    std::this_thread::sleep_for(500ms);  // the stand-in re-reads its file every 200 ms
    r = rig.api("nodes.delays");
    EXPECT_EQ(r["data"]["delays"], json::parse(R"({"a":{"kind":"auto","ms":41}})"));
    test::writeFileOrDie(runFile("tags.json"), R"({"a":"node-a"})");

    test::writeFileOrDie(runFile("groups.json"), R"(["g-one","direct",""])");
    struct Case {
      json args;
      json want;
    } cases[] = {
        {nullptr, json::parse(R"({"ms":42})")},  // no index: the first group (its member node-b)
        {{{"index", 0}}, json::parse(R"({"ms":42})")},
        {{{"index", 1}}, json::parse(R"({"direct":true,"ms":0})")},
        {{{"index", 2}}, json::parse(R"({"ms":41})")},   // empty entry: the selector's member
        {{{"index", -1}}, json::parse(R"({"ms":41})")},
        {{{"index", 7}}, json::parse(R"({"ms":41})")},
    };
    for (const auto& c : cases) EXPECT_EQ(rig.api("route.test", c.args)["data"], c.want) << c.args;

    // Without the core.
    rig.core.reset();
    EXPECT_EQ(rig.api("route.test", {{"index", 1}})["data"], json::parse(R"({"direct":true,"ms":0})"));
    EXPECT_EQ(rig.api("route.test", {{"index", 0}})["data"], json::parse(R"({"error":"отказ в соединении"})"));
  });
}

}  // namespace
}  // namespace zelk

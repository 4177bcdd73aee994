// The status snapshot over fixture run files, a stand-in daemon and a
// control API with canned answers (each case in a private network
// namespace, so the fixed loopback ports are our own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "common/base64.h"
#include "controller/api/api.h"
#include "controller/api/traffic.h"
#include "fakes/standin_servers.h"
#include "controller/api/status.h"
#include "controller/core/daemon_state.h"
#include "controller/core/paths.h"
#include "support/bgproc.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The canned API, the saved settings and the silent core's config all take this same value, so a
// query fails on its content and not on a mismatched secret.
constexpr const char* kSecret = "sek";

struct SnapRig {
  TempDir data, mod, fake;
  std::unique_ptr<test::ScopedEnv> pkglist;
  std::unique_ptr<test::BgProc> daemon, api;

  SnapRig() {
    // The paths have to point at the temp directories before anything is saved or read through the
    // controller's own functions, such as saveSettings() and getStatus().
    setPaths(mod.path, data.path);
    fs::create_directories(data.path + "/run");
    fs::create_directories(data.path + "/logs");
    // These four packages count as installed. com.gone, which fourGroups() uses, is missing on
    // purpose, so its group ends up with no installed app.
    test::writeFileOrDie(fake.file("packages.list"),
                         "com.main 10100 0 /data/user/0/com.main\ncom.d 10101 0 x\ncom.p 10102 0 x\ncom.o 10103 0 x\n");
    pkglist = std::make_unique<test::ScopedEnv>("ZELK_PKGLIST", fake.file("packages.list").c_str());
    writeState(R"({"phase":"running"})");
    daemon = std::make_unique<test::BgProc>(
        std::vector<std::string>{test::srcPath("tests/fakes/fakedaemon/fakedaemon.py"), "zelkctl", "daemon"},
        std::map<std::string, std::string>{{"ZELK_DATA", data.path}});
    // EXPECT and not ASSERT, because a constructor can't use gtest's fatal checks. After a timeout
    // the rig is still built and later checks fail as well, so look at this failure first.
    EXPECT_TRUE(test::waitForFile(run("daemon.pid"), std::chrono::seconds(10)));
    // The answers file exists before the server that is given its path starts. Tests replace the
    // file while the server runs and expect the new answers to take effect without a restart.
    answers("{}");
    api = std::make_unique<test::BgProc>(std::vector<std::string>{
        "/usr/bin/python3", test::srcPath("tests/fakes/netfakes/cannedapi.py"), "--listen", "127.0.0.1:17892", "--secret", kSecret,
        "--answers", fake.file("answers.json"), "--ready", fake.file("ready")});
    EXPECT_TRUE(test::waitForFile(fake.file("ready"), std::chrono::seconds(10)));
  }
  std::string run(const std::string& n) const { return data.path + "/run/" + n; }
  void writeState(const std::string& j) { test::writeFileOrDie(run("state.json"), j); }
  // Replaces the whole set of canned answers. A test that needs both proxy and connection answers
  // must pass them in one call, since a second call drops the first.
  void answers(const std::string& j) { test::writeFileOrDie(fake.file("answers.json"), j); }
  // The request log sits next to the answers file. With no request since reset() there is no log
  // and the text is empty, which is how cases show that the core was not asked.
  std::string requests() const { return test::readFileOr(fake.file("answers.json.log")); }
  // Starts from the defaults on each call, so edits don't add up: a second call discards what the
  // first one set. The secret is written after the edit so that no case can lose it. A true value
  // from saveSettings() means failure; the ASSERT then leaves this method but not the calling
  // test.
  void settings(const std::function<void(Settings&)>& edit) {
    Settings s = defaultSettings();
    edit(s);
    s.clash_secret = kSecret;
    ASSERT_FALSE(saveSettings(s));
  }
  // Puts the run files back to their base state before a case.
  void reset() {
    // Files that just some cases create. fs::remove() returns false for a missing file and doesn't
    // throw, so no check is needed first.
    for (const char* f : {"routes.json", "vpn_paused", "tgws.json", "rules.applied", "groups.json"})
      fs::remove(run(f));
    // Without this, requests of the case before would show up in this one and break the checks for
    // an empty log.
    fs::remove(fake.file("answers.json.log"));
    answers("{}");
    writeState(R"({"phase":"running"})");
    test::writeFileOrDie(run("daemon.pid"), std::to_string(daemon->pid));
    // Node a has no subscription, b belongs to an enabled one and c to a disabled one. That gives
    // two usable nodes out of three, the count the cases expect.
    test::writeFileOrDie(data.file("nodes.json"),
                         R"([{"id":"a","name":"Node A","singbox":{}},{"id":"b","sub_id":"on","name":"Node B","singbox":{}},)"
                         R"({"id":"c","sub_id":"off","name":"Node C","singbox":{}}])");
    test::writeFileOrDie(data.file("subs.json"), R"([{"id":"on","enabled":true},{"id":"off","enabled":false}])");
    // Maps node ids to core tags. The entry z has no node in nodes.json, for the case where the
    // core still names a node that was deleted.
    test::writeFileOrDie(run("tags.json"), R"({"a":"tag-a","b":"tag-b","z":"tag-z"})");
    settings([](Settings&) {});
  }
};

std::string now() { return std::to_string(::time(nullptr)); }

// Groups: one whose apps are all gone, one "direct", one on the main
// route's node, one with an own selector.
void fourGroups(Settings& s) {
  // The group's position k is what matters later: groups.json lists tags by it, routes.json uses
  // it as a key, and RouteInfo::index reports it.
  s.apps = {"com.main"};
  const char* names[] = {"Gone", "Direct", "Same", "Own"};
  const char* apps[] = {"com.gone", "com.d", "com.p", "com.o"};
  for (int k = 0; k < 4; k++) {
    AppGroup g;
    g.id = "g" + std::to_string(k);
    g.name = names[k];
    g.apps = {apps[k]};
    s.groups.push_back(g);
  }
}

// Prepares a main route and four groups whose tags in groups.json follow the order of the
// settings. "at" is pasted into the JSON as a bare number of seconds, so it must be numeric text.
// It replaces the settings and the canned answers; call it after reset() and before any further
// answers().
void setRoutes(SnapRig& r, const std::string& at) {
  r.settings(fourGroups);
  test::writeFileOrDie(r.run("groups.json"), R"(["grp-0","direct","proxy","grp-3"])");
  r.answers(R"({"/proxies/proxy":[200,{"now":"tag-a"}],"/proxies/grp-3":[200,{"now":"tag-b"}]})");
  // Counters exist for the main route and for group 3 alone. Groups 1 and 2 have no entry and must
  // come out as zeros.
  test::writeFileOrDie(r.run("routes.json"),
                       R"({"at":)" + at + R"(,"routes":{"main":{"conns":1,"up":2,"down":3,"up_rate":4,"down_rate":5},)"
                       R"("3":{"conns":6,"up":7,"down":8,"up_rate":9,"down_rate":10}}})");
}

// Each case pairs a setup, which changes the base state, with a check of the snapshot and of the
// requests the core received. All cases share one rig and one network namespace; reset() is what
// keeps them apart.
TEST(Snapshot, Table) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    SnapRig rig;
    struct Case {
      const char* name;
      std::function<void(SnapRig&)> setup;
      std::function<void(const StatusInfo&, const std::string& requests)> check;
    } cases[] = {
        {"dead daemon that was running, rules left",
         [](SnapRig& r) {
           test::writeFileOrDie(r.run("daemon.pid"), "1");
           // The file is empty: its presence alone marks rules as left behind and makes the
           // snapshot stale.
           test::writeFileOrDie(r.run("rules.applied"), "");
         },
         [](const StatusInfo& st, const std::string& req) {
           EXPECT_FALSE(st.running);
           EXPECT_EQ(st.phase, "stopped");
           // The base state still says "running", and with no daemon behind it the phase becomes
           // "stopped" with this error text.
           EXPECT_EQ(st.error, "служба была остановлена аварийно");
           EXPECT_TRUE(st.stale);
           EXPECT_EQ(req, "");
         }},
        {"dead daemon in phase error",
         [](SnapRig& r) {
           test::writeFileOrDie(r.run("daemon.pid"), "1");
           r.writeState(R"({"phase":"error","error":"boom"})");
         },
         [](const StatusInfo& st, const std::string&) {
           // A phase of "error" is kept together with its own message and isn't replaced by the
           // text for a service that died while running.
           EXPECT_EQ(st.phase, "error");
           EXPECT_EQ(st.error, "boom");
           EXPECT_FALSE(st.stale);
         }},
        {"dead daemon, no state file",
         [](SnapRig& r) {
           test::writeFileOrDie(r.run("daemon.pid"), "1");
           fs::remove(r.run("state.json"));
         },
         [](const StatusInfo& st, const std::string& req) {
           EXPECT_EQ(st.phase, "stopped");
           // With no state file nothing shows that the service ever ran, so it is plainly stopped,
           // without an error.
           EXPECT_EQ(st.error, "");
           EXPECT_FALSE(st.running);
           EXPECT_EQ(req, "");
         }},
        {"live daemon still starting: the core is not asked",
         [](SnapRig& r) {
           r.writeState(R"({"phase":"starting"})");
           // The core has a usable answer ready, so an empty active_name shows that the phase kept
           // it from being asked.
           r.answers(R"({"/proxies/proxy":[200,{"now":"tag-a"}]})");
         },
         [](const StatusInfo& st, const std::string& req) {
           EXPECT_FALSE(st.running);
           EXPECT_EQ(st.phase, "starting");
           EXPECT_EQ(req, "");
           EXPECT_EQ(st.active_name, "");
         }},
        {"proxy -> auto -> node",
         [](SnapRig& r) {
           // The selector "proxy" points at "auto", which is itself a selector, so a second query
           // is needed. That one gives tag-b, tags.json turns it into id b, and nodes.json gives
           // the name Node B.
           r.answers(R"({"/proxies/proxy":[200,{"now":"auto"}],"/proxies/auto":[200,{"now":"tag-b"}]})");
         },
         [](const StatusInfo& st, const std::string& req) {
           EXPECT_TRUE(st.running);
           EXPECT_EQ(st.active_name, "Node B");
           EXPECT_EQ(st.active_id, "b");
           // No answer is canned for /connections here, so the proxy answers are enough to set
           // api_ok. The traffic case below shows the reverse: /connections alone is enough too.
           EXPECT_TRUE(st.api_ok);
           EXPECT_NE(req.find("GET /proxies/proxy\n"), std::string::npos) << req;
           EXPECT_NE(req.find("GET /proxies/auto\n"), std::string::npos) << req;
           EXPECT_NE(req.find("GET /connections\n"), std::string::npos) << req;
         }},
        {"an answer that is no node",
         [](SnapRig& r) { r.answers(R"({"/proxies/proxy":[200,{"now":"direct"}]})"); },
         [](const StatusInfo& st, const std::string&) {
           // "direct" is not a tag in tags.json, so it is shown as it came and has no id.
           EXPECT_EQ(st.active_name, "direct");
           EXPECT_EQ(st.active_id, "");
         }},
        {"a node gone from nodes.json",
         [](SnapRig& r) { r.answers(R"({"/proxies/proxy":[200,{"now":"tag-z"}]})"); },
         [](const StatusInfo& st, const std::string&) {
           // tags.json still resolves tag-z to the id z, but no node has that id. The id is kept
           // while the name stays empty.
           EXPECT_EQ(st.active_name, "");
           EXPECT_EQ(st.active_id, "z");
         }},
        {"core answers nothing useful", [](SnapRig&) {},
         [](const StatusInfo& st, const std::string&) {
           // Running follows from the daemon and its phase. A core without useful answers changes
           // api_ok and leaves running alone.
           EXPECT_TRUE(st.running);
           EXPECT_FALSE(st.api_ok);
           EXPECT_EQ(st.active_name, "");
           EXPECT_EQ(st.up + st.down + st.conns, 0);
         }},
        {"traffic",
         [](SnapRig& r) {
           // The connection count is the length of the array, here three empty objects, while the
           // byte totals are taken from their own keys.
           r.answers(R"({"/connections":[200,{"uploadTotal":100,"downloadTotal":200,"connections":[{},{},{}]}]})");
         },
         [](const StatusInfo& st, const std::string&) {
           EXPECT_TRUE(st.api_ok);
           EXPECT_EQ(st.up, 100);
           EXPECT_EQ(st.down, 200);
           EXPECT_EQ(st.conns, 3);
         }},
        {"routes with fresh statistics", [](SnapRig& r) { setRoutes(r, now()); },
         [](const StatusInfo& st, const std::string& req) {
           // One main route and three groups. The group Gone is dropped because its app is not
           // installed.
           ASSERT_EQ(st.routes.size(), 4u);
           const RouteInfo& m = st.routes[0];
           EXPECT_EQ(m.name, "Основной");
           EXPECT_EQ(m.node, "Node A");
           EXPECT_EQ(m.node_id, "a");
           EXPECT_EQ(m.apps, std::vector<std::string>{"com.main"});
           // The main route belongs to no group and has the index -1.
           EXPECT_EQ(m.index, -1);
           // 1+2+3+4+5, the five counters of "main" in routes.json.
           EXPECT_EQ(m.conns + m.up + m.down + m.up_rate + m.down_rate, 15);
           const RouteInfo& d = st.routes[1];
           EXPECT_EQ(d.name, "Direct");
           // The index is the place in the settings and not in this list. The two agree here just
           // because the dropped group stood at 0 and the main route took its slot.
           EXPECT_EQ(d.index, 1);
           EXPECT_EQ(d.node, "напрямую");
           EXPECT_EQ(d.node_id, "");
           EXPECT_FALSE(d.same);
           const RouteInfo& p = st.routes[2];
           EXPECT_EQ(p.index, 2);
           EXPECT_EQ(p.node, "Node A");
           EXPECT_EQ(p.node_id, "a");
           // Its tag in groups.json is "proxy", the main selector, so it shares the main route's
           // node and is marked as the same.
           EXPECT_TRUE(p.same);
           // routes.json has no entry "2", so the counters stay at zero and are not copied from
           // the main route.
           EXPECT_EQ(p.conns, 0);
           const RouteInfo& o = st.routes[3];
           EXPECT_EQ(o.index, 3);
           EXPECT_EQ(o.node, "Node B");
           EXPECT_EQ(o.node_id, "b");
           EXPECT_EQ(o.apps, std::vector<std::string>{"com.o"});
           EXPECT_EQ(o.conns, 6);
           EXPECT_EQ(o.down_rate, 10);
           EXPECT_EQ(req.find("grp-0"), std::string::npos) << "a group without installed apps is not asked about";
         }},
        {"routes with statistics 11 s old",
         [](SnapRig& r) { setRoutes(r, std::to_string(::time(nullptr) - 11)); },
         [](const StatusInfo& st, const std::string&) {
           ASSERT_EQ(st.routes.size(), 4u);
           // Statistics 11 s old are too old to show, so the counters are zero on each route. The
           // nodes come from the core and not from routes.json, which is why the last check still
           // finds Node B.
           for (const auto& rt : st.routes) EXPECT_EQ(rt.conns + rt.up + rt.down + rt.up_rate + rt.down_rate, 0);
           EXPECT_EQ(st.routes[3].node, "Node B");
         }},
        {"no group lists an app",
         [](SnapRig& r) { r.settings([](Settings& s) { s.apps = {"com.main"}; }); },
         [](const StatusInfo& st, const std::string&) { EXPECT_TRUE(st.routes.empty()); }},
        {"tunnel paused for another VPN",
         [](SnapRig& r) {
           r.settings([](Settings& s) {
             s.tunnel_on = true;
             s.vpn_pause = true;
           });
           // The file holds "x", so the name wg0 in the check can't come from it. It comes from
           // the interface that is set up before the loop.
           test::writeFileOrDie(r.run("vpn_paused"), "x");
         },
         [](const StatusInfo& st, const std::string&) {
           EXPECT_TRUE(st.running);
           EXPECT_TRUE(st.tunnel_on);
           EXPECT_TRUE(st.vpn_paused);
           EXPECT_FALSE(st.tunnel_live);
           EXPECT_EQ(st.vpn, "wg0");
         }},
        {"favourites only in a disabled subscription",
         [](SnapRig& r) { r.settings([](Settings& s) { s.favorites = {"c"}; }); },
         [](const StatusInfo& st, const std::string&) {
           EXPECT_EQ(st.node_name, "Авто (лучший пинг)");
           EXPECT_EQ(st.nodes, 2);
         }},
        {"tg counters",
         [](SnapRig& r) {
           r.settings([](Settings& s) { s.tg_ws = true; });
           test::writeFileOrDie(r.run("tgws.json"), R"({"ws_auto":3,"ws_proxy":4,"ws":7})");
         },
         [](const StatusInfo& st, const std::string&) {
           EXPECT_TRUE(st.tg_on);
           EXPECT_EQ(st.tg_ws_auto, 3);
           EXPECT_EQ(st.tg_ws_proxy, 4);
         }},
        {"tg counters not read with tg off",
         [](SnapRig& r) { test::writeFileOrDie(r.run("tgws.json"), R"({"ws_auto":3,"ws_proxy":4})"); },
         [](const StatusInfo& st, const std::string&) { EXPECT_EQ(st.tg_ws_auto + st.tg_ws_proxy, 0); }},
        {"clock set back",
         [](SnapRig& r) {
           // The start lies an hour ahead of the clock. The uptime must be held at 0 and not
           // become -3600.
           r.writeState(R"({"phase":"running","started_at":)" + std::to_string(::time(nullptr) + 3600) + "}");
         },
         [](const StatusInfo& st, const std::string&) { EXPECT_EQ(st.uptime, 0); }},
    };
    // One interface serves all cases, as reset() doesn't touch the network. It is made in the
    // private namespace and so doesn't appear on the host.
    ASSERT_EQ(test::runProc({"/usr/sbin/ip", "tuntap", "add", "wg0", "mode", "tun"}).exitCode, 0);
    ASSERT_EQ(test::runProc({"/usr/sbin/ip", "link", "set", "wg0", "up"}).exitCode, 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      rig.reset();
      c.setup(rig);
      // The order matters: the log is emptied by reset(), the setup changes files, the snapshot
      // makes its queries, and the log is read last.
      StatusInfo st = getStatus();
      c.check(st, rig.requests());
    }
  });
}

// Traffic adds the core's and the router's totals; "traffic" always answers,
// "tick" carries them only while the snapshot says the service runs.
TEST(Traffic, CoreAndRouterTotals) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    SnapRig rig;
    rig.reset();
    // Loaded after reset() so that it carries the secret the canned API expects. The later steps
    // change answers and state but not the settings, so this copy stays valid.
    Settings s = loadSettings();
    auto totals = [&] {
      TrafficTotals t = trafficNow(s);
      return std::to_string(t.up) + "/" + std::to_string(t.down) + "/" + std::to_string(t.conns) + "/" +
             (t.ok ? "ok" : "-");
    };
    // The core has no useful answer and nothing listens on the router's port yet, so the totals
    // are zero and not ok.
    EXPECT_EQ(totals(), "0/0/0/-");
    rig.answers(R"({"/connections":[200,{"uploadTotal":100,"downloadTotal":200,"connections":[{}]}]})");
    EXPECT_EQ(totals(), "100/200/1/ok");
    {
      // Plays the router: it sends one line of totals to whoever connects, without reading a
      // request. It lives until the end of this block.
      test::StandInServer router("127.0.0.1", 17898, [](int fd) {
        std::string line = "{\"up\":1,\"down\":2,\"conns\":3}\n";
        (void)!::write(fd, line.data(), line.size());
      });
      ASSERT_TRUE(router.ok());
      // 100+1 up, 200+2 down and 1+3 connections: the connection counts are added as well as the
      // bytes.
      EXPECT_EQ(totals(), "101/202/4/ok");
      rig.answers("{}");
      EXPECT_EQ(totals(), "1/2/3/ok") << "the router alone answered";

      auto [tr, err] = parseJSON(apiReply(R"({"cmd":"traffic"})"));
      EXPECT_EQ(tr["data"]["up"], 1);
      auto [tick, err2] = parseJSON(apiReply(R"({"cmd":"tick"})"));
      EXPECT_EQ(tick["data"]["tr"]["conns"], 3) << tick.dump();
      // Changes the phase alone; the router is still up. The totals must vanish because of the
      // phase, while the snapshot under "s" is still sent.
      rig.writeState(R"({"phase":"starting"})");
      auto [tick2, err3] = parseJSON(apiReply(R"({"cmd":"tick"})"));
      EXPECT_FALSE(tick2["data"].contains("tr")) << tick2.dump();
      EXPECT_EQ(tick2["data"]["s"]["phase"], "starting");
    }
  });
}

// "tick" asks the core and the router for traffic only when its snapshot
// says the service runs: a live daemon in any other phase, or a dead one,
// gets no query at all.
TEST(Snapshot, TickAsksForTrafficOnlyWhileRunning) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    SnapRig rig;
    // One server for the whole loop, so that its count of accepted connections covers all cases
    // and can be compared at the end.
    test::StandInServer router("127.0.0.1", 17898, [](int fd) {
      std::string line = "{\"up\":1,\"down\":2,\"conns\":3}\n";
      (void)!::write(fd, line.data(), line.size());
    });
    ASSERT_TRUE(router.ok());
    struct Case {
      const char* phase;
      bool alive;
      bool running;
    } cases[] = {
        {"starting", true, false}, {"stopping", true, false}, {"error", true, false},   {"stopped", true, false},
        {"running", false, false}, {"running", true, true},   {"restarting", true, true},
    };
    // Grows by one for each running case. The table has two of them, "running" and "restarting"
    // with a live daemon, so the final count is 2.
    int routerAsks = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.phase) + (c.alive ? ", daemon alive" : ", daemon dead"));
      rig.reset();
      // The core could answer in each case, so a missing "tr" comes from the tick not asking and
      // not from an empty reply.
      rig.answers(R"({"/connections":[200,{"uploadTotal":100,"downloadTotal":200,"connections":[{}]}]})");
      rig.writeState(std::string(R"({"phase":")") + c.phase + R"("})");
      // Has to follow reset(), which writes the live pid back.
      if (!c.alive) test::writeFileOrDie(rig.run("daemon.pid"), "1");
      auto [tick, err] = parseJSON(apiReply(R"({"cmd":"tick"})"));
      ASSERT_FALSE(err);
      EXPECT_EQ(tick["data"]["s"]["running"], c.running) << tick.dump();
      std::string req = rig.requests();
      if (c.running) {
        routerAsks++;
        EXPECT_EQ(tick["data"]["tr"]["up"], 101) << "core and router added up: " << tick.dump();
        EXPECT_NE(req.find("GET /connections\n"), std::string::npos) << req;
      } else {
        EXPECT_FALSE(tick["data"].contains("tr")) << tick.dump();
        EXPECT_EQ(req, "");
      }
    }
    // The router's connections are accepted in arrival order, so once the
    // last running tick has had its answer every earlier one is counted.
    EXPECT_EQ(router.accepted(), routerAsks);
  });
}

// Key order and omit rules of one full snapshot.
TEST(Snapshot, GoldenText) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    SnapRig rig;
    rig.reset();
    // The current time keeps the route counters fresh; with an old one they would all be 0 in the
    // text below.
    setRoutes(rig, now());
    // There is no started_at, so the uptime is 0 and the text doesn't change from run to run.
    rig.writeState(R"({"phase":"running","mode":"tproxy","v6":"block","uids":4,"restarts":1,"check":"ok",)"
                   R"("check_ok":true,"ai_uids":2,"ai_route":"gateway","udp_broken":true})");
    // Repeats the proxy answers of setRoutes(), because answers() replaces the whole file.
    rig.answers(R"({"/proxies/proxy":[200,{"now":"tag-a"}],"/proxies/grp-3":[200,{"now":"tag-b"}],)"
                R"("/connections":[200,{"uploadTotal":5,"downloadTotal":6,"connections":[]}]})");
    // Compares the whole text, so a moved, added or dropped key fails. Worth knowing when updating
    // it: apps_count 5 is com.main plus four group apps, the uninstalled com.gone included; nodes
    // is 2 because c is off, yet subs counts both; Direct has no node_id, and "same" is written
    // just for the route where it is true.
    EXPECT_EQ(
        dumpJSON(statusToJSON(getStatus())),
        R"({"running":true,"phase":"running","mode":"tproxy","error":"","warning":"","ai_hidden":false,)"
        R"("tg_on":false,"tg_transparent":false,"tg_proxy":false,"tg_ws_auto":0,"tg_ws_proxy":0,"tunnel_net":"all",)"
        R"("net_idle":false,"udp_broken":true,"routes":[)"
        R"({"name":"Основной","node":"Node A","node_id":"a","apps":["com.main"],"conns":1,"up":2,"down":3,"up_rate":4,"down_rate":5,"index":-1},)"
        R"({"name":"Direct","node":"напрямую","apps":["com.d"],"conns":0,"up":0,"down":0,"up_rate":0,"down_rate":0,"index":1},)"
        R"({"name":"Same","node":"Node A","node_id":"a","apps":["com.p"],"conns":0,"up":0,"down":0,"same":true,"up_rate":0,"down_rate":0,"index":2},)"
        R"({"name":"Own","node":"Node B","node_id":"b","apps":["com.o"],"conns":6,"up":7,"down":8,"up_rate":9,"down_rate":10,"index":3}],)"
        R"("uptime":0,"v6":"block","uids":4,"app_mode":"whitelist","apps_count":5,"node_id":"auto",)"
        R"x("node_name":"Авто (лучший пинг)","active_name":"Node A","active_id":"a","up":5,"down":6,"conns":0,)x"
        R"("api_ok":true,"stale":false,"restarts":1,"version":"3.0.1","nodes":2,"subs":2,"autostart":false,)"
        R"("caps":{"tproxy4":false,"tproxy6":false,"nat6":false,"owner":false,"ip6tables":false,"restore_wait":false},)"
        R"("check":"ok","check_ok":true,"ai_uids":2,"ai_route":"gateway","ai_on":true,"vpn_paused":false,)"
        R"("tunnel_on":true,"tunnel_live":true,"ai_enabled":true,"logging":false})");
  });
}

// A core that accepts and never answers, with three own-tag groups: the
// queries run at the same time, so a tick stays well inside the bridge's
// limit.
TEST(Snapshot, TickWithSilentCore) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    SnapRig rig;
    rig.reset();
    // Destroys the canned API's handle to free port 17892, which the silent core needs.
    rig.api.reset();  // the silent core takes the port instead
    rig.settings([](Settings& s) {
      const char* apps[] = {"com.d", "com.p", "com.o"};
      for (int k = 0; k < 3; k++) {
        AppGroup g;
        g.id = "g" + std::to_string(k);
        g.name = "G" + std::to_string(k);
        g.apps = {apps[k]};
        s.groups.push_back(g);
      }
    });
    // Each group has a selector of its own, so the tick needs five queries: proxy, the three
    // groups and the connections.
    test::writeFileOrDie(rig.run("groups.json"), R"(["own-0","own-1","own-2"])");
    std::string bin = rig.fake.file("bin");
    fs::create_directories(bin);
    fs::copy_file(test::srcPath("tests/fakes/fakecore/fakecore.py"), bin + "/sing-box");
    ::chmod((bin + "/sing-box").c_str(), 0755);
    test::writeFileOrDie(bin + "/fakecore.json", R"({"sing-box":{"hang_api":true}})");
    // The address and secret match those the rig uses, so the controller talks to this core as it
    // would to the canned one.
    test::writeFileOrDie(bin + "/doc.json",
                         std::string(R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:17892","secret":")") +
                             kSecret + R"("}},"outbounds":[]})");
    test::BgProc core({bin + "/sing-box", "run", "-c", bin + "/doc.json"});
    // Waiting here keeps the core's start out of the time measured below.
    ASSERT_TRUE(test::waitForPort("127.0.0.1", 17892, std::chrono::seconds(15)));

    auto env = test::ctlEnv(rig.data, rig.mod);
    // The child process must see the fixture's package list too, or the groups' apps would not
    // count as installed.
    env["ZELK_PKGLIST"] = rig.fake.file("packages.list");
    auto t0 = std::chrono::steady_clock::now();
    // Runs the real binary, with the command passed as base64. The time therefore includes
    // starting the process.
    test::ProcResult r = test::runProc({test::binPath("zelkctl"), "api", b64EncodeStd(R"({"cmd":"tick"})")}, env);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Five queries that each wait for a timeout in turn would add up; run together, they cost
    // about as much as the slowest one.
    EXPECT_LT(secs, 5.0);
    auto [doc, err] = parseJSON(r.out);
    ASSERT_FALSE(err) << r.out;
    EXPECT_EQ(doc["data"]["s"]["running"], true);
    EXPECT_EQ(doc["data"]["s"]["api_ok"], false);
    // Neither the core nor a router answers, so "tr" is present, as the service runs, but is
    // marked not ok.
    EXPECT_EQ(doc["data"]["tr"]["ok"], false);
    std::string log = test::readFileOr(bin + "/api.log");
    // Shows that the queries reached the core, so the short time is not the result of skipping
    // them.
    for (const char* want : {"GET /proxies/proxy", "GET /proxies/own-0", "GET /proxies/own-2", "GET /connections"})
      EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  });
}

}  // namespace
}  // namespace zelk

// The state engine: the document, its changes and events, its sources.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "bridge/harness.h"
#include "bridge/state.h"
#include "bridge/stream.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
namespace b = zelk::bridge;

// The status text is spliced in as it is, without a check or escaping, so rows can pass values of
// a wrong type, such as "running":"true".
std::string tickLine(const std::string& status) { return R"({"ok":true,"data":{"s":)" + status + R"(,"tr":{}}})" "\n"; }

TEST(BridgeState, TickStatusTable) {
  struct Case {
    std::string out;
    bool usable;
    bool tunnelOn = false;
    bool tunnelLive = false;
    const char* phase = "";
  };
  // A status is usable only with "ok" as the boolean true and "running" as a boolean. Empty lines
  // at the end do no harm, but a broken last line makes the output unusable even when a good line
  // stands before it.
  const Case cases[] = {
      {tickLine(R"({"running":true,"tunnel_on":false,"tunnel_live":true,"phase":"running"})"), true, false, true, "running"},
      // A missing tunnel_on equals tunnel_live.
      {tickLine(R"({"running":false,"tunnel_live":true})"), true, true, true},
      {tickLine(R"({"running":"true"})"), false},
      {tickLine(R"({"tunnel_on":true})"), false},
      // Texts of another type read as empty, booleans of another type as false.
      {tickLine(R"({"running":true,"tunnel_live":1,"phase":5})"), true, false, false, ""},
      // "s" of two bytes: the data itself is the status.
      {R"({"ok":true,"data":{"s":{},"running":true,"phase":"x"}})", true, false, false, "x"},
      {R"({"ok":true,"data":{"running":true}})" "\n\n", true},
      {R"({"ok":false,"data":{"running":true}})", false},
      {R"({"ok":"yes","data":{"running":true}})", false},
      {R"({"ok":true})", false},
      {R"({"ok":true,"data":null})", false},
      {"log line\n" + tickLine(R"({"running":true})") + "{broken}\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto st = b::parseTick(c.out);
    EXPECT_EQ(st.has_value(), c.usable) << c.out;
    // EXPECT_EQ does not stop the test, so both conditions are checked here; otherwise a wrongly
    // empty result would be dereferenced below.
    if (!st || !c.usable) continue;
    EXPECT_EQ(st->tunnelOn, c.tunnelOn) << c.out;
    EXPECT_EQ(st->tunnelLive, c.tunnelLive) << c.out;
    EXPECT_EQ(st->phase, c.phase) << c.out;
  }
  // Empty mode, error and warning are left out of the document.
  b::CoreStatus cs;
  cs.running = true;
  cs.warning = "w";
  // The string comparison also fixes the key order. active_name, node_name and phase stay in the
  // document even when empty, unlike mode and error.
  EXPECT_EQ(dumpJSON(b::coreToJSON(cs)),
            R"({"running":true,"tunnel_on":false,"tunnel_live":false,"phase":"","active_name":"","node_name":"","warning":"w"})");
}

TEST(BridgeState, CachedCoreStartTime) {
  struct Case {
    const char* comm;
    const char* exe;
    int64_t ticks;
    bool valid;
  };
  // The cached start time is 500 in all rows. Name, path and start time must all fit:
  // /usr/bin/sing-box fails on its path alone. A start time of -1 is what statStartTicks gives for
  // a line it cannot use, and it must not count as a match.
  const Case cases[] = {
      {"sing-box", "/data/adb/modules/Zelkarn/bin/sing-box", 500, true},
      {"xray", "/data/adb/modules/Zelkarn/bin/xray", 500, true},
      // The pid now belongs to a short child of the module (a tick, a shell).
      {"zelkctl", "/data/adb/modules/Zelkarn/bin/zelkctl", 500, false},
      {"sh", "/system/bin/sh", 500, false},
      // Same name and path, but a later start: a new core under the old pid.
      {"sing-box", "/data/adb/modules/Zelkarn/bin/sing-box", 900, false},
      {"sing-box", "/usr/bin/sing-box", 500, false},
      {"sing-box", "/data/adb/modules/Zelkarn/bin/sing-box", -1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(b::cachedCoreStillValid(c.comm, c.exe, c.ticks, 500), c.valid) << c.comm << " " << c.ticks;
}

TEST(BridgeState, StaleStatusAndCadence) {
  // A fresh status wins whatever the age in the last argument. Without one, an earlier status
  // serves as stale up to, but not including, 120 s: 119 s gives Stale, 120 s gives None.
  EXPECT_EQ(b::chooseCore(true, true, 500s), b::CoreChoice::Fresh);
  EXPECT_EQ(b::chooseCore(false, true, 119s), b::CoreChoice::Stale);
  EXPECT_EQ(b::chooseCore(false, true, 120s), b::CoreChoice::None);
  EXPECT_EQ(b::chooseCore(false, false, 1s), b::CoreChoice::None);
  // With a count of 0 the interval is 0 s, even with the flag set. With a count of 2 the flag
  // picks between the two periods, 10 s and 60 s.
  EXPECT_EQ(b::pollInterval(0, true, 10s, 60s), 0s);
  EXPECT_EQ(b::pollInterval(2, true, 10s, 60s), 10s);
  EXPECT_EQ(b::pollInterval(2, false, 10s, 60s), 60s);
}

TEST(BridgeState, NeighbourParsers) {
  const char* arp =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.43.2     0x1         0x2         aa:bb:cc:dd:ee:01     *        wlan0\n"
      "192.168.43.3     0x1         0x0         aa:bb:cc:dd:ee:02     *        wlan0\n"
      "192.168.42.2     0x1         0x2         aa:bb:cc:dd:ee:03     *        rndis0\n"
      "10.0.0.1         0x1         0x2         aa:bb:cc:dd:ee:04     *        eth0\n"
      "192.168.44.2     0x1         0x2         aa:bb:cc:dd:ee:05     *        swlan0\n";
  // The rows on wlan0, rndis0 and swlan0 with flags 0x2 make three. The second wlan0 row has flags
  // 0x0 and is not counted, and neither are the eth0 row and the heading.
  EXPECT_EQ(b::countTetherClients(arp), 3);
  EXPECT_EQ(b::countTetherClients(""), 0);

  // The whole rule must read "-A OUTPUT -j ZAPRET2_OUT". Blanks after it and a missing final
  // newline are accepted; a longer chain name or an extra match such as "-p tcp" is not.
  EXPECT_TRUE(b::hasZapretAnchor("-P OUTPUT ACCEPT\n-A OUTPUT -j ZAPRET2_OUT\n-A OUTPUT -j X\n"));
  EXPECT_TRUE(b::hasZapretAnchor("-P OUTPUT ACCEPT\n-A OUTPUT -j ZAPRET2_OUT  "));
  EXPECT_FALSE(b::hasZapretAnchor("-A OUTPUT -j ZAPRET2_OUTX\n"));
  EXPECT_FALSE(b::hasZapretAnchor("-A OUTPUT -p tcp -j ZAPRET2_OUT\n"));

  // A component is on unless a line switches it off. Blanks before the name or after the value are
  // ignored, so "ai=0   " and "  hs=0" both count. Without a file all defaults hold, as the tg
  // check shows.
  auto comp = b::parseComponents(std::string("ai=0   \nwd = 0\n  hs=0\nz2=1\n"));
  EXPECT_FALSE(comp.ai);
  EXPECT_TRUE(comp.wd) << "a line with blanks around = is not a switch";
  EXPECT_FALSE(comp.hs);
  EXPECT_TRUE(comp.z2);
  EXPECT_TRUE(b::parseComponents(std::nullopt).tg);

  // The value 10 counts as on, so the text need not be exactly "1". The commented line in the next
  // check must not override autostart=0.
  EXPECT_TRUE(b::autostartOn("x=1\n  autostart=10\n"));
  EXPECT_FALSE(b::autostartOn("autostart=0\n#autostart=1\n"));

  // The process name may hold blanks and parentheses, so the fields have to be counted from the
  // last ")". S is field 3 there and the numbers 1 to 18 are fields 4 to 21, which makes 4242
  // field 22, the start time in /proc/<pid>/stat. A line with too few fields gives -1.
  EXPECT_EQ(b::statStartTicks("123 (a b) c) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 20"), 4242);
  EXPECT_EQ(b::statStartTicks("123 (x) S 1 2"), -1);
}

// The document from "state" once pred holds, asking for recomputes meanwhile.
json waitState(LineClient& c, const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 15s) {
  // A steady clock keeps the limit right even if the wall clock is set meanwhile. When time runs
  // out, the failure is recorded without stopping the test, and the caller goes on with the last
  // document seen.
  auto end = std::chrono::steady_clock::now() + limit;
  json last;
  while (std::chrono::steady_clock::now() < end) {
    c.request(R"({"cmd":"refresh"})");
    last = c.request(R"({"cmd":"state"})")["data"];
    if (pred(last)) return last;
    std::this_thread::sleep_for(300ms);
  }
  ADD_FAILURE() << "state never matched; last: " << last.dump();
  return last;
}

int tickCount(const BridgeEnv& env) {
  std::string t = readFileOr(env.fake + "/tick.count");
  // One newline stands for one tick run, so the difference of two readings is the number of
  // recomputes between them.
  return int(std::count(t.begin(), t.end(), '\n'));
}

TEST(BridgeState, DocumentFromFilesAndKeyOrder) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    // The files are written before env.start(), so the first computed document must already show
    // them.
    env.set("tick.out", tickLine(R"({"running":false,"tunnel_on":true,"tunnel_live":false,"phase":"stopped","active_name":"a","node_name":"n","error":"boom"})"));
    std::string wd = env.aux.file("wd");
    ::mkdir(wd.c_str(), 0755);
    writeFileOrDie(wd + "/enabled", " 1\n");
    // An empty file is enough here: the document below reports "active":true, so existence counts
    // and not content. The empty state file reads as "unknown", and the mode, which has no file,
    // as "auto".
    writeFileOrDie(wd + "/active", "");
    writeFileOrDie(wd + "/state", "");
    // Five lines, of which the empty one and the blank one are skipped, giving direct_apps 3. The
    // last line has no newline and must still count.
    writeFileOrDie(wd + "/exclude_apps.list", "a\n\n  \nb\nc");
    ::mkdir(env.data.file("zez").c_str(), 0755);
    writeFileOrDie(env.data.file("zez/enabled"), "1");
    // The test's own pid is sure to belong to a live process, so zez must be reported as running.
    writeFileOrDie(env.data.file("zez/pid"), std::to_string(::getpid()));
    // The "hs = 0" line is not a switch because of the blanks around the equals sign, so hs stays
    // true in the document while tg and ai go off.
    writeFileOrDie(env.data.file("components"), "tg=0\nai=0  \nhs = 0\n");
    ::mkdir(env.mod.file("zapret2").c_str(), 0755);
    writeFileOrDie(env.mod.file("zapret2/runtime.ini"), "autostart=10\n");
    ::mkdir(env.aux.file("z2panel").c_str(), 0755);
    writeFileOrDie(env.aux.file("z2panel/vpn.paused"), "");
    // 12x is not a whole number, so the code comes out as 0 and not as 12.
    writeFileOrDie(env.mod.file("module.prop"), "version=v1\nversionCode=12x\n");
    // A neighbour file that is a FIFO must not hang the engine.
    ::mkfifo(env.data.file("hotspot").c_str(), 0644);
    env.start();
    LineClient c(17830);
    auto r = c.request(R"({"cmd":"state"})", 15s);
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    auto [raw, err] = parseOJSON(r["data"].dump());
    std::vector<std::string> keys;
    for (auto it = raw.begin(); it != raw.end(); ++it) keys.push_back(it.key());
    // nlohmann's json sorts; check the order in the wire text instead.
    c.send(R"({"cmd":"state"})");
    auto line = c.readLine();
    ASSERT_TRUE(line);
    // Each key must stand further right than the one before. wd, z2 and hs occur again inside
    // "components", but find returns the first place, which is the top-level key as long as the
    // order holds.
    size_t prev = 0;
    for (const char* k : {"\"v\":", "\"seq\":", "\"now\":", "\"core\":", "\"core_ok\":", "\"core_stale\":",
                          "\"node_tag\":", "\"ping_ms\":", "\"since\":", "\"z2\":", "\"hs\":", "\"wd\":", "\"zez\":",
                          "\"components\":", "\"module\":"}) {
      size_t at = line->find(k);
      ASSERT_NE(at, std::string::npos) << k;
      EXPECT_GT(at, prev) << k << " out of order in " << *line;
      prev = at;
    }
    const json& d = r["data"];
    // Comparing whole objects also catches missing or extra keys; the order of keys plays no part
    // in it.
    EXPECT_EQ(d["core"], json::parse(R"({"running":false,"tunnel_on":true,"tunnel_live":false,"phase":"stopped","active_name":"a","node_name":"n","error":"boom"})"));
    EXPECT_EQ(d["core_ok"], true);
    // The tick reports no running core, so there is neither a node nor a start time. Both keys
    // stay in the document as null.
    EXPECT_EQ(d["node_tag"], nullptr);
    EXPECT_EQ(d["since"], nullptr);
    EXPECT_EQ(d["wd"], json::parse(R"({"enabled":true,"active":true,"state":"unknown","mode":"auto","direct_apps":3})"));
    EXPECT_EQ(d["zez"], json::parse(R"({"enabled":true,"running":true})"));
    EXPECT_EQ(d["components"], json::parse(R"({"wd":true,"z2":true,"ai":false,"tg":false,"hs":true})"));
    // vpn_paused comes from the mere existence of the empty file, and autostart from the value 10
    // in runtime.ini.
    EXPECT_EQ(d["z2"], json::parse(R"({"on":false,"degraded":false,"vpn_paused":true,"autostart":true})"));
    // The hotspot path is the FIFO made above, not a directory, so the values fall back to off and
    // zero.
    EXPECT_EQ(d["hs"], json::parse(R"({"enabled":false,"active":false,"clients":0})"));
    EXPECT_EQ(d["module"], json::parse(R"({"version":"v1","code":0,"bridge":"1.0.0"})"));
  });
}

TEST(BridgeState, EventsOnlyOnChangeAndFileEvents) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    std::string wd = env.aux.file("wd");
    ::mkdir(wd.c_str(), 0755);
    env.start();
    LineClient c(17830);
    c.request(R"({"cmd":"sub","args":{"topics":["state"]}})");
    // The subscription itself brings a first event with the present document; its seq is the base
    // for the checks that follow.
    auto ev = c.nextEvent("state", 15s);
    ASSERT_TRUE(ev);
    int64_t seq = (*ev)["data"]["seq"];
    // Nothing changes: a recompute gives no event, and "state" shows a newer
    // "now" with the same "seq".
    std::this_thread::sleep_for(1100ms);
    c.request(R"({"cmd":"refresh"})");
    EXPECT_FALSE(c.nextEvent("state", 1500ms));
    auto st = c.request(R"({"cmd":"state"})")["data"];
    EXPECT_EQ(st["seq"], seq);
    // The wait of 1.1 s before the refresh lets "now" move on even if it counts whole seconds, so
    // a strict comparison holds.
    EXPECT_GT(st["now"].get<int64_t>(), (*ev)["data"]["now"].get<int64_t>());

    // A burst of changes to watched names makes one recompute; an unwatched
    // name makes none.
    std::this_thread::sleep_for(1200ms);
    // The count is taken after a pause, so that a recompute still under way from the refresh is
    // not charged to the file writes.
    int before = tickCount(env);
    writeFileOrDie(wd + "/unrelated", "x");
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(tickCount(env), before) << "an unwatched name is ignored";
    // The three writes follow each other at once. One event with seq + 1 must carry them, which
    // the mode and state checks confirm.
    writeFileOrDie(wd + "/mode", "manual");
    writeFileOrDie(wd + "/state", "on");
    writeFileOrDie(wd + "/enabled", "1");
    ev = c.nextEvent("state", 5s);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["data"]["seq"], seq + 1);
    EXPECT_EQ((*ev)["data"]["wd"]["mode"], "manual");
    EXPECT_EQ((*ev)["data"]["wd"]["state"], "on");
    // A second recompute could come after the event has arrived, so the count is read only after a
    // further pause.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(tickCount(env), before + 1);

    // A directory that appears later is watched by the re-watch (30 s) —
    // meanwhile its changes still show at the next computation.
    ::mkdir(env.data.file("hotspot").c_str(), 0755);
    writeFileOrDie(env.data.file("hotspot/enabled"), "1");
    // waitState sends a refresh on each round, so the new directory shows up without depending on
    // a watch.
    auto d = waitState(c, [](const json& s) { return s["hs"]["enabled"] == true; });
    EXPECT_EQ(d["hs"]["enabled"], true);
  });
}

TEST(BridgeState, StatusGoesStaleThenCallsKick) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.set("tick.out", tickLine(R"({"running":false,"phase":"idle"})"));
    env.start();
    LineClient c(17830);
    auto d = waitState(c, [](const json& s) { return s["core_ok"] == true; });
    env.set("tick.fail", "");
    // tick.fail makes the status unavailable while the earlier one is still younger than the 120 s
    // limit of chooseCore. The document therefore keeps the old core part, phase "idle" included,
    // and marks it stale.
    d = waitState(c, [](const json& s) { return s["core_ok"] == false; });
    EXPECT_EQ(d["core_stale"], true);
    EXPECT_EQ(d["core"]["phase"], "idle");

    // Without state subscribers a call still recomputes 1.2 s and 4 s later,
    // and nothing recomputes periodically.
    env.unset("tick.fail");
    // waitState ended with a refresh of its own, so the count is read only once that recompute has
    // had time to finish.
    std::this_thread::sleep_for(1500ms);
    int before = tickCount(env);
    c.request(R"({"cmd":"call","args":{"b64":"e30="}})");
    std::this_thread::sleep_for(6s);
    // Six seconds cover both delayed recomputes, at 1.2 s and 4 s. Requiring exactly two more also
    // rules out a periodic one in between.
    EXPECT_EQ(tickCount(env), before + 2);
  });
}

TEST(BridgeState, ScreenOffSlowsThePeriodAtOnce) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    // The two periods lie far apart, 1 s against 1 h, so a few seconds of waiting are enough to
    // tell which one is in force.
    env.start({"-poll", "1s", "-poll-off", "1h"});
    LineClient c(17830);
    c.request(R"({"cmd":"sub","args":{"topics":["state"]}})");
    std::this_thread::sleep_for(1500ms);
    int a = tickCount(env);
    std::this_thread::sleep_for(3s);
    int b2 = tickCount(env);
    // Three seconds at a period of 1 s would give about three recomputes; two are enough, which
    // leaves room for a slow machine.
    EXPECT_GE(b2 - a, 2) << "screen on: about one computation a second";
    c.request(R"({"cmd":"hint","args":{"screen":false}})");
    std::this_thread::sleep_for(1200ms);
    // The pause before this count lets a recompute that was already running, or that the hint set
    // off, finish first. Three more seconds without a new one then show that the old period is
    // gone.
    int c1 = tickCount(env);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(tickCount(env), c1) << "screen off: the running 1 s timer was replaced";
  });
}

// Writes run/sing-box.json for the canned control API.
void writeCoreConfig(const BridgeEnv& env, const std::string& secret) {
  // The secret goes into the JSON text unescaped, so it must not hold quotes or backslashes. The
  // address has to match the one on which ControlApiWalk starts its canned API.
  writeFileOrDie(env.data.file("run/sing-box.json"),
                 R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:17892","secret":")" + secret +
                     R"("}}})");
}

TEST(BridgeState, ControlApiWalk) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    struct Case {
      const char* name;
      std::string secret;
      // Maps a request path to a pair of HTTP status and body.
      json answers;
      json tag;
      json ping;
    };
    // A node at the end of the walk. Its history holds two delays and the expected ping is 120, so
    // the last entry counts and not the first or the lowest.
    const json leaf = {200, {{"type", "VLESS"}, {"now", ""}, {"history", {{{"delay", 80}}, {{"delay", 120}}}}}};
    // The walk starts at "proxy" and follows "now" from group to group. Names are percent-encoded
    // in the path: "node a/b" is asked for as node%20a%2Fb. In the hop limit row, proxy, g1, g2
    // and g3 are requested; g4 is known from the answer of g3 but not asked, so it becomes the tag
    // without a ping. A delay of 0 gives no ping either.
    const Case cases[] = {
        {"selector to group to node", "s3cr3t",
         {{"/proxies/proxy", {200, {{"type", "Selector"}, {"now", "auto"}, {"history", json::array()}}}},
          {"/proxies/auto", {200, {{"type", "URLTest"}, {"now", "node a/b"}, {"history", json::array()}}}},
          {"/proxies/node%20a%2Fb", leaf}},
         "node a/b", 120},
        {"empty secret sends no header", "",
         {{"/proxies/proxy", {200, {{"type", "Selector"}, {"now", "n1"}, {"history", json::array()}}}},
          {"/proxies/n1", {200, {{"type", "Trojan"}, {"now", ""}, {"history", {{{"delay", 0}}}}}}}},
         "n1", nullptr},
        {"four hops at most", "k",
         {{"/proxies/proxy", {200, {{"type", "Selector"}, {"now", "g1"}, {"history", json::array()}}}},
          {"/proxies/g1", {200, {{"type", "Selector"}, {"now", "g2"}, {"history", json::array()}}}},
          {"/proxies/g2", {200, {{"type", "Fallback"}, {"now", "g3"}, {"history", json::array()}}}},
          {"/proxies/g3", {200, {{"type", "URLTest"}, {"now", "g4"}, {"history", json::array()}}}},
          {"/proxies/g4", leaf}},
         "g4", nullptr},
        {"failure keeps the deepest name", "k",
         {{"/proxies/proxy", {200, {{"type", "Selector"}, {"now", "g1"}, {"history", json::array()}}}},
          {"/proxies/g1", {500, "oops"}}},
         "g1", nullptr},
        {"proxy is never a tag", "k", {{"/proxies/proxy", {404, "no"}}}, nullptr, nullptr},
    };
    for (const auto& k : cases) {
      BridgeEnv env;
      env.set("tick.out", tickLine(R"({"running":true})"));
      writeCoreConfig(env, k.secret);
      writeFileOrDie(env.aux.file("answers.json"), k.answers.dump());
      BgProc api({"/usr/bin/python3", srcPath("tests/fakes/netfakes/cannedapi.py"), "--listen", "127.0.0.1:17892",
                  "--secret", k.secret, "--answers", env.aux.file("answers.json"), "--ready", env.aux.file("ready")});
      // The API must be ready before the engine starts, or the first computation could find nobody
      // on the port and give a document without a tag.
      ASSERT_TRUE(waitForFile(env.aux.file("ready"), 10s));
      env.start();
      LineClient c(17830);
      auto d = waitState(c, [](const json& s) { return s["core_ok"] == true; });
      EXPECT_EQ(d["node_tag"], k.tag) << k.name;
      EXPECT_EQ(d["ping_ms"], k.ping) << k.name;
      std::string log = readFileOr(env.aux.file("answers.json.log"));
      // 401 is HTTP's status for missing or wrong credentials, so its absence from the log shows
      // that the secret from the config file was presented as the API expects.
      EXPECT_EQ(log.find("401"), std::string::npos);
      if (std::string(k.name) == "four hops at most") {
        // The tag alone would not prove the limit, since g4 is named in the answer of g3. The log
        // shows that it was not requested.
        EXPECT_EQ(log.find("/proxies/g4"), std::string::npos) << log;
      }
      // The next case starts a new engine and connects to the same port, so this one has to be
      // gone by then.
      env.proc->stop();
    }
  });
}

TEST(BridgeState, CoreSinceAndZapretPid) {
  ZELK_REQUIRE_ROOT();
  NsOptions opt;
  opt.ownPids = true;
  inNamespaces([] {
    BridgeEnv env;
    env.set("tick.out", tickLine(R"({"running":true})"));
    // A copied binary named sing-box below a path holding "Zelkarn".
    std::string dir = env.aux.file("Zelkarn");
    ::mkdir(dir.c_str(), 0755);
    // Running a copy gives the process both the name sing-box and a path with "Zelkarn" in it;
    // cachedCoreStillValid looks at the same two things.
    writeFileOrDie(dir + "/sing-box", readFileOr("/bin/sleep"), 0755);
    BgProc core({dir + "/sing-box", "100"});
    // zapret2: a process whose command line says nfqws2, and its hook.
    BgProc z2({"/bin/bash", "-c", "exec -a nfqws2 sleep 100"});
    ::mkdir(env.aux.file("z2state").c_str(), 0755);
    env.start();
    LineClient c(17830);
    auto d = waitState(c, [](const json& s) { return s["since"].is_number(); });
    int64_t now = ::time(nullptr);
    // "since" is compared with time(), so it must be a wall-clock time in seconds. The 10 s leave
    // room for the start of the engine and the polling.
    EXPECT_NEAR(double(d["since"].get<int64_t>()), double(now), 10.0) << d.dump();
    // The nfqws2 process already runs, but without a pid file and hook z2 must be reported as off.
    EXPECT_EQ(d["z2"]["on"], false);

    // "0" in the pid file and the hook present: on, but degraded. A changed
    // pid text lists the hook again at once.
    ASSERT_EQ(runProc({"/usr/sbin/iptables", "-w", "-t", "mangle", "-N", "ZAPRET2_OUT"}).exitCode, 0);
    // The chain has to be created first, as iptables refuses a jump to a chain that does not
    // exist. The rule has no further match, which is the form hasZapretAnchor accepts.
    ASSERT_EQ(runProc({"/usr/sbin/iptables", "-w", "-t", "mangle", "-A", "OUTPUT", "-j", "ZAPRET2_OUT"}).exitCode, 0);
    writeFileOrDie(env.aux.file("z2state/nfqws2.pid"), "0\n");
    d = waitState(c, [](const json& s) { return s["z2"]["on"] == true && s["z2"]["degraded"] == true; });
    // The live nfqws2 with its hook.
    writeFileOrDie(env.aux.file("z2state/nfqws2.pid"), std::to_string(z2.pid) + "\n");
    // The exec in the bash command keeps the pid, so the number written to the file belongs to the
    // process that now shows nfqws2 on its command line.
    d = waitState(c, [](const json& s) { return s["z2"]["on"] == true && s["z2"]["degraded"] == false; });

    // The core stops: "since" goes back to null.
    core.stop();
    // The tick answer is changed together with the process, so that status and process table agree
    // that no core runs.
    env.set("tick.out", tickLine(R"({"running":false})"));
    d = waitState(c, [](const json& s) { return s["since"].is_null(); });
  }, opt);
}

TEST(BridgeState, TetheredClients) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    ::mkdir(env.data.file("hotspot").c_str(), 0755);
    writeFileOrDie(env.data.file("hotspot/active"), "");
    // One end of a veth pair takes the name wlan0, so that the neighbour table shows a device name
    // that countTetherClients counts.
    ASSERT_EQ(runProc({"/usr/sbin/ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "tpeer"}).exitCode, 0);
    ASSERT_EQ(runProc({"/usr/sbin/ip", "addr", "add", "192.168.43.1/24", "dev", "wlan0"}).exitCode, 0);
    ASSERT_EQ(runProc({"/usr/sbin/ip", "link", "set", "wlan0", "up"}).exitCode, 0);
    // The peer must be up as well, because a veth end has no carrier while its other end is down.
    ASSERT_EQ(runProc({"/usr/sbin/ip", "link", "set", "tpeer", "up"}).exitCode, 0);
    // The entry is put in by hand as reachable, so one client is listed although no real device
    // ever answers.
    ASSERT_EQ(runProc({"/usr/sbin/ip", "neigh", "replace", "192.168.43.2", "lladdr", "02:00:00:00:00:02", "dev", "wlan0",
                       "nud", "reachable"}).exitCode, 0);
    env.start();
    LineClient c(17830);
    auto d = waitState(c, [](const json& s) { return s["hs"]["clients"] == 1; });
    EXPECT_EQ(d["hs"]["active"], true);
  });
}

TEST(BridgeStream, BackoffAndLineFilter) {
  std::chrono::nanoseconds bo = 2s;
  std::vector<std::chrono::nanoseconds> seen;
  for (int i = 0; i < 5; i++) {
    bo = b::nextBackoff(1s, bo);
    seen.push_back(bo);
  }
  // A run of 1 s is short, so the wait doubles from 2 s on; 16 s would become 32 s and is capped
  // at 30 s, where it stays.
  EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{4s, 8s, 16s, 30s, 30s}));
  // After a run of 10 s or 12 s the wait drops back to 2 s, however long it had grown.
  EXPECT_EQ(b::nextBackoff(12s, 30s), 2s);
  EXPECT_EQ(b::nextBackoff(10s, 16s), 2s);
  struct Case {
    const char* line;
    const char* data;  // nullptr: dropped
  };
  // A forwarded line starts with { and ends with } once the blanks and the carriage return around
  // it are cut off. Log text, arrays and half objects are dropped.
  const Case cases[] = {{"ok", nullptr}, {"{", nullptr}, {"{}", "{}"}, {"  {\"a\":1}\r", "{\"a\":1}"},
                        {"{broken", nullptr}, {"[1]", nullptr}};
  for (const auto& c : cases) {
    std::string_view data;
    bool fwd = b::streamLineData(c.line, data);
    EXPECT_EQ(fwd, c.data != nullptr) << c.line;
    // The data is compared only for a forwarded line; for a dropped one the expected pointer is
    // null and must not be read as text.
    if (fwd) {
      EXPECT_EQ(data, c.data);
    }
  }
}

}  // namespace
}  // namespace zelk::test

// The manager app's tracking, the exemptions, the keeper's turns and the
// module's version, against the Android stand-ins (pm, cmd, am, getprop).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "bridge/appinfo.h"
#include "bridge/config.h"
#include "bridge/exempt.h"
#include "bridge/firewall.h"
#include "bridge/harness.h"
#include "bridge/keeper.h"
#include "bridge/log.h"
#include "common/gostr.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using bridge::AppInfo;

constexpr const char* kPkg = "com.zelkarn.manager";

// A packages list and user directories; the list's time can be set.
struct AppFiles {
  TempDir dir;
  bridge::Config cfg;
  AppFiles() {
    cfg.pkgList = dir.file("packages.list");
    cfg.userDir = dir.file("users");
    cfg.modDir = dir.file("mod");
    ::mkdir(cfg.userDir.c_str(), 0755);
    ::mkdir(cfg.modDir.c_str(), 0755);
  }
  void list(const std::string& text, time_t mtime) {
    writeFileOrDie(cfg.pkgList, text);
    timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, cfg.pkgList.c_str(), ts, 0);
  }
  void app(int id, time_t mtime) {
    list("com.other 10050 0 /data/user/0/com.other default 3003\n" + std::string(kPkg) + " " + std::to_string(id) +
             " 0 /data/user/0/x default 3003\n",
         mtime);
  }
  void user(int u) {
    std::string d = cfg.userDir + "/" + std::to_string(u);
    ::mkdir(d.c_str(), 0755);
    ::mkdir((d + "/" + kPkg).c_str(), 0755);
  }
};

struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
  AppInfo::Clock fn() {
    return [this] { return t; };
  }
};

TEST(BridgeAppInfo, AppIdAndUsers) {
  struct Case {
    const char* name;
    std::string list;  // empty: no file
    std::vector<std::string> userDirs;  // entries made below the user root
    std::vector<int64_t> uids;
  };
  const std::string line = std::string(kPkg) + " 10123 0 /data/user/0/x default 3003\n";
  const Case cases[] = {
      {"user 0 only", line, {"0"}, {10123}},
      {"users 0 and 10", line, {"10", "0"}, {10123, 1010123}},
      {"no user shows it", line, {}, {10123}},
      {"names that are not users", line, {"10", "abc", "-1"}, {1010123}},
      {"user ids past the uid range", line, {"0", "42949", "99999999999999", "9999999999999999999"},
       {10123, 4294910123}},
      {"leading zeros", std::string(kPkg) + " 0010123 0\n", {"00"}, {10123}},
      {"tabs between fields", std::string(kPkg) + "\t10123\t0\n", {"0"}, {10123}},
      {"system app id", std::string(kPkg) + " 1000 0 /x\n", {"0"}, {}},
      {"id not a number", std::string(kPkg) + " abc 0 /x\n", {"0"}, {}},
      {"no second field", std::string(kPkg) + "\n" + "com.zelkarn.manager.x 10200 0\n", {"0"}, {}},
      {"first matching line wins", line + std::string(kPkg) + " 10999 0\n", {"0"}, {10123}},
      {"no list", "", {"0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFiles f;
    if (!c.list.empty()) f.list(c.list, 1000);
    for (const auto& u : c.userDirs) {
      ::mkdir((f.cfg.userDir + "/" + u).c_str(), 0755);
      ::mkdir((f.cfg.userDir + "/" + u + "/" + kPkg).c_str(), 0755);
    }
    AppInfo app(f.cfg);
    (void)app.refresh();
    EXPECT_EQ(app.uids(), c.uids);
    EXPECT_EQ(app.key().empty(), c.uids.empty());
  }
}

// The keeper's ticks: 10 s apart on a fixed grid; after a turn that overran,
// one turn at once and then the grid again, never a burst of missed turns.
TEST(BridgeKeeper, TurnTimes) {
  using bridge::nextTurnAt;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Case {
    const char* name;
    std::chrono::milliseconds endedAfter;  // of the turn due at t0
    std::chrono::milliseconds next;       // from t0
  };
  const Case cases[] = {
      {"quick turn", 200ms, 10000ms},
      {"ended just before the next tick", 9999ms, 10000ms},
      {"ended on the next tick", 10000ms, 10000ms},
      {"overran by a little", 10500ms, 10000ms},
      {"overran several ticks", 35000ms, 30000ms},
      {"ended right on a later tick", 40000ms, 40000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = nextTurnAt(t0, t0 + c.endedAfter);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(next - t0), c.next);
    // The turn after a late one is back on the grid.
    auto after = nextTurnAt(next, std::max(next, t0 + c.endedAfter) + 100ms);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(after - next), 10000ms);
  }
}

TEST(BridgeAppInfo, RereadOnNewTimeOrAfter300s) {
  AppFiles f;
  FakeClock clock;
  f.app(10123, 1000);
  f.user(0);
  AppInfo app(f.cfg, clock.fn());
  EXPECT_TRUE(app.refresh());
  EXPECT_EQ(app.key(), "10123 [0]");

  // Same modification time: not read again within 300 s.
  f.app(10200, 1000);
  clock.t += 299s;
  EXPECT_FALSE(app.refresh());
  EXPECT_EQ(app.uids(), std::vector<int64_t>{10123});
  clock.t += 1s;
  EXPECT_TRUE(app.refresh());
  EXPECT_EQ(app.uids(), std::vector<int64_t>{10200});

  // A new time is read at once; a new user alone waits for the period.
  f.app(10123, 2000);
  clock.t += 1s;
  EXPECT_TRUE(app.refresh());
  EXPECT_EQ(app.uids(), std::vector<int64_t>{10123});
  f.user(10);
  EXPECT_FALSE(app.refresh());
  clock.t += 300s;
  EXPECT_TRUE(app.refresh());
  EXPECT_EQ(app.key(), "10123 [0 10]");
  clock.t += 300s;
  EXPECT_FALSE(app.refresh());  // read again, nothing changed

  // isApp: any user's uid of the app id; a miss reads a changed list once.
  EXPECT_TRUE(app.isApp(2010123));
  EXPECT_FALSE(app.isApp(10124));
  f.app(10124, 3000);
  EXPECT_TRUE(app.isApp(10124));
  EXPECT_FALSE(app.isApp(10123));
  f.app(9999, 4000);
  EXPECT_FALSE(app.isApp(9999));
}

TEST(BridgeAppInfo, ModuleVersion) {
  struct Case {
    const char* prop;  // nullptr: no file
    std::string version;
    int64_t code;
  };
  const Case cases[] = {
      {"id=x\nversion=v3.0.1\nversionCode=301\n", "v3.0.1", 301},
      {"version=  v3 beta \t\nversionCode= 42 \n", "v3 beta", 42},
      {"versionCode=30a\n", "", 0},
      {"versionCode=\nversion=\n", "", 0},
      {"version=a\nversion=b\nversionCode=1\nversionCode=2", "b", 2},
      {"Version=x\n version=y\nversioncode=5\n", "", 0},
      {"versionCode=-7\r\n", "", -7},
      {"versionCode=+12\n", "", 12},
      {"versionCode=1000000000000000000\n", "", 1000000000000000000},
      {"versionCode=9223372036854775807\n", "", 9223372036854775807},
      {"versionCode=9223372036854775808\n", "", 0},
      {"versionCode=--1\n", "", 0},
      {nullptr, "", 0},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.prop) writeFileOrDie(d.file("module.prop"), c.prop);
    auto mv = bridge::moduleVersion(d.path);
    EXPECT_EQ(mv.version, c.version) << (c.prop ? c.prop : "(none)");
    EXPECT_EQ(mv.code, c.code) << (c.prop ? c.prop : "(none)");
  }
}

// The Android stand-ins first on PATH, steered from a fresh directory.
struct Fakes {
  TempDir dir;
  ScopedPathPrefix path{srcPath("tests/fakes/android") + ":" + srcPath("tests/fakes/getprop")};
  ScopedEnv fakeDir{"ZELK_FAKE_DIR", dir.path.c_str()};
  Fakes() {
    bridge::resetAppPlatformState();
    bridge::initLog(dir.file("bridge.log"));
    set("pm.path.out", std::string("package:/data/app/") + kPkg + "/base.apk\n");
  }
  ~Fakes() { bridge::initLog(""); }
  void set(const std::string& name, const std::string& text) const { writeFileOrDie(dir.file(name), text); }
  void unset(const std::string& name) const { ::unlink(dir.file(name).c_str()); }
  std::vector<std::string> calls(const std::string& tool) const {
    std::vector<std::string> out;
    for (auto& l : split(readFileOr(dir.file(tool + ".calls")), "\n"))
      if (!l.empty()) out.push_back(l);
    return out;
  }
  void clearCalls() const {
    for (const char* t : {"pm", "cmd", "am", "getprop"}) ::unlink(dir.file(std::string(t) + ".calls").c_str());
  }
};

const std::vector<std::string> kAllLabels = {
    "deviceidle whitelist +com.zelkarn.manager",
    "RUN_ANY_IN_BACKGROUND",
    "RUN_IN_BACKGROUND",
    "AUTO_REVOKE_PERMISSIONS_IF_UNUSED",
    "SYSTEM_EXEMPT_FROM_POWER_RESTRICTIONS",
    "SYSTEM_EXEMPT_FROM_HIBERNATION",
    "SYSTEM_EXEMPT_FROM_SUSPENSION",
    "SYSTEM_EXEMPT_FROM_DISMISSIBLE_NOTIFICATIONS",
    "grant com.zelkarn.manager android.permission.POST_NOTIFICATIONS",
    "set-standby-bucket com.zelkarn.manager active",
};

TEST(BridgeExempt, TenCommandsInOrder) {
  Fakes f;
  f.set("pm.list.out", std::string("package:") + kPkg + "\n");
  json r = bridge::applyExemptions("request");
  EXPECT_EQ(r, json({{"installed", true}, {"ok", kAllLabels}, {"skipped", nullptr}, {"system_app", true}}));
  EXPECT_EQ(f.calls("cmd"), (std::vector<std::string>{
                                "deviceidle whitelist +com.zelkarn.manager",
                                "appops set com.zelkarn.manager RUN_ANY_IN_BACKGROUND allow",
                                "appops set com.zelkarn.manager RUN_IN_BACKGROUND allow",
                                "appops set com.zelkarn.manager AUTO_REVOKE_PERMISSIONS_IF_UNUSED ignore",
                                "appops set com.zelkarn.manager SYSTEM_EXEMPT_FROM_POWER_RESTRICTIONS allow",
                                "appops set com.zelkarn.manager SYSTEM_EXEMPT_FROM_HIBERNATION allow",
                                "appops set com.zelkarn.manager SYSTEM_EXEMPT_FROM_SUSPENSION allow",
                                "appops set com.zelkarn.manager SYSTEM_EXEMPT_FROM_DISMISSIBLE_NOTIFICATIONS allow",
                            }));
  EXPECT_EQ(f.calls("pm"), (std::vector<std::string>{
                               "path com.zelkarn.manager",
                               "grant com.zelkarn.manager android.permission.POST_NOTIFICATIONS",
                               "list packages -s com.zelkarn.manager",
                           }));
  EXPECT_EQ(f.calls("am"), std::vector<std::string>{"set-standby-bucket com.zelkarn.manager active"});
  EXPECT_NE(readFileOr(f.dir.file("bridge.log")).find("exemptions (request): ok 10, skipped []"), std::string::npos);
  EXPECT_TRUE(bridge::isSystemApp());

  // Not installed: nothing else runs, the system-app state stays.
  f.clearCalls();
  for (const char* answer : {"", "Error: package not found\n", "packages:\n"}) {
    f.set("pm.path.out", answer);
    EXPECT_EQ(bridge::applyExemptions("request"), json({{"installed", false}})) << answer;
  }
  EXPECT_EQ(f.calls("pm"), std::vector<std::string>(3, "path com.zelkarn.manager"));
  EXPECT_TRUE(f.calls("cmd").empty());
  EXPECT_TRUE(f.calls("am").empty());
  EXPECT_EQ(bridge::systemAppState(), 2);
}

TEST(BridgeExempt, SkippedRule) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // for the RUN_IN_BACKGROUND call
    bool skipped;
  };
  const Case cases[] = {
      {"exit code", {{"rc", "1"}}, true},
      {"exit code with a good text", {{"rc", "255"}, {"out", "Success\n"}}, true},
      {"error on stdout", {{"out", "Error: bad op\n"}}, true},
      {"Unknown on stderr", {{"err", "Unknown operation string: RUN_IN_BACKGROUND\n"}}, true},
      {"exception, mixed case", {{"err", "java.lang.SecurityException\n"}}, true},
      {"upper case", {{"out", "EXCEPTION\n"}}, true},
      {"split over the streams", {{"out", "unkn"}, {"err", "own"}}, true},
      {"quiet success", {}, false},
      {"chatty success", {{"out", "Set mode to allow\n"}, {"err", "warning: slow\n"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    for (const auto& [kind, text] : c.files) f.set("cmd.RUN_IN_BACKGROUND." + kind, text);
    json r = bridge::applyExemptions("boot");
    std::vector<std::string> ok = kAllLabels;
    if (c.skipped) ok.erase(ok.begin() + 2);
    EXPECT_EQ(r["ok"], json(ok));
    EXPECT_EQ(r["skipped"], c.skipped ? json({"RUN_IN_BACKGROUND"}) : json(nullptr));
    EXPECT_EQ(r["system_app"], false);
    std::string want = c.skipped ? "exemptions (boot): ok 9, skipped [RUN_IN_BACKGROUND]"
                                 : "exemptions (boot): ok 10, skipped []";
    EXPECT_NE(readFileOr(f.dir.file("bridge.log")).find(want), std::string::npos);
  }
  // Every command failing: nothing ok.
  Fakes f;
  for (const char* t : {"cmd.rc", "am.rc", "pm.grant.rc"}) f.set(t, "1");
  json r = bridge::applyExemptions("request");
  EXPECT_EQ(r["ok"], json(nullptr));
  EXPECT_EQ(r["skipped"], json(kAllLabels));
}

// Runs keeper turns with the turn number and the clock in the test's hands.
struct KeeperRig {
  AppFiles files;
  Fakes fakes;
  FakeClock clock;
  AppInfo app{files.cfg, clock.fn()};
  std::vector<std::vector<int64_t>> fw;  // uids of every chain repair
  int exemptRuns = 0;
  bool ended = false;
  bridge::Keeper k{files.cfg, app, [this] { ended = true; },
                   [this](const std::vector<int64_t>& u) { fw.push_back(u); },
                   [this] {
                     exemptRuns++;
                     (void)bridge::applyExemptions("boot");
                   },
                   {}};
  KeeperRig() {
    files.app(10123, 1000);
    files.user(0);
    (void)app.refresh();  // as the server does before the keeper starts
  }
  // What turn n did: chain repaired (with which uids), system-app checks
  // (the turn's own and an exemption run's), exemptions started.
  struct Did {
    bool fw = false;
    std::vector<int64_t> uids;
    int systemChecks = 0;
    bool exempt = false;
  };
  Did turn(int64_t n) {
    fw.clear();
    fakes.clearCalls();
    int before = exemptRuns;
    k.turn(n);
    Did d;
    d.fw = !fw.empty();
    if (d.fw) d.uids = fw.back();
    for (const auto& c : fakes.calls("pm"))
      if (c == "list packages -s com.zelkarn.manager") d.systemChecks++;
    d.exempt = exemptRuns > before;
    return d;
  }
};

TEST(BridgeKeeper, TurnsFollowTheCounterAndTheApp) {
  KeeperRig r;
  struct Step {
    int64_t n;
    std::function<void()> before;
    bool fw;
    std::vector<int64_t> uids;
    int systemChecks;
    bool exempt;
  };
  auto noBoot = [&] { r.fakes.set("getprop.sys.boot_completed.out", "0\n"); };
  auto boot = [&] { r.fakes.unset("getprop.sys.boot_completed.out"); };
  // systemChecks counts the turn's check and the exemption run's own.
  const Step steps[] = {
      // Before boot: the chain only, nothing asked of the package manager.
      {0, noBoot, true, {10123}, 0, false},
      {1, [&] { r.fakes.set("getprop.rc", "1"); r.fakes.set("getprop.sys.boot_completed.out", ""); }, false, {}, 0, false},
      // The first turn after boot checks at once (state unknown) and starts the run.
      {2, [&] { r.fakes.unset("getprop.rc"); boot(); }, false, {}, 2, true},
      {3, nullptr, false, {}, 0, false},
      {6, nullptr, true, {10123}, 0, false},
      {59, nullptr, false, {}, 0, false},
      {60, nullptr, true, {10123}, 1, false},
      {61, nullptr, false, {}, 0, false},
      // Reinstall with a new app id: chain and exemptions at the next turn.
      {62, [&] { r.files.app(10400, 2000); }, true, {10400}, 1, true},
      {63, nullptr, false, {}, 0, false},
      // A new user shows at the next read (300 s later).
      {64, [&] { r.files.user(10); }, false, {}, 0, false},
      {65, [&] { r.clock.t += 300s; }, true, {10400, 1010400}, 1, true},
      // Uninstalled: the chain drops the app, no run for an empty key.
      {66, [&] { r.files.list("com.other 10050 0\n", 3000); }, true, {}, 0, false},
      // Installed again under a new id.
      {67, [&] { r.files.app(10401, 4000); }, true, {10401, 1010401}, 1, true},
      {120, nullptr, true, {10401, 1010401}, 1, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("turn " + std::to_string(s.n));
    if (s.before) s.before();
    auto d = r.turn(s.n);
    EXPECT_EQ(d.fw, s.fw);
    EXPECT_EQ(d.uids, s.uids);
    EXPECT_EQ(d.systemChecks, s.systemChecks);
    EXPECT_EQ(d.exempt, s.exempt);
  }
  EXPECT_FALSE(r.ended);
  // The boot flag, once seen, is not asked again.
  r.fakes.clearCalls();
  r.turn(121);
  EXPECT_TRUE(r.fakes.calls("getprop").empty());
}

TEST(BridgeKeeper, SwitchesAndModuleMarkers) {
  {
    KeeperRig r;
    r.files.cfg.noFW = true;
    r.files.cfg.noExempt = true;
    auto d = r.turn(0);
    EXPECT_FALSE(d.fw);
    EXPECT_FALSE(d.exempt);
    EXPECT_EQ(d.systemChecks, 1);
    EXPECT_TRUE(r.fakes.calls("cmd").empty());
  }
  struct Case {
    const char* name;
    std::function<void(const std::string& mod)> make;
    bool off;
  };
  const Case cases[] = {
      {"present", [](const std::string&) {}, false},
      {"disable", [](const std::string& m) { writeFileOrDie(m + "/disable", ""); }, true},
      {"remove", [](const std::string& m) { writeFileOrDie(m + "/remove", ""); }, true},
      {"missing", [](const std::string& m) { std::filesystem::remove_all(m); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeeperRig r;
    c.make(r.files.cfg.modDir);
    EXPECT_EQ(bridge::moduleOff(r.files.cfg.modDir), c.off);
    auto d = r.turn(0);
    EXPECT_EQ(r.ended, c.off);
    EXPECT_EQ(d.fw, !c.off);  // an ended turn does nothing else
  }
}


// The manager app 10123 for user 0, in the bridge's fixture.
void installApp(BridgeEnv& env) {
  writeFileOrDie(env.aux.file("packages.list"), std::string(kPkg) + " 10123 0 /data/user/0/x default 3003\n");
  ::mkdir(env.aux.file("users/0").c_str(), 0755);
  ::mkdir(env.aux.file("users/0/" + std::string(kPkg)).c_str(), 0755);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : split(text, "\n"))
    if (!l.empty()) out.push_back(l);
  return out;
}

TEST(BridgeKeeper, ExemptionRunsFollowOneAnother) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.useAndroidFakes();
    installApp(env);
    std::string fd = env.androidDir();
    writeFileOrDie(fd + "/pm.path.out", "package:/data/app/x/base.apk\n");
    writeFileOrDie(fd + "/pm.list.out", "package:com.zelkarn.manager\n");
    writeFileOrDie(fd + "/cmd.deviceidle.sleep", "0.3");
    env.start();
    // The keeper's boot run is under way; two requests follow it.
    LineClient a(17830), b(17830);
    a.send(R"({"cmd":"app.exempt","id":"a"})");
    b.send(R"({"cmd":"app.exempt","id":"b"})");
    for (LineClient* c : {&a, &b}) {
      auto line = c->readLine(20s);
      ASSERT_TRUE(line);
      json r = json::parse(*line);
      EXPECT_EQ(r["ok"], true);
      EXPECT_EQ(r["data"], json({{"installed", true}, {"ok", kAllLabels}, {"skipped", nullptr}, {"system_app", true}}));
    }
    // Three whole runs (the keeper's may end last), one after another: each
    // starts with the device-idle call and none starts inside another.
    ASSERT_TRUE(eventually([&] { return env.log().find("exemptions (boot)") != std::string::npos; }, 10s));
    auto calls = lines(readFileOr(fd + "/cmd.calls"));
    ASSERT_EQ(calls.size(), 24u);
    for (size_t i = 0; i < calls.size(); i++)
      EXPECT_EQ(hasPrefix(calls[i], "deviceidle"), i % 8 == 0) << i << ": " << calls[i];
    std::string log = env.log();
    EXPECT_NE(log.find("exemptions (boot): ok 10, skipped []"), std::string::npos) << log;
    EXPECT_NE(log.find("exemptions (request): ok 10, skipped []"), std::string::npos) << log;
    // hello tells what the runs learnt.
    EXPECT_EQ(a.request(R"({"cmd":"hello"})")["data"]["system_app"], true);
  });
}

TEST(BridgeKeeper, ExemptionsSwitchedOff) {
  ZELK_REQUIRE_ROOT();
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? ".no-appexempt" : "-no-exempt");
    inNetns([marker] {
      BridgeEnv env;
      env.useAndroidFakes();
      installApp(env);
      writeFileOrDie(env.androidDir() + "/pm.path.out", "package:/data/app/x/base.apk\n");
      if (marker) writeFileOrDie(env.mod.file(".no-appexempt"), "");
      env.start(marker ? std::vector<std::string>{} : std::vector<std::string>{"-no-exempt"});
      LineClient c(17830);
      auto r = c.request(R"({"cmd":"app.exempt","id":5})");
      EXPECT_EQ(r.value("error", ""), "exemptions are off (.no-appexempt)");
      // The keeper's first turn is over once it has asked the package
      // manager about a system app; no exemption was tried.
      ASSERT_TRUE(eventually([&] { return !readFileOr(env.androidDir() + "/pm.calls").empty(); }));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(readFileOr(env.androidDir() + "/pm.calls"), "list packages -s com.zelkarn.manager\n");
      EXPECT_FALSE(std::filesystem::exists(env.androidDir() + "/cmd.calls"));
    });
  }
}

// Requests pipelined while a run is under way wait in a bounded line: one
// runs, sixteen wait, the rest are refused at once.
TEST(BridgeKeeper, PipelinedExemptionRequestsAreBounded) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.useAndroidFakes();
    installApp(env);
    std::string fd = env.androidDir();
    writeFileOrDie(fd + "/pm.path.out", "package:/data/app/x/base.apk\n");
    writeFileOrDie(fd + "/getprop.sys.boot_completed.out", "0\n");  // no boot run of the keeper
    writeFileOrDie(fd + "/cmd.deviceidle.sleep", "3");
    env.start();
    LineClient c(17830);
    const int n = 20;
    // The first run is under way (held in its first command) while the
    // others arrive; then the runs go quickly.
    c.send(R"({"cmd":"app.exempt","id":0})");
    ASSERT_TRUE(eventually([&] { return !readFileOr(fd + "/cmd.calls").empty(); }, 10s));
    for (int i = 1; i < n; i++) c.send(R"({"cmd":"app.exempt","id":)" + std::to_string(i) + "}");
    ::unlink((fd + "/cmd.deviceidle.sleep").c_str());
    std::vector<int> ok, refused;
    for (int i = 0; i < n; i++) {
      auto line = c.readLine(60s);
      ASSERT_TRUE(line) << "reply " << i;
      json r = json::parse(*line);
      if (r["ok"] == true) {
        EXPECT_EQ(r["data"]["installed"], true);
        ok.push_back(r["id"]);
      } else {
        EXPECT_EQ(r["error"], "too many requests at once");
        refused.push_back(r["id"]);
      }
    }
    std::sort(ok.begin(), ok.end());
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(ok, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(refused, (std::vector<int>{17, 18, 19}));
  });
}

TEST(BridgeKeeper, ModuleOffEndsTheService) {
  ZELK_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::function<void(BridgeEnv&)> act;
  };
  const Case cases[] = {
      {"disable", [](BridgeEnv& e) { writeFileOrDie(e.mod.file("disable"), ""); }},
      {"remove", [](BridgeEnv& e) { writeFileOrDie(e.mod.file("remove"), ""); }},
      {"module directory gone", [](BridgeEnv& e) { std::filesystem::remove_all(e.mod.path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inNetns([&c] {
      BridgeEnv env;
      env.manageFW = true;
      env.useAndroidFakes();
      installApp(env);
      env.start();
      auto hasChain = [] { return runProc({"/usr/sbin/iptables", "-S"}).out.find("ZELK_BRG") != std::string::npos; };
      ASSERT_TRUE(eventually(hasChain));
      c.act(env);
      int st = env.proc->waitExit(12s);
      ASSERT_NE(st, -1) << "still running";
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
      EXPECT_FALSE(hasChain()) << runProc({"/usr/sbin/iptables", "-S"}).out;
      EXPECT_FALSE(std::filesystem::exists(env.data.file("bridge.pid")));
      EXPECT_NE(env.log().find("stopping: module disabled or removed"), std::string::npos) << env.log();
    });
  }
}

}  // namespace
}  // namespace zelk::test

// "settings.set": strict decoding of the patch, and which reload a running
// daemon is asked for (over the stand-in daemon).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "controller/api/settings_patch.h"
#include "controller/core/paths.h"
#include "support/bgproc.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::TempDir;

// The base each case patches. The secret and the version differ from the values the cases try to
// write ("other" and 1), so a patch that got through would show. The one group, "Work", shows
// whether a patch kept or replaced the list.
Settings stored() {
  Settings s = defaultSettings();
  s.clash_secret = "secret";
  s.settings_version = 6;
  AppGroup g;
  g.id = "ga";
  g.name = "Work";
  g.apps = {"com.a"};
  s.groups = {g};
  return s;
}

TEST(SettingsPatch, StrictTypes) {
  // The message names the field by its dotted path without an index, and the type is that of the
  // innermost value: a number inside "apps" fails as string, while a string in place of the whole
  // list fails as []string.
  struct Case {
    const char* patch;
    const char* wantErr;  // "" for success
  } cases[] = {
      {R"({"autostart":"yes"})", "неверные настройки: json: cannot unmarshal string into field autostart of type bool"},
      {R"({"sub_update_hours":1.5})", "неверные настройки: json: cannot unmarshal number into field sub_update_hours of type int64"},
      {R"({"sub_update_hours":1e300})", "неверные настройки: json: cannot unmarshal number into field sub_update_hours of type int64"},
      {R"({"apps":"com.a"})", "неверные настройки: json: cannot unmarshal string into field apps of type []string"},
      {R"({"apps":["com.a",5]})", "неверные настройки: json: cannot unmarshal number into field apps of type string"},
      {R"({"groups":[{"name":5}]})", "неверные настройки: json: cannot unmarshal number into field groups.name of type string"},
      {R"({"groups":[{"apps":[true]}]})", "неверные настройки: json: cannot unmarshal boolean into field groups.apps of type string"},
      {R"({"groups":{}})", "неверные настройки: json: cannot unmarshal object into field groups of type []AppGroup"},
      {R"([1])", "json: cannot unmarshal array into map[string]value"},
      {R"({"sub_update_hours":2.0})", ""},
      {R"({"groups":[null,{"name":"X","extra":1}]})", ""},
      {R"({"no_such_key":{"deep":[1]}})", ""},
  };
  for (const auto& c : cases) {
    json patch = json::parse(c.patch);
    // Each case starts from a fresh stored(), so their order doesn't matter. The patch goes in by
    // pointer because a null pointer is an input of its own, tried in the next test.
    auto [p, err] = applySettingsPatch(stored(), &patch);
    // The whole message is compared; on success it must be empty.
    EXPECT_EQ(err.msg(), c.wantErr) << c.patch;
  }
}

TEST(SettingsPatch, ValuesAndReloadKind) {
  struct Case {
    const char* patch;
    // The expected p.full. It can be true with nothing changed: settings_version and an unknown
    // key both ask for the full reload, while the ignored clash_secret does not.
    bool full;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {R"({"clash_secret":"other"})", false, [](const Settings& s) { EXPECT_EQ(s.clash_secret, "secret"); }},
      {R"({"settings_version":1})", true, [](const Settings& s) { EXPECT_EQ(s.settings_version, 6); }},
      {R"({"no_such_key":1})", true, [](const Settings& s) { EXPECT_EQ(s.app_mode, stored().app_mode); }},
      {R"({"sub_update_hours":2.0,"autostart":true})", false, [](const Settings& s) {
         // 2.0 counts as an integer because it has no fraction; 1.5 is refused in the test above.
         EXPECT_EQ(s.sub_update_hours, 2);
         EXPECT_TRUE(s.autostart);
       }},
      // null is the zero value (normalisation comes with the save).
      {R"({"ai_apps":null,"dns_remote":null,"vpn_pause":null})", true, [](const Settings& s) {
         EXPECT_TRUE(s.ai_apps.empty());
         EXPECT_EQ(s.dns_remote, "");
         EXPECT_FALSE(s.vpn_pause);
       }},
      {R"({"groups":[null]})", false, [](const Settings& s) {
         // A null element isn't dropped: it becomes an empty group, and the patched list replaces
         // the stored one, so "Work" is gone.
         ASSERT_EQ(s.groups.size(), 1u);
         EXPECT_EQ(s.groups[0].name, "");
       }},
      {"{}", false, [](const Settings& s) { EXPECT_EQ(s.groups[0].name, "Work"); }},
  };
  for (const auto& c : cases) {
    json patch = json::parse(c.patch);
    auto [p, err] = applySettingsPatch(stored(), &patch);
    // Must be an ASSERT: after an error the checks below would read a result that means nothing.
    ASSERT_FALSE(err) << c.patch << ": " << err.msg();
    EXPECT_EQ(p.full, c.full) << c.patch;
    c.check(p.next);
  }
  // No patch at all succeeds and, like "{}", asks for no full reload.
  auto [p, err] = applySettingsPatch(stored(), nullptr);
  EXPECT_FALSE(err);
  EXPECT_FALSE(p.full);
}

// The stand-in daemon records each reload signal and whether store.lock was
// free while it handled it.
struct DaemonRig {
  // Members are destroyed in reverse order, so daemon goes before the directories its process
  // works in.
  TempDir data, mod;
  std::map<std::string, std::string> env;
  std::unique_ptr<test::BgProc> daemon;

  DaemonRig() {
    env = test::ctlEnv(data, mod);
    api(R"({"cmd":"settings.get"})");  // creates settings.json
    daemon = std::make_unique<test::BgProc>(
        std::vector<std::string>{test::srcPath("tests/fakes/fakedaemon/fakedaemon.py"), "zelkctl", "daemon"}, env);
    // Without this wait the first request could run before the daemon is up, and its signal would
    // be missing from the log.
    EXPECT_TRUE(test::waitForFile(run("daemon.pid"), std::chrono::seconds(10)));
  }
  std::string run(const std::string& n) const { return data.path + "/run/" + n; }
  std::string settingsBytes() const { return test::readFileOr(data.path + "/settings.json"); }
  // Runs one zelkctl process per request. A refused request also exits with 0; the failure is only
  // in the reply's "ok" and "error".
  json api(const std::string& req) {
    test::ProcResult r = test::runProc({test::binPath("zelkctl"), "api", req}, env, "", 120);
    EXPECT_EQ(r.exitCode, 0);
    auto [doc, err] = parseJSON(r.out);
    EXPECT_FALSE(err) << r.out << r.err;
    return doc;
  }
  // Reading empties the log, so each call returns only what came since the last one. No log file
  // reads as "", which means no signal.
  std::string signals() {
    std::string s = test::readFileOr(run("fakedaemon.log"));
    std::filesystem::remove(run("fakedaemon.log"));
    return s;
  }
};

TEST(SettingsSet, SignalsOverStandInDaemon) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    DaemonRig rig;
    // A node the running configuration carries, whose switch must fail:
    // no core answers in this namespace.
    test::writeFileOrDie(rig.run("tags.json"), R"({"n1":"node-1"})");
    // The cases share one rig and run in order, each on the settings the last one left. The first
    // "groups" case adds "ga" and gets USR2; the next changes only its apps and gets USR1.
    struct Case {
      const char* args;
      const char* wantSignals;
      bool changes;
      const char* wantErr;  // prefix
    } cases[] = {
        {R"({"clash_secret":"x"})", "USR1 lock=free\n", false, ""},
        {"null", "USR1 lock=free\n", false, ""},
        {R"({"no_such":1})", "USR2 lock=free\n", false, ""},
        {R"({"autostart":true})", "USR1 lock=free\n", true, ""},
        {R"({"dns_remote":"https://9.9.9.9/dns-query"})", "USR2 lock=free\n", true, ""},
        {R"({"groups":[{"id":"ga","name":"Work","apps":["com.a"]}]})", "USR2 lock=free\n", true, ""},
        {R"({"groups":[{"id":"ga","name":"Work","apps":["com.b"]}]})", "USR1 lock=free\n", true, ""},
        {R"({"autostart":"yes"})", "", false, "неверные настройки: "},
        {R"({"sub_update_hours":1.5})", "", false, "неверные настройки: "},
        {R"({"groups":[{"apps":"com.c"}]})", "", false, "неверные настройки: "},
        {"[1]", "", false, "json: cannot unmarshal"},
        // The switch fails: the settings are saved and come back with the
        // error, and no signal is sent.
        {R"({"selected_node":"n1","autostart":false})", "", true, "не удалось переключить узел: "},
    };
    for (const auto& c : cases) {
      std::string before = rig.settingsBytes();
      // args is spliced in as raw JSON text, which lets a case send null or an array.
      json reply = rig.api(std::string(R"({"cmd":"settings.set","args":)") + c.args + "}");
      std::string err = reply.value("error", "");
      // A prefix test: rfind at position 0 matches only at the start. An empty wantErr matches any
      // error, so the "ok" check below is what proves success.
      EXPECT_EQ(err.rfind(c.wantErr, 0), 0u) << c.args << ": " << err;
      EXPECT_EQ(reply["ok"], std::string(c.wantErr).empty()) << c.args;
      // The settings come back whenever they were saved, which includes the failed node switch; a
      // patch that fails to decode returns none.
      bool saved = std::string(c.wantErr).empty() || std::string(c.wantErr) == "не удалось переключить узел: ";
      EXPECT_EQ(reply.contains("data"), saved) << c.args;
      // Read in every case, even when no signal is expected, so that a stray line can't carry over
      // into the next one.
      EXPECT_EQ(rig.signals(), c.wantSignals) << c.args;
      // Compares the file's bytes, apart from the signal: an ignored clash_secret still sends USR1
      // but must leave the file as it was.
      EXPECT_EQ(rig.settingsBytes() != before, c.changes) << c.args;
    }
    // A reload that reports an error: the settings come back with it.
    test::writeFileOrDie(rig.run("fakedaemon.json"), R"({"reload_error":"core failed"})");
    // The last case in the table left autostart false, so true is a real change here.
    json reply = rig.api(R"({"cmd":"settings.set","args":{"autostart":true}})");
    EXPECT_EQ(reply["error"], "core failed");
    EXPECT_EQ(reply["data"]["autostart"], true);
  });
}

}  // namespace
}  // namespace zelk

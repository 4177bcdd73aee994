/*
 * Checks how a status snapshot is built from files on disk and how it is turned into text and
 * JSON. The first tests need no files: they fill a StatusInfo or Settings by hand and compare the
 * formatted result. The fixture tests point the controller at temp directories, write state,
 * settings, node and subscription files, and then call getStatus() with no daemon present. Paths
 * must be set before any of those files is written, because the file names are derived from them.
 */
#include "controller/api/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "controller/core/paths.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::TempDir;
using test::writeFileOrDie;

// Units change at each factor of 1024 and one decimal is kept, so 1536 gives 1.5 КБ while 1023
// stays in bytes. ТБ is the last unit: 5 ТБ times 1024 prints as 5120.0 ТБ. A negative value such
// as -5 is printed in bytes with its sign.
TEST(Human, UnitsAndRounding) {
  struct Case {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0.0 Б"},
      {1023, "1023.0 Б"},
      {1024, "1.0 КБ"},
      {1536, "1.5 КБ"},
      {1048576, "1.0 МБ"},
      {1073741824, "1.0 ГБ"},
      {1099511627776, "1.0 ТБ"},
      {5LL * 1099511627776 * 1024, "5120.0 ТБ"},
      {-5, "-5.0 Б"},
  };
  for (const auto& c : cases) EXPECT_EQ(human(c.in), c.want) << c.in;
}

// The base snapshot for the text cases. The totals are picked to print as round figures: 1536 as
// 1.5 КБ and 1048576 as 1.0 МБ. A change here alters the expected text of almost all cases below.
StatusInfo running() {
  StatusInfo st;
  st.running = true;
  st.phase = "running";
  st.mode = "tproxy";
  st.apps_count = 3;
  st.uids = 4;
  st.v6 = "block";
  st.nodes = 2;
  st.node_name = "Авто (лучший пинг)";
  st.up = 1536;
  st.down = 1048576;
  st.conns = 7;
  return st;
}

// Each case changes a few fields of the base snapshot and compares the whole text, so a line that
// appears, vanishes or moves is noticed.
TEST(StatusText, Lines) {
  struct Case {
    const char* name;
    std::function<void(StatusInfo&)> set;
    std::string want;
  } cases[] = {
      {"running", [](StatusInfo&) {},
       "Zelkarn 3.0.1: ● работает\n"
       "  режим: tproxy, приложений: 3 (uid: 4), IPv6: block\n"
       "  узел: Авто (лучший пинг)\n"
       "  трафик: ↑1.5 КБ ↓1.0 МБ, соединений: 7\n"},
      {"restarting with active node", [](StatusInfo& s) {
         s.phase = "restarting";
         // The active node follows an arrow when it is set and differs from the selection's name.
         // The next case makes the two equal, and the arrow goes away.
         s.active_name = "NL-1";
       },
       "Zelkarn 3.0.1: ◐ перезапуск ядра\n"
       "  режим: tproxy, приложений: 3 (uid: 4), IPv6: block\n"
       "  узел: Авто (лучший пинг) → NL-1\n"
       "  трафик: ↑1.5 КБ ↓1.0 МБ, соединений: 7\n"},
      {"active equals selection", [](StatusInfo& s) { s.active_name = s.node_name; },
       "Zelkarn 3.0.1: ● работает\n"
       "  режим: tproxy, приложений: 3 (uid: 4), IPv6: block\n"
       "  узел: Авто (лучший пинг)\n"
       "  трафик: ↑1.5 КБ ↓1.0 МБ, соединений: 7\n"},
      {"no nodes, ai via gateways", [](StatusInfo& s) {
         // Without nodes the line with the selected node gives way to a note that just the AI part
         // works.
         s.nodes = 0;
         s.ai_on = true;
         s.ai_route = "gateway";
         s.ai_uids = 9;
       },
       "Zelkarn 3.0.1: ● работает\n"
       "  режим: tproxy, приложений: 3 (uid: 4), IPv6: block\n"
       "  обход ИИ: публичные шлюзы, приложений ИИ (uid): 9\n"
       "  узлов нет — работает только обход ИИ\n"
       "  трафик: ↑1.5 КБ ↓1.0 МБ, соединений: 7\n"},
      {"ai other route, warning and error", [](StatusInfo& s) {
         s.ai_on = true;
         // This route has no label, so the text before the comma is empty. The count is 0 because
         // the case leaves ai_uids unset.
         s.ai_route = "auto";
         s.error = "e";
         s.warning = "w";
       },
       "Zelkarn 3.0.1: ● работает\n"
       "  режим: tproxy, приложений: 3 (uid: 4), IPv6: block\n"
       "  обход ИИ: , приложений ИИ (uid): 0\n"
       "  узел: Авто (лучший пинг)\n"
       "  трафик: ↑1.5 КБ ↓1.0 МБ, соединений: 7\n"
       "  ошибка: e\n"
       "  внимание: w\n"},
      {"stopped ignores running-only lines", [](StatusInfo& s) {
         // The phase is still "running" from the base snapshot, so the headline must follow the
         // flag. The AI line is left out, but the hint about leftover rules is printed.
         s.running = false;
         s.ai_on = true;
         s.stale = true;
       },
       "Zelkarn 3.0.1: ■ остановлен\n"
       "  остались правила от аварийно завершённой службы — выполните: zelkctl cleanup\n"},
  };
  for (const auto& c : cases) {
    StatusInfo st = running();
    c.set(st);
    EXPECT_EQ(statusText(st), c.want) << c.name;
  }
}

TEST(SelectionName, AutoFavoritesAndGoneNodes) {
  // "c" exists but is not usable (its subscription is off): it is no
  // favourite the auto group can use.
  std::map<std::string, std::string> names = {{"a", "Node A"}, {"b", "Node B"}, {"c", "Node C"}};
  // Favourites are counted against this set and not against the names: {"a","c"} gives 1, and
  // {"c"} alone falls back to the plain auto name. A node picked directly needs just a name, so
  // "c" still shows as Node C, while an unknown id gives an empty string.
  std::set<std::string> usable = {"a", "b"};
  struct Case {
    std::string selected;
    std::vector<std::string> favorites;
    bool autoAll;
    std::string want;
  } cases[] = {
      {"auto", {}, false, "Авто (лучший пинг)"},
      {"auto", {"a", "b", "gone"}, false, "Авто из избранных (2)"},
      {"auto", {"a", "b", "gone"}, true, "Авто (лучший пинг)"},
      {"auto", {"gone"}, false, "Авто (лучший пинг)"},
      {"auto", {"c"}, false, "Авто (лучший пинг)"},
      {"auto", {"a", "c"}, false, "Авто из избранных (1)"},
      {"b", {}, false, "Node B"},
      {"c", {}, false, "Node C"},
      {"gone", {}, false, ""},
  };
  for (const auto& c : cases) {
    Settings s = defaultSettings();
    s.selected_node = c.selected;
    s.favorites = c.favorites;
    // When set, favourites are ignored and the auto group covers all nodes.
    s.auto_all = c.autoAll;
    EXPECT_EQ(selectionName(s, names, usable), c.want) << c.selected << " " << c.favorites.size();
  }
}

TEST(StatusJSON, KeyOrderAndOmittedKeys) {
  StatusInfo st;
  ojson j = statusToJSON(st);
  // These keys are left out while they hold their default values, so a reader of the JSON has to
  // accept that they are missing.
  for (const char* k : {"reload_error", "net_dev", "udp_broken", "fake_ip", "routes", "active_id", "vpn"})
    EXPECT_FALSE(j.contains(k)) << k;
  EXPECT_EQ(j.begin().key(), "running");
  EXPECT_EQ(j["version"], "3.0.1");
  EXPECT_TRUE(j["caps"].is_object());
  st.reload_error = "r";
  st.udp_broken = true;
  RouteInfo r;
  r.name = "Основной";
  // The key is for internal use and must not reach the JSON, even when it is set as it is here.
  r.key = "main";
  st.routes.push_back(r);
  // The JSON is a copy of the values at the time of the call, so it has to be built again after
  // the changes.
  j = statusToJSON(st);
  EXPECT_EQ(j["reload_error"], "r");
  EXPECT_EQ(j["udp_broken"], true);
  ASSERT_EQ(j["routes"].size(), 1u);
  EXPECT_FALSE(j["routes"][0].contains("key"));
  EXPECT_FALSE(j["routes"][0].contains("same"));
  EXPECT_EQ(j["routes"][0]["index"], -1);
}

// gtest builds a new fixture for each test, so each one starts with empty directories. The run
// directory is created after setPaths(), which decides where it lies.
struct StatusFixture : ::testing::Test {
  TempDir mod, data;
  void SetUp() override {
    setPaths(mod.path, data.path);
    ::mkdir(runDir().c_str(), 0700);
  }
};

// No daemon.pid is written, so the daemon counts as dead throughout. "running" and "restarting"
// then become "stopped" with the crash text, which replaces an older error, while "error" and
// "stopping" are kept. Stale depends on rules.applied alone and not on the phase.
TEST_F(StatusFixture, SnapshotWithoutDaemon) {
  struct Case {
    const char* name;
    std::string state;
    bool rules;
    std::string phase, error;
    bool stale;
  } cases[] = {
      {"no state", "", false, "stopped", "", false},
      {"died running", R"({"phase":"running","error":"old"})", true, "stopped", "служба была остановлена аварийно", true},
      {"died restarting", R"({"phase":"restarting"})", false, "stopped", "служба была остановлена аварийно", false},
      {"error stays", R"({"phase":"error","error":"boom"})", false, "error", "boom", false},
      {"stopping stays", R"({"phase":"stopping"})", true, "stopping", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(runFile("state.json").c_str());
    ::unlink(runFile("rules.applied").c_str());
    // An empty string stands for no state file at all, not for an empty one. The files were
    // removed above so that the previous case leaves nothing behind.
    if (!c.state.empty()) writeFileOrDie(runFile("state.json"), c.state);
    if (c.rules) writeFileOrDie(runFile("rules.applied"), "");
    StatusInfo st = getStatus();
    EXPECT_FALSE(st.running);
    EXPECT_FALSE(st.tunnel_live);
    EXPECT_EQ(st.phase, c.phase);
    EXPECT_EQ(st.error, c.error);
    EXPECT_EQ(st.stale, c.stale);
    EXPECT_EQ(st.uptime, 0);
  }
}

TEST_F(StatusFixture, SnapshotCopiesSettingsAndCounts) {
  Settings s = defaultSettings();
  s.apps = {"com.a.b", "com.c.d"};
  // The group's app is not among the main apps, so it adds to the count: 2+1 gives the 3 expected
  // below.
  s.groups = {AppGroup{"g1", "G", {"com.e.f"}, {}, false}};
  s.tg_ws = true;
  s.favorites = {"n1"};
  ASSERT_FALSE(saveSettings(s));
  writeFileOrDie(dataFile("subs.json"), R"([{"id":"s1","enabled":false},{"id":"s2","enabled":true}])");
  // Two of the four nodes are usable: n1 has no subscription and n3 has an enabled one. n2 is out
  // because its subscription is off, and n4 because it has neither a singbox nor an xray part.
  writeFileOrDie(dataFile("nodes.json"), R"([
    {"id":"n1","sub_id":"","name":"Manual","singbox":{"type":"direct"}},
    {"id":"n2","sub_id":"s1","name":"Off","singbox":{"type":"direct"}},
    {"id":"n3","sub_id":"s2","name":"On","xray":{"main":{}}},
    {"id":"n4","sub_id":"s2","name":"Empty"}
  ])");
  writeFileOrDie(runFile("tgws.json"), R"({"ws_auto":3,"ws_proxy":5})");
  StatusInfo st = getStatus();
  EXPECT_EQ(st.apps_count, 3);
  // Subscriptions are counted whether enabled or not, unlike nodes.
  EXPECT_EQ(st.subs, 2);
  EXPECT_EQ(st.nodes, 2);
  EXPECT_TRUE(st.tg_on);
  EXPECT_TRUE(st.tg_proxy);
  // The counters are read although no daemon runs; the tg setting is what lets them through.
  EXPECT_EQ(st.tg_ws_auto, 3);
  EXPECT_EQ(st.tg_ws_proxy, 5);
  EXPECT_EQ(st.node_id, "auto");
  // The favourite n1 is usable, so the name tells of one favourite and not of the best ping.
  EXPECT_EQ(st.node_name, "Авто из избранных (1)");
  EXPECT_TRUE(st.ai_on);
  EXPECT_EQ(st.version, "3.0.1");
}

}  // namespace
}  // namespace zelk

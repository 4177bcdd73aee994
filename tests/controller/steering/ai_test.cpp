/*
 * Checks which app uids get the AI route and what the status document reports about it. Each test
 * points ZELK_PKGLIST at a fake package list, starts from the settings of aiBase() and changes a
 * few of them. aiUIDs() then combines the uids selected for the tunnel, the settings and the table
 * from loadUIDTable(); aiStatus() builds on the settings together with the stored gateways.json.
 */
#include "controller/steering/ai.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "controller/core/paths.h"
#include "support/testenv.h"

namespace zelk {
namespace {

// Package list: chat app 10301, claude app 10302, an app group member 10303, a browser 10304.
constexpr const char* kPackages =
    "com.openai.chatgpt 10301 0 /data/user/0/com.openai.chatgpt default 3003\n"
    "com.anthropic.claude 10302 0 /data/user/0/com.anthropic.claude default 3003\n"
    "com.grouped.ai 10303 0 /data/user/0/com.grouped.ai default 3003\n"
    "org.browser 10304 0 /data/user/0/org.browser default 3003\n";

struct PkgEnv {
  test::TempDir dir;
  PkgEnv() {
    test::writeFileOrDie(dir.file("packages.list"), kPackages);
    ::setenv("ZELK_PKGLIST", dir.file("packages.list").c_str(), 1);
  }
  // The destructor body runs before dir is destroyed, so the variable is gone before the file it
  // names.
  ~PkgEnv() { ::unsetenv("ZELK_PKGLIST"); }
};

// Of the four AI apps two are plain candidates. com.grouped.ai belongs to a group with its own
// route and not.installed has no line in the package list, so neither yields a uid.
Settings aiBase() {
  Settings s;
  s.ai_enabled = true;
  s.ai_route = "auto";
  s.ai_services = {"chatgpt", "claude"};
  s.ai_apps = {"com.openai.chatgpt", "com.anthropic.claude", "com.grouped.ai", "not.installed"};
  AppGroup g;
  g.id = "g1";
  g.apps = {"com.grouped.ai"};
  s.groups = {g};
  return s;
}

TEST(AIUIDs, ByAppMode) {
  PkgEnv env;
  struct Case {
    const char* label;
    std::string mode;
    std::vector<int> selected;
    // An empty function leaves the base settings as they are.
    std::function<void(Settings&)> tweak;
    std::vector<int> want;
  };
  // A whitelist selection names tunnel apps, so those are taken out of the AI set; under a
  // blacklist the selected apps are the ones kept. In the blacklist case 10303 still falls out for
  // its group and 10304 for not being an AI app, which leaves 10301.
  std::vector<Case> cases = {
      {"whitelist keeps unselected AI apps", "whitelist", {10301}, nullptr, {10302}},
      {"whitelist, none selected", "whitelist", {}, nullptr, {10301, 10302}},
      {"blacklist keeps selected AI apps", "blacklist", {10301, 10303, 10304}, nullptr, {10301}},
      {"global gives none", "global", {}, nullptr, {}},
      {"switched off", "whitelist", {}, [](Settings& s) { s.ai_enabled = false; }, {}},
      {"no AI apps", "whitelist", {}, [](Settings& s) { s.ai_apps.clear(); }, {}},
      {"no group and no domain", "whitelist", {}, [](Settings& s) { s.ai_services.clear(); }, {}},
      {"own domain is enough", "whitelist", {},
       [](Settings& s) {
         s.ai_services.clear();
         s.ai_domains = {"perplexity.ai"};
       },
       {10301, 10302}},
      {"hidden is not consulted here", "whitelist", {}, [](Settings& s) { s.ai_hidden = true; }, {10301, 10302}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, so that one tweak cannot leak into the next.
    Settings s = aiBase();
    s.app_mode = c.mode;
    if (c.tweak) c.tweak(s);
    EXPECT_EQ(aiUIDs(c.selected, s, loadUIDTable(s)), c.want);
  }
}

TEST(AIUIDs, EveryAndroidUser) {
  ZELK_REQUIRE_ROOT();
  test::inNetns(
      [] {
        // The directories stand for Android users 0 and 10. A uid is user * 100000 + app id, so
        // app 10302 of user 10 becomes 1010302.
        std::filesystem::create_directories("/data/user/0");
        std::filesystem::create_directories("/data/user/10");
        PkgEnv env;
        Settings s = aiBase();
        s.app_mode = "whitelist";
        s.ai_apps = {"com.anthropic.claude"};
        EXPECT_EQ(aiUIDs({}, s, loadUIDTable(s)), (std::vector<int>{10302, 1010302}));
        // Selected for the tunnel on one user only: the other user's uid stays.
        EXPECT_EQ(aiUIDs({1010302}, s, loadUIDTable(s)), (std::vector<int>{10302}));
      },
      true);
}

TEST(AIStatus, Document) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::TempDir data, mod;
    setPaths(mod.path, data.path);
    ASSERT_EQ(::mkdir(runDir().c_str(), 0700), 0);
    PkgEnv env;
    test::writeFileOrDie(dataFile("gateways.json"),
                         R"({"chatgpt":{"ip":"192.0.2.10","source":"pool","rtt_ms":42,"checked":1700000000},)"
                         R"x("claude":{"ip":"","checked":1700000001,"error":"шлюз не найден (нет кандидатов)"}})x");
    Settings s = aiBase();
    // In whitelist mode the single entry in apps makes ChatGPT a tunnel app, which takes it out of
    // the uid count below.
    s.app_mode = "whitelist";
    s.ai_route = "proxy";
    s.apps = {"com.openai.chatgpt"};
    ojson doc = aiStatus(s);
    // No usable node: the proxy route falls back to the gateway route.
    EXPECT_EQ(doc["route"], "gateway");
    ASSERT_EQ(doc["groups"].size(), 6u);
    EXPECT_EQ(dumpJSON(doc["groups"][0]),
              R"({"checked":1700000000,"enabled":true,"error":"","id":"chatgpt","ip":"192.0.2.10",)"
              R"("partial":false,"rtt_ms":42,"source":"pool","title":"ChatGPT"})");
    EXPECT_EQ(doc["groups"][1]["error"], "шлюз не найден (нет кандидатов)");
    // The third group is not among ai_services, yet it is still listed, marked as disabled.
    EXPECT_EQ(doc["groups"][2]["enabled"], false);
    // gateways.json has no entry for this group, so it shows an empty address and a check time of
    // 0.
    EXPECT_EQ(doc["groups"][5]["ip"], "");
    EXPECT_EQ(doc["groups"][5]["checked"], 0);
    EXPECT_EQ(doc["uids"], 1);  // claude only: chatgpt is a tunnel app, the grouped one has its own route
    // Sorted by name, not in settings order, and wider than the uid count: grouped and tunnel apps
    // are listed too, while not.installed is left out.
    EXPECT_EQ(dumpJSON(doc["installed"]), R"(["com.anthropic.claude","com.grouped.ai","com.openai.chatgpt"])");
    // No AI chain in this fresh namespace: the listing fails.
    EXPECT_EQ(doc["counter"], -1);

    s.ai_apps = {"not.installed"};
    // With no match the field is null, not an empty array, and a reader has to accept both forms.
    EXPECT_TRUE(aiStatus(s)["installed"].is_null());
  });
}

}  // namespace
}  // namespace zelk

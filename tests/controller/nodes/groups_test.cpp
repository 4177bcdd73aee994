/*
 * Checks how app groups become uid lists, TUN include and exclude lists, inbound tags and a change
 * key, and which nodes count as active. The fixture writes a small package list and points
 * ZELK_PKGLIST at it, so the table from loadUIDTable is predictable; the fixture tests pass that
 * table with a Settings to groupPlans, groupUIDSet or tunSpecFor. A group's position in Settings
 * is its identity in the results, so groups without uids must keep their slot. The remaining tests
 * need no package list.
 */
#include "controller/nodes/groups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "controller/nodes/gen_fixtures.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::group;

// Package list as Android writes it: name, uid, debug flag, data dir, ...
constexpr const char* kPackages =
    "com.work.mail 10100 0 /data/user/0/com.work.mail default:targetSdkVersion=34 3003\n"
    "com.work.chat 1010200 0 /data/user/10/com.work.chat default 3003\n"
    "org.game.one 10300 0 /data/user/0/org.game.one default none\n"
    "android.shared 0 0 /data/system default none\n";

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeFileOrDie(dir.file("packages.list"), kPackages);
    ::setenv("ZELK_PKGLIST", dir.file("packages.list").c_str(), 1);
  }
  // The variable belongs to the whole process, so it is removed to keep later tests from reading
  // this list.
  void TearDown() override { ::unsetenv("ZELK_PKGLIST"); }
  test::TempDir dir;
};

TEST_F(GroupsTest, PlansKeepIndexForGroupsWithoutInstalledApps) {
  Settings s;
  s.groups = {group("ga", "Work", {"com.work.mail", "com.work.chat"}, {}),
              group("gb", "Missing", {"com.not.installed"}, {}),
              group("gc", "Games", {"org.game.one", "android.shared"}, {})};
  auto plans = groupPlans(s, loadUIDTable(s));
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].Idx, 0);
  // The list gives com.work.chat as 1010200, which is user 10 * 100000 + app id 10200; the plan
  // starts from the app id, so 10200 comes out.
  EXPECT_EQ(plans[0].UIDs, (std::vector<int>{10100, 10200}));
  EXPECT_EQ(plans[1].Idx, 1);
  EXPECT_TRUE(plans[1].UIDs.empty());
  EXPECT_EQ(plans[2].Idx, 2);  // later groups keep their index (ports, chains)
  EXPECT_EQ(plans[2].UIDs, (std::vector<int>{10300}));  // app id 0 never resolves
  EXPECT_EQ(groupUIDSet(s, loadUIDTable(s)), (std::set<int>{10100, 10200, 10300}));
}

TEST_F(GroupsTest, UidsCoverEveryAndroidUser) {
  ZELK_REQUIRE_ROOT();
  std::string pkg = dir.file("packages.list");
  test::inNetns(
      [&] {
        ::setenv("ZELK_PKGLIST", pkg.c_str(), 1);
        // The directories under /data/user tell which Android users exist. With user 10 present,
        // app id 10100 also yields 10 * 100000 + 10100 = 1010100. The tmpfs on /data keeps them
        // out of the real one.
        ASSERT_EQ(::mkdir("/data/user", 0755), 0);
        ASSERT_EQ(::mkdir("/data/user/10", 0755), 0);
        Settings s;
        s.app_mode = "whitelist";
        s.groups = {group("ga", "Work", {"com.work.mail"}, {})};
        EXPECT_EQ(groupPlans(s, loadUIDTable(s))[0].UIDs, (std::vector<int>{10100, 1010100}));
        TunSpec t = tunSpecFor({10300, 1010300}, s, loadUIDTable(s));
        EXPECT_EQ(t.users, (std::vector<int>{0, 10}));
        // Order matters in this comparison: selected uids first, then the group's uids for both
        // users, then the probe uid.
        EXPECT_EQ(t.include, (std::vector<int>{10300, 1010300, 10100, 1010100, probeUID}));
      },
      /*tmpfsData=*/true);
}

TEST_F(GroupsTest, TunSpecPerAppMode) {
  Settings s;
  s.groups = {group("ga", "Work", {"com.work.mail"}, {}), group("gb", "None", {"com.not.installed"}, {}),
              group("gc", "Games", {"org.game.one"}, {})};
  struct Case {
    const char* mode;
    std::vector<int> selected;
    std::vector<int> include;
    std::vector<int> exclude;
  };
  const Case cases[] = {
      // Root is always excluded first; group uids are not excluded.
      {"blacklist", {10500, 10600}, {}, {0, 10500, 10600}},
      {"blacklist", {}, {}, {0}},
      // The probe uid comes last, and only with selected apps.
      {"whitelist", {10500}, {10500, 10100, 10300, probeUID}, {}},
      {"whitelist", {}, {10100, 10300}, {}},
      {"global", {10500}, {}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " with " + std::to_string(c.selected.size()) + " selected");
    // Only app_mode changes between rows; the groups stay the same throughout.
    s.app_mode = c.mode;
    TunSpec t = tunSpecFor(c.selected, s, loadUIDTable(s));
    EXPECT_EQ(t.include, c.include);
    EXPECT_EQ(t.exclude, c.exclude);
    EXPECT_EQ(t.users, (std::vector<int>{0}));
    // Slots are kept in every app mode, even for the group whose package is not installed, so an
    // index here matches the group's index in Settings.
    ASSERT_EQ(t.groupUIDs.size(), 3u);
    EXPECT_EQ(t.groupUIDs[0], (std::vector<int>{10100}));
    EXPECT_TRUE(t.groupUIDs[1].empty());
    EXPECT_EQ(t.groupUIDs[2], (std::vector<int>{10300}));
  }
}

// tun shares the tproxy prefix; among these modes only redirect has its own.
TEST(Groups, InboundTagPerMode) {
  EXPECT_EQ(groupInTag("redirect", 0), "redir-g0");
  EXPECT_EQ(groupInTag("redirect", 6), "redir-g6");
  EXPECT_EQ(groupInTag("tproxy", 3), "tproxy-g3");
  EXPECT_EQ(groupInTag("tun", 1), "tproxy-g1");
}

TEST(Groups, KeyFollowsEverythingButApps) {
  Settings s;
  EXPECT_EQ(groupsKey(s), "");
  s.groups = {group("ga", "Work", {"com.a"}, {"na", "nb"})};
  // The format is id|name|[node IDs split by spaces] main, closed by a semicolon, so the keys of
  // several groups can simply follow one another.
  EXPECT_EQ(groupsKey(s), "ga|Work|[na nb] false;");
  std::string key = groupsKey(s);

  s.groups[0].apps = {"com.b", "com.c"};
  EXPECT_EQ(groupsKey(s), key) << "apps alone must not change the key";

  struct Change {
    const char* what;
    void (*apply)(AppGroup&);
  };
  // The nodes row merely swaps na and nb: order is part of the key, so reordering counts as a
  // change.
  const Change changes[] = {
      {"id", [](AppGroup& g) { g.id = "gz"; }},
      {"name", [](AppGroup& g) { g.name = "Home"; }},
      {"nodes", [](AppGroup& g) { g.nodes = {"nb", "na"}; }},
      {"main", [](AppGroup& g) { g.main = true; }},
  };
  for (const auto& c : changes) {
    // Works on a fresh copy, so each row differs from the base key by one change alone.
    Settings t = s;
    c.apply(t.groups[0]);
    EXPECT_NE(groupsKey(t), key) << c.what;
  }
  s.groups.push_back(group("gb", "Kids", {}, {}, true));
  EXPECT_EQ(groupsKey(s), "ga|Work|[na nb] false;gb|Kids|[] true;");
}

// Listing a package is enough, installed or not. A group that has nodes but no packages does not
// count.
TEST(Groups, HaveAppsCountsUninstalledPackages) {
  Settings s;
  EXPECT_FALSE(groupsHaveApps(s));
  s.groups = {group("ga", "A", {}, {"n1"})};
  EXPECT_FALSE(groupsHaveApps(s));
  s.groups.push_back(group("gb", "B", {"com.not.installed"}, {}));
  EXPECT_TRUE(groupsHaveApps(s));
}

// A node stays if it has a sing-box or Xray document and its sub_id is empty or names an enabled
// subscription. "disabled" and "orphan" fail on the subscription, "bare" and "manual-bare" on the
// missing document. The input order is kept.
TEST(Groups, ActiveNodesFilter) {
  Subscription on;
  on.id = "s-on";
  on.enabled = true;
  Subscription off;
  off.id = "s-off";
  off.enabled = false;

  auto mk = [](const char* id, const char* sub, bool sb, bool xr) {
    Node n;
    n.id = id;
    n.sub_id = sub;
    if (sb) n.singbox = "{}";
    if (xr) n.xray = R"({"main":{}})";
    return n;
  };
  std::vector<Node> nodes = {
      mk("manual", "", true, false),   mk("enabled", "s-on", false, true), mk("disabled", "s-off", true, false),
      mk("orphan", "s-gone", true, false), mk("bare", "s-on", false, false), mk("manual-bare", "", false, false),
      mk("last", "s-on", true, false),
  };
  std::vector<std::string> ids;
  for (const auto& n : activeNodes(nodes, {on, off})) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"manual", "enabled", "last"}));
}

}  // namespace
}  // namespace zelk

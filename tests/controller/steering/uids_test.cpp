/*
 * Checks how package names become the uids to steer, from reading the package list to combining it
 * with the Android users on the device. The list file is tried first, then the "cmd" tool, then
 * "pm", each only when the one before gave nothing. Fake tools reached through the path log their
 * arguments, so a test can also prove that a tool was not run. Tests that need directories under
 * /data run as root in a private namespace with a tmpfs there, which keeps the real /data
 * untouched.
 */
#include "controller/steering/uids.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace zelk {
namespace {

using test::ScopedEnv;
using test::ScopedPathPrefix;
using test::TempDir;
using test::writeFileOrDie;

std::string fakeTools() { return test::srcPath("tests/fakes/android"); }

TEST(PackageList, PathFromEnvironment) {
  {
    ScopedEnv env("ZELK_PKGLIST", "/tmp/some.list");
    EXPECT_EQ(packagesListPath(), "/tmp/some.list");
  }
  {
    // An empty value counts as no setting and gives the default path, not an empty path.
    ScopedEnv env("ZELK_PKGLIST", "");
    EXPECT_EQ(packagesListPath(), "/data/system/packages.list");
  }
  {
    ScopedEnv env("ZELK_PKGLIST", nullptr);
    EXPECT_EQ(packagesListPath(), "/data/system/packages.list");
  }
}

TEST(PackageList, FileLines) {
  TempDir dir;
  // A uid is reduced to its app id, the remainder after 100000, so 1010123 (user 10) becomes
  // 10123. When a name appears twice the later line wins, as with 10301. Leading tabs are
  // accepted, while lines with no uid, a negative one or a word are dropped without ending the
  // read.
  writeFileOrDie(dir.file("packages.list"),
                 "com.example.app 1010123 0 /data/user/0/com.example.app default:targetSdkVersion=33 3003\n"
                 "com.other 10200 1 /data/user/0/com.other\n"
                 "com.replaced 10300 0 x\n"
                 "com.replaced 10301 0 x\n"
                 "\tcom.tabs\t10400\n"
                 "onlyname\n"
                 "com.signed -10500 0 x\n"
                 "com.word abc 0 x\n"
                 "com.system 1000 0 x\n"
                 "\n");
  ScopedEnv env("ZELK_PKGLIST", dir.file("packages.list").c_str());
  // Fallback tools must not be asked when the file has entries.
  ScopedPathPrefix path(fakeTools());
  ScopedEnv fake("ZELK_FAKE_DIR", dir.path.c_str());
  std::map<std::string, int> want{{"com.example.app", 10123}, {"com.other", 10200}, {"com.replaced", 10301},
                                  {"com.tabs", 10400},        {"com.system", 1000}};
  EXPECT_EQ(packageUIDs(), want);
  // The argument log is missing only if the fake "cmd" never ran.
  EXPECT_FALSE(std::filesystem::exists(dir.file("cmd.args")));
}

TEST(PackageList, ToolFallbacks) {
  struct Case {
    const char* name;
    // The choice of "pm" hangs on whether "cmd" printed anything, not on whether the text could be
    // parsed: an error message yields an empty map and ends the search.
    const char* cmdOut;  // nullptr: no output
    const char* pmOut;
    std::map<std::string, int> want;
    bool pmAsked;
  };
  // In the first case only the first of "10123,10124" is kept, 1010200 is reduced to 10200, and
  // blanks around 10300 do no harm.
  const Case cases[] = {
      {"cmd answers",
       "package:com.example.app uid:10123,10124\npackage:com.b uid:1010200\npackage:com.c uid: 10300 \nnoise\n",
       "package:com.pm uid:10999\n",
       {{"com.example.app", 10123}, {"com.b", 10200}, {"com.c", 10300}},
       false},
      {"cmd prints an error text: empty map, pm not asked",
       "Error: package service not available\n",
       "package:com.pm uid:10999\n",
       {},
       false},
      {"cmd prints nothing: pm answers", nullptr, "package:com.pm uid:10999\npackage:com.bad uid:x\n",
       {{"com.pm", 10999}}, true},
      {"both silent", nullptr, nullptr, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A list file that exists but has no usable line counts as empty too.
    writeFileOrDie(dir.file("packages.list"), "garbage\n");
    if (c.cmdOut) writeFileOrDie(dir.file("cmd.out"), c.cmdOut);
    // Set for every case, including the one where "cmd" answers, so its output has to be used in
    // spite of this exit status.
    writeFileOrDie(dir.file("cmd.rc"), "1");
    if (c.pmOut) writeFileOrDie(dir.file("pm.out"), c.pmOut);
    ScopedEnv env("ZELK_PKGLIST", dir.file("packages.list").c_str());
    ScopedPathPrefix path(fakeTools());
    ScopedEnv fake("ZELK_FAKE_DIR", dir.path.c_str());
    EXPECT_EQ(packageUIDs(), c.want);
    // One argument per line. This holds in all cases, since the list file never has a usable entry
    // here.
    EXPECT_EQ(test::readFileOr(dir.file("cmd.args")), "package\nlist\npackages\n-U\n");
    EXPECT_EQ(std::filesystem::exists(dir.file("pm.args")), c.pmAsked);
    if (c.pmAsked) {
      EXPECT_EQ(test::readFileOr(dir.file("pm.args")), "list\npackages\n-U\n");
    }
  }
}

TEST(AndroidUsers, FromDataDirectories) {
  ZELK_REQUIRE_ROOT();
  test::inNetns(
      [] {
        // Without the directories there is user 0 only.
        EXPECT_EQ(androidUsers(), std::vector<int>{0});
        // A uid is user * 100000 + app id, so 21473 is the last user whose whole range fits in an
        // int: it ends at 2147399999, while 21474 would end at 2147499999, above 2147483647. Names
        // that are not numbers and negative ones are ignored too.
        for (const char* d : {"/data/user/0", "/data/user/10", "/data/user/150", "/data/user/21474",
                              "/data/user/21473", "/data/user/abc", "/data/user/-1", "/data/user_de/0",
                              "/data/user_de/11"})
          std::filesystem::create_directories(d);
        // Both directories are merged, sorted and without repeats: 0 is in both, and 11 comes from
        // user_de alone.
        EXPECT_EQ(androidUsers(), (std::vector<int>{0, 10, 11, 150, 21473}));
        // An unreadable directory is skipped, the other one still counts.
        // (root reads everything, so take the directory away instead.)
        std::filesystem::remove_all("/data/user");
        EXPECT_EQ(androidUsers(), (std::vector<int>{0, 11}));
      },
      /*tmpfsData=*/true);
}

TEST(ResolveUIDs, EveryUserOfEveryInstalledPackage) {
  ZELK_REQUIRE_ROOT();
  test::inNetns(
      [] {
        std::filesystem::create_directories("/data/user/0");
        std::filesystem::create_directories("/data/user/10");
        TempDir dir;
        // com.dup has the app id of com.example.app once its user part is removed, so the two lead
        // to the same uids.
        writeFileOrDie(dir.file("packages.list"),
                       "com.example.app 10123 0 x\n"
                       "com.second 10050 0 x\n"
                       "com.zero 0 0 x\n"
                       "com.dup 1010123 0 x\n");
        ScopedEnv env("ZELK_PKGLIST", dir.file("packages.list").c_str());
        struct Case {
          std::vector<std::string> packages;
          std::vector<int> want;
        };
        // Each app id is combined with users 0 and 10, giving 10123 and 1010123 for the first
        // case. The second has three packages, thus six uids, of which two are repeats; the four
        // left come back in ascending order, not in the order of the names. A package with uid 0
        // gives nothing, not even 1000000 for user 10, and unknown names are skipped.
        const Case cases[] = {
            {{"com.example.app"}, {10123, 1010123}},
            {{"com.second", "com.example.app", "com.dup"}, {10050, 10123, 1010050, 1010123}},
            {{"com.zero"}, {}},
            {{"not.installed"}, {}},
            {{}, {}},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(::testing::PrintToString(c.packages));
          EXPECT_EQ(resolveUIDs(c.packages), c.want);
          // The same answer from a table read once for settings naming them.
          Settings s = defaultSettings();
          s.apps = c.packages;
          EXPECT_EQ(resolveUIDs(loadUIDTable(s), c.packages), c.want);
        }

        // The package list is read only when some app list names a package
        // (without it, the fallback runs the package manager for up to 30 s).
        Settings none = defaultSettings();
        // All four lists can name packages, so each must be empty for the read to be skipped.
        none.apps.clear();
        none.ai_apps.clear();
        none.tg_apps.clear();
        none.groups.clear();
        UIDTable empty = loadUIDTable(none);
        EXPECT_TRUE(empty.apps.empty());
        // The users are still looked up when the package list is not.
        EXPECT_EQ(empty.users, (std::vector<int>{0, 10}));
        Settings grouped = none;
        grouped.groups.resize(1);
        grouped.groups[0].apps = {"com.second"};
        // One name in a group is enough to load the list, and it is loaded whole: all 4 lines, not
        // just com.second.
        EXPECT_EQ(loadUIDTable(grouped).apps.size(), 4u);
      },
      /*tmpfsData=*/true);
}

}  // namespace
}  // namespace zelk

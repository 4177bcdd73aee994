// The app list: order and flags, the package manager's answer and its cache.
#include "controller/api/apps.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "controller/api/api.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

std::string flags(const std::vector<AppInfo>& list) {
  std::string out;
  for (const auto& a : list)
    out += a.pkg + ":" + std::to_string(a.uid) + (a.system ? ":sys" : "") + (a.selected ? ":sel" : "") + " ";
  return out;
}

TEST(AppList, OrderAndFlags) {
  std::map<std::string, int> inst = {{"com.user", 10001}, {"com.sys", 1000}, {"com.b", 10002}, {"com.a", 10003}};
  struct Case {
    std::vector<std::string> selected;
    std::set<std::string> user;
    std::string want;
  } cases[] = {
      // A selected package that is gone comes before every unselected one.
      {{"com.gone"}, {"com.user", "com.a", "com.b"},
       "com.gone:-1:sel com.a:10003 com.b:10002 com.user:10001 com.sys:1000:sys "},
      // Two selected, one of them a system app: the user app first.
      {{"com.sys", "com.user"}, {"com.user", "com.a", "com.b"},
       "com.user:10001:sel com.sys:1000:sys:sel com.a:10003 com.b:10002 "},
      // No answer from the package manager: nothing is a system app.
      {{}, {}, "com.a:10003 com.b:10002 com.sys:1000 com.user:10001 "},
  };
  for (const auto& c : cases) EXPECT_EQ(flags(buildAppList(inst, c.selected, c.user)), c.want);
  EXPECT_TRUE(buildAppList({}, {}, {}).empty());
}

TEST(AppList, OnlyPackageLinesCount) {
  EXPECT_EQ(userPackages("package:com.a\n  package: com.b \r\npackage:\n"), (std::set<std::string>{"com.a", "com.b"}));
  EXPECT_TRUE(userPackages("Can't find service: package").empty());
  EXPECT_TRUE(userPackages("Error: com.a\nnot package:com.b").empty());
}

// The Android tools as stand-ins on PATH, a package list file and the run
// directory of a temporary data directory.
struct PmRig {
  TempDir data, mod, fake;
  std::unique_ptr<test::ScopedPathPrefix> path;
  std::unique_ptr<test::ScopedEnv> fakeDir, pkglist;
  PmRig() {
    setPaths(mod.path, data.path);
    fs::create_directories(data.path + "/run");
    std::string bin = fake.file("bin");
    fs::create_directories(bin);
    for (const char* t : {"cmd", "pm"}) fs::copy_file(test::srcPath("tests/fakes/android/tool"), bin + "/" + t);
    for (const char* t : {"cmd", "pm"}) ::chmod((bin + "/" + t).c_str(), 0755);
    path = std::make_unique<test::ScopedPathPrefix>(bin);
    fakeDir = std::make_unique<test::ScopedEnv>("ZELK_FAKE_DIR", fake.path.c_str());
    test::writeFileOrDie(fake.file("packages.list"), "com.a 10001 0 x\ncom.sys 1000 0 x\n");
    pkglist = std::make_unique<test::ScopedEnv>("ZELK_PKGLIST", fake.file("packages.list").c_str());
  }
  void tool(const char* name, const std::string& out, int rc = 0) {
    test::writeFileOrDie(fake.file(std::string(name) + ".out"), out);
    test::writeFileOrDie(fake.file(std::string(name) + ".rc"), std::to_string(rc));
    fs::remove(fake.file(std::string(name) + ".args"));
  }
  bool called(const char* name) const { return fs::exists(fake.file(std::string(name) + ".args")); }
  std::string cache() const { return test::readFileOr(data.path + "/run/pkg3.cache", "<none>"); }
  void touchList(int64_t sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, fake.file("packages.list").c_str(), ts, 0);
  }
};

TEST(AppList, PackageManagerAnswerAndCache) {
  PmRig rig;
  rig.touchList(1700000000);
  const std::string stamp = "1700000000000000000";

  // cmd answers: used and cached (0600); pm is not asked.
  rig.tool("cmd", "package:com.a\n");
  rig.tool("pm", "package:com.zzz\n");
  EXPECT_EQ(thirdPartyPackages(), "package:com.a");
  EXPECT_FALSE(rig.called("pm"));
  EXPECT_EQ(rig.cache(), stamp + "\npackage:com.a");
  struct stat st {};
  ASSERT_EQ(::stat((rig.data.path + "/run/pkg3.cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Same stamp: the cache answers, no tool runs.
  rig.tool("cmd", "package:com.other\n");
  EXPECT_EQ(thirdPartyPackages(), "package:com.a");
  EXPECT_FALSE(rig.called("cmd"));

  // The package list changed: asked again, cache replaced.
  rig.touchList(1700000100);
  EXPECT_EQ(thirdPartyPackages(), "package:com.other");
  EXPECT_TRUE(rig.called("cmd"));
  EXPECT_EQ(rig.cache(), "1700000100000000000\npackage:com.other");

  // A failing cmd prints an error text, which is no list of packages: pm is
  // asked; when pm has nothing either, nothing is cached and no app is
  // marked as a system app.
  rig.touchList(1700000200);
  rig.tool("cmd", "Can't find service: package", 20);
  rig.tool("pm", "package:com.a\n");
  EXPECT_EQ(thirdPartyPackages(), "package:com.a");
  EXPECT_TRUE(rig.called("pm"));
  rig.touchList(1700000300);
  rig.tool("cmd", "Can't find service: package", 20);
  rig.tool("pm", "Error: Could not access the Package Manager.", 1);
  EXPECT_EQ(thirdPartyPackages(), "");
  EXPECT_EQ(rig.cache(), "1700000200000000000\npackage:com.a") << "nothing new cached";
  std::vector<AppInfo> list = listApps();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].system || list[1].system);

  // A cache without a package line is not used.
  test::writeFileOrDie(rig.data.path + "/run/pkg3.cache", "1700000300000000000\nCan't find service: package");
  rig.tool("cmd", "package:com.sys\n");
  EXPECT_EQ(thirdPartyPackages(), "package:com.sys");
  EXPECT_TRUE(rig.called("cmd"));

  // No package list file: no stamp, so the cache is neither read nor written.
  fs::remove(rig.fake.file("packages.list"));
  fs::remove(rig.data.path + "/run/pkg3.cache");
  rig.tool("cmd", "package:com.a\n");
  EXPECT_EQ(thirdPartyPackages(), "package:com.a");
  EXPECT_EQ(rig.cache(), "<none>");
}

TEST(AppList, EmptyDeviceAnswersNull) {
  PmRig rig;
  test::writeFileOrDie(rig.fake.file("packages.list"), "");
  rig.tool("cmd", "");
  rig.tool("pm", "");
  EXPECT_EQ(apiReply(R"({"cmd":"apps.list"})"), R"({"ok":true,"data":null})");
  test::writeFileOrDie(rig.fake.file("packages.list"), "com.a 10001 0 x\n");
  EXPECT_EQ(apiReply(R"({"cmd":"apps.list"})"),
            R"({"ok":true,"data":[{"pkg":"com.a","uid":10001,"system":false,"selected":false}]})");
}

}  // namespace
}  // namespace zelk

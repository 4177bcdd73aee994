// The test harness's private namespaces: what a body sees inside, and that
// nothing of it stays behind on the host.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <linux/magic.h>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace zelk {
namespace {

std::set<std::string> rootEntries() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/")) names.insert(e.path().filename());
  return names;
}

bool isTmpfs(const char* path) {
  struct statfs fs {};
  // A path that cannot be examined, for instance a missing one, counts as not tmpfs.
  return ::statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

TEST(Namespaces, ScratchDataLeavesTheHostAlone) {
  ZELK_REQUIRE_ROOT();
  // Created before the namespaces are entered, so a file passed each way through it shows that the
  // body works on the host's real directories.
  test::TempDir outside;
  test::writeFileOrDie(outside.file("seen"), "from the host");
  const bool hostHadData = std::filesystem::exists("/data");
  std::set<std::string> hostRoot = rootEntries();
  // /data is taken out of both listings: the body has it in any case, the host perhaps not.
  hostRoot.erase("data");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string hostCwd = cwd;

  test::inNetns(
      [&] {
        EXPECT_TRUE(isTmpfs("/data"));
        EXPECT_TRUE(std::filesystem::is_empty("/data"));
        test::writeFileOrDie("/data/system/packages.list", "com.example.app 10123\n");
        // Everything else of the host is there as before.
        std::set<std::string> inside = rootEntries();
        inside.erase("data");
        EXPECT_EQ(inside, hostRoot);
        EXPECT_EQ(test::readFileOr(outside.file("seen")), "from the host");
        test::writeFileOrDie(outside.file("back"), "from the namespace");
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        EXPECT_EQ(std::string(here), hostCwd);
        EXPECT_EQ(::access("/usr/sbin/iptables", X_OK), 0);
        EXPECT_TRUE(std::filesystem::exists("/sys/class/net/lo"));
        // sysfs shows the network namespace it was mounted from, so one carried over from a host
        // with eth0 would still list that interface.
        EXPECT_FALSE(std::filesystem::exists("/sys/class/net/eth0")) << "sysfs of the host's network";
        EXPECT_TRUE(std::filesystem::exists("/proc/self/stat"));
      },
      /*tmpfsData=*/true);

  // Compared with the state noted at the start, because the host may have a /data of its own.
  EXPECT_EQ(std::filesystem::exists("/data"), hostHadData) << "a /data mount point was left on the host";
  EXPECT_FALSE(std::filesystem::exists("/data/system/packages.list"));
  EXPECT_EQ(test::readFileOr(outside.file("back")), "from the namespace");
}

TEST(Namespaces, OwnPidsWithScratchData) {
  ZELK_REQUIRE_ROOT();
  test::NsOptions opt;
  opt.tmpfsData = true;
  opt.ownPids = true;
  test::inNamespaces(
      [] {
        // The first process in a new pid namespace gets pid 1, so the body has to be that process
        // itself and not a child of it.
        EXPECT_EQ(::getpid(), 1);
        EXPECT_TRUE(isTmpfs("/data"));
        EXPECT_TRUE(std::filesystem::exists("/proc/1/stat"));
      },
      opt);
}

}  // namespace
}  // namespace zelk

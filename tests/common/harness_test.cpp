// The test harness: running programs, and the private namespaces (what a body
// sees inside, and that nothing of it stays behind on the host).
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <linux/magic.h>
#include <set>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace zelk {
namespace {

// A set makes the comparison independent of the order in which the directory is read, which is
// unspecified.
std::set<std::string> rootEntries() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/")) names.insert(e.path().filename());
  return names;
}

// Asks for the type of the file system that holds the path; a failed statfs counts as no.
bool isTmpfs(const char* path) {
  struct statfs fs {};
  return ::statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

TEST(RunProc, Outcomes) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string input;
    int timeoutSec;
    int exitCode;
    std::string out, err;
    // The bound has to stay below the 30 s sleeps and above the 1 s limit, so a run that waits for
    // a leftover process fails here.
    std::chrono::milliseconds atMost;
  };
  // The outputs keep their final newlines, and standard error is collected apart. A program killed
  // at its limit reports 128 + 9 = 137, the shell's way of showing SIGKILL, and what it printed
  // before is kept.
  const Case cases[] = {
      {"outputs kept apart", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "", 10, 3, "out\n", "err\n", 5000ms},
      {"input fed", {"/bin/cat"}, "line 1\nline 2\n", 10, 0, "line 1\nline 2\n", "", 5000ms},
      {"input larger than a pipe, never read", {"/bin/sh", "-c", "exit 0"}, std::string(1 << 20, 'x'), 10, 0, "",
       "", 5000ms},
      // Something the program leaves running holds its outputs for 30 s.
      {"leftover holder of the outputs", {"/bin/sh", "-c", "sleep 30 & echo done"}, "", 60, 0, "done\n", "",
       5000ms},
      {"time-out kills the group", {"/bin/sh", "-c", "echo started; sleep 30"}, "", 1, 128 + 9, "started\n", "",
       5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = test::runProc(c.argv, {}, c.input, c.timeoutSec);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.atMost);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The value "\x01unset" asks for the variable to be removed. The shell form ${NAME-unset} tells
  // this from an empty value: it prints "unset" only if the variable does not exist at all.
  auto env = test::runProc({"/bin/sh", "-c", "echo \"$ZELK_H_SET|${ZELK_H_GONE-unset}\""},
                           {{"ZELK_H_SET", "v"}, {"ZELK_H_GONE", "\x01unset"}});
  EXPECT_EQ(env.out, "v|unset\n");
}

TEST(Namespaces, ScratchDataLeavesTheHostAlone) {
  ZELK_REQUIRE_ROOT();
  test::TempDir outside;
  test::writeFileOrDie(outside.file("seen"), "from the host");
  const bool hostHadData = std::filesystem::exists("/data");
  std::set<std::string> hostRoot = rootEntries();
  // /data is left out of both listings, since it may be present inside without existing on the
  // host.
  hostRoot.erase("data");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string hostCwd = cwd;

  test::inNetns(
      [&] {
        // The scratch /data must be a fresh, empty tmpfs. If the host's own directory showed
        // through, the write below would land in it.
        EXPECT_TRUE(isTmpfs("/data"));
        EXPECT_TRUE(std::filesystem::is_empty("/data"));
        test::writeFileOrDie("/data/system/packages.list", "com.example.app 10123\n");
        // Everything else of the host is there as before.
        std::set<std::string> inside = rootEntries();
        inside.erase("data");
        EXPECT_EQ(inside, hostRoot);
        EXPECT_EQ(test::readFileOr(outside.file("seen")), "from the host");
        // Only /data is private: a file written anywhere else has to reach the host, which is
        // checked after the body returns.
        test::writeFileOrDie(outside.file("back"), "from the namespace");
        char here[4096];
        // A failed ASSERT returns from this lambda only, so the checks after inNetns still run.
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        EXPECT_EQ(std::string(here), hostCwd);
        EXPECT_EQ(::access("/usr/sbin/iptables", X_OK), 0);
        // The loopback device has to be visible while eth0 is not, which needs a sysfs that
        // belongs to the new network namespace.
        EXPECT_TRUE(std::filesystem::exists("/sys/class/net/lo"));
        EXPECT_FALSE(std::filesystem::exists("/sys/class/net/eth0")) << "sysfs of the host's network";
        EXPECT_TRUE(std::filesystem::exists("/proc/self/stat"));
      },
      /*tmpfsData=*/true);

  // Compared with the state noted at the start, because a host may or may not have a /data of its
  // own.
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
        // Only the first process of a new pid namespace has number 1, so the body must run in a
        // process created inside it; the caller of unshare keeps its old number.
        EXPECT_EQ(::getpid(), 1);
        EXPECT_TRUE(isTmpfs("/data"));
        EXPECT_TRUE(std::filesystem::exists("/proc/1/stat"));
      },
      opt);
}

}  // namespace
}  // namespace zelk

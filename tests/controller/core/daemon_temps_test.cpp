// Temporaries left by killed writers, through the built zelkctl: the writers
// of the stores and the token remove those of their own file, the daemon's
// start those of the whole data directory; a live writer's stay.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon_sandbox.h"
#include "support/bgproc.h"
#include "support/testenv.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A partial file, years old.
void oldFile(const std::string& path) {
  writeFileOrDie(path, "partial", 0600);
  struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}

// A pid whose process has ended and been collected, and one that lives as
// long as the objects do.
struct Writers {
  BgProc ended{{"true"}};
  BgProc live{{"sleep", "600"}};
  std::string e, l;
  Writers() {
    EXPECT_GE(ended.waitExit(30s), 0);
    e = std::to_string(ended.pid);
    l = std::to_string(live.pid);
  }
  // The temporaries of target by the ended writer (all three forms).
  std::vector<std::string> endedOf(const std::string& target) const {
    return {target + ".tmp." + e, target + ".new." + e, target + ".new." + e + ".tmp." + e};
  }
  std::string liveOf(const std::string& target) const { return target + ".tmp." + l; }
};

TEST(StaleTemps, WritersOfTheStoresRemoveTheirFilesTemporaries) {
  const struct {
    const char* name;
    std::vector<std::string> argv;  // after the program
    std::vector<std::string> targets;
  } cases[] = {
      {"zelkctl add", {"zelkctl", "add", "trojan://pass@t1.example:443?sni=t1.example#T1"}, {"nodes.json"}},
      {"zelkctl webtoken", {"zelkctl", "webtoken"}, {"web.token"}},
      {"zelkctl webtoken reset", {"zelkctl", "webtoken", "reset"}, {"web.token"}},
      {"zelkbridge nodes list", {"zelkbridge", "nodes", "list"}, {"nodes.json", "node_edits.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data, mod;
    Writers w;
    for (const std::string& t : c.targets) {
      for (const std::string& f : w.endedOf(t)) oldFile(data.file(f));
      oldFile(data.file(w.liveOf(t)));
    }
    oldFile(data.file("subs.json.tmp." + w.e));  // another file's: not this writer's business
    std::vector<std::string> argv = c.argv;
    argv[0] = binPath(argv[0]);
    ProcResult r = runProc(argv, ctlEnv(data, mod));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const std::string& t : c.targets) {
      for (const std::string& f : w.endedOf(t)) EXPECT_FALSE(present(data.file(f))) << f;
      EXPECT_EQ(readFileOr(data.file(w.liveOf(t))), "partial");
    }
    EXPECT_TRUE(present(data.file("subs.json.tmp." + w.e)));
  }
}

TEST(StaleTemps, DaemonStartSweepsTheDataDirectory) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.ownPids = true;
  inNamespaces(
      [] {
        addDefaultRoute();
        Sandbox sb;
        Writers w;
        std::vector<std::string> gone, kept;
        for (const char* t : {"subs.json", "gateways.json", "run/state.json", "run/sing-box.json", "bin/xray"}) {
          for (const std::string& f : w.endedOf(t)) gone.push_back(f);
          kept.push_back(w.liveOf(t));
        }
        for (const auto& f : gone) oldFile(sb.data.file(f));
        for (const auto& f : kept) oldFile(sb.data.file(f));
        auto r = sb.ctl({"start"});
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        for (const auto& f : gone) EXPECT_FALSE(present(sb.data.file(f))) << f;
        for (const auto& f : kept) EXPECT_EQ(readFileOr(sb.data.file(f)), "partial") << f;
      },
      o);
}

}  // namespace
}  // namespace zelk::test

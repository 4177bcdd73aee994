/*
 * Checks how leftover temporary files are recognised by name and removed once the process that
 * wrote them has ended. A table covers the parsing of names alone. Then a directory is filled with
 * files carrying the pids of a reaped child, a zombie, a running process and the test itself. It
 * goes through two removals in turn: writeFileAtomic clears leftovers of its own target, then
 * removeStaleTempsIn takes those of any target. The expected survivors are listed per stage, so
 * the stages cannot be swapped.
 */
#include "common/staletemps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fsutil.h"
#include "tests/support/bgproc.h"
#include "tests/support/testenv.h"

namespace zelk {
namespace {

// Accepted are .tmp.PID, .new.PID and .new.PID.tmp.PID with the same pid in both places; 0 means
// the name is no temporary of this base. The pid must be plain digits without a leading zero, and
// 99999999 is refused as too large where 4194304 passes. An empty base stands for any target, yet
// something must precede the suffix, so .tmp.5 gives 0.
TEST(StaleTemps, WriterPidOfAName) {
  const struct {
    const char* name;
    const char* base;
    pid_t want;
  } cases[] = {
      {"nodes.json.tmp.4321", "nodes.json", 4321},
      {"nodes.json.new.4321", "nodes.json", 4321},
      {"nodes.json.new.4321.tmp.4321", "nodes.json", 4321},
      {"nodes.json.new.4321.tmp.4322", "nodes.json", 0},
      {"nodes.json.new.4321.new.4321", "nodes.json", 0},
      {"nodes.json.tmp.04321", "nodes.json", 0},
      {"nodes.json.tmp.0", "nodes.json", 0},
      {"nodes.json.tmp.-1", "nodes.json", 0},
      {"nodes.json.tmp.43x", "nodes.json", 0},
      {"nodes.json.tmp.", "nodes.json", 0},
      {"nodes.json.tmp.99999999", "nodes.json", 0},
      {"nodes.json.tmp", "nodes.json", 0},
      {"nodes.json.broken.1700000000", "nodes.json", 0},
      {"nodes.json", "nodes.json", 0},
      {"subs.json.tmp.4321", "nodes.json", 0},
      {"old.nodes.json.tmp.4321", "nodes.json", 0},
      {"nodes.jsonx.tmp.4321", "nodes.json", 0},
      // Any target.
      {"nodes.json.tmp.4321", "", 4321},
      {"web.token.new.77.tmp.77", "", 77},
      {"sing-box.new.9", "", 9},
      {"module.prop.tmp.4194304", "", 4194304},
      {".tmp.5", "", 0},
      {"settings.json", "", 0},
      {"settings.json.broken.5", "", 0},
      {"xray", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tempWriterPid(c.name, c.base), c.want) << c.name << " / " << c.base;
}

// A child that has ended; with collect it is reaped (its pid names nothing),
// without it stays a zombie until the object goes.
struct EndedChild {
  pid_t pid = -1;
  bool collected = false;
  explicit EndedChild(bool collect) {
    pid = ::fork();
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // could print test output twice.
    if (pid == 0) ::_exit(0);
    siginfo_t info{};
    // Both branches block until the child has ended, so the pid never belongs to a child still
    // running once the constructor returns.
    if (collect) {
      ::waitpid(pid, nullptr, 0);
      collected = true;
    } else {
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // ended, not collected
    }
  }
  ~EndedChild() {
    // Skipped for a reaped child, whose pid may by now name another process.
    if (!collected) ::waitpid(pid, nullptr, 0);
  }
};

TEST(StaleTemps, EndedWritersTemporariesGoLiveOnesStayWhateverTheirAge) {
  test::TempDir dir;
  EndedChild ended(true), zombie(false);
  test::BgProc live({"sleep", "600"});
  ASSERT_GT(live.pid, 0);
  const std::string e = std::to_string(ended.pid), z = std::to_string(zombie.pid), l = std::to_string(live.pid),
                    me = std::to_string(::getpid());
  test::writeFileOrDie(dir.file("outside"), "kept");

  // The Dir and Link entries carry pids of ended writers and stay all the same: only regular files
  // are removed.
  enum Kind { File, Dir, Link };
  const struct {
    std::string name;
    Kind kind;
    // subs.json.tmp of the ended child shows the difference between the stages: writing nodes.json
    // leaves it alone, the sweep removes it. The zombie's files go in the first stage already, so
    // a writer that has ended but is not yet reaped counts as gone.
    bool keptByWriter;  // after a write of nodes.json
    bool keptBySweep;   // after the sweep of the whole directory
  } entries[] = {
      {"nodes.json.tmp." + e, File, false, false},
      {"nodes.json.new." + e, File, false, false},
      {"nodes.json.new." + e + ".tmp." + e, File, false, false},
      {"nodes.json.tmp." + z, File, false, false},
      {"nodes.json.tmp." + l, File, true, true},
      {"nodes.json.new." + l + ".tmp." + l, File, true, true},
      {"nodes.json.new." + me, File, true, true},
      {"subs.json.tmp." + e, File, true, false},
      {"nodes.json.broken." + e, File, true, true},
      {"nodes.json.new." + z, Dir, true, true},
      {"subs.json.new." + e, Link, true, true},
  };
  for (const auto& en : entries) {
    std::string path = dir.file(en.name);
    if (en.kind == File) {
      test::writeFileOrDie(path, "partial");
      // Years old: age never makes a live writer's file stale.
      struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    } else if (en.kind == Dir) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      ASSERT_EQ(::symlink(dir.file("outside").c_str(), path.c_str()), 0);
    }
  }

  ASSERT_FALSE(writeFileAtomic(dir.file("nodes.json"), "[]", 0600));
  EXPECT_EQ(test::readFileOr(dir.file("nodes.json")), "[]");
  for (const auto& en : entries) {
    struct stat st;
    // lstat looks at the entry itself, so the symlink is judged by its own presence and not by
    // that of its target.
    EXPECT_EQ(::lstat(dir.file(en.name).c_str(), &st) == 0, en.keptByWriter) << "writer: " << en.name;
  }

  removeStaleTempsIn(dir.path);
  for (const auto& en : entries) {
    struct stat st;
    EXPECT_EQ(::lstat(dir.file(en.name).c_str(), &st) == 0, en.keptBySweep) << "sweep: " << en.name;
  }
  // Neither stage may reach through the symlink to the file it points to.
  EXPECT_EQ(test::readFileOr(dir.file("outside")), "kept");
  EXPECT_EQ(test::readFileOr(dir.file("nodes.json")), "[]");
}

}  // namespace
}  // namespace zelk

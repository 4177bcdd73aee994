/*
 * Checks the file helpers against real files in a temporary directory: locking a path, moving a
 * damaged file aside and replacing a file in one step. Beyond the returned errors, the tests look
 * at what is left on disk, such as modes, contents and stray names. The lock tests depend on
 * order, since a second attempt has to fail while the first holder lives and a third succeeds
 * after Unlock.
 */
#include "common/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(FsUtil, LockAnyPathWaitsThenGivesTheCallersMessage) {
  test::TempDir dir;
  std::string path = dir.file("edits.lock");
  // With a zero wait a free lock must still be granted. The returned holder has to stay in scope,
  // as the next attempt relies on the lock being held.
  auto [held, err] = lockPath(path, 0ms, "busy");
  ASSERT_FALSE(err) << err.msg();
  ASSERT_TRUE(held.held());
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second open of the file is another lock holder, even in this process.
  auto t0 = std::chrono::steady_clock::now();
  auto second = lockPath(path, 300ms, "занято: попробуйте позже");
  // Giving up early would be as wrong as not giving up: the whole 300 ms must pass before the
  // caller's own text is returned.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err.msg(), "занято: попробуйте позже");
  EXPECT_FALSE(second.value.held());

  held.Unlock();
  auto third = lockPath(path, 0ms, "busy");
  EXPECT_FALSE(third.err) << third.err.msg();
}

TEST(FsUtil, LockRefusesALinkAndReportsTheOpen) {
  test::TempDir dir;
  std::string target = dir.file("target");
  std::string link = dir.file("link.lock");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::string wantPrefix;
  } cases[] = {
      {link, "open " + link + ": "},
      {dir.file("nodir/x.lock"), "open " + dir.file("nodir/x.lock") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto [l, err] = lockPath(c.path, 0ms, "busy");
    ASSERT_TRUE(err) << c.path;
    // rfind with position 0 can match only at the start, so this is a prefix test. The link row
    // leaves the system's reason open, while the missing directory row spells it out.
    EXPECT_EQ(err.msg().rfind(c.wantPrefix, 0), 0u) << err.msg();
  }
  // The link's target was not created through it.
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

TEST(FsUtil, MoveAsideKeepsTheBytesUnderTheBrokenName) {
  test::TempDir dir;
  std::string path = dir.file("node_edits.json");
  test::writeFileOrDie(path, "{not json");
  EXPECT_EQ(brokenName(path, 1700000000), path + ".broken.1700000000");

  // The caller passes the time used in the suffix, so the new name can be predicted exactly
  // without reading a clock.
  auto [aside, err] = moveAside(path, 1700000000);
  ASSERT_FALSE(err) << err.msg();
  EXPECT_EQ(aside, path + ".broken.1700000000");
  EXPECT_EQ(test::readFileOr(aside), "{not json");
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  // Nothing to move is an error, not a silent success.
  auto again = moveAside(path, 1700000001);
  ASSERT_TRUE(again.err);
  EXPECT_TRUE(isNotExist(again.err)) << again.err.msg();
}

TEST(FsUtil, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  test::TempDir dir;
  std::string path = dir.file("nodes.json");
  test::writeFileOrDie(path, "old old old old");
  ASSERT_FALSE(writeFileAtomic(path, "new", 0600));
  // The old text is longer on purpose: overwriting in place without truncating would leave "new
  // old old old".
  EXPECT_EQ(test::readFileOr(path), "new");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary name carries the process id, so the check has to build it from this process's
  // own.
  EXPECT_NE(::access((path + ".tmp." + std::to_string(::getpid())).c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zelk

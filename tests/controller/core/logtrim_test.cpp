// Log trimming as the daemon does it while the children keep appending.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::readFileOr;
using test::TempDir;
using test::writeFileOrDie;

ino_t inodeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(TrimLog, CutInPlaceSoAnOpenAppenderWritesAtTheNewEnd) {
  TempDir dir;
  std::string p = dir.file("sing-box.log");
  std::string lines;
  for (int i = 0; i < 1000; i++) lines += fmt::format("line {:04d}\n", i);  // 10 bytes each
  writeFileOrDie(p, lines, 0600);
  int appender = ::open(p.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appender, 0);
  ino_t before = inodeOf(p);
  trimLog(p, 4000);
  EXPECT_EQ(inodeOf(p), before);
  ASSERT_EQ(::write(appender, "after\n", 6), 6);
  ::close(appender);
  std::string kept = readFileOr(p);
  // The last 2000 bytes begin with a whole line, which the cut still drops.
  EXPECT_EQ(kept, lines.substr(lines.size() - 1990) + "after\n");
}

TEST(TrimLog, OnlyRegularFilesNeverThroughALink) {
  TempDir dir;
  std::string big(5000, 'x');
  std::string target = dir.file("elsewhere");
  writeFileOrDie(target, big);
  std::string link = dir.file("router.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  trimLog(link, 1000);
  EXPECT_EQ(readFileOr(target), big);

  std::string fifo = dir.file("tgws.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  trimLog(fifo, 1000);  // returns at once: no reader or writer is waited for
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(TrimLog, HugeSparseLogIsCutFromItsTail) {
  TempDir dir;
  std::string p = dir.file("xray.log");
  writeFileOrDie(p, "");
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string tail = "partial line\nlast one\n";
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t(1) << 30), ssize_t(tail.size()));
  ::close(fd);
  trimLog(p, 40);
  EXPECT_EQ(readFileOr(p), "last one\n");
}

// A child appends numbered lines (one write each) as fast as it can while
// the log is trimmed over and over: what is left is always whole lines in
// increasing order, never bytes of one line inside another.
TEST(TrimLog, RacingAppenderLeavesWholeLinesInOrder) {
  TempDir dir;
  std::string p = dir.file("router.log");
  writeFileOrDie(p, "", 0600);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    for (int i = 0; i < 200000; i++) {
      std::string line = fmt::format("{:08d} {}\n", i, std::string(size_t(i % 50), 'x'));
      if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) ::_exit(1);
    }
    ::_exit(0);
  }
  int trims = 0;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    trimLog(p, 64 * 1024);
    trims++;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(trims, 1);
  std::string kept = readFileOr(p);
  ASSERT_FALSE(kept.empty());
  ASSERT_EQ(kept.back(), '\n');
  long prev = -1;
  for (const std::string& line : split(kept.substr(0, kept.size() - 1), "\n")) {
    ASSERT_GE(line.size(), 9u) << line;
    long n = std::stol(line.substr(0, 8));
    ASSERT_EQ(line, fmt::format("{:08d} {}", n, std::string(size_t(n % 50), 'x')));
    ASSERT_GT(n, prev);
    prev = n;
  }
}

}  // namespace
}  // namespace zelk

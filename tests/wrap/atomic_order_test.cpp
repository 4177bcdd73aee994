// The order of writeFileAtomic's calls, seen through fsync and rename
// wrapped at link time (-Wl,--wrap=fsync,--wrap=rename): the temporary file
// reaches storage before it replaces the target, so a power cut never
// leaves an empty or partial file under the target's name.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "controller/core/paths.h"
#include "support/testenv.h"

namespace {

std::vector<std::string> gCalls;
bool gRecord = false;

std::string fdPath(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "?";
}

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);

int __wrap_fsync(int fd) {
  if (gRecord) gCalls.push_back("fsync " + fdPath(fd));
  return __real_fsync(fd);
}

int __wrap_rename(const char* from, const char* to) {
  if (gRecord) gCalls.push_back(std::string("rename ") + from + " " + to);
  return __real_rename(from, to);
}
}

namespace zelk {
namespace {

TEST(AtomicWrite, SyncsTheTemporaryBeforeTheRename) {
  test::TempDir d;
  std::string target = d.file("settings.json");
  std::string tmp = target + ".tmp." + std::to_string(::getpid());
  gCalls.clear();
  gRecord = true;
  Error err = writeFileAtomic(target, "{}", 0600);
  gRecord = false;
  ASSERT_FALSE(err) << err.str();
  std::vector<std::string> want = {"fsync " + tmp, "rename " + tmp + " " + target};
  EXPECT_EQ(gCalls, want);
  EXPECT_EQ(test::readFileOr(target), "{}");
}

}  // namespace
}  // namespace zelk

/*
 * Calls to fsync and rename land in the __wrap_ functions, which log them in call order while
 * recording is on, then forward to the __real_ ones.
 */
#include "wrap/wrapped_calls.h"

#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace zelk::test {

bool gRecord = false;
std::vector<std::string> gCalls;
std::string gFailRenameTo;

namespace {

std::string fdPath(int fd) {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the returned length bounds the string.
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "?";
}

}  // namespace
}  // namespace zelk::test

extern "C" {
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);

int __wrap_fsync(int fd) {
  using namespace zelk::test;
  if (gRecord) gCalls.push_back("fsync " + fdPath(fd));
  return __real_fsync(fd);
}

int __wrap_rename(const char* from, const char* to) {
  using namespace zelk::test;
  if (gRecord) gCalls.push_back(std::string("rename ") + from + " " + to);
  // Applies even when recording is off; returning before the real rename leaves both paths
  // untouched.
  if (!gFailRenameTo.empty() && gFailRenameTo == to) {
    errno = EIO;
    return -1;
  }
  return __real_rename(from, to);
}
}

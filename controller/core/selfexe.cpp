/*
 * Finds the running program's path through the kernel's link, returning an empty path and the
 * error on failure.
 */
#include "controller/core/selfexe.h"

#include <errno.h>
#include <unistd.h>

#include "common/gostr.h"

namespace zelk {

Result<std::string> ownExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return {"", pathError("readlink", "/proc/self/exe", errno)};
  // readlink adds no terminating NUL, so n sets the length.
  std::string p(buf, size_t(n));
  static const std::string deleted = " (deleted)";
  if (hasSuffix(p, deleted)) p.resize(p.size() - deleted.size());
  return {p, {}};
}

}  // namespace zelk

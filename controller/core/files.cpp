// Whole-file primitives of paths.h that other stores build on: creating a
// file only when it is absent (bounded reads are common/fsutil.h's).
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/staletemps.h"
#include "controller/core/paths.h"

namespace zelk {

Error createExclusive(const std::string& path, std::string_view content, bool* existed) {
  *existed = false;
  // The staging name holds the pid: threads of one process take turns.
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  removeStaleTemps(path);
  std::string stage = fmt::format("{}.new.{}", path, ::getpid());
  if (Error err = writeFileAtomic(stage, content, 0600)) return err;
  int rc = ::link(stage.c_str(), path.c_str());
  int e = errno;
  ::unlink(stage.c_str());
  if (rc == 0) return {};
  if (e == EEXIST) {
    *existed = true;
    return {};
  }
  return Error(fmt::format("link {} {}: {}", stage, path, errnoText(e)), e);
}

}  // namespace zelk

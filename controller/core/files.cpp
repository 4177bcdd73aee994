// Whole-file primitives of paths.h that other stores build on: creating a
// file only when it is absent, and bounded reads of files we do not own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "controller/core/paths.h"

namespace zelk {

Error createExclusive(const std::string& path, std::string_view content, bool* existed) {
  *existed = false;
  // The staging name holds the pid: threads of one process take turns.
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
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

Result<std::string> readFileCapped(const std::string& path, int64_t cap) {
  Result<std::string> res;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    res.err = pathError("open", path, errno);
    return res;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    res.err = pathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    res.err = Error(fmt::format("read {}: not a regular file", path), EINVAL);
  } else if (st.st_size > cap) {
    res.err = Error(fmt::format("read {}: file too large", path), EFBIG);
  }
  if (res.err) {
    ::close(fd);
    return res;
  }
  res.value.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      res.err = pathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (static_cast<int64_t>(res.value.size()) + n > cap) {
      res.err = Error(fmt::format("read {}: file too large", path), EFBIG);
      break;
    }
    res.value.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (res.err) res.value.clear();
  return res;
}

}  // namespace zelk

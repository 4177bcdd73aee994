/*
 * Reads, replaces, locks and renames files directly through system calls, returning failures as
 * Error values that carry the errno where there is one. A replace goes through a temporary beside
 * the target, so a reader of the path sees the old content or the new, never a part. A lock
 * belongs to an open descriptor held in a FileLock, and closing that descriptor gives it up.
 */
#include "common/fsutil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "common/staletemps.h"

namespace zelk {

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  // A write may take only part of the data; off moves on by that count and the rest follows. Empty
  // data makes no call and succeeds.
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    off += static_cast<size_t>(w);
  }
  return {};
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  removeStaleTemps(path);
  std::string tmp = fmt::format("{}.tmp.{}", path, ::getpid());
  // A fresh file only: whatever lies at the temporary name (a stale file of
  // an earlier process with our pid, a planted link) is removed once.
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; attempt++) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only the first EEXIST is retried; a name that is taken again at once becomes the open error
    // below.
    if (fd < 0 && errno == EEXIST && attempt == 0) {
      ::unlink(tmp.c_str());
      continue;
    }
    if (fd < 0) return pathError("open", tmp, errno);
  }
  if (Error err = writeAll(fd, data, tmp)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  (void)::fsync(fd);  // a failed sync is not an error of the write
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first, because formatting the message could change it.
    int e = errno;
    return Error(fmt::format("rename {} {}: {}", tmp, path, errnoText(e)), e);
  }
  return {};
}

void FileLock::Unlock() {
  if (f < 0) return;
  ::flock(f, LOCK_UN);
  ::close(f);
  // Marks the lock as released, so the destructor does nothing after an explicit Unlock and cannot
  // close a reused descriptor number.
  f = -1;
}

Result<FileLock> lockPath(const std::string& path, std::chrono::milliseconds timeout,
                          std::string_view busyMessage) {
  Result<FileLock> res;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    res.err = pathError("open", path, errno);
    return res;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      res.value = FileLock(fd);
      return res;
    }
    // The clock is read after a try, so a zero time-out still makes one attempt; the sleep may
    // overrun the deadline by about 100 ms.
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(fd);
  res.err = Error(std::string(busyMessage));
  return res;
}

std::string brokenName(const std::string& path, std::time_t now) {
  return fmt::format("{}.broken.{}", path, static_cast<long long>(now));
}

Result<std::string> moveAside(const std::string& path, std::time_t now) {
  Result<std::string> res;
  std::string aside = brokenName(path, now);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    int e = errno;
    res.err = Error(fmt::format("rename {} {}: {}", path, aside, errnoText(e)), e);
    return res;
  }
  res.value = std::move(aside);
  return res;
}

Result<std::string> readFileCapped(const std::string& path, int64_t cap) {
  Result<std::string> res;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    res.err = pathError("open", path, errno);
    return res;
  }
  struct stat st;
  // Checks the opened descriptor, not the path, so type and size belong to the very file that is
  // read.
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
  // The size was checked against cap above, so this cannot reserve more than cap.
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
    // Tested before appending: with cap 10 and 8 bytes held, 3 more give 11 and fail, while 2 more
    // are accepted.
    if (static_cast<int64_t>(res.value.size()) + n > cap) {
      res.err = Error(fmt::format("read {}: file too large", path), EFBIG);
      break;
    }
    res.value.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // A caller never gets partial content along with an error.
  if (res.err) res.value.clear();
  return res;
}

}  // namespace zelk

// Small file-system operations both programs use: existence, the bounded
// read and the atomic replace of a file, the exclusive lock file and the move-aside of a file
// that is kept for inspection instead of being written over.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace zelk {

// True when path names something (stat succeeds; symbolic links followed).
bool fileExists(const std::string& path);

// A regular file of at most cap bytes. The open never waits (a FIFO or a
// device is refused) and symbolic links are followed; anything else, or a
// file that grows past cap while it is read, is an error.
[[nodiscard]] Result<std::string> readFileCapped(const std::string& path, int64_t cap);

// Writes all of data to fd, again after EINTR; an error names path.
[[nodiscard]] Error writeAll(int fd, std::string_view data, const std::string& path);

// Writes a fresh "<path>.tmp.<pid>" (O_EXCL, never through a link), syncs it
// and renames it over path. Temporaries of path left by writers that have
// ended are removed first (common/staletemps.h).
[[nodiscard]] Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// An exclusive flock on a file; released by Unlock or when the object is
// destroyed. Not re-entrant.
struct FileLock {
  int f = -1;
  FileLock() = default;
  explicit FileLock(int fd) : f(fd) {}
  FileLock(FileLock&& o) noexcept : f(std::exchange(o.f, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      Unlock();
      f = std::exchange(o.f, -1);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Unlock(); }
  void Unlock();
  bool held() const { return f >= 0; }
};
// Opens path (created 0600, never through a link) and takes an exclusive
// flock: at once, then every 100 ms until the time-out has passed; then the
// error busyMessage. An open that fails is returned as the open's error.
[[nodiscard]] Result<FileLock> lockPath(const std::string& path, std::chrono::milliseconds timeout,
                                        std::string_view busyMessage);

// The name a file is moved aside to: "<path>.broken.<unix seconds>".
std::string brokenName(const std::string& path, std::time_t now);
// Renames path to brokenName(path, now); the new name on success.
[[nodiscard]] Result<std::string> moveAside(const std::string& path, std::time_t now);

}  // namespace zelk

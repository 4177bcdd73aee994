/*
 * Writes timestamped lines to a file or standard error and cleans client text for them. The mutex
 * guards the path and keeps rotation, opening and writing of one line together across threads.
 */
#include "bridge/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/gostr.h"

namespace zelk::bridge {

namespace {

std::mutex gLogMu;
std::string gLogPath;

std::string stamp() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // A signal may interrupt the write before any byte is written; the rest is simply tried
      // again.
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(size_t(n));
  }
}

}  // namespace

void initLog(std::string path) {
  std::lock_guard lk(gLogMu);
  gLogPath = std::move(path);
}

void logLine(std::string_view msg) {
  std::string line = stamp() + " " + std::string(msg) + "\n";
  std::lock_guard lk(gLogMu);
  if (gLogPath.empty()) {
    writeAll(2, line);
    return;
  }
  struct stat st {};
  if (::lstat(gLogPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogRotateBytes) {
    // An existing ".1" is replaced by the rename, so one old log is kept.
    std::string old = gLogPath + ".1";
    ::rename(gLogPath.c_str(), old.c_str());
  }
  // O_NONBLOCK keeps a FIFO at this path from blocking the open; fstat then lets only a regular
  // file be written.
  int fd = ::open(gLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) writeAll(fd, line);
  ::close(fd);
}

std::string logSafe(std::string_view s) {
  constexpr size_t kMax = 256;
  std::string valid = toValidUTF8(cutUTF8(s, kMax));
  std::string out;
  out.reserve(valid.size());
  // Unsigned, so UTF-8 bytes from 0x80 up are not taken for control characters. A newline becomes
  // the four characters \x0a, so the result can exceed kMax.
  for (unsigned char c : valid) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(char(c));
    }
  }
  if (s.size() > kMax) out += "…";
  return out;
}

}  // namespace zelk::bridge

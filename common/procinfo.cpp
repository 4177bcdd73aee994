#include "common/procinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

namespace zelk {

namespace {

// The part of /proc/<pid>/stat after the command name: "S 1 123 ...".
std::string statTail(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return "";
  std::string_view s(buf, size_t(n));
  // The name may hold blanks and parentheses; it ends at the last ')'.
  auto close = s.rfind(')');
  if (close == std::string_view::npos || close + 2 > s.size()) return "";
  return std::string(s.substr(close + 2));
}

}  // namespace

int64_t procStartTime(pid_t pid) {
  if (pid <= 0) return -1;
  std::string t = statTail(pid);
  // Fields from the state (field 3) on; the start time is field 22.
  size_t pos = 0;
  for (int field = 3; field < 22; ++field) {
    pos = t.find(' ', pos);
    if (pos == std::string::npos) return -1;
    ++pos;
  }
  int64_t v = -1;
  auto [p, ec] = std::from_chars(t.data() + pos, t.data() + t.size(), v);
  if (ec != std::errc()) return -1;
  return v;
}

char procState(pid_t pid) {
  if (pid <= 0) return 0;
  std::string t = statTail(pid);
  return t.empty() ? 0 : t[0];
}

ProcRef::ProcRef(pid_t pid) {
  if (pid <= 0) return;
#ifdef SYS_pidfd_open
  fd_ = int(::syscall(SYS_pidfd_open, pid, 0));
#endif
  start_ = procStartTime(pid);
  if (start_ < 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  pid_ = pid;
}

ProcRef::~ProcRef() {
  if (fd_ >= 0) ::close(fd_);
}

ProcRef::ProcRef(ProcRef&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)), fd_(std::exchange(o.fd_, -1)), start_(std::exchange(o.start_, -1)) {}

ProcRef& ProcRef::operator=(ProcRef&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = std::exchange(o.pid_, 0);
    fd_ = std::exchange(o.fd_, -1);
    start_ = std::exchange(o.start_, -1);
  }
  return *this;
}

bool ProcRef::alive() const {
  if (pid_ <= 0) return false;
  if (fd_ >= 0) {
    // A pidfd turns readable when its process has ended (zombie included).
    struct pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r != 0) return false;
    return true;
  }
  if (procStartTime(pid_) != start_) return false;
  return procState(pid_) != 'Z';
}

bool ProcRef::signal(int sig) const {
  if (pid_ <= 0) return false;
  if (fd_ >= 0) {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
#endif
  }
  // Without a pidfd: the start time tells whether the pid still names the
  // same process. The window between this check and kill() is as small as a
  // system call; pids are not reused that quickly in practice.
  if (procStartTime(pid_) != start_) return false;
  return ::kill(pid_, sig) == 0;
}

}  // namespace zelk

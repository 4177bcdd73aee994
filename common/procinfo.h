// Facts about other processes from /proc, and signalling a process without
// ever hitting a later process that reuses its pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zelk {

// Start time of pid (clock ticks after boot, field 22 of /proc/<pid>/stat);
// -1 when it cannot be read (no such process).
int64_t procStartTime(pid_t pid);
// Scheduler state letter of pid ('R', 'S', 'Z', ...); 0 when unreadable.
char procState(pid_t pid);

// A process pinned at the moment it was looked at: a pidfd where the kernel
// has one, and its start time. Signals go to that process only; once it has
// ended they go nowhere, even when its pid names another process by then.
class ProcRef {
 public:
  ProcRef() = default;
  // Pins pid as it is now; empty() when it does not exist.
  explicit ProcRef(pid_t pid);
  ~ProcRef();
  ProcRef(ProcRef&& o) noexcept;
  ProcRef& operator=(ProcRef&& o) noexcept;
  ProcRef(const ProcRef&) = delete;
  ProcRef& operator=(const ProcRef&) = delete;

  bool empty() const { return pid_ <= 0; }
  pid_t pid() const { return pid_; }
  // The pinned process still exists and is not a zombie.
  bool alive() const;
  // Sends sig to the pinned process; false when it has gone (or on error).
  bool signal(int sig) const;

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
  int64_t start_ = -1;
};

}  // namespace zelk

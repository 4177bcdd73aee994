// The daemon's child programs (start, stop, exit test, wait for a port), pid
// files, whether the daemon runs, stray processes of an earlier run, the
// daemon's move into the root cgroups, and the module's status line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/procinfo.h"
#include "controller/core/numbers.h"

namespace zelk {

// One slot holding a child's exit result ("<nil>" error for a clean exit).
// The child's waiter is its only writer.
class ExitSlot {
 public:
  void put(Error e);
  // The result without consuming it (Exited, waitPort).
  std::optional<Error> peek() const;
  // Takes the result, waiting at most `wait` for it.
  std::optional<Error> take(std::chrono::milliseconds wait);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<Error> v_;
};

struct ExitState {
  Error err;          // the exit error; empty for a clean exit
  bool done = false;  // whether the exit result has arrived
};

// A started child program. Made only by startChildGID; shared by the owner
// and the child's waiter task, which reaps the process (by its pid, never
// "any child") and puts the result into Done.
class Child {
 public:
  struct Command {
    std::string path;
    std::vector<std::string> args;
    pid_t pid = 0;  // 0 when never started
  };

  std::string Name;  // "sing-box", "xray", "router", "tgws"
  Command Cmd;
  ExitSlot Done;

  pid_t pid() const { return Cmd.pid; }
  // SIGTERM to the process (not its group), SIGKILL after 4 s, at most 2 s
  // more; removes the pid file. Consumes the exit result.
  void Stop();
  // The exit result, if it has arrived, without consuming it.
  ExitState Exited() const;
  // Sends sig to the process while it has not been reaped, so a reused pid is
  // never hit; false when the child has already ended.
  bool Signal(int sig);

  // Internal: waiter bookkeeping.
  std::mutex reapMu;
  bool reaped = false;
};

using ChildRef = std::shared_ptr<Child>;

// Starts the program as child `name`: log file <logs>/<name>.log (the null
// device while logging is off) with a start marker line, working directory
// the run directory, HOME/TMPDIR/XRAY_LOCATION_ASSET set, own process group,
// uid 0 with group id gid (supplementary groups untouched), pid file
// <run>/<name>.pid. A missing program: "не найден <path>".
Result<ChildRef> startChildGID(const std::string& name, gid_t gid, const std::string& path,
                               const std::vector<std::string>& args);
// startChildGID with the cores' group id coreGID.
Result<ChildRef> startChild(const std::string& name, const std::string& path,
                            const std::vector<std::string>& args);

// Waits until address (host:port) accepts a TCP connection: "%s завершился: %v"
// when the child ends first, "порт %s не открылся за %v" at the time-out.
Error waitPort(std::string_view network, const std::string& address, std::chrono::milliseconds timeout,
               Child* child);

// /proc/<pid>/cmdline with NUL bytes as blanks; "" when unreadable.
std::string pidCmdline(pid_t pid);
// Decimal pid from a run-directory file; 0 when unreadable or not a number.
pid_t readPid(const std::string& name);
// Writes the decimal pid (no newline, 0600) into a run-directory file.
Error writePid(const std::string& name, pid_t pid);
// pid > 0, signal 0 can be sent to it, and it is not a zombie.
bool pidAlive(pid_t pid);
// The lock file the daemon holds (flock) for its whole life.
inline constexpr const char* kDaemonLock = "daemon.lock";
// The pid of the process holding an exclusive flock on path, from the
// kernel's lock table (/proc/locks); 0 when none is held.
pid_t flockHolder(const std::string& path);
// The running daemon: the holder of daemon.lock, else the pid of daemon.pid,
// when that process is alive and its command line holds both "zelkctl" and
// "daemon"; otherwise 0.
pid_t daemonPid();
// Stops processes left by an earlier run (cores on our run directory's
// documents, the SNI router, the Telegram relay): SIGTERM, up to 3 s, SIGKILL.
void killStrays();
// Moves the process into the root cgroups and sets its OOM score to -1000,
// both skipped when ZELK_NO_CGROUP is set.
void escapeCgroup();
// Rewrites the description line of <module>/module.prop with the prefix.
void setModuleDescription(std::string_view prefix);

}  // namespace zelk

// Starting outside programs. Programs always run from an argument vector,
// never through a shell. Every child starts with an empty signal mask and
// default signal dispositions, inherits only its three standard streams, and
// runs in a process group of its own unless told otherwise. Between fork and
// exec the child makes only async-signal-safe calls.
//
// spawn is the low-level primitive (the caller waits for the pid); run is the
// short-lived "run a tool with a time-out and collect its output" on top.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zelk {

// Finds a program as the shell does: a name holding "/" is used as it is;
// otherwise the first regular file with an execute bit in the directories of
// PATH. Not found: exec: "X": executable file not found in $PATH
Result<std::string> lookPath(std::string_view prog);

struct SpawnOptions {
  std::string prog;                 // looked up with lookPath
  std::vector<std::string> args;    // arguments after the program (argv[0] is prog)
  std::string dir;                  // working directory; empty keeps the caller's
  // Descriptors for the child's standard streams; -1 means the null device.
  // The same descriptor may be given for several streams.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // "KEY=VALUE" entries added to the caller's environment; an entry replaces
  // an inherited variable of the same name.
  std::vector<std::string> env;
  std::optional<gid_t> gid;         // real, effective and saved group id
  // Supplementary groups, set before gid and uid; none leaves them untouched.
  std::optional<std::vector<gid_t>> groups;
  // Real, effective and saved user id, set last (after groups and gid), so a
  // root caller drops every capability with it. Any failure of these three
  // ends the child before exec, reported as a start error.
  std::optional<uid_t> uid;
  // When >= 0, the program run is this open file (execveat with
  // AT_EMPTY_PATH): prog is then only argv[0] and is not looked up. The
  // descriptor may stay close-on-exec in the caller; the child makes it
  // inheritable just before exec, so a script can be read through /dev/fd.
  int execFd = -1;
  // The child's environment is exactly `env` (nothing inherited).
  bool cleanEnv = false;
  bool newGroup = true;             // own process group (pgid = pid)
  bool newSession = false;          // setsid: detached from the caller's terminal and group
  // Double fork: an intermediate child starts the program and exits at once
  // (reaped here), so the program is never the caller's child and leaves no
  // zombie behind. The returned pid is the program's.
  bool detach = false;
  // Signal the child receives when the thread that started it ends (Linux's
  // parent-death signal; 0 = none). The child checks after setting it that
  // its parent is still the caller and otherwise exits at once, so a caller
  // that died during the start leaves no orphan. The signal follows the
  // starting thread, not the process: start such children from a thread that
  // lives as long as they should.
  int parentDeathSignal = 0;
};

// Starts the program. The error texts follow Go's: the lookPath error, or
// "fork/exec <path>: <errno text>", "chdir <dir>: <errno text>". Unless
// detached, the caller must reap the pid (waitExit or waitpid on that pid).
Result<pid_t> spawn(const SpawnOptions& opt);

// Waits for the child pid (never "any child") to end and reaps it. With a
// deadline, gives up when it passes and returns false (the child keeps
// running and stays unreaped). On true, *status holds the wait status.
bool waitExit(pid_t pid, int* status,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Runs prog (looked up on PATH) with args for at most `timeout` (zero or
// negative: no limit). Standard output and standard error go into one pipe,
// so the result holds them in the order written, trimmed of surrounding white
// space. Standard input is `input` when given, else the null device.
// The error is empty on exit status 0, else "exit status N", "signal: killed"
// (also the time-out: the whole process group of the program is killed) or
// the start error. The output gathered so far is returned in every case.
Result<std::string> run(std::chrono::milliseconds timeout, const std::string& prog,
                        const std::vector<std::string>& args,
                        const std::optional<std::string>& input = std::nullopt);

}  // namespace zelk

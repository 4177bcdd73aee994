// Process-wide places and file primitives: the module, data, run and log
// directories (set once by initPaths), program lookup, JSON files written
// atomically, advisory lock files, the controller log and the local zone.
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/fsutil.h"  // fileExists, readFileCapped, writeFileAtomic, FileLock
#include "common/jsonutil.h"

namespace zelk {

// Sets the directories from ZELK_MODDIR / ZELK_DATA (or their defaults) and
// creates data, run, logs and data/bin with mode 0700 (failures ignored).
void initPaths();
// The module directory for an executable path: symbolic links resolved (the
// path as given when that fails), two levels up; the default module directory
// when that gives "", "/" or ".".
std::string moduleDirFor(const std::string& exePath);
// Sets the directories without creating anything (tests, light callers).
void setPaths(std::string modDir, std::string dataDir);

const std::string& modDir();
const std::string& dataDir();
const std::string& runDir();
const std::string& logDir();

std::string dataFile(std::string_view name);
std::string runFile(std::string_view name);
std::string logFile(std::string_view name);

// data/bin/<prog> when it is a regular file with an execute bit, else
// <module>/bin/<prog> (whether or not that exists).
std::string binPath(std::string_view prog);

// The most any small file of ours (stores, state, pid files, caches) may hold;
// a larger one is refused rather than read.
inline constexpr int64_t kSmallFileCap = int64_t(64) << 20;

// Whole file as bytes (Go's os.ReadFile); errors are *PathError texts. Only
// a regular file of at most kSmallFileCap bytes is read; anything else (a
// FIFO, a device, a directory, a huge file) is an error, never a hang.
Result<std::string> readFile(const std::string& path);
// Creates or overwrites a file in place (not atomic): never through a
// symbolic link, and only a regular file is truncated and written.
Error writeFilePlain(const std::string& path, std::string_view data, mode_t mode);
// Opens a log for appending (created 0600 when missing), never through a
// symbolic link and only when it is a regular file; -1 otherwise.
int openAppend(const std::string& path);

// Reads and decodes a whole file; the read or decode error is returned as is.
Error readJSON(const std::string& path, json& dst);
Error readJSON(const std::string& path, ojson& dst);
// Two-space indented JSON, no trailing newline, written atomically with 0600.
Error writeJSON(const std::string& path, const json& v);
Error writeJSON(const std::string& path, const ojson& v);
// readFileCapped, writeFileAtomic and FileLock come from common/fsutil.h.

// An exclusive flock on the run directory's file name.
// Tries at once, then every 100 ms until the time-out has passed; then
// "занято другой операцией (<name>), повторите позже".
Result<FileLock> lockFile(std::string_view name, std::chrono::milliseconds timeout);

// Creates path with content only when nothing is there yet: the content is
// written completely under another name (0600) and linked into place, so a
// reader sees all of it or no file. *existed tells that something was
// already there (not an error).
Error createExclusive(const std::string& path, std::string_view content, bool* existed);

// The role written into log lines ("cli" until set).
void setLogRole(std::string role);
const std::string& logRole();
// The process-wide logging switch (off at start).
void setLogging(bool on);
bool loggingOn();
// Appends "<local time> [<role>] <msg>\n" to logs/zelkctl.log when logging is
// on, also to standard error when ZELK_VERBOSE is set. Never fails.
void logLine(std::string_view msg);
template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  if (!loggingOn()) return;
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Cuts a log larger than limit to its last limit/2 bytes, from a line start,
// in place; only that tail is read, so the cost does not grow with the log.
// Only a regular file is touched, never through a symbolic link. Lines that
// children append (O_APPEND) while it runs land after the kept tail.
void trimLog(const std::string& path, int64_t limit);
// Trims the logs the children write (core, xray, SNI router, Telegram relay)
// to their limits.
void trimChildLogs();
// The last n lines of a file (looking at its last 256 KiB only), joined by
// "\n" without a trailing newline; "" when unreadable.
std::string tailFile(const std::string& path, int n);

// Without /etc/localtime: takes the offset from run/tz (fresh for 3 h) or from
// `date +%z` and makes it the process's local zone.
void initLocalTime();
// Broken-down local time in the process's zone (the fixed zone set by
// initLocalTime, else the system's).
struct tm localTm(time_t t);
// Local time as "2006-01-02 15:04:05".
std::string localStamp(std::chrono::system_clock::time_point t);
// Local time in RFC 3339 form with seconds and the zone offset
// ("2026-05-01T10:00:00+03:00", "…Z" at offset zero).
std::string rfc3339Local(time_t t);

}  // namespace zelk

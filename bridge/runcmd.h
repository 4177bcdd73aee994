// Short-lived children of the bridge (controller calls and ticks, iptables,
// Android tools): run with a time-out, output capped, exit code in the form
// the app reads. Also the small file readers the state engine uses.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::bridge {

inline constexpr size_t kMaxCallOut = 48u << 20;  // standard output kept
inline constexpr size_t kMaxCallErr = 64u << 10;  // standard error kept

struct RunResult {
  // 0, the exit status, 128 + signal, or -1 (start failure, time-out, or a
  // signal death noticed only after giving up on held output streams).
  int code = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs prog (looked up on PATH when it has no slash) with args in a process
// group of its own, inheriting the bridge's environment. Standard input is
// `input` when given, else the null device. When the time-out expires the
// program itself gets SIGKILL (what it started keeps running). After the
// program has ended, its output streams are awaited 2 s at most.
RunResult runCmd(std::chrono::milliseconds timeout, const std::optional<std::string>& input,
                 const std::string& prog, const std::vector<std::string>& args);

// A buffer that keeps at most max bytes and silently drops the rest.
struct LimitedBuffer {
  size_t max;
  std::string data;
  void write(std::string_view b) {
    if (data.size() < max) data.append(b.substr(0, max - data.size()));
  }
};

// The last line of output that, trimmed, is at least 2 bytes, begins with
// "{" and ends with "}"; nullopt when none.
std::optional<std::string> lastJSONLine(std::string_view out);
// A short name of a base64 request for log lines: its "cmd", else
// "N bytes", "?" when it is not base64.
std::string peekCmd(std::string_view b64);
// A file's text trimmed of white space; empty when it cannot be read. Only
// regular files are read, without blocking and at most 1 MiB.
std::string readTrim(const std::string& path);
// Lines that are not blank, 0 when the file cannot be read.
int countLines(const std::string& path);
// The content of a regular file (opened non-blocking, at most maxBytes);
// nullopt when it is missing, not regular or unreadable.
std::optional<std::string> readSmallFile(const std::string& path, size_t maxBytes = 1u << 20);

}  // namespace zelk::bridge

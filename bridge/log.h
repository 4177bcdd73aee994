// The bridge's log: one line per call, "MM-DD HH:MM:SS message", appended to
// the log file (opened and closed for every line, rotated to ".1" once it
// has grown past 256 KiB) or written to standard error when no file is set.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace zelk::bridge {

// Fixes the log file for the rest of the process (empty: standard error).
void initLog(std::string path);
void logLine(std::string_view msg);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Text that came from a client, made safe for a log line: control characters
// escaped, invalid UTF-8 replaced, cut to a few hundred bytes at a code-point
// boundary.
std::string logSafe(std::string_view s);

// Size past which the log moves to ".1".
inline constexpr long kLogRotateBytes = 262144;

}  // namespace zelk::bridge

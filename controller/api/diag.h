// The diagnostics report: a snapshot of what is needed to understand a
// problem on a phone (versions, kernel abilities, own and foreign firewall
// rules with counters, policy routing, daemon state, settings summary, AI
// gateways and hosts, Telegram relay, log tails). Only lists and reads:
// nothing on the system is changed.
#pragma once

#include <map>
#include <string>

#include "common/error.h"
#include "common/jsonutil.h"

namespace zelk {

// The 30 named values. Text values are bounded (kDiagValueMax, cut at a line
// boundary and marked "…"; log tails keep their newest lines).
using DiagMap = std::map<std::string, ojson>;
DiagMap diagnostics();
// The map as one JSON object, keys in ascending order.
ojson diagJSON(const DiagMap& m);

// The Russian plain-text report (at most kDiagReportMax bytes).
std::string diagText();
// The report built from a collected map (live lines asked afresh).
std::string diagTextOf(const DiagMap& m);

// Writes the report into the first usable shared download folder as
// "Zelkarn-diag-<local time>.txt" (0644, owner 1023:1023) and returns
// "Download/<name>"; "папка Download не найдена" when there is none. A file
// or link at the name is replaced; when a directory holds it, the name gets
// "-" and random hexadecimal characters before ".txt".
Result<std::string> saveDiag();
// The same with the folders and the report given.
Result<std::string> saveDiagTo(const std::vector<std::string>& folders, const std::string& name,
                               const std::string& report);

inline constexpr size_t kDiagValueMax = 512 * 1024;
inline constexpr size_t kDiagReportMax = 4 * 1024 * 1024;

// text cut to at most max bytes at a line boundary: the first lines and
// "\n…", or (keepEnd) "…\n" and the last lines.
std::string boundLines(const std::string& text, size_t max, bool keepEnd);
// The "hooks" listing's rule: a foreign chain name that may be listed.
bool listableForeignChain(const std::string& name);

}  // namespace zelk

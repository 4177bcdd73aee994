// The bridge's settings, made once at start-up from the command line and
// the module's marker files, then read everywhere without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::bridge {

inline constexpr const char* kBridgeVersion = "1.0.0";
inline constexpr int kProtoVersion = 1;
inline constexpr const char* kAppPackage = "com.zelkarn.manager";

struct Config {
  int64_t port = 17830;
  std::string modDir;
  std::string dataDir;
  std::string wdDir;
  std::string z2State;
  std::string z2Panel;
  std::string pkgList;
  std::string userDir;
  std::string procTCP;
  std::string shell;
  std::string logPath;
  bool noFW = false;
  bool noExempt = false;
  std::set<int64_t> extraUIDs;
  std::chrono::nanoseconds pollOn{std::chrono::seconds(10)};
  std::chrono::nanoseconds pollOff{std::chrono::seconds(60)};
};

// What the command line asks for.
struct CommandLine {
  enum Kind { Serve, Exit } kind = Serve;
  int status = 0;        // exit status for Exit
  std::string out, err;  // what to print for Exit
  Config cfg;
};

// Parses the service's flags (not the "nodes" form). Version and help give
// Exit with status 0, a bad flag Exit with status 2 and the usage.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The allow-uid list: comma-separated decimal uids; pieces that are not a
// number, and negative ones, are ignored.
std::set<int64_t> parseAllowUIDs(std::string_view text);

// Marker files in the module directory set noExempt and noFW (never clear).
void applyMarkers(Config& cfg);

// Puts the system tool directories in front of PATH and names the module
// and data directories for every child.
void setChildEnvironment(const Config& cfg);

// The controller's tick request in standard base64.
const std::string& tickRequestB64();

}  // namespace zelk::bridge

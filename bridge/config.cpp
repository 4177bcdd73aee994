/*
 * Turns the command line into the settings the service runs with and prepares the environment its
 * child processes inherit. The flags first fill a Config with defaults or given values; then the
 * parts that depend on them are derived: the extra uids, the log path and the marker overrides.
 * Help, version and a bad flag return before that second half, so only a Serve result holds
 * finished settings. The child environment is set on this process itself, from the finished
 * settings.
 */
#include "bridge/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/base64.h"
#include "common/goflag.h"
#include "common/gostr.h"

namespace zelk::bridge {

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  Config& c = cl.cfg;
  FlagSet fs("zelkbridge");
  std::string allow;
  bool version = false;
  fs.intVar(&c.port, "port", 17830, "TCP port on 127.0.0.1");
  fs.stringVar(&c.modDir, "moddir", "/data/adb/modules/Zelkarn", "module directory");
  fs.stringVar(&c.dataDir, "data", "/data/adb/Zelkarn", "data directory");
  fs.stringVar(&c.wdDir, "wd", "/data/adb/wendlar", "Вендлар state directory");
  fs.stringVar(&c.z2State, "z2state", "/data/adb/zapret2-state", "Zapret2 runtime state");
  fs.stringVar(&c.z2Panel, "z2panel", "/data/adb/zapret2-panel", "Zapret2 panel state");
  fs.stringVar(&c.pkgList, "packages", "/data/system/packages.list", "packages.list");
  fs.stringVar(&c.userDir, "users", "/data/user", "per-user app data root");
  fs.stringVar(&c.procTCP, "proc-tcp", "/proc/net/tcp", "socket table");
  fs.stringVar(&c.shell, "sh", "/system/bin/sh", "shell for module scripts");
  fs.stringVar(&c.logPath, "log", "", "log file (default <data>/bridge.log)");
  fs.boolVar(&c.noFW, "no-fw", false, "do not manage the ZELK_BRG iptables chain");
  fs.boolVar(&c.noExempt, "no-exempt", false, "do not apply background exemptions to the app");
  fs.stringVar(&allow, "allow-uid", "", "extra allowed uids, comma separated (tests)");
  fs.durationVar(&c.pollOn, "poll", std::chrono::seconds(10), "core poll while the screen is on");
  fs.durationVar(&c.pollOff, "poll-off", std::chrono::seconds(60), "core poll while the screen is off");
  fs.boolVar(&version, "version", false, "print version");
  // A help request arrives as an error too, so helpRequested picks the status: 0 for help, 2 for a
  // real parse failure.
  if (Error err = fs.parse(args)) {
    cl.kind = CommandLine::Exit;
    cl.status = fs.helpRequested() ? 0 : 2;
    cl.err = fs.failText(err);
    return cl;
  }
  if (version) {
    cl.kind = CommandLine::Exit;
    cl.out = std::string("zelkbridge ") + kBridgeVersion + " proto " + std::to_string(kProtoVersion) + "\n";
    return cl;
  }
  c.extraUIDs = parseAllowUIDs(allow);
  // Must wait until parsing is done, since it depends on the data flag: with data "/x" and no log
  // path it becomes "/x/bridge.log".
  if (c.logPath.empty()) c.logPath = c.dataDir + "/bridge.log";
  applyMarkers(c);
  return cl;
}

std::set<int64_t> parseAllowUIDs(std::string_view text) {
  std::set<int64_t> out;
  for (const std::string& piece : split(text, ",")) {
    std::string t = trimSpace(piece);
    if (t.empty()) continue;
    // One leading sign is stepped over before the digit check: "+12" gives 12, while a lone "-" is
    // dropped here.
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) continue;
    bool digits = true;
    for (size_t k = i; k < t.size(); k++) digits = digits && t[k] >= '0' && t[k] <= '9';
    if (!digits) continue;
    // strtoll reports overflow through errno and leaves it alone on success, so an old ERANGE
    // would otherwise discard a valid uid.
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    // Owner look-ups give -1 for "not found": no negative uid is ever admitted.
    if (errno == ERANGE || v < 0) continue;
    out.insert(v);
  }
  return out;
}

void applyMarkers(Config& cfg) {
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as a marker.
  if (::lstat((cfg.modDir + "/.no-appexempt").c_str(), &st) == 0) cfg.noExempt = true;
  if (::lstat((cfg.modDir + "/.no-bridgefw").c_str(), &st) == 0) cfg.noFW = true;
}

void setChildEnvironment(const Config& cfg) {
  const char* old = std::getenv("PATH");
  // getenv gives null when PATH is unset, which must not be appended to a string.
  std::string path = std::string("/system/bin:/system/xbin:/vendor/bin:") + (old ? old : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("ZELK_MODDIR", cfg.modDir.c_str(), 1);
  ::setenv("ZELK_DATA", cfg.dataDir.c_str(), 1);
}

const std::string& tickRequestB64() {
  static const std::string req = b64EncodeStd(R"({"cmd":"tick","args":{}})");
  return req;
}

}  // namespace zelk::bridge

// A sandboxed installation for end-to-end runs of the built zelkctl against
// the stand-in cores: temporary data and module directories, the stand-in
// core installed as sing-box and xray in the data directory's bin, a fake
// getprop on PATH, a package list with one app, settings and one node.
// Use inside zelk::test::inNetns only (fixed ports, real iptables).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "controller/core/daemon_state.h"
#include "controller/core/store.h"
#include "support/testenv.h"

namespace zelk::test {

inline constexpr int kAppUID = 10123;
inline constexpr const char* kAppPkg = "com.test.app";
inline constexpr const char* kModuleProp =
    "id=Zelkarn\nname=Zelkarn\nversion=v3.0.1\nversionCode=301\nauthor=test\n"
    "description=old text\nupdateJson=https://example.invalid/u.json\n";

struct Sandbox {
  TempDir data, mod, fake;
  std::map<std::string, std::string> env;

  // Settings: tunnel on for kAppPkg (whitelist), AI and Telegram off,
  // logging on; then edit(s) adjusts them before they are stored.
  explicit Sandbox(const std::function<void(Settings&)>& edit = nullptr);
  // Stops whatever daemon is left (zelkctl stop), so nothing outlives the test.
  ~Sandbox();

  void saveSettingsWith(const std::function<void(Settings&)>& edit);
  // Installs more apps: their lines appended to the package list.
  void addPackages(const std::vector<std::pair<std::string, int>>& apps);
  // Faults of the stand-in core: the text of fakecore.json.
  void coreFaults(const std::string& json);

  ProcResult ctl(const std::vector<std::string>& args, int timeoutSec = 120);
  // Starts zelkctl with args in the background (own session); returns its pid.
  pid_t ctlBackground(const std::vector<std::string>& args);

  State state() const;
  std::string run(const std::string& name) const { return data.path + "/run/" + name; }
  std::string log(const std::string& name) const { return data.path + "/logs/" + name; }
  pid_t pidFile(const std::string& name) const;
  std::string description() const;
};

// Polls pred every 50 ms until it holds or timeout passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
// Group id of a process from /proc/<pid>/status (-1 when unreadable).
int procGid(pid_t pid);
bool procAlive(pid_t pid);
// iptables-save / ip6tables-save output of this namespace.
std::string iptablesSave(bool v6 = false);
// A default route through a veth interface, so connections to outside
// addresses get as far as the rules.
void addDefaultRoute();
// curl run as uid (setpriv) with a 5 s limit; the body, or "" on failure.
std::string curlAs(int uid, const std::string& url);

}  // namespace zelk::test

/*
 * Runs Android's command-line tools to exempt the manager app from background limits, and
 * remembers two facts about the platform. applyExemptions first checks that the app is installed,
 * then runs the fixed list, sorts each label by outcome and refreshes the system-app state. That
 * state and the boot flag are atomics, so they can be read without the mutex that serialises
 * exemption runs.
 */
#include "bridge/exempt.h"

#include <atomic>
#include <mutex>

#include "bridge/config.h"
#include "bridge/log.h"
#include "bridge/runcmd.h"
#include "common/gostr.h"

namespace zelk::bridge {

namespace {

using namespace std::chrono_literals;

std::atomic<int> gSystemApp{0};
std::atomic<bool> gBooted{false};
// Held for a whole run, tool calls included, so a waiting caller may wait for several timeouts.
std::mutex gExemptMu;

Exemption appops(const char* op, const char* mode) {
  return {"cmd", {"appops", "set", kAppPackage, op, mode}, op};
}

Exemption plain(const char* prog, std::vector<std::string> args) {
  // The label has to be joined before args is moved into the result.
  std::string label = join(args, " ");
  return {prog, std::move(args), std::move(label)};
}

// Keeps an empty list as JSON null instead of an empty array.
json labelList(const std::vector<std::string>& v) { return v.empty() ? json(nullptr) : json(v); }

}  // namespace

const std::vector<Exemption>& exemptions() {
  static const std::vector<Exemption> all = {
      plain("cmd", {"deviceidle", "whitelist", std::string("+") + kAppPackage}),
      appops("RUN_ANY_IN_BACKGROUND", "allow"),
      appops("RUN_IN_BACKGROUND", "allow"),
      appops("AUTO_REVOKE_PERMISSIONS_IF_UNUSED", "ignore"),
      appops("SYSTEM_EXEMPT_FROM_POWER_RESTRICTIONS", "allow"),
      appops("SYSTEM_EXEMPT_FROM_HIBERNATION", "allow"),
      appops("SYSTEM_EXEMPT_FROM_SUSPENSION", "allow"),
      appops("SYSTEM_EXEMPT_FROM_DISMISSIBLE_NOTIFICATIONS", "allow"),
      plain("pm", {"grant", kAppPackage, "android.permission.POST_NOTIFICATIONS"}),
      plain("am", {"set-standby-bucket", kAppPackage, "active"}),
  };
  return all;
}

bool exemptionSkipped(int code, std::string_view out, std::string_view err) {
  // A zero code alone is not enough: the text is still searched, so "Error: x" printed with code 0
  // counts as skipped.
  if (code != 0) return true;
  std::string all = toLower(std::string(out) + std::string(err));
  for (const char* w : {"error", "unknown", "exception"})
    if (all.find(w) != std::string::npos) return true;
  return false;
}

json applyExemptions(const std::string& reason) {
  std::lock_guard lk(gExemptMu);
  RunResult path = runCmd(15s, std::nullopt, "pm", {"path", kAppPackage});
  // Without the app nothing is applied, and the system-app state stays as it was.
  if (path.out.find("package:") == std::string::npos) return json{{"installed", false}};
  std::vector<std::string> ok, skipped;
  for (const auto& e : exemptions()) {
    RunResult r = runCmd(15s, std::nullopt, e.prog, e.args);
    (exemptionSkipped(r.code, r.out, r.err) ? skipped : ok).push_back(e.label);
  }
  logf("exemptions ({}): ok {}, skipped {}", reason, ok.size(), goList(skipped));
  refreshSystemApp();
  return json{{"installed", true}, {"ok", labelList(ok)}, {"skipped", labelList(skipped)}, {"system_app", isSystemApp()}};
}

bool checkSystemApp() {
  RunResult r = runCmd(10s, std::nullopt, "pm", {"list", "packages", "-s", kAppPackage});
  const std::string want = std::string("package:") + kAppPackage;
  // The tool's filter also matches longer names containing the package name, so a line must be
  // equal as a whole.
  for (const auto& line : split(r.out, "\n"))
    if (trimSpace(line) == want) return true;
  return false;
}

int systemAppState() { return gSystemApp.load(); }
bool isSystemApp() { return gSystemApp.load() == 2; }
// Stores 1 or 2 but not 0, so the state counts as determined after the first call, even if the
// tool failed.
void refreshSystemApp() { gSystemApp.store(checkSystemApp() ? 2 : 1); }

bool bootCompleted() {
  if (gBooted.load()) return true;
  RunResult r = runCmd(5s, std::nullopt, "getprop", {"sys.boot_completed"});
  // Only a "1" is remembered; until then each call asks getprop again.
  if (trimSpace(r.out) == "1") gBooted.store(true);
  return gBooted.load();
}

void resetAppPlatformState() {
  gSystemApp.store(0);
  gBooted.store(false);
}

}  // namespace zelk::bridge

// Background exemptions for the manager app (battery, app standby, auto
// revoke, notifications), whether it is installed as a system app, and
// whether Android has finished booting. All through the Android tools pm,
// cmd, am and getprop found on PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/jsonutil.h"

namespace zelk::bridge {

// One exemption: the tool, its arguments and the label it is reported by.
struct Exemption {
  std::string prog;
  std::vector<std::string> args;
  std::string label;
};
// The ten exemptions, in the order they are applied.
const std::vector<Exemption>& exemptions();
// Whether a tool's answer means the exemption did not take effect: a
// non-zero exit code, or "error", "unknown" or "exception" in any letter
// case on either stream.
bool exemptionSkipped(int code, std::string_view out, std::string_view err);

// Applies every exemption when the app is installed ("pm path" answers
// "package:"), logs the outcome, refreshes the system-app state. Runs one
// at a time: a second caller waits for the first. The result has
// "installed", and with the app also "ok" and "skipped" (label lists, null
// when empty) and "system_app".
json applyExemptions(const std::string& reason);

// "pm list packages -s" names the app.
bool checkSystemApp();
// The system-app state: 0 not yet determined, 1 no, 2 yes.
int systemAppState();
bool isSystemApp();
void refreshSystemApp();
// getprop sys.boot_completed is "1"; once true, never asked again.
bool bootCompleted();

// Forgets the system-app state and the boot flag (tests only).
void resetAppPlatformState();

}  // namespace zelk::bridge

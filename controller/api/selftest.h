// The self-test: checks from the device whether the service does what the
// user configured (daemon, direct internet, core and node, interception of
// an app's traffic with a probe child under its uid, app-group routes, AI
// bypass) and sums it up as Russian steps, a verdict, a hint and an action.
// It never fails: every failure becomes a step. Runs for the API, the
// `selftest` word and the daemon (which cancels it at shutdown or when a
// newer one supersedes it).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/jsonutil.h"
#include "controller/api/trace.h"
#include "controller/core/daemon_state.h"
#include "controller/core/store.h"

namespace zelk {

struct TestStep {
  std::string name;
  std::string status;  // "ok" "fail" "warn" "skip"
  std::string detail;
};

struct SelfTest {
  std::vector<TestStep> steps;
  std::string verdict;
  bool ok = false;
  std::string hint;    // omitted when empty
  std::string action;  // "start" "nodes" "tun" "apps"; omitted when empty
  int64_t app_uid = 0;
  std::string app_pkg;
  bool restarted = false;  // omitted when false

  void step(std::string name, std::string status, std::string detail) {
    steps.push_back({std::move(name), std::move(status), std::move(detail)});
  }
};

ojson selfTestToJSON(const SelfTest& t);
// The `selftest` word's text: one marked line per step, "=> verdict", the hint.
std::string selfTestText(const SelfTest& t);

// Up to three runs until one saw no daemon reload (gen unchanged).
SelfTest runSelfTest(const Cancel& cancel = Cancel());
SelfTest runSelfTestOnce(const Cancel& cancel = Cancel());

// The tunnel part: core, node, then a probe as an app.
void tunnelTest(SelfTest& t, const Trace& direct, bool apps, const Settings& s, const State& st,
                const Cancel& cancel);
// One step per app group with installed apps; a failing group sets the verdict.
void groupRouteTests(SelfTest& t, const Trace& direct, const Settings& s, const Cancel& cancel);
struct AIVerdict {
  bool ok = false;
  std::string verdict;
  std::string hint;
};
AIVerdict aiTest(SelfTest& t, const Trace& direct, const Settings& s, const State& st, const Cancel& cancel);

struct ProbeApp {
  int uid = 0;
  std::string pkg;
};
ProbeApp pickProbeApp(const Settings& s);
// The same over a given package table (package -> app id).
ProbeApp pickProbeAppFrom(const Settings& s, const std::map<std::string, int>& installed);
// dns_direct as "ip:53" when it is an IP address, else the probe's default.
std::string dnsProbeServer(const Settings& s);
// The last two error lines of a log of the log directory since the core's
// last start, joined by " / ".
std::string lastErrLines(const std::string& logName);
std::string lastErrLinesOf(std::string_view tail);
// The error text shows that Android forbids the app's network use.
bool netRestricted(std::string_view text);

// Serialises the counter-probe-counter sections of self-tests across
// processes (run/selftest.lock); waits as long as it takes, never fails.
class ProbeSection {
 public:
  explicit ProbeSection(const Cancel& cancel);
  ~ProbeSection();
  ProbeSection(const ProbeSection&) = delete;
  ProbeSection& operator=(const ProbeSection&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace zelk

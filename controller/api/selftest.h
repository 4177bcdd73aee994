// The self-test: checks from the device whether the service does what the
// user configured (daemon, direct internet, core and node, interception of
// an app's traffic with a probe child under its uid, app-group routes, AI
// bypass) and sums it up as Russian steps, a verdict, a hint and an action.
// It never fails: every failure becomes a step. Runs for the API, the
// `selftest` word and the daemon (which cancels it at shutdown or when a
// newer one supersedes it).
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/jsonutil.h"
#include "controller/api/probe.h"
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

// The direct trace of a run, fetched while the checks go on: a check waits
// for it only where its answer decides something, so a silent direct
// internet does not hold up the probes. One thread only.
class DirectTrace {
 public:
  explicit DirectTrace(std::shared_future<Trace> pending) : pending_(std::move(pending)) {}
  explicit DirectTrace(Trace known) : known_(std::move(known)) {}
  // The trace; waits for it the first time.
  const Trace& get() {
    if (!known_) known_ = pending_.get();
    return *known_;
  }

 private:
  std::shared_future<Trace> pending_;
  std::optional<Trace> known_;
};

// The tunnel part: core, node, then a probe as an app.
void tunnelTest(SelfTest& t, DirectTrace& direct, bool apps, const Settings& s, const State& st,
                const Cancel& cancel);

// The probe of one app group, made before its step is written.
struct GroupProbe {
  size_t group = 0;                   // index in s.groups
  std::string route;                  // the route's text
  std::string pkg;                    // the app probed last
  std::vector<std::string> limited;   // apps Android restricted
  Result<ProbeResult> result;
};
// Probes every app group with installed apps, one after another.
std::vector<GroupProbe> probeGroups(const Settings& s, const Cancel& cancel);
// One step per probed group, in order; a failing group sets the verdict.
void groupRouteSteps(SelfTest& t, DirectTrace& direct, const Settings& s, const std::vector<GroupProbe>& probes);

struct AIVerdict {
  bool ok = false;
  std::string verdict;
  std::string hint;
};
AIVerdict aiTest(SelfTest& t, DirectTrace& direct, const Settings& s, const State& st, const Cancel& cancel);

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

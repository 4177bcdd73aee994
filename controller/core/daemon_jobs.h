// The daemon's periodic jobs: what each background task does with its own
// copy of the settings (it never touches the Daemon record), and the pure
// rules the loop applies on its tick and to the tasks' reports. Times are
// steady-clock points; a default point is "never".
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "controller/core/store.h"

namespace zelk {

using JobClock = std::chrono::steady_clock;
using JobTime = JobClock::time_point;

// A period or wait of the job table. The tested build divides it by
// ZELK_TEST_JOB_SCALE (a whole number above 1) so slow jobs can be run end
// to end; elsewhere it is returned unchanged.
JobClock::duration jobPeriod(JobClock::duration d);

// ---- Which jobs run on a tick ----

struct JobInputs {
  std::string phase;      // of the published state
  std::string mode;       // interception mode
  std::string aiRoute;    // ai_route of the state
  bool singBox = false;   // a sing-box child exists
  bool config = false;    // a generated configuration exists
  bool groupApps = false; // some app group lists an app
  bool nodeTags = false;  // the configuration carries at least one node
  bool udpBroken = false;
  bool tunnelOn = false;
  bool subUpdateOnFail = false;
  // Busy flags of the background kinds.
  bool routeBusy = false, probeBusy = false, gwBusy = false, failBusy = false, dueBusy = false;
};

// The loop variables that time the jobs.
struct JobTimes {
  JobTime start;          // loop start
  JobTime lastProbe;      // last probe start
  JobTime lastUDP;
  JobTime lastFakeIP;     // never at first: checked on the first tick
  JobTime lastNet;        // never at first
  JobTime lastPkg;
  JobTime nextGateway;    // never at first
  JobTime lastFailCheck;
  JobTime lastDue;        // start minus 240 s: first check 60 s after the start
  JobTime lastTrim;
  // The values at a loop start.
  static JobTimes at(JobTime start);
};

struct JobsDue {
  bool route = false, probe = false, udp = false, fakeIP = false, net = false, pkg = false, gateway = false,
       failure = false, subs = false, trim = false;
};

// The job table: which jobs are due at now, in the table's conditions.
JobsDue jobsDue(const JobInputs& in, const JobTimes& t, JobTime now);

// ---- Health probe ----

// What the loop remembers between probes of one sing-box child.
struct ProbeMemory {
  bool answered = false;  // the core answered once
  int failures = 0;
};
struct ProbeReport {
  bool ok = false;
  bool apiAnswered = false;  // asked only before the first answer
  std::string err;           // of the failed probe ("panic" when the task failed)
};
struct ProbeStep {
  std::string log;      // a line to log, or ""
  std::string verdict;  // a restart reason for this child, or ""
  bool soon = false;    // the next probe is due 2 s after this report
};
// Applies a report of the current child to its memory.
ProbeStep probeStep(ProbeMemory& m, const ProbeReport& r);
// The probe task: the core through its own mixed inbound, then (only when
// that fails before the first answer) the control API directly.
ProbeReport probeTask(const Settings& s, bool answered);

// ---- Fake-IP check ----

struct FakeIPMemory {
  int64_t prev = 0;  // packet count read last time
  JobTime lastSeen;  // never at first
};
struct FakeIPStep {
  bool on = false;    // the new fake_ip flag
  bool save = false;  // the state is to be written
  bool log = false;   // the warning is to be logged (it was off)
};
FakeIPStep fakeIPStep(FakeIPMemory& m, bool on, int64_t count, JobTime now);

// ---- Self-test ----

// A self-test's result as the daemon keeps it.
struct SelfTestSummary {
  bool ok = false;
  bool restarted = false;  // a reload disturbed it
  std::string verdict;
  std::string hint;
  std::vector<std::array<std::string, 3>> steps;  // status, name, detail
};
struct SelfTestOutcome {
  std::string check;  // verdict, ". " and the hint when there is one
  bool ok = false;
};
// The handler's decision on the result of request `number` when `latest`
// is the newest request; nothing when the result is to be ignored.
// tproxyWorked is kept for the daemon's life.
std::optional<SelfTestOutcome> selfTestOutcome(int number, int latest, const SelfTestSummary& t,
                                               const std::string& mode, bool& tproxyWorked);
// The hint that replaces a TPROXY hint once TPROXY has worked.
extern const char* const kStuckNodeHint;

// ---- Subscription updates ----

// The failure-triggered update may update subscriptions: none so far, or the
// last one more than 30 min ago.
bool failureUpdateAllowed(JobTime lastUpdate, JobTime now);
// Whether the tunnel carries traffic: test_url through the core's mixed
// inbound (12 s), two attempts with a 3 s pause after a failed one; the
// pause ends early when cancelled.
bool tunnelWorks(const Settings& s, const Cancel& cancel);
// How many nodes a full test tried and how many answered with a delay.
struct NodeTally {
  int tested = 0;
  int answered = 0;
};
// 0 nothing done, 1 no node answered and subscriptions were updated, 2 one
// of them changed.
int failureUpdateTask(const Settings& s, bool allowed, const Cancel& cancel,
                      const std::function<NodeTally()>& testAllNodes);
// Updates the subscriptions with these IDs in order; true when one changed
// without error.
bool dueSubscriptionsTask(const std::vector<std::string>& ids);

// ---- Gateway refresh ----

// Report of a gateway refresh.
struct GwReport {
  bool changed = false;  // some group's gateway address changed
  int missing = 0;       // enabled groups left without a gateway (1 on failure)
};

// Waits delay (ending early when cancelled), refreshes the gateways and
// reports; a failed refresh is logged ("ai: <error>") and reported as no
// change with one group missing.
GwReport gatewayRefreshTask(const Settings& s, std::chrono::milliseconds delay, const Cancel& cancel = Cancel());

// Time to the next gateway refresh after `misses` refreshes in a row left a
// group without a gateway: 30 min for none, else 3 min per miss, at most 15.
std::chrono::minutes gatewayRefreshInterval(int misses);

// ---- Work of the layers above the daemon ----

// Set by the entry before the daemon runs; an empty member leaves its job
// out (its place in the table stays).
struct DaemonHooks {
  // Runs a self-test (it ends early, killing its probe child, when cancelled).
  std::function<SelfTestSummary(const Cancel&)> selfTest;
  // Tests every node of the catalogue.
  std::function<NodeTally()> testAllNodes;
  // Samples the core's connections by route; the result writes routes.json
  // when called (on the loop's thread), empty when nothing was sampled.
  std::function<std::function<void()>(const std::vector<std::string>& groupTags, const Settings& s)> routeSample;
};
void setDaemonHooks(DaemonHooks hooks);
const DaemonHooks& daemonHooks();

}  // namespace zelk

/*
 * Decides when the daemon's background work is due, carries that work out, and turns each result
 * into a decision. The loop fills a JobInputs, asks jobsDue, moves the timestamps itself and
 * starts tasks on copies of the settings. A task returns a small report, which the loop's thread
 * then applies, in part through the step functions and the memory they are handed. Only the hook
 * table and the test scale live here between calls.
 */
#include "controller/core/daemon_jobs.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "common/failpoint.h"
#include "controller/core/paths.h"
#include "controller/nodes/coreprobe.h"
#include "controller/nodes/net_client.h"
#include "controller/nodes/subs.h"
#include "controller/steering/ai.h"
#include "controller/steering/gw_refresh.h"

namespace zelk {

using namespace std::chrono_literals;

JobClock::duration jobPeriod(JobClock::duration d) {
#ifdef ZELK_FAILPOINTS
  // Read once, on the first call. Text that is no number parses as 0 and falls back to 1, so the
  // division is always defined; a scale of 10 turns 30 s into 3 s.
  static const long scale = [] {
    const char* e = std::getenv("ZELK_TEST_JOB_SCALE");
    long v = e ? std::strtol(e, nullptr, 10) : 1;
    return v > 1 ? v : 1L;
  }();
  return d / scale;
#else
  return d;
#endif
}

JobTimes JobTimes::at(JobTime start) {
  // "Never" lies far enough back for every period of the table.
  const JobTime never = start - 24h;
  JobTimes t;
  t.start = start;
  t.lastProbe = start;
  t.lastUDP = start;
  t.lastFakeIP = never;
  t.lastNet = never;
  t.lastPkg = start;
  t.nextGateway = never;
  t.lastFailCheck = start;
  // Scaled like the 5 min period it is compared with: at scale 10 the first check still comes
  // after a fifth of the period, 30 - 24 = 6 s.
  t.lastDue = start - jobPeriod(240s);
  t.lastTrim = start;
  return t;
}

// Changes no timestamp: the caller must move the one belonging to a due job, or the job is due
// again on the next tick.
JobsDue jobsDue(const JobInputs& in, const JobTimes& t, JobTime now) {
  auto after = [&](JobTime last, JobClock::duration period) { return now - last > jobPeriod(period); };
  const bool running = in.phase == "running";
  const bool tproxy = running && in.mode == "tproxy";
  JobsDue j;
  // No period here: sampling restarts on each tick that finds the previous sample finished.
  j.route = running && in.singBox && in.config && !in.routeBusy && in.groupApps;
  j.probe = running && in.singBox && !in.probeBusy && after(t.lastProbe, 6s);
  j.udp = tproxy && !in.udpBroken && after(t.lastUDP, 30s);
  j.fakeIP = tproxy && after(t.lastFakeIP, 30s);
  j.net = running && after(t.lastNet, 10s);
  j.pkg = running && after(t.lastPkg, 15s);
  // nextGateway moves only when a report arrives, so gwBusy is what prevents a second start
  // meanwhile.
  j.gateway = running && in.aiRoute == "gateway" && !in.gwBusy && now >= t.nextGateway;
  j.failure = running && in.tunnelOn && in.subUpdateOnFail && in.nodeTags && !in.failBusy &&
              after(t.start, 2min) && after(t.lastFailCheck, 10min);
  j.subs = running && !in.dueBusy && after(t.lastDue, 5min);
  j.trim = after(t.lastTrim, 60s);
  return j;
}

// A core that has answered before gets a restart verdict on its second failure in a row; one that
// never answered gets it on the third, counting only failures where the API was silent too.
ProbeStep probeStep(ProbeMemory& m, const ProbeReport& r) {
  ProbeStep st;
  if (r.ok) {
    if (m.failures > 0) st.log = "sing-box снова отвечает";
    m.failures = 0;
    m.answered = true;
    return st;
  }
  if (m.answered) {
    st.soon = true;
    m.failures++;
    st.log = fmt::format("sing-box не ответил на проверку ({}/2): {}", m.failures, r.err);
    if (m.failures >= 2) {
      st.verdict = "sing-box завис (не обрабатывает соединения) — перезапуск";
      // Back to the unanswered state, so a further verdict would need three new failures.
      m.answered = false;
      m.failures = 0;
    }
    return st;
  }
  if (r.apiAnswered) {
    // Still starting: the API is up, the path through the core is not yet.
    m.failures = 0;
    return st;
  }
  st.soon = true;
  m.failures++;
  st.log = fmt::format("sing-box не отвечает с запуска ({}/3): {}", m.failures, r.err);
  if (m.failures >= 3) {
    st.verdict = "sing-box не отвечает с самого запуска — перезапуск";
    m.failures = 0;
  }
  return st;
}

ProbeReport probeTask(const Settings& s, bool answered) {
  ProbeReport r;
  Error err = coreResponds(s);
  if (!err) {
    r.ok = true;
    return r;
  }
  r.err = err.str();
  if (!answered) r.apiAnswered = coreAPIResponds(s);
  return r;
}

FakeIPStep fakeIPStep(FakeIPMemory& m, bool on, int64_t count, JobTime now) {
  FakeIPStep st;
  st.on = on;
  // The first reading is compared with 0. A counter that restarted, say from 500 to 3, gives a
  // negative difference and merely becomes the new base.
  if (count - m.prev > 10) {
    st.log = !on;
    st.on = true;
    st.save = true;
    m.lastSeen = now;
  } else if (on && now - m.lastSeen > 600s) {
    st.on = false;
    st.save = true;
  }
  m.prev = count;
  return st;
}

const char* const kStuckNodeHint =
    "Раньше в этом режиме всё работало — похоже, завис узел или sing-box. Выберите другой узел или "
    "перезапустите службу";

std::optional<SelfTestOutcome> selfTestOutcome(int number, int latest, const SelfTestSummary& t,
                                               const std::string& mode, bool& tproxyWorked) {
  // A superseded or disturbed test must not set tproxyWorked either, so this comes first.
  if (number != latest || t.restarted) return std::nullopt;
  if (t.ok && mode == "tproxy") tproxyWorked = true;
  std::string hint = t.hint;
  if (!t.ok && tproxyWorked && hint.find("TPROXY") != std::string::npos) hint = kStuckNodeHint;
  SelfTestOutcome out;
  out.ok = t.ok;
  out.check = hint.empty() ? t.verdict : t.verdict + ". " + hint;
  return out;
}

bool failureUpdateAllowed(JobTime lastUpdate, JobTime now) {
  // The default point needs its own test: the steady clock may count from boot, so soon after boot
  // it would look less than 30 min old.
  return lastUpdate == JobTime{} || now - lastUpdate > jobPeriod(30min);
}

bool tunnelWorks(const Settings& s, const Cancel& cancel) {
  for (int attempt = 0; attempt < 2; attempt++) {
    HttpClient c = httpClient(true, false, 12s, s);
    HttpRequest req;
    req.url = s.test_url;
    req.maxBody = 1;
    auto [resp, err] = c.send(req);
    // Any status below 500 proves the path, so a 404 from the test address counts as working.
    if (!err && resp.status < 500) return true;
    // Cancelling also yields false, which is why failureUpdateTask checks for it before testing
    // nodes.
    if (cancel.sleepFor(3000ms)) return false;
  }
  return false;
}

int failureUpdateTask(const Settings& s, bool allowed, const Cancel& cancel,
                      const std::function<NodeTally()>& testAllNodes) {
  int report = 0;
  try {
    if (tunnelWorks(s, cancel) || !allowed || !testAllNodes || cancel.cancelled()) return 0;
    NodeTally t = testAllNodes();
    // With no node tested there is no evidence of a failure.
    if (t.tested == 0 || t.answered > 0) return 0;
    logf("ни один узел не отвечает ({}) — обновляю подписки", t.tested);
    // Set before the updates, so the 30 min wait applies even if they fail or throw.
    report = 1;
    for (const Subscription& sub : loadSubs()) {
      if (!sub.enabled || cancel.cancelled()) continue;
      auto [changed, err] = updateSubscription(sub.id);
      if (!err && changed) report = 2;
    }
  } catch (const std::exception& e) {
    logf("failure update: {}", e.what());
  }
  return report;
}

bool dueSubscriptionsTask(const std::vector<std::string>& ids) {
  // Outside the try block, so a change made before an exception is still reported and the core
  // reloaded.
  bool changed = false;
  try {
    for (const std::string& id : ids) {
      auto [ch, err] = updateSubscription(id);
      if (!err && ch) changed = true;
    }
  } catch (const std::exception& e) {
    logf("subscription update: {}", e.what());
  }
  return changed;
}

GwReport gatewayRefreshTask(const Settings& s, std::chrono::milliseconds delay, const Cancel& cancel) {
  // A cancelled wait is not counted as a miss.
  if (delay.count() > 0 && cancel.sleepFor(delay)) return {false, 0};
  GwRefresh r = refreshGateways(s);
  if (r.err) {
    logf("ai: {}", r.err.str());
    return {false, 1};
  }
  GwReport rep;
  rep.changed = r.changed;
  for (const AIGroup* g : aiEnabledGroups(s)) {
    auto it = r.state.find(std::string(g->ID));
    if (it == r.state.end() || it->second.IP.empty()) rep.missing++;
  }
  return rep;
}

std::chrono::minutes gatewayRefreshInterval(int misses) {
  if (misses <= 0) return std::chrono::minutes(30);
  // Four misses give 12 min; seven are capped at five and give 15.
  return std::chrono::minutes(3 * std::min(misses, 5));
}

namespace {
DaemonHooks& hooksStore() {
  static DaemonHooks h;
  return h;
}
}  // namespace

void setDaemonHooks(DaemonHooks hooks) { hooksStore() = std::move(hooks); }
// Returns a reference to the shared table without a lock, so the hooks must not be replaced while
// the loop runs.
const DaemonHooks& daemonHooks() { return hooksStore(); }

}  // namespace zelk

// Background-task plumbing of the supervision loop and the gateway refresh
// schedule.
#include "controller/core/daemon_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller/core/bgtask.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Zero misses mean 30 minutes. From the first miss on, the interval is three minutes per miss with
// a ceiling of 15: four misses give 12, five give 15, and six stay at 15 instead of 18. The case
// of 100 misses shows that the ceiling holds far beyond that point.
TEST(GatewayRefreshInterval, ThirtyMinutesOrThreePerMissUpToFifteen) {
  struct Case {
    int misses;
    int minutes;
  } cases[] = {{0, 30}, {1, 3}, {2, 6}, {3, 9}, {4, 12}, {5, 15}, {6, 15}, {100, 15}};
  for (const auto& c : cases) EXPECT_EQ(gatewayRefreshInterval(c.misses).count(), c.minutes) << c.misses;
}

// A wake-up the test can wait on, standing in for the loop.
struct Waker {
  // Guards wakes, because wake() arrives from the thread of a background task while the test
  // thread sits in waitFor().
  std::mutex mu;
  std::condition_variable cv;
  // Counts from construction and is not reset, so a later wait in the same test must ask for the
  // running total, not for one more wake-up.
  int wakes = 0;
  void wake() {
    std::lock_guard lk(mu);
    wakes++;
    cv.notify_all();
  }
  // The predicate is tested before sleeping, so a wake-up that came before the call is not lost.
  // After 5 s without enough wake-ups it returns false, and a hung task fails the test instead of
  // blocking it.
  bool waitFor(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return wakes >= n; });
  }
};

// Walks one BgTask through its whole cycle twice: start, refused second start, finish, wake-up,
// take. The second round shows that the task can be reused and that an exception reaches the taker
// as an ordinary value.
TEST(BgTask, OneAtATimeReportOnceAndFailuresBecomeReports) {
  Waker w;
  BgTask<int> t([&] { w.wake(); });
  // Holds the first task inside its body, so that the busy and nothing-to-take checks below can't
  // race with its end. It is atomic because the test thread writes it while the task reads it.
  std::atomic<bool> release{false};
  ASSERT_TRUE(t.start(
      [&] {
        while (!release) std::this_thread::sleep_for(1ms);
        return 7;
      },
      [](const std::string&) { return -1; }));
  EXPECT_TRUE(t.busy());
  // The refused function would have returned 8; the 7 taken further down shows that it left no
  // trace in the report.
  EXPECT_FALSE(t.start([] { return 8; }, [](const std::string&) { return -1; })) << "a second one while busy";
  // take() doesn't wait for a running task: with no report ready it comes back empty at once.
  EXPECT_FALSE(t.take());
  release = true;
  ASSERT_TRUE(w.waitFor(1));
  EXPECT_TRUE(t.busy()) << "busy until the loop has taken the report";
  auto r = t.take();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_FALSE(t.busy());
  EXPECT_FALSE(t.take()) << "one report, taken once";

  // Written by the failure handler and read only after the wake-up has been waited for and the
  // report taken.
  std::string seen;
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // doesn't fit a task that yields an int.
  ASSERT_TRUE(t.start([]() -> int { throw std::runtime_error("boom"); },
                      [&](const std::string& what) {
                        seen = what;
                        return -1;
                      }));
  // The first task accounted for one wake-up, so the failed one must bring the total to two: a
  // failure wakes the loop just as a result does.
  ASSERT_TRUE(w.waitFor(2));
  r = t.take();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, -1);
  EXPECT_EQ(seen, "boom");
}

// The 4 given to the queue limits the reports waiting to be taken, not the tasks: six starts are
// accepted, six wake-ups arrive and four values remain.
TEST(BgQueue, SeveralAtOnceRoomForFourFailuresReportNothing) {
  Waker w;
  BgQueue<int> q(4, [&] { w.wake(); });
  for (int i = 0; i < 6; i++) ASSERT_TRUE(q.start([i] { return std::optional<int>(i); }, [](const std::string&) {}));
  ASSERT_TRUE(w.waitFor(6));
  while (q.running() > 0) std::this_thread::sleep_for(1ms);
  // The loop above is needed besides the wake-ups, since a task may wake the loop and still be
  // counted as running. Only the number of values is checked, because the order in which six
  // threads finish isn't fixed.
  auto got = q.takeAll();
  EXPECT_EQ(got.size(), 4u) << "room for four, the others dropped";
  EXPECT_TRUE(q.takeAll().empty());

  std::string seen;
  // Unlike BgTask, the failure handler here returns nothing, so the thrown text reaches the
  // handler but no value enters the queue.
  ASSERT_TRUE(q.start([]() -> std::optional<int> { throw std::runtime_error("panic"); },
                      [&](const std::string& what) { seen = what; }));
  // A task that ends normally with an empty optional likewise leaves nothing to take.
  ASSERT_TRUE(q.start([] { return std::optional<int>(); }, [](const std::string&) {}));
  // Six earlier wake-ups plus these two make eight, so tasks without a report wake the loop as
  // well.
  ASSERT_TRUE(w.waitFor(8));
  while (q.running() > 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(q.takeAll().empty());
  EXPECT_EQ(seen, "panic");
}

// A fake clock: points far from the steady clock's epoch.
const JobTime T0 = JobTime{} + 1000h;

// Turns the flags into one string in a fixed order, so a table row can name the due jobs and a
// mismatch prints readably. The want strings must follow the order of the add() calls, and a flag
// without a call here would go unchecked.
std::string dueText(const JobsDue& j) {
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    // The blank goes in front of every name but the first, so nothing due gives an empty string
    // and no row needs a trailing blank.
    if (!out.empty()) out += " ";
    out += name;
  };
  add(j.route, "route");
  add(j.probe, "probe");
  add(j.udp, "udp");
  add(j.fakeIP, "fakeip");
  add(j.net, "net");
  add(j.pkg, "pkg");
  add(j.gateway, "gateway");
  add(j.failure, "failure");
  add(j.subs, "subs");
  add(j.trim, "trim");
  return out;
}

// Each row changes a copy of one running tproxy setup and asks which jobs are due at a given time
// after the start. The periods are strict: the probe is absent at exactly 6 s and present at 7 s.
TEST(JobsDue, TableConditionsAndPeriodsFromTheLoopStart) {
  JobInputs base;
  base.phase = "running";
  base.mode = "tproxy";
  base.singBox = true;
  base.config = true;
  base.nodeTags = true;
  base.tunnelOn = true;
  base.subUpdateOnFail = true;
  struct Case {
    const char* name;
    std::chrono::seconds at;  // after the loop start
    // Null leaves the base setup as it is. Otherwise it may change the conditions, the stored
    // times, or both.
    std::function<void(JobInputs&, JobTimes&)> edit;
    std::string want;
  } cases[] = {
      {"first tick", 2s, nullptr, "fakeip net"},
      {"probe after 6 s", 7s, nullptr, "probe fakeip net"},
      {"exactly 6 s is not more than 6 s", 6s, nullptr, "fakeip net"},
      {"package check after 15 s", 16s, nullptr, "probe fakeip net pkg"},
      {"UDP after 30 s", 31s, nullptr, "probe udp fakeip net pkg"},
      {"subscriptions 60 s after the start, trim too", 61s, nullptr, "probe udp fakeip net pkg subs trim"},
      {"UDP found broken stops its check", 31s, [](JobInputs& in, JobTimes&) { in.udpBroken = true; },
       "probe fakeip net pkg"},
      {"redirect: no UDP or fake-IP check", 31s, [](JobInputs& in, JobTimes&) { in.mode = "redirect"; },
       "probe net pkg"},
      {"restarting: only the trim", 61s, [](JobInputs& in, JobTimes&) { in.phase = "restarting"; }, "trim"},
      {"stopping: only the trim", 61s, [](JobInputs& in, JobTimes&) { in.phase = "stopping"; }, "trim"},
      {"no sing-box: no probe, no route sample", 7s,
       [](JobInputs& in, JobTimes&) {
         // groupApps is switched on too, so that the missing "route" is due to sing-box being off;
         // with sing-box on, the same flag makes the route sample due at 2 s.
         in.singBox = false;
         in.groupApps = true;
       },
       "fakeip net"},
      {"busy probe", 7s, [](JobInputs& in, JobTimes&) { in.probeBusy = true; }, "fakeip net"},
      {"route sample whenever free", 2s, [](JobInputs& in, JobTimes&) { in.groupApps = true; }, "route fakeip net"},
      {"route sample busy", 2s,
       [](JobInputs& in, JobTimes&) {
         in.groupApps = true;
         in.routeBusy = true;
       },
       "fakeip net"},
      {"gateway refresh at once when due", 2s, [](JobInputs& in, JobTimes&) { in.aiRoute = "gateway"; },
       "fakeip net gateway"},
      {"gateway refresh not before its time", 2s,
       [](JobInputs& in, JobTimes& t) {
         in.aiRoute = "gateway";
         // The gateway job is driven by the time of its next run, not by the time of its last one.
         // At 2 s a next run set for 3 min is still ahead, whereas the untouched value in the row
         // before is already due.
         t.nextGateway = T0 + 3min;
       },
       "fakeip net"},
      {"gateway refresh busy", 2s,
       [](JobInputs& in, JobTimes&) {
         in.aiRoute = "gateway";
         in.gwBusy = true;
       },
       "fakeip net"},
      {"failure check 10 min after the start", 601s,
       [](JobInputs&, JobTimes& t) { t.lastFakeIP = t.lastNet = t.lastPkg = t.lastTrim = t.lastDue = T0 + 600s; },
       "probe udp failure"},
      {"failure check needs a node in the configuration", 601s,
       [](JobInputs& in, JobTimes& t) {
         // The other jobs are marked as run at 600 s, one second before the check, which keeps
         // them out of the result. The probe and UDP times stay at the loop start, so those two
         // remain due.
         in.nodeTags = false;
         t.lastFakeIP = t.lastNet = t.lastPkg = t.lastTrim = t.lastDue = T0 + 600s;
       },
       "probe udp"},
      {"failure check needs sub_update_on_fail", 601s,
       [](JobInputs& in, JobTimes& t) {
         in.subUpdateOnFail = false;
         t.lastFakeIP = t.lastNet = t.lastPkg = t.lastTrim = t.lastDue = T0 + 600s;
       },
       "probe udp"},
      {"failure check needs the tunnel on", 601s,
       [](JobInputs& in, JobTimes& t) {
         in.tunnelOn = false;
         t.lastFakeIP = t.lastNet = t.lastPkg = t.lastTrim = t.lastDue = T0 + 600s;
       },
       "probe udp"},
      {"due subscriptions busy", 61s, [](JobInputs& in, JobTimes&) { in.dueBusy = true; },
       "probe udp fakeip net pkg trim"},
  };
  for (const auto& c : cases) {
    JobInputs in = base;
    // Conditions and times are built anew for each row, so the edits of one row can't leak into
    // the next.
    JobTimes t = JobTimes::at(T0);
    if (c.edit) c.edit(in, t);
    EXPECT_EQ(dueText(jobsDue(in, t, T0 + c.at)), c.want) << c.name;
  }
}

// Separates the uptime rule from the period of the failure check: at 119 s after the start the
// check is held back, at 121 s it is due.
TEST(JobsDue, UpTwoMinutesBeforeTheFailureCheck) {
  JobInputs in;
  in.phase = "running";
  in.nodeTags = in.tunnelOn = in.subUpdateOnFail = true;
  JobTimes t = JobTimes::at(T0);
  // Only the last check is moved back. The start stays at T0, so the two calls differ in nothing
  // but uptime.
  t.lastFailCheck = T0 - 1h;  // its period has long passed
  EXPECT_FALSE(jobsDue(in, t, T0 + 119s).failure);
  EXPECT_TRUE(jobsDue(in, t, T0 + 121s).failure);
}

// One step of a scenario: the report fed in, then the log line, the verdict and the soon flag
// expected back. An empty string means that nothing is logged or no restart is called for.
struct ProbeCase {
  ProbeReport report;
  std::string log;
  std::string verdict;
  // Set on each step that counts a strike, including the one that brings the verdict, and clear on
  // the others.
  bool soon;
};

ProbeReport ok() { return {true, false, ""}; }
// With api set, the probe failed but the bare API still answered. The text "timeout" reappears at
// the end of the expected log lines.
ProbeReport fail(bool api = false) { return {false, api, "timeout"}; }

// The limit depends on whether sing-box has answered since the last verdict: two strikes if it
// has, three if it has not. A verdict clears the memory, so the next failure is logged as 1/3 even
// where the previous one was 2/2.
TEST(ProbeStep, StrikeMachine) {
  const std::string hung = "sing-box завис (не обрабатывает соединения) — перезапуск";
  const std::string dead = "sing-box не отвечает с самого запуска — перезапуск";
  struct Scenario {
    const char* name;
    std::vector<ProbeCase> steps;
  } scenarios[] = {
      {"hangs after a first answer: two strikes",
       {{ok(), "", "", false},
        {fail(), "sing-box не ответил на проверку (1/2): timeout", "", true},
        {fail(), "sing-box не ответил на проверку (2/2): timeout", hung, true},
        // Counted afresh: the answered-once flag went with the verdict.
        {fail(), "sing-box не отвечает с запуска (1/3): timeout", "", true}}},
      {"silent from the start: three strikes",
       {{fail(), "sing-box не отвечает с запуска (1/3): timeout", "", true},
        {fail(), "sing-box не отвечает с запуска (2/3): timeout", "", true},
        {fail(), "sing-box не отвечает с запуска (3/3): timeout", dead, true},
        {fail(), "sing-box не отвечает с запуска (1/3): timeout", "", true}}},
      {"only the bare API answers: nothing counts",
       {{fail(true), "", "", false}, {fail(true), "", "", false}, {fail(true), "", "", false}, {fail(true), "", "", false}}},
      {"the bare API answering resets the count",
       {{fail(), "sing-box не отвечает с запуска (1/3): timeout", "", true},
        {fail(), "sing-box не отвечает с запуска (2/3): timeout", "", true},
        {fail(true), "", "", false},
        {fail(), "sing-box не отвечает с запуска (1/3): timeout", "", true}}},
      {"recovery is logged once",
       {{ok(), "", "", false},
        {fail(), "sing-box не ответил на проверку (1/2): timeout", "", true},
        {ok(), "sing-box снова отвечает", "", false},
        {ok(), "", "", false},
        {fail(), "sing-box не ответил на проверку (1/2): timeout", "", true}}},
      {"after the first answer the API no longer saves it",
       {{ok(), "", "", false},
        {fail(true), "sing-box не ответил на проверку (1/2): timeout", "", true},
        {fail(true), "sing-box не ответил на проверку (2/2): timeout", hung, true}}},
  };
  for (const auto& sc : scenarios) {
    // One memory lasts for a whole scenario, so the steps depend on their order, and each scenario
    // starts with no answer seen and no strikes.
    ProbeMemory m;
    for (size_t i = 0; i < sc.steps.size(); i++) {
      const ProbeCase& c = sc.steps[i];
      ProbeStep st = probeStep(m, c.report);
      EXPECT_EQ(st.log, c.log) << sc.name << " #" << i;
      EXPECT_EQ(st.verdict, c.verdict) << sc.name << " #" << i;
      EXPECT_EQ(st.soon, c.soon) << sc.name << " #" << i;
    }
  }
}

// Growth is measured against the previous sample, not against zero: 15 after 5 is only 10 more and
// stays off, while 26 after 15 is 11 more and switches on.
TEST(FakeIPStep, OnWhenPacketsGrowOffAfterTenQuietMinutes) {
  struct Step {
    int64_t count;
    std::chrono::seconds at;
    // save is set on both switches and also when packets grow while already on; log is set only
    // when going from off to on. Going off at 691 s therefore saves without logging.
    bool on, save, log;
  } steps[] = {
      {5, 0s, false, false, false},     // +5 from 0: not more than 10
      {15, 30s, false, false, false},   // +10: still not more than 10
      {26, 60s, true, true, true},      // +11: on, logged
      {40, 90s, true, true, false},     // growing again: seen now, not logged again
      {40, 600s, true, false, false},   // quiet, 510 s since last seen
      {40, 690s, true, false, false},   // exactly 600 s since last seen
      {40, 691s, false, true, false},   // more than 600 s quiet: off
      {40, 721s, false, false, false},
      {100, 751s, true, true, true},    // back on, logged again
  };
  FakeIPMemory m;
  bool on = false;
  for (const auto& s : steps) {
    FakeIPStep st = fakeIPStep(m, on, s.count, T0 + s.at);
    EXPECT_EQ(st.on, s.on) << s.at.count();
    EXPECT_EQ(st.save, s.save) << s.at.count();
    EXPECT_EQ(st.log, s.log) << s.at.count();
    // The current state is kept by the caller and passed back in, while the memory carries what is
    // needed to judge growth and quiet time. The last growth is at 90 s, so 690 s makes exactly
    // 600 s of quiet and 691 s is the first step past the limit.
    on = st.on;
  }
}

// A result counts only if its number is the latest and no reload disturbed it. An ignored result
// doesn't touch the worked flag either, even if the test passed in tproxy mode.
TEST(SelfTestOutcome, LatestUndisturbedResultWithTheStuckNodeHint) {
  struct Case {
    const char* name;
    int number, latest;
    bool restarted, ok;
    std::string mode, hint;
    bool workedBefore;
    std::optional<std::string> check;  // nullopt: ignored
    bool workedAfter;
  } cases[] = {
      {"older request", 1, 2, false, true, "tproxy", "", false, std::nullopt, false},
      {"disturbed by a reload", 2, 2, true, true, "tproxy", "", false, std::nullopt, false},
      {"passed in tproxy", 2, 2, false, true, "tproxy", "", false, "V", true},
      {"passed in redirect", 2, 2, false, true, "redirect", "", false, "V", false},
      {"failed with a hint", 2, 2, false, false, "tproxy", "проверьте узел", false, "V. проверьте узел", false},
      {"TPROXY hint before it ever worked", 2, 2, false, false, "tproxy", "режим TPROXY не работает", false,
       "V. режим TPROXY не работает", false},
      {"TPROXY hint after it worked", 2, 2, false, false, "tproxy", "режим TPROXY не работает", true,
       std::string("V. ") + kStuckNodeHint, true},
      {"other hint after it worked", 2, 2, false, false, "tproxy", "нет узлов", true, "V. нет узлов", true},
  };
  for (const auto& c : cases) {
    SelfTestSummary t;
    t.ok = c.ok;
    t.restarted = c.restarted;
    t.verdict = "V";
    t.hint = c.hint;
    // Both input and output of the call. A pass in tproxy sets it, a pass in redirect doesn't, and
    // a later failure leaves it set. While it is set, the hint that TPROXY doesn't work is
    // replaced by kStuckNodeHint, and other hints pass unchanged.
    bool worked = c.workedBefore;
    auto out = selfTestOutcome(c.number, c.latest, t, c.mode, worked);
    EXPECT_EQ(out.has_value(), c.check.has_value()) << c.name;
    // EXPECT lets the test go on after a mismatch, so both optionals are tested again before they
    // are dereferenced.
    if (out && c.check) {
      EXPECT_EQ(out->check, *c.check) << c.name;
      EXPECT_EQ(out->ok, c.ok) << c.name;
    }
    EXPECT_EQ(worked, c.workedAfter) << c.name;
  }
}

TEST(FailureUpdateAllowed, NeverOrMoreThanThirtyMinutesAgo) {
  // A default JobTime stands for "no such update yet" and is allowed.
  EXPECT_TRUE(failureUpdateAllowed(JobTime{}, T0));
  // Exactly 30 minutes is still refused; one second more is enough.
  EXPECT_FALSE(failureUpdateAllowed(T0, T0 + 30min));
  EXPECT_TRUE(failureUpdateAllowed(T0, T0 + 30min + 1s));
}

}  // namespace
}  // namespace zelk

/*
 * Runs the tunnel's self-test and reports it as steps with one verdict, a hint and a suggested
 * action. runSelfTest repeats runSelfTestOnce when the state's gen changed during a run. One run
 * starts the direct trace and, where needed, the questions to the core early, then checks the
 * service, the node's exit, an app's traffic, the groups and the AI bypass in that order. The
 * direct trace is a shared result, so its step is reserved early and filled in at the end.
 * Interception is judged from iptables counters read before and after a probe under another uid,
 * with a lock file around both readings.
 */
#include "controller/api/selftest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <set>
#include <system_error>

#include "common/gostr.h"
#include "common/netaddr.h"
#include "controller/api/probe.h"
#include "controller/api/reload.h"
#include "common/shorterr.h"
#include "controller/core/numbers.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "controller/nodes/coreprobe.h"
#include "controller/nodes/net_client.h"
#include "controller/steering/ai.h"
#include "controller/steering/netfilter_check.h"
#include "controller/steering/uids.h"

namespace zelk {

namespace {

using std::chrono::milliseconds;

// The uid the daemon reserves for probes of the selected apps.
constexpr int kProbeUID = 9996;
// lastErrLinesOf cuts the log after the last such line, so errors from earlier core starts are not
// blamed on the present one.
constexpr const char* kCoreStartMarker = "----- zelkctl: core start -----";
constexpr size_t kErrLineMax = 220;

// Tried in this order when the app mode is not "whitelist", before falling back to the other
// installed apps.
const char* const kPreferredProbeApps[] = {"com.android.chrome", "org.telegram.messenger",
                                           "com.google.android.youtube"};

struct Chain {
  const char* table = nullptr;
  const char* name = nullptr;
};

// The chain whose counters show the probe's packets in a mode.
Chain interceptChain(const std::string& mode) {
  // An unlisted mode yields null pointers; tunnelTestWith tests chain.name before it passes the
  // chain to an iptables helper.
  if (mode == "tproxy") return {"mangle", "ZELK_OUT"};
  if (mode == "redirect") return {"nat", "ZELK_NAT"};
  if (mode == "tun") return {"mangle", "ZELK_TSH"};
  return {};
}

// Runs f on a thread of its own when one can be had, else at once.
template <class F>
auto early(F f) -> std::future<decltype(f())> {
  // std::async throws system_error when no thread can be started. The deferred form then runs f
  // inside the first get(), so the caller gets the same result, only later.
  try {
    return std::async(std::launch::async, std::move(f));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(f));
  }
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::string markOf(const std::string& status) {
  if (status == "ok") return "✓";
  if (status == "fail") return "✗";
  if (status == "warn") return "!";
  if (status == "skip") return "·";
  return "";
}

// What the core says and carries, fetched while the direct trace runs.
struct CoreView {
  // Also decides whether tunnel means anything: with an empty member the trace was not run, so
  // member has to be tested first.
  std::string member;  // "" when the core did not answer
  Trace tunnel;
};

// The controller's own client for a trace of the run; it ends once the run
// is cancelled.
HttpClient traceClient(bool viaProxy, milliseconds limit, const Settings& s, const Cancel& cancel) {
  HttpClient c = httpClient(viaProxy, false, limit, s);
  c.cancel = cancel;
  return c;
}

CoreView coreView(const Settings& s, const Cancel& cancel) {
  CoreView v;
  std::string now = clashNow("proxy", s, cancel);
  if (now.empty()) return v;
  // "auto" is a selector of its own, so a second question finds the node behind it and the step
  // can show both.
  if (now == "auto") {
    std::string a = clashNow("auto", s, cancel);
    if (!a.empty()) now = "Авто → " + a;
  }
  v.member = now;
  v.tunnel = cfTraceAny(traceClient(true, milliseconds(12000), s, cancel));
  return v;
}

// The node's exit step and address, compared with the direct address once
// that is known.
struct ExitStep {
  // An index into SelfTest::steps and not a pointer, because later steps may make the vector move
  // its elements.
  size_t at = 0;
  std::string ip;
};

// A node that leaves from the phone's own address is only a warning.
void markSameExit(SelfTest& t, const Trace& direct, const std::optional<ExitStep>& exitStep) {
  // Without a successful direct trace there is nothing to compare, and the step keeps its "ok".
  // The verdict and t.ok are not touched here.
  if (!exitStep || direct.err || direct.ip != exitStep->ip) return;
  t.steps[exitStep->at].status = "warn";
  t.steps[exitStep->at].detail += " — совпадает с прямым IP";
}

void tunnelTestWith(SelfTest& t, DirectTrace& direct, bool apps, const Settings& s, const State& st,
                    const CoreView& core, const Cancel& cancel, std::optional<ExitStep>& exitStep) {
  // 1-2.
  if (core.member.empty()) {
    t.step("Ядро sing-box", "fail", "API не отвечает " + lastLogLine("sing-box.log"));
    t.verdict = "Ядро не отвечает";
    return;
  }
  t.step("Ядро sing-box", "ok", "узел: " + core.member);

  // 3.
  const Trace& tun = core.tunnel;
  if (tun.err) {
    std::string detail = shortErr(tun.err.msg());
    if (std::string l = lastErrLines("sing-box.log"); !l.empty()) detail += " | sing-box: " + l;
    // The xray log is consulted only if the running state counts xray nodes; otherwise its lines
    // would have no bearing on this failure.
    if (st.xray_nodes > 0) {
      if (std::string l = lastErrLines("xray.log"); !l.empty()) detail += " | xray: " + l;
    }
    t.step("Выход через узел", "fail", detail);
    t.verdict = "Узел не пропускает трафик";
    t.hint =
        "Перехват тут ни при чём: сервер не отвечает или его конфигурация не подходит. Проверьте задержку узлов и "
        "выберите рабочий, обновите подписку.";
    t.action = "nodes";
    return;
  }
  // Taken before the step is appended, so the current size is the index that step is about to get.
  exitStep = ExitStep{t.steps.size(), tun.ip};
  t.step("Выход через узел", "ok", traceStr(tun.ip, tun.loc, tun.ms));

  // 4-6.
  ProbeApp app = pickProbeApp(s);
  t.app_uid = app.uid;
  t.app_pkg = app.pkg;
  // uid 0 stands for "no app found". That is a skipped step when app traffic was to be tested, and
  // a plain success when only the node was.
  if (app.uid == 0) {
    if (!apps) {
      t.verdict = "Узел работает";
      t.ok = true;
    } else {
      t.step("Трафик приложения", "skip", "не выбрано ни одного приложения");
      t.verdict = "Туннель работает, но приложения не выбраны";
      t.action = "apps";
    }
    return;
  }
  if (!apps) {
    t.verdict = "Узел работает";
    t.ok = true;
    return;
  }

  // 7.
  const bool whitelist = s.app_mode == "whitelist";
  Chain chain = interceptChain(st.mode);
  int probeUID = kProbeUID;
  bool ownApp = false;
  // In whitelist mode the chain matches by uid. Without a rule for the reserved probe uid its
  // packets would not be intercepted, so the probe runs as the selected app itself, and ownApp
  // later allows for limits Android puts on that app.
  if (whitelist && chain.name && !ownerRuleExists("iptables", chain.table, chain.name, kProbeUID)) {
    probeUID = app.uid;
    ownApp = true;
  }

  // 8. The counters around the probe must see this probe alone.
  int64_t before = -1, after = -1;
  Result<ProbeResult> pr;
  {
    // The section ends with this block, so both counter readings and the probe must stay inside
    // it; otherwise packets of a concurrent self-test could be counted as ours.
    ProbeSection section(cancel);
    auto counter = [&]() -> int64_t {
      // -1 means that there is no counter to read. In whitelist mode the rule of the probe's own
      // uid is read, otherwise the general rule covering the whole uid range.
      if (!chain.name) return -1;
      if (whitelist) return ownerCounter("iptables", chain.table, chain.name, probeUID);
      return ownerCounterNeedle("iptables", chain.table, chain.name, "owner UID match 1-2147483647");
    };
    before = counter();
    pr = probeAsUID(probeUID, dnsProbeServer(s), cancel);
    after = counter();
  }

  // 9.
  if (pr.err) {
    t.step("Трафик приложения", "warn", pr.err.msg());
    t.verdict = "Туннель работает; проверить перехват не удалось";
    // The node's exit was already proved above, so a probe that could not run is a warning and
    // does not fail the test.
    t.ok = true;
    return;
  }
  const ProbeResult& p = pr.value;

  // 10.
  if (ownApp && !p.trace_ok && (netRestricted(p.trace_err) || netRestricted(p.dns_err))) {
    // A refused socket under the app's own uid points to Android's limits and not to the tunnel.
    // With the reserved uid the same error is not excused and goes on to the steps below.
    t.step("Трафик " + app.pkg, "skip",
           "Android сейчас ограничивает сеть этого приложения в фоне (экономия батареи) — проверка от его имени "
           "невозможна. Откройте приложение и проверьте его работу");
    t.verdict = "Туннель работает";
    t.ok = true;
    return;
  }

  // 11.
  if (p.dns_ok)
    t.step("DNS приложения", "ok", fmt::format("{} мс", p.dns_ms));
  else
    t.step("DNS приложения", "fail", shortErr(p.dns_err));

  // 12.
  const bool sawNothing = before == -1 || after <= before;
  if (before >= 0) {
    if (sawNothing)
      t.step("Правила iptables", "fail", fmt::format("правило uid {} не увидело ни одного пакета", probeUID));
    else if (whitelist)
      t.step("Правила iptables", "ok", fmt::format("правило uid {} сработало на {} пакетов", probeUID, after - before));
    else
      t.step("Правила iptables", "ok", fmt::format("общее правило сработало на {} пакетов", after - before));
  }

  // 13.
  bool routeOK = true;
  // A missing route does not end the test by itself; routeOK only selects the hint if the traffic
  // turns out to go direct.
  if (st.mode == "tproxy" && routeTable(false).find("local") == std::string::npos) {
    routeOK = false;
    t.step("Маршрут TPROXY", "fail", fmt::format("таблица {} пуста", routeTable4));
  }

  // 14.
  std::string name = "Трафик " + (ownApp ? app.pkg : std::string("выбранных приложений"));
  // The direct address is waited for only when it decides.
  if (p.trace_ok && p.ip != tun.ip && !direct.get().err && p.ip == direct.get().ip) {
    t.step(name, "fail", "идёт напрямую: " + p.ip + " (" + p.loc + ")");
    t.verdict = "Трафик приложения идёт мимо туннеля";
    if (st.mode == "tun") {
      // The hints run from the most specific cause to the least: TUN mode, which needs no iptables
      // advice, then a lost route, then a rule that saw no packet, and last packets that were
      // counted but still left directly.
      t.hint = "TUN не захватил трафик приложения. Пришлите диагностику.";
    } else if (!routeOK) {
      t.hint = "Пропал маршрут перехвата. Нажмите «Остановить» и «Запустить»; если повторится — включите режим TUN.";
      t.action = "tun";
    } else if (sawNothing) {
      t.hint =
          "iptables на этой прошивке не видит трафик приложения. Включите режим TUN — он работает через "
          "маршрутизацию по UID, без iptables.";
      t.action = "tun";
    } else {
      t.hint = "Пакеты помечаются, но прошивка отправляет их мимо таблицы перехвата. На этом телефоне надёжнее режим TUN.";
      t.action = "tun";
    }
    return;
  }
  if (p.trace_ok) {
    t.step(name, "ok", fmt::format("через туннель: {} ({}), {} мс", p.ip, p.loc, p.trace_ms));
    t.verdict = "Всё работает: трафик приложений идёт через туннель";
    t.ok = true;
    return;
  }
  t.step(name, "fail", shortErr(p.trace_err));
  t.verdict = "Перехват включён, но соединения приложения не проходят";
  if (st.mode == "tproxy") {
    t.hint = "Похоже, ядро телефона неправильно обрабатывает TPROXY. Попробуйте режим TUN или REDIRECT.";
    t.action = "tun";
  }
}

}  // namespace

ojson selfTestToJSON(const SelfTest& t) {
  ojson o = ojson::object();
  ojson steps = ojson::array();
  for (const auto& s : t.steps) {
    ojson e = ojson::object();
    e["name"] = s.name;
    e["status"] = s.status;
    e["detail"] = s.detail;
    steps.push_back(std::move(e));
  }
  // An empty list is written as null, not as []. hint, action and restarted are left out when
  // unset, while the other fields are always present.
  o["steps"] = t.steps.empty() ? ojson(nullptr) : std::move(steps);
  o["verdict"] = t.verdict;
  o["ok"] = t.ok;
  if (!t.hint.empty()) o["hint"] = t.hint;
  if (!t.action.empty()) o["action"] = t.action;
  o["app_uid"] = t.app_uid;
  o["app_pkg"] = t.app_pkg;
  if (t.restarted) o["restarted"] = true;
  return o;
}

std::string selfTestText(const SelfTest& t) {
  std::string out;
  for (const auto& s : t.steps) out += " " + markOf(s.status) + " " + padRight(s.name, 22) + " " + s.detail + "\n";
  out += "=> " + t.verdict + "\n";
  if (!t.hint.empty()) out += "   " + t.hint + "\n";
  return out;
}

bool netRestricted(std::string_view text) {
  return text.find("operation not permitted") != std::string_view::npos ||
         text.find("permission denied") != std::string_view::npos;
}

// Keeps the last two matching lines of the latest core run: matches a, b and c give "b / c". The
// match ignores ASCII case, but the line is returned in its original spelling.
std::string lastErrLinesOf(std::string_view tail) {
  size_t mark = tail.rfind(kCoreStartMarker);
  if (mark != std::string_view::npos) tail = tail.substr(mark + std::string_view(kCoreStartMarker).size());
  std::vector<std::string> kept;
  for (const auto& line : split(tail, "\n")) {
    std::string low = toLowerASCII(line);
    if (low.find("error") == std::string::npos && low.find("fatal") == std::string::npos &&
        low.find("failed") == std::string::npos && low.find("warn") == std::string::npos)
      continue;
    std::string l = line;
    if (l.size() > kErrLineMax) l = cutUTF8(l, kErrLineMax) + "…";
    kept.push_back(trimSpace(l));
  }
  if (kept.size() > 2) kept.erase(kept.begin(), kept.end() - 2);
  return join(kept, " / ");
}

std::string lastErrLines(const std::string& logName) { return lastErrLinesOf(tailFile(logFile(logName), 200)); }

std::string dnsProbeServer(const Settings& s) {
  std::string d = s.dns_direct;
  if (hasPrefix(d, "udp://")) d = d.substr(6);
  if (hasPrefix(d, "tcp://")) d = d.substr(6);
  if (isIP(d)) return joinHostPort(d, 53);
  return defaultProbeDNS();
}

ProbeApp pickProbeAppFrom(const Settings& s, const std::map<std::string, int>& installed) {
  // -1 marks a package that is not installed, so it fails both the > 0 and the >= 0 tests below.
  auto idOf = [&](const std::string& pkg) {
    auto it = installed.find(pkg);
    return it == installed.end() ? -1 : it->second;
  };
  if (s.app_mode == "whitelist") {
    // Android gives ordinary apps uids from 10000 up, so these are preferred. A selected system
    // app with a lower uid is taken when no ordinary one is installed, and uid 0 is passed over
    // because it means "none" to the caller.
    for (const auto& p : s.apps)
      if (idOf(p) > 9999) return {idOf(p), p};
    for (const auto& p : s.apps)
      if (idOf(p) > 0) return {idOf(p), p};
    return {};
  }
  std::set<std::string> excluded;
  if (s.app_mode == "blacklist") excluded.insert(s.apps.begin(), s.apps.end());
  for (const char* p : kPreferredProbeApps)
    if (idOf(p) >= 0 && !excluded.count(p)) return {idOf(p), p};
  // The map is ordered by package name, so the fallback picks the same app each time while the
  // installed set stays the same.
  for (const auto& [pkg, id] : installed)
    if (id > 9999 && !excluded.count(pkg)) return {id, pkg};
  return {};
}

ProbeApp pickProbeApp(const Settings& s) { return pickProbeAppFrom(s, packageUIDs()); }

ProbeSection::ProbeSection(const Cancel& cancel) {
  fd_ = ::open(runFile("selftest.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return;  // no lock to be had: go on without it
  for (;;) {
    // The lock is polled every 50 ms instead of being waited for in flock, so that a cancel is
    // noticed while another self-test holds it. On cancel or an unexpected error the section goes
    // on without the lock, with fd_ at -1.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (cancel.sleepFor(milliseconds(50))) break;
  }
  ::close(fd_);
  fd_ = -1;
}

ProbeSection::~ProbeSection() {
  // Closing the descriptor releases the flock. O_CLOEXEC at the opening keeps an executed child
  // from inheriting it and holding the lock longer.
  if (fd_ >= 0) ::close(fd_);
}

void tunnelTest(SelfTest& t, DirectTrace& direct, bool apps, const Settings& s, const State& st,
                const Cancel& cancel) {
  std::optional<ExitStep> exitStep;
  // Here the core is asked in sequence, before the checks start, whereas runSelfTestOnce hands in
  // a view fetched in the background.
  tunnelTestWith(t, direct, apps, s, st, coreView(s, cancel), cancel, exitStep);
  markSameExit(t, direct.get(), exitStep);
}

namespace {

// Everything after the first two steps (the second, the direct one, is
// filled in by the caller); the checks wait for the direct trace only where
// it decides.
void runChecks(SelfTest& t, DirectTrace& direct, const Settings& s, const State& st, bool running, bool nodes,
               bool apps, bool ai, bool idle, bool tunnelPart, std::optional<std::future<CoreView>>& coreF,
               std::optional<ExitStep>& exitStep, const Cancel& cancel) {
  // 4.
  if (!running) {
    t.verdict = "Туннель не запущен";
    t.action = "start";
    return;
  }

  // 6.
  if (idle) {
    std::string net = s.tunnel_net == "mobile" ? "только в мобильной сети"
                      : s.tunnel_net == "wifi" ? "только в Wi-Fi"
                                               : "";
    t.step("Сеть", "skip",
           fmt::format("туннель включён {}, сейчас {} — приложения идут напрямую", net, st.net_dev));
    // Changes the local copy alone: the tunnel part then stops after the node's exit, and no app
    // probe runs while apps go direct on purpose.
    apps = false;
  }

  // 7. The groups' probes disturb neither the counters nor the results of
  // the tunnel part: they run while the core is asked and the node's trace
  // fetched; their steps follow the tunnel part's.
  if (tunnelPart) {
    std::vector<GroupProbe> groups;
    const bool groupTests = !st.net_idle;
    // Must come before coreF->get(), which would block; this way the group probes use the time the
    // core view takes. coreF holds a value whenever tunnelPart is true.
    if (groupTests && !cancel.cancelled()) groups = probeGroups(s, cancel);
    tunnelTestWith(t, direct, apps, s, st, coreF->get(), cancel, exitStep);
    if (groupTests && !cancel.cancelled()) groupRouteSteps(t, direct, s, groups);
  } else if (!nodes) {
    t.step("Узлы", "skip", "подписки нет — работает только обход ИИ через публичные шлюзы");
  }

  // 8-9.
  if (!ai || cancel.cancelled()) return;
  // This return is also why the "tunnel and AI" verdict below need not set t.ok: with apps tested,
  // it is already true at that point.
  if (tunnelPart && !t.ok && apps) return;  // a broken tunnel is reported first
  AIVerdict v = aiTest(t, direct, s, st, cancel);
  if (!v.ok) {
    t.ok = false;
    t.verdict = v.verdict;
    t.hint = v.hint;
    t.action = "";
  } else if (tunnelPart && apps) {
    t.verdict = "Всё работает: туннель и обход ИИ";
  } else {
    t.ok = true;
    t.verdict = v.verdict;
    t.hint = v.hint;
  }
}

}  // namespace

SelfTest runSelfTestOnce(const Cancel& cancel) {
  SelfTest t;
  // 1.
  Settings s = effectiveSettings();
  State st = readState();
  // The saved phase alone is not enough, since it may outlive the daemon; a live process is
  // required as well.
  const bool running = daemonPid() > 0 && (st.phase == "running" || st.phase == "restarting");

  // 5. (worked out first, so the core can be asked while the direct trace runs)
  const bool nodes = !loadTags().empty();
  const bool apps = fullAppsSelected(s);
  const bool ai = aiActive(s) && !st.ai_route.empty();
  const bool idle = st.net_idle && apps;
  // The node is tested when apps are due for testing, when AI routing is off, or when AI traffic
  // itself uses the proxy. With no apps selected and AI on another route, the tunnel has nothing
  // to carry and the part is skipped.
  const bool tunnelPart = running && nodes && ((apps && !idle) || !ai || st.ai_route == "proxy");

  // The lambdas borrow s and cancel, so s must stay declared before direct and coreF: the futures
  // are then destroyed first, and a future from a std::async thread waits for that thread.
  DirectTrace direct(
      early([&s, &cancel] { return cfTraceAny(traceClient(false, milliseconds(8000), s, cancel)); }).share());
  std::optional<std::future<CoreView>> coreF;
  if (tunnelPart) coreF = early([&s, &cancel] { return coreView(s, cancel); });

  // 2-3. The direct step keeps its place and is filled in once known.
  if (running)
    t.step("Служба", "ok", "работает, режим " + upper(st.mode));
  else
    t.step("Служба", "fail", "туннель не запущен");
  // Remembered as an index because runChecks appends more steps; a reference is taken only after
  // it has returned.
  const size_t directAt = t.steps.size();
  t.step("Интернет напрямую", "", "");
  std::optional<ExitStep> exitStep;
  runChecks(t, direct, s, st, running, nodes, apps, ai, idle, tunnelPart, coreF, exitStep, cancel);

  const Trace& d = direct.get();
  TestStep& ds = t.steps[directAt];
  if (!d.err) {
    ds.status = "ok";
    ds.detail = traceStr(d.ip, d.loc, d.ms);
  } else {
    ds.status = "fail";
    ds.detail = shortErr(d.err.msg());
  }
  // Has to follow direct.get() and runChecks, as it needs both the direct address and the index of
  // the exit step.
  markSameExit(t, d, exitStep);
  return t;
}

SelfTest runSelfTest(const Cancel& cancel) {
  SelfTest t;
  for (int run = 0; run < 3; run++) {
    int64_t gen = readState().gen;
    t = runSelfTestOnce(cancel);
    // An unchanged gen means the run saw one and the same service state, so its result counts.
    // Otherwise it is dropped and repeated after 3 s, up to three runs; a cancel returns what the
    // last run found.
    if (readState().gen == gen || cancel.cancelled()) return t;
    if (cancel.sleepFor(milliseconds(3000))) return t;
  }
  // Carries over the steps and the probed app, but not the hint and action, which came from a run
  // that a restart had disturbed.
  SelfTest r;
  r.steps = std::move(t.steps);
  r.app_uid = t.app_uid;
  r.app_pkg = std::move(t.app_pkg);
  r.ok = false;
  r.verdict = "Служба всё время перезапускалась — нажмите «Проверить» ещё раз чуть позже";
  r.restarted = true;
  return r;
}

}  // namespace zelk

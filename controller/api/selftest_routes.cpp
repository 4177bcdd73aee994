// The self-test's checks of the app groups' own routes and of the AI bypass.
#include <unistd.h>

#include <set>

#include "common/dial.h"
#include "common/gostr.h"
#include "controller/api/probe.h"
#include "controller/api/reload.h"
#include "controller/api/selftest.h"
#include "common/shorterr.h"
#include "controller/core/numbers.h"
#include "controller/core/paths.h"
#include "controller/nodes/coreprobe.h"
#include "controller/nodes/endpoints.h"
#include "controller/steering/ai.h"
#include "controller/steering/gateways.h"
#include "controller/steering/netfilter_check.h"
#include "controller/steering/uids.h"

namespace zelk {

namespace {

using std::chrono::milliseconds;

// Caps the apps probed per group and in the AI check. Going on to another app happens only while
// Android restricts the current one, so a group with six restricted apps gets four probes and then
// gives up.
constexpr size_t kMaxProbes = 4;

// The AI services with a trace page, in the order they are tried.
const char* const kAITraceServices[] = {"chatgpt", "claude", "grok"};
// Tried before the user's own AI list. An entry counts only if it is installed and its uid is
// among the AI uids, so a name here never forces a probe.
const char* const kAIProbeApps[] = {"com.openai.chatgpt", "com.anthropic.claude", "ai.x.grok",
                                    "com.android.chrome"};

// Either error is enough, because a restricted app may already fail at the name lookup. The group
// checks use this, while aiTest looks at the trace error alone.
bool restricted(const ProbeResult& p) { return netRestricted(p.trace_err) || netRestricted(p.dns_err); }

// A probe inside the cross-process section, so another self-test's counters
// never see it.
Result<ProbeResult> sectionProbe(int uid, const std::string& url, const Settings& s, const Cancel& cancel) {
  // Held until the function returns, so the lock covers the whole probe.
  ProbeSection section(cancel);
  return probeAsUIDURL(uid, dnsProbeServer(s), url, cancel);
}

// One outbound tag per app group, by position. An element that is not a string still adds an empty
// tag, because leaving it out would shift the tags of all later groups. An unreadable file gives
// an empty list.
std::vector<std::string> groupTags() {
  std::vector<std::string> tags;
  json g;
  if (!readJSON(runFile("groups.json"), g) && g.is_array())
    for (const auto& el : g) tags.push_back(el.is_string() ? el.get<std::string>() : "");
  return tags;
}

std::string routeText(const std::vector<std::string>& tags, size_t j, const Settings& s, const Cancel& cancel) {
  // The list can be shorter than the settings, or empty when the file could not be read. The route
  // text is then empty and the probe still runs.
  if (j >= tags.size()) return "";
  const std::string& tag = tags[j];
  if (tag.empty() || tag == "proxy") return "как основной";
  if (tag == "direct") return "напрямую";
  // Any other tag is looked up in the core to show the node chosen now. Without an answer the tag
  // itself is shown.
  std::string now = clashNow(tag, s, cancel);
  return now.empty() ? tag : now;
}

}  // namespace

std::vector<GroupProbe> probeGroups(const Settings& s, const Cancel& cancel) {
  std::vector<GroupProbe> out;
  // Packages and tags are read once, so all groups of a run are judged against the same tables.
  std::map<std::string, int> installed = packageUIDs();
  std::vector<std::string> tags = groupTags();
  // Cancellation is looked at between groups. The probes made so far are still returned.
  for (size_t j = 0; j < s.groups.size() && !cancel.cancelled(); j++) {
    const AppGroup& g = s.groups[j];
    std::vector<std::pair<std::string, int>> cands;
    for (const auto& p : g.apps) {
      auto it = installed.find(p);
      // Android gives apps uids from 10000 up. Lower ones belong to the system and are not probed
      // as apps.
      if (it != installed.end() && it->second > 9999) cands.emplace_back(p, it->second);
    }
    if (cands.empty()) continue;
    GroupProbe gp;
    // Groups without a usable app are left out, so a position in the result is not a group number.
    // With groups 0, 1 and 2 and nothing installed for 1, the two results carry 0 and 2.
    gp.group = j;
    gp.route = routeText(tags, j, s, cancel);
    for (size_t k = 0; k < cands.size() && k < kMaxProbes; k++) {
      gp.pkg = cands[k].first;
      gp.result = sectionProbe(cands[k].second, "", s, cancel);
      // Only a restriction leads to the next app. A probe error, a good trace or any other failure
      // already says something about the route and ends the search.
      if (gp.result.err || gp.result.value.trace_ok || !restricted(gp.result.value)) break;
      gp.limited.push_back(gp.pkg);
    }
    out.push_back(std::move(gp));
  }
  return out;
}

// Needs the same settings the probes were made with, since gp.group indexes s.groups. It only ever
// turns t.ok to false, and when several routes fail the verdict names the last one.
void groupRouteSteps(SelfTest& t, DirectTrace& direct, const Settings& s, const std::vector<GroupProbe>& probes) {
  for (const GroupProbe& gp : probes) {
    const AppGroup& g = s.groups[gp.group];
    std::string name = "Маршрут «" + g.name + "»";
    const std::string& route = gp.route;
    const std::string& pkg = gp.pkg;
    const Result<ProbeResult>& last = gp.result;
    const ProbeResult& p = last.value;
    // The error comes first because the probe's value means something only without it. The direct
    // trace is asked for last, after a successful trace, so failed probes never wait for it.
    if (last.err) {
      t.step(name, "warn", last.err.msg());
    } else if (!p.trace_ok && restricted(p)) {
      t.step(name, "skip",
             route + ": Android сейчас ограничивает сеть в фоне для " + join(gp.limited, ", ") +
                 " — проверьте, открыв приложение");
    } else if (!p.trace_ok) {
      t.step(name, "fail", route + ": " + pkg + " — " + shortErr(p.trace_err));
      t.ok = false;
      t.verdict = "Не работает маршрут «" + g.name + "»";
      t.hint = "Проверьте узлы этой группы или выберите ей «Авто из всех узлов».";
    } else if (!direct.get().err && p.ip == direct.get().ip) {
      t.step(name, "fail", route + ": " + pkg + " идёт напрямую");
      t.ok = false;
      t.verdict = "Маршрут «" + g.name + "» идёт мимо туннеля";
    } else {
      t.step(name, "ok", fmt::format("{} → {} ({}), {} мс", route, p.ip, p.loc, p.trace_ms));
    }
  }
}

// Goes from the cheapest check to the real request and returns at the first one that settles the
// outcome. Steps are added to t as it goes, but t.ok and t.verdict are left alone: the outcome
// travels in the returned value.
AIVerdict aiTest(SelfTest& t, DirectTrace& direct, const Settings& s, const State& st, const Cancel& cancel) {
  // 1.
  auto [fd, derr] = dialTCP("127.0.0.1", portRouter, milliseconds(2000));
  // Only the connection is tested, within two seconds on loopback. Nothing is sent, and the
  // descriptor is closed right after.
  if (derr) {
    t.step("SNI-роутер", "fail", "не отвечает " + lastLogLine("router.log"));
    return {false, "SNI-роутер обхода ИИ не работает",
            "Нажмите «Остановить» и «Запустить». Если повторится — пришлите диагностику."};
  }
  ::close(fd);

  // 2.
  const bool viaProxy = st.ai_route == "proxy";
  // Only this exact value takes the gateway branch. Any other route is described as going through
  // a node.
  if (st.ai_route == "gateway") {
    GwState gws = loadGateways();
    std::vector<std::string> working, missing;
    for (const AIGroup* g : aiEnabledGroups(s)) {
      auto it = gws.find(std::string(g->ID));
      if (it != gws.end() && !it->second.IP.empty())
        working.push_back(std::string(g->Title) + " " + it->second.IP);
      else
        missing.push_back(std::string(g->Title));
    }
    // Some gateways missing is a warning and the checks go on with those that work. Having none
    // ends the test here, as no request could succeed.
    if (!working.empty() && !missing.empty()) {
      t.step("Шлюзы ИИ", "warn", join(working, ", ") + "; нет шлюза: " + join(missing, ", "));
    } else if (!missing.empty()) {
      t.step("Шлюзы ИИ", "fail", "ни одного рабочего шлюза (подбор идёт в фоне)");
      return {false, "Не найден ни один рабочий шлюз для ИИ",
              "Нажмите «Подобрать шлюзы» во вкладке ИИ. Если не помогает — включите маршрут «Через узел» (нужна "
              "подписка)."};
    } else {
      t.step("Шлюзы ИИ", "ok", join(working, ", "));
    }
  } else {
    std::map<std::string, std::string> tags = loadTags();
    auto it = tags.find(s.ai_node);
    // A chosen AI node without a tag falls back to the main selector "proxy".
    std::string outbound = it != tags.end() ? it->second : "proxy";
    std::string now = clashNow(outbound, s, cancel);
    if (now.empty()) now = outbound;
    // "auto" is itself a group in the core, so a second question is needed to name the node behind
    // it. If that stays unanswered, "auto" is shown as is.
    if (now == "auto") {
      std::string a = clashNow("auto", s, cancel);
      if (!a.empty()) now = "Авто → " + a;
    }
    t.step("Маршрут ИИ", "ok", "через узел: " + now);
  }

  // 3.
  std::string url;
  // Picks the first service that the user enabled, that has a trace page and that can be reached.
  // Through a node each one counts as reachable, otherwise it needs a gateway with an address.
  // With chatgpt and claude enabled and a gateway only for claude, claude is asked. If none fits,
  // url stays empty and no request is made.
  for (const char* svc : kAITraceServices) {
    if (std::find(s.ai_services.begin(), s.ai_services.end(), svc) == s.ai_services.end()) continue;
    auto e = endpoints().aiTrace.find(svc);
    if (e == endpoints().aiTrace.end()) continue;
    bool reachable = viaProxy;
    if (!reachable) {
      GwState gws = loadGateways();
      auto g = gws.find(svc);
      reachable = g != gws.end() && !g->second.IP.empty();
    }
    if (reachable) {
      url = e->second;
      break;
    }
  }

  // 4.
  UIDTable table = loadUIDTable(s);
  std::vector<int> aiUids = aiUIDs(resolveUIDs(table, s.apps), s, table);
  if (aiUids.empty()) {
    t.step("Приложения ИИ", "warn", "ни одно приложение из списка ИИ не установлено");
    return {true, "Обход ИИ настроен, но приложений ИИ нет", "Отметьте приложения во вкладке «Приложения» (кнопка ИИ)."};
  }
  // 5.
  if (url.empty()) return {true, "Обход ИИ работает", ""};

  // 6.
  std::map<std::string, int> installed = packageUIDs();
  std::set<int> aiSet(aiUids.begin(), aiUids.end());
  std::vector<std::pair<std::string, int>> cands;
  // Packages can share one uid, and a second probe under it would tell nothing new.
  std::set<int> taken;
  auto consider = [&](const std::string& pkg) {
    auto it = installed.find(pkg);
    // The insert stands last, so a uid is marked as taken only by a package that passed the other
    // two conditions.
    if (it == installed.end() || !aiSet.count(it->second) || !taken.insert(it->second).second) return;
    cands.emplace_back(pkg, it->second);
  };
  for (const char* p : kAIProbeApps) consider(p);
  for (const auto& p : s.ai_apps) consider(p);
  // No listed package matched, so the first AI uid is probed without a name. The list cannot be
  // empty here, because that case returned above.
  if (cands.empty()) cands.emplace_back("", aiUids.front());

  // 7.
  std::vector<std::string> limited;
  Result<ProbeResult> last;
  std::string pkg;
  int64_t before = -1, after = -1;
  for (size_t k = 0; k < cands.size() && k < kMaxProbes && !cancel.cancelled(); k++) {
    pkg = cands[k].first;
    {
      ProbeSection section(cancel);
      // Both readings sit in the same section as the probe, so a rise between them cannot come
      // from another self-test's probe. The inner block releases the lock before the next app is
      // tried.
      before = aiCounter();
      last = probeAsUIDURL(cands[k].second, dnsProbeServer(s), url, cancel);
      after = aiCounter();
    }
    if (last.err || last.value.trace_ok || !netRestricted(last.value.trace_err)) break;
    limited.push_back(pkg);
  }

  // 8.
  std::string host = url.substr(0, url.find("/cdn-cgi"));
  // Leaves the bare host for the step names: the path from "/cdn-cgi" on is already cut, and the
  // scheme takes 8 characters.
  if (hasPrefix(host, "https://")) host = host.substr(8);
  std::string reqName = "Запрос к " + host + " от " + pkg;

  // 9.
  const ProbeResult& p = last.value;
  // Still restricted after the loop means that no tried app could use the network. This must be
  // settled before the counter is judged, or a blocked app that sent nothing would look like a
  // missing interception.
  if (!last.err && !p.trace_ok && netRestricted(p.trace_err)) {
    t.step("Запрос к " + host, "skip",
           "Android сейчас ограничивает сеть в фоне для: " + join(limited, ", ") +
               " — проверьте, открыв само приложение");
    return {true, "Обход ИИ работает", ""};
  }
  if (last.err) {
    t.step("Запрос к " + host, "warn", last.err.msg());
    return {true, "Обход ИИ настроен; проверить запрос не удалось", ""};
  }
  // The rule's counter did not move. If the trace failed too, perhaps no connection was ever
  // opened, hence only a warning. If it succeeded, say with 12 before and 12 after, the traffic
  // passed beside the rule. A negative first reading skips the comparison.
  if (before >= 0 && after <= before) {
    if (!p.trace_ok) {
      t.step(reqName, "warn", "не выполнен: " + shortErr(p.trace_err));
      return {true, "Обход ИИ настроен; проверочный запрос не выполнился",
              "Скорее всего, проверка не смогла узнать адрес сервиса. Проверьте само приложение."};
    }
    t.step("Перехват ИИ", "fail", fmt::format("правило ИИ не увидело соединений {}", pkg));
    return {false, "Соединения приложений ИИ не перехватываются", "Пришлите диагностику."};
  }
  // The connection was intercepted, or the counter gave no reading, so the failure is put down to
  // the node or gateway behind the router.
  if (!p.trace_ok) {
    t.step(reqName, "fail", shortErr(p.trace_err));
    return {false, "Сервисы ИИ недоступны",
            viaProxy ? "Узел не пропускает соединение. Выберите другой узел для ИИ."
                     : "Шлюз не пропускает соединение. Нажмите «Подобрать шлюзы» или переключите маршрут ИИ на «Через "
                       "узел»."};
  }
  std::string exit = fmt::format("выход: {} ({}), {} мс", p.ip, p.loc, p.trace_ms);
  // An exit address equal to the direct one means the service sees the device itself. If the
  // direct trace failed there is nothing to compare with, and the exit is accepted.
  if (!direct.get().err && p.ip == direct.get().ip) {
    t.step(reqName, "fail", exit + " — это прямое подключение");
    return {false, "Сервис ИИ видит ваш настоящий адрес",
            "Обход не сработал: соединение ушло напрямую. Нажмите «Подобрать шлюзы» или выберите маршрут «Через узел»."};
  }
  // The bypass itself works here, so the outcome stays positive and only the step warns.
  if (p.loc == "RU") {
    t.step(reqName, "warn", exit + " — выход в России, сервис может отказать");
    return {true, "Обход ИИ работает, но выход в России",
            "Если сервис пишет «недоступно в вашем регионе» — нажмите «Подобрать шлюзы» или выберите маршрут «Через "
            "узел»."};
  }
  t.step(reqName, "ok", exit);
  return {true, "Обход ИИ работает", ""};
}

}  // namespace zelk

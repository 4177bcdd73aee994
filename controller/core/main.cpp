// zelkctl: one program, many roles, chosen by the first argument.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "controller/api/api.h"
#include "controller/api/daemon_hooks.h"
#include "controller/api/diag.h"
#include "controller/api/nodetest.h"
#include "controller/api/probe.h"
#include "controller/api/reload.h"
#include "controller/api/selftest.h"
#include "controller/api/status.h"
#include "controller/api/traffic.h"
#include "controller/core/boot.h"
#include "controller/core/control.h"
#include "controller/core/daemon.h"
#include "controller/core/migrate.h"
#include "controller/core/paths.h"
#include "controller/core/vpn.h"
#include "controller/core/webtoken.h"
#include "controller/core/store.h"
#include "controller/core/daemon_state.h"
#include "controller/core/process.h"
#include "controller/nodes/subs.h"
#include "controller/steering/gw_refresh.h"
#include "controller/steering/router.h"
#include "controller/steering/tg.h"

namespace zelk {
namespace {

using Args = std::vector<std::string>;  // the arguments after the word

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

void usage() {
  out(fmt::format(
      "zelkctl {} — Zelkarn controller\n"
      "\n"
      "  zelkctl start | stop | restart | toggle\n"
      "  zelkctl status            краткий статус\n"
      "  zelkctl update [id]       обновить подписки\n"
      "  zelkctl add <ссылка|текст> добавить узлы вручную\n"
      "  zelkctl test              проверить задержку узлов\n"
      "  zelkctl cleanup           удалить все правила и процессы\n"
      "  zelkctl diag              диагностика\n"
      "  zelkctl selftest          проверка туннеля и обхода ИИ\n"
      "  zelkctl gateways          подобрать шлюзы ИИ заново\n"
      "  zelkctl log [zelkctl|sing-box|xray]\n"
      "  zelkctl api <base64-json> JSON API для WebUI\n",
      kVersion));
}

// Error exit: the error on standard error, the status on standard output, status 1.
void exitOn(const Error& err) {
  if (!err) return;
  std::fflush(stdout);
  std::string line = "Ошибка: " + err.msg() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  printStatus();
  std::exit(1);
}

int cmdVersion(const Args&) {
  out(std::string(kVersion) + "\n");
  return 0;
}

int cmdStatus(const Args&) {
  printStatus();
  return 0;
}

int cmdLog(const Args& a) {
  std::string name = a.empty() ? "zelkctl" : a[0];
  out(tailFile(logFile(name + ".log"), 200) + "\n");
  return 0;
}

int cmdStart(const Args&) {
  exitOn(cliStart());
  printStatus();
  return 0;
}

int cmdStop(const Args&) {
  exitOn(cliStop());
  printStatus();
  return 0;
}

int cmdRestart(const Args&) {
  exitOn(restartDaemon());
  printStatus();
  return 0;
}

int cmdToggle(const Args&) {
  auto [line, err] = toggleTunnel();
  exitOn(err);
  out(line + "\n");
  printStatus();
  return 0;
}

int cmdCleanup(const Args&) {
  exitOn(cliStop());
  out("очищено\n");
  return 0;
}

// Updates every stored subscription (enabled or not), or only the one named;
// failures are printed and the status stays 0.
int cmdUpdate(const Args& a) {
  for (const Subscription& s : loadSubs()) {
    if (!a.empty() && s.id != a[0]) continue;
    auto [changed, err] = updateSubscription(s.id);
    if (err)
      out(fmt::format("✗ {}: {}\n", s.name, err.msg()));
    else
      out(fmt::format("✓ {} (изменения: {})\n", s.name, changed ? "true" : "false"));
    std::fflush(stdout);
  }
  reloadIfRunning();
  return 0;
}

// Adds nodes from links or a pasted body; the arguments form one text.
int cmdAdd(const Args& a) {
  std::string text;
  for (size_t i = 0; i < a.size(); i++) {
    if (i) text += '\n';
    text += a[i];
  }
  AddedNodes r = addManualNodes(text);
  for (const auto& w : r.warnings) out("  пропущено: " + w + "\n");
  exitOn(r.err);
  out(fmt::format("добавлено узлов: {}\n", r.added));
  std::fflush(stdout);
  reloadIfRunning();
  return 0;
}

// Tests every node, then prints the results in stored order; nodes without
// a result print nothing.
int cmdTest(const Args&) {
  std::map<std::string, NodeResult> res = testNodes({});
  for (const NodeLite& n : loadNodesLite()) {
    auto it = res.find(n.id);
    if (it == res.end()) continue;
    if (it->second.ms)
      out(fmt::format("{:>6}ms  {}\n", *it->second.ms, n.name));
    else
      out(fmt::format("   —     {} ({})\n", n.name, it->second.error));
  }
  return 0;
}

int cmdApi(const Args& a) { return apiMain(a); }

int cmdStream(const Args&) { return apiStream(StreamOptions{}); }

// Re-selects the AI gateways; a change reaches a running daemon that routes
// AI through gateways by a full reload.
int cmdGateways(const Args&) {
  Settings s = loadSettings();
  GwRefresh r = refreshGateways(s);
  exitOn(r.err);
  out(gatewayLines(s, r.state));
  if (r.changed && daemonPid() > 0 && readState().ai_route == "gateway") {
    exitOn(cliSignal(SIGUSR2, std::chrono::seconds(90)));
    out("ядро перезапущено с новыми шлюзами\n");
  }
  return 0;
}

int cmdSelfTest(const Args&) {
  out(selfTestText(runSelfTest()));
  return 0;
}

int cmdDiag(const Args&) {
  out(diagText());
  return 0;
}

int cmdDiagSave(const Args&) {
  auto [path, err] = saveDiag();
  exitOn(err);
  out(path + "\n");
  return 0;
}

int cmdDaemon(const Args&) {
  setDaemonHooks(apiDaemonHooks());
  runDaemon();
  return 0;
}

int cmdBoot(const Args&) {
  bootAutostart();
  return 0;
}

int cmdWatchdog(const Args&) {
  watchdog();
  return 0;
}

int cmdMigrate(const Args&) {
  migrate();
  return 0;
}

// A new token only for exactly "reset"; the stored one otherwise.
int cmdWebToken(const Args& a) {
  out(webToken(!a.empty() && a[0] == "reset") + "\n");
  return 0;
}

struct Word {
  std::string_view name;
  int (*run)(const Args&);
};

// The command words. A word that is not listed here prints the usage and
// ends with status 2.
const Word kWords[] = {
    {"start", cmdStart},
    {"stop", cmdStop},
    {"restart", cmdRestart},
    {"toggle", cmdToggle},
    {"update", cmdUpdate},
    {"add", cmdAdd},
    {"test", cmdTest},
    {"cleanup", cmdCleanup},
    {"gateways", cmdGateways},
    {"selftest", cmdSelfTest},
    {"diag", cmdDiag},
    {"diag-save", cmdDiagSave},
    {"daemon", cmdDaemon},
    {"boot", cmdBoot},
    {"watchdog", cmdWatchdog},
    {"status", cmdStatus},
    {"api", cmdApi},
    {"stream", cmdStream},
    {"log", cmdLog},
    {"migrate", cmdMigrate},
    {"webtoken", cmdWebToken},
    {"version", cmdVersion},
    {"--version", cmdVersion},
    {"-v", cmdVersion},
    {"router", runRouter},
    {"tgws", runTgws},
};

const Word* findWord(std::string_view w) {
  for (const auto& word : kWords)
    if (word.name == w) return &word;
  return nullptr;
}

int entry(int argc, char** argv) {
  // 1. Android tool directories first on PATH, for this process and its children.
  const char* oldPath = std::getenv("PATH");
  std::string path = "/system/bin:/system/xbin:/vendor/bin:/sbin:/data/adb/ksu/bin:/data/adb/ap/bin:/data/adb/magisk:";
  if (oldPath) path += oldPath;
  ::setenv("PATH", path.c_str(), 1);

  Args args;
  for (int i = 2; i < argc; i++) args.emplace_back(argv[i]);
  std::string_view word = argc > 1 ? std::string_view(argv[1]) : std::string_view();

  // 2. The probe child.
  // It runs before anything else: no directories, no settings, no root check.
  if (argc > 1 && word == "probe") {
    runProbe(args);
    return 0;
  }

  // 3-4.
  initPaths();
  initLocalTime();
  const Word* w = argc > 1 ? findWord(word) : nullptr;
  // "router" runs without the settings and with logging off. "migrate" must
  // not have settings.json made by the load: its absence is what tells it to
  // import (it loads the settings itself).
  if (argc > 1 && word != "router" && word != "migrate") {
    Settings s = loadSettings();
    setLogging(s.logging);
  }

  // 5.
  if (argc < 2) {
    usage();
    return 0;
  }

  // 6. Root check, also for unknown words.
  const char* allow = std::getenv("ZELK_ALLOW_NONROOT");
  if (::geteuid() != 0 && !(allow && *allow)) {
    std::fputs("нужны права root (su -c ...)\n", stderr);
    return 1;
  }

  // 7.
  if (!w) {
    usage();
    return 2;
  }
  return w->run(args);
}

}  // namespace
}  // namespace zelk

int main(int argc, char** argv) {
  int rc = zelk::entry(argc, argv);
  std::fflush(stdout);
  return rc;
}

// Bringing the service up: mode choice, preparation and validation of a
// configuration, launch of the cores, the SNI router and the Telegram relay,
// and stopping them all.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/exec.h"
#include "common/gostr.h"
#include "controller/core/daemon.h"
#include "controller/core/numbers.h"
#include "controller/core/paths.h"
#include "controller/core/selfexe.h"
#include "controller/nodes/groups.h"
#include "controller/steering/ai.h"
#include "controller/steering/gateways.h"
#include "controller/steering/netfilter_check.h"
#include "controller/steering/router_config.h"
#include "controller/steering/tg_status.h"
#include "controller/steering/uids.h"

namespace zelk {

using namespace std::chrono_literals;


// Picks the mode from the kernel capabilities and the user's choice. On error the value is "",
// which reloadRules compares with the running mode; the mismatch leads to reloadFull, where
// prepare reports the error.
Result<std::string> chooseMode(const Caps& caps, const Settings& s) {
  if (!caps.Owner)
    return {"", Error("iptables не поддерживает owner-match (-m owner) — выборочная маршрутизация невозможна")};
  if (s.proxy_mode == "tun") {
    // Either device path is enough; the mode is refused only when both are absent.
    if (!fileExists("/dev/tun") && !fileExists("/dev/net/tun")) return {"", Error("нет /dev/tun — режим TUN недоступен")};
    return {"tun", {}};
  }
  if (s.proxy_mode == "redirect") return {"redirect", {}};
  if (s.proxy_mode == "tproxy" && !caps.TProxy4)
    return {"", Error("ядро не поддерживает TPROXY; выберите режим «Авто» или «REDIRECT»")};
  // Reached by an explicit "tproxy" that is supported and by any other value, which falls back to
  // "redirect" when TProxy4 is false.
  return {caps.TProxy4 ? "tproxy" : "redirect", {}};
}

// Reduces a core's output to the lines that look like failures, and uses the error's own message
// when none match.
std::string cleanCoreErr(const std::string& output, const Error& err) {
  std::vector<std::string> kept;
  for (const auto& line : split(trimSpace(output), "\n")) {
    std::string low = toLowerASCII(line);
    if (low.find("fatal") != std::string::npos || low.find("error") != std::string::npos ||
        line.find("failed") != std::string::npos)
      kept.push_back(trimSpace(line));
  }
  // Keeps the last four matches: of six, the first two are dropped.
  if (kept.size() > 4) kept.erase(kept.begin(), kept.end() - 4);
  std::string out = join(kept, " | ");
  if (out.empty() && err) out = err.msg();
  // Cut at a code-point boundary so the text stays valid UTF-8.
  if (out.size() > 600) out = cutUTF8(out, 600) + "…";
  return out;
}

// Has each core test its generated configuration without running it. The tag goes into the file
// names, so "check" yields sing-box.check.json and leaves the sing-box.json that launch writes
// alone.
Error checkConfigs(const GenResult& r, const std::string& tag) {
  std::string sbPath = runFile("sing-box." + tag + ".json");
  struct Remove {
    std::vector<std::string> paths;
    ~Remove() {
      for (auto& p : paths) ::unlink(p.c_str());
    }
  } cleanup;
  // The path is registered before the write, so the destructor removes the file on every return,
  // including a failed write.
  cleanup.paths.push_back(sbPath);
  if (Error err = writeFileAtomic(sbPath, r.SingBox, 0600)) return err;
  {
    auto [out, err] = run(40s, binPath("sing-box"), {"check", "-c", sbPath});
    if (err) return errorf("sing-box отклонил конфигурацию: {}", cleanCoreErr(out, err));
  }
  // An empty Xray text means no xray process is wanted, and launch skips it by the same test.
  if (!r.Xray.empty()) {
    std::string xPath = runFile("xray." + tag + ".json");
    cleanup.paths.push_back(xPath);
    if (Error err = writeFileAtomic(xPath, r.Xray, 0600)) return err;
    auto [out, err] = run(40s, binPath("xray"), {"run", "-test", "-c", xPath});
    if (err) return errorf("xray отклонил конфигурацию: {}", cleanCoreErr(out, err));
  }
  return {};
}

// Builds and validates a configuration without touching members or running processes. That lets
// reloadFull reject bad settings while the old cores keep working. The mode is returned with the
// result because the configuration was generated for it.
Result<std::pair<GenResult, std::string>> Daemon::prepare(const Settings& s) {
  auto [m, merr] = chooseMode(caps, s);
  if (merr) return {{}, merr};
  std::vector<Node> nodes = activeNodes(loadNodes(), loadSubs());
  // Checked before generation, since an empty node list is acceptable for some settings.
  if (Error err = needNodesError(nodes.size(), s)) return {{}, err};
  bool ai = aiActive(s);
  UIDTable table = loadUIDTable(s);
  std::vector<int> tunnelUIDs = resolveUIDs(table, s.apps);
  TunSpec tun = tunSpecFor(tunnelUIDs, s, table);
  auto [gen, gerr] = GenerateConfigsAI(nodes, m, ai, s, tun);
  if (gerr) return {{}, gerr};
  if (Error err = checkConfigs(gen, "check")) return {{}, err};
  return {{std::move(gen), m}, {}};
}

// Starts the processes in order: xray if needed, sing-box, the router, then the Telegram relay,
// waiting for each one's port before going on. genResult, settings and mode must already hold the
// new configuration, and genResult is dereferenced unchecked. A failure after a child has started
// goes through stopCore, so no partial set stays up.
Error Daemon::launch() {
  const GenResult& g = *genResult;
  if (Error err = writeFileAtomic(runFile("sing-box.json"), g.SingBox, 0600)) return err;
  ignoreError(writeFileAtomic(runFile("tags.json"), tagsJSONText(g), 0600), "read only by the status views");
  ignoreError(writeFileAtomic(runFile("groups.json"), groupsJSONText(g), 0600), "read only by the status views");
  trimChildLogs();

  if (!g.Xray.empty()) {
    if (Error err = writeFileAtomic(runFile("xray.json"), g.Xray, 0600)) return err;
    auto [c, err] = startChildGID("xray", coreGID, binPath("xray"), {"run", "-c", runFile("xray.json")});
    if (err) return errorf("xray: {}", err.str());
    xray = c;
    if (Error werr = waitPort("tcp", loopbackAddr(portXrayBase), 12s, xray.get())) {
      stopCore();
      return errorf("xray не запустился: {} {}", werr.str(), lastLogLine("xray.log"));
    }
  }
  {
    auto [c, err] = startChildGID("sing-box", coreGID, binPath("sing-box"),
                                  {"run", "-c", runFile("sing-box.json"), "-D", runDir(), "--disable-color"});
    if (err) {
      stopCore();
      return errorf("sing-box: {}", err.str());
    }
    singBox = c;
  }
  // Both ports must open. The second wait runs only if the first succeeds, so the two take at most
  // about 15 + 5 seconds.
  Error werr = waitPort("tcp", loopbackAddr(portCoreAPI), 15s, singBox.get());
  if (!werr) werr = waitPort("tcp", loopbackAddr(portMixed), 5s, singBox.get());
  if (werr) {
    stopCore();
    return errorf("sing-box не запустился: {} {}", werr.str(), lastLogLine("sing-box.log"));
  }
  if (aiActive(settings)) {
    if (Error err = startRouter()) {
      stopCore();
      return err;
    }
  }
  if (Error err = syncTg()) {
    stopCore();
    return err;
  }
  // Recorded only once everything is up; applyRules reads the node count for its plan, so it has
  // to follow launch.
  state.xray_nodes = g.XrayN;
  state.mode = mode;
  return {};
}

// Also called by reloadRules to refresh the table of a router that is already running. The zelk::
// call below reaches the free function that this member hides.
Error Daemon::writeRouterConfig() {
  bool hasNodes = genResult && !genResult->Tags.empty();
  RouterConfig cfg = buildRouterConfig(gatewayIPs(loadGateways()), hasNodes, settings);
  return zelk::writeRouterConfig(cfg);
}

// The child is stored in router before the wait, so when the port does not open launch can stop it
// through stopCore.
Error Daemon::startRouter() {
  if (Error err = writeRouterConfig()) return err;
  auto [exe, xerr] = ownExecutable();
  if (xerr) return xerr;
  auto [c, err] = startChildGID("router", 0, exe, {"router", "-c", runFile("router.json")});
  if (err) return errorf("SNI-роутер: {}", err.str());
  router = c;
  if (Error werr = waitPort("tcp", loopbackAddr(portRouter), 8s, router.get()))
    return errorf("SNI-роутер не запустился: {} {}", werr.str(), lastLogLine("router.log"));
  return {};
}

// Brings the relay in line with the settings, and does nothing if it already matches. tgKey
// records the secret and both flags the running child was started with; a change in any of them
// causes a restart, and an empty key means no relay is wanted.
Error Daemon::syncTg() {
  std::string want;
  std::string secret;
  if (tgActive(settings)) {
    secret = tgSecret();
    want = secret + "/" + goBool(settings.tg_ws) + "/" + goBool(settings.tg_transparent);
  }
  // The key alone is not enough: the child must also exist exactly when one is wanted.
  if (want == tgKey && (tgws != nullptr) == !want.empty()) return {};
  if (tgws) tgws->Stop();
  tgws.reset();
  tgKey.clear();
  if (want.empty()) return {};
  auto [exe, xerr] = ownExecutable();
  if (xerr) return xerr;
  std::vector<std::string> args = {"tgws", "-secret", secret};
  if (settings.tg_transparent) args.push_back("-transparent");
  if (!settings.tg_ws) args.push_back("-proxy=false");
  auto [c, err] = startChildGID("tgws", coreGID, exe, args);
  if (err) return errorf("Telegram WS: {}", err.str());
  std::string port = loopbackAddr(settings.tg_transparent ? portTGTransparent : portTGProxy);
  // The child is still only a local here, so stopCore could not reach it and it is stopped
  // directly. tgKey stays empty, so the next call tries again.
  if (Error werr = waitPort("tcp", port, 8s, c.get())) {
    c->Stop();
    return errorf("Telegram WS не запустился: {} {}", werr.str(), lastLogLine("tgws.log"));
  }
  tgws = c;
  tgKey = want;
  return {};
}

// Collects the UIDs whose loopback reject rules should go: AI apps always, Telegram apps while the
// relay runs, and group and whitelisted apps in redirect mode.
void Daemon::cleanForeign(const UIDTable* known) {
  std::vector<int> list = aiUIDs;
  const bool tg = tgws && !settings.tg_apps.empty();
  const bool groups = mode == "redirect" && std::any_of(settings.groups.begin(), settings.groups.end(),
                                                        [](const AppGroup& g) { return !g.apps.empty(); });
  UIDTable read;
  // A caller that already has the table passes it in; otherwise it is loaded only if a list below
  // will use it.
  if (!known && (tg || groups)) read = loadUIDTable(settings);
  const UIDTable& table = known ? *known : read;
  if (tg) {
    auto tgList = resolveUIDs(table, settings.tg_apps);
    list.insert(list.end(), tgList.begin(), tgList.end());
  }
  if (mode == "redirect") {
    if (groups)
      for (const auto& p : groupPlans(settings, table)) list.insert(list.end(), p.UIDs.begin(), p.UIDs.end());
    if (settings.app_mode == "whitelist") {
      list.insert(list.end(), uids.begin(), uids.end());
    } else if (settings.tunnel_on) {
      // Outside a whitelist, uids are the exceptions rather than the targets, and "global" has no
      // exceptions.
      cleanLoopbackRejectsExcept(settings.app_mode == "global" ? std::vector<int>{} : uids);
    }
  }
  // std::unique drops only adjacent duplicates, hence the sort: 10105, 10101, 10105 becomes 10101,
  // 10105.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  cleanLoopbackRejects(list);
}

// Each pointer is tested, so this works after a partial launch or when nothing runs. Clearing
// tgKey lets a later syncTg start the relay anew. Firewall rules are left alone; the callers
// decide whether to keep them.
void Daemon::stopCore() {
  if (tgws) tgws->Stop();
  tgws.reset();
  tgKey.clear();
  if (router) router->Stop();
  router.reset();
  if (singBox) singBox->Stop();
  singBox.reset();
  if (xray) xray->Stop();
  xray.reset();
}

}  // namespace zelk

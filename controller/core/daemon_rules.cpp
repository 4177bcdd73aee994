// The daemon's record keeping and its one way to install the firewall rules.
#include <unistd.h>

#include "common/gostr.h"
#include "controller/core/daemon.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "controller/nodes/groups.h"
#include "controller/steering/ai.h"
#include "controller/steering/netfilter.h"
#include "controller/steering/netfilter_apply.h"
#include "controller/steering/uids.h"

namespace zelk {

// Stamps the process id and writes the whole state record. A failed write is logged only when the
// previous one succeeded, because stateUnsaved remembers the last outcome; a run of failures gives
// one log line, and a success re-arms it.
void Daemon::save() {
  state.daemon_pid = ::getpid();
  Error err = writeState(state);
  if (err && !stateUnsaved) logf("state.json: {}", err.str());
  stateUnsaved = bool(err);
}

// The since timestamp and the module description change only when the phase differs, so repeating
// "restarting" with a new error text updates the error but keeps the time the phase began.
void Daemon::setPhase(const std::string& phase, const std::string& err) {
  if (phase != state.phase) {
    state.since = unixNow();
    if (phase == "running") setModuleDescription("[✅ работает]");
    else if (phase == "restarting") setModuleDescription("[⚠️ перезапуск ядра]");
  }
  state.phase = phase;
  state.error = err;
  save();
}

// Clearing rules_on and appliedMode together makes the next applyRules install from scratch
// instead of in place. The state is not written here, so callers save afterwards.
void Daemon::removeRules() {
  RemoveAllRules();
  state.rules_on = false;
  appliedMode.clear();
}

// Flattens the plans into a string that reloadRules compares. Plan 0 with UIDs 10101 and 10102
// followed by plan 2 with none gives "0:10101,10102;2:;", so the order of plans and UIDs counts
// too.
std::string plansKeyOf(const std::vector<GroupPlan>& plans) {
  std::string k;
  for (const auto& p : plans) {
    k += std::to_string(p.Idx) + ":";
    for (size_t i = 0; i < p.UIDs.size(); ++i) k += (i ? "," : "") + std::to_string(p.UIDs[i]);
    k += ";";
  }
  return k;
}

// Recomputes every UID list from the current settings and installs the result as one plan. It
// relies on mode, genResult, tgws and state.xray_nodes, so launch or syncTg has to run first.
Error Daemon::applyRules() {
  const Settings& s = settings;
  // Taken before the table is loaded, so a package change during the load leaves the older stamp
  // here.
  pkgStamp = packagesStamp();
  UIDTable table = loadUIDTable(s);
  uids = resolveUIDs(table, s.apps);
  aiOn = aiActive(s);
  aiUIDs.clear();
  // The zelk:: prefix is needed because the member of the same name hides the free function.
  if (aiOn) aiUIDs = zelk::aiUIDs(uids, s, table);
  std::vector<GroupPlan> plans = groupPlans(s, table);

  RulePlan plan;
  plan.mode = mode;
  plan.appMode = s.app_mode;
  plan.uids = uids;
  // The probe UID goes into the plan only. The member uids stays without it, which keeps the
  // published count and the comparison in reloadRules about real apps.
  if (s.app_mode == "whitelist" && !uids.empty()) plan.uids.push_back(probeUID);
  plan.ipv6 = s.ipv6;
  plan.blockQUIC = s.block_quic;
  plan.xrayCount = int(state.xray_nodes);
  plan.noNat6 = !caps.Nat6;
  plan.aiUIDs = aiUIDs;
  plan.groups = plans;
  plan.lanProxy = s.lan_proxy;
  plan.directCIDRs = s.direct_cidrs;
  plan.dnsViaNAT = s.dns_capture != "tproxy";
  plan.udpBroken = mode == "tproxy" && udpBroken;
  plan.tunnelNet = mode == "tun" ? "" : s.tunnel_net;
  dnsRedir = mode == "tproxy" && (plan.dnsViaNAT || plan.udpBroken);
  // In TUN mode groups are not passed on as groups. With a whitelist their UIDs join the common
  // list; in the other app modes they are just dropped from the plan.
  if (mode == "tun") {
    if (s.app_mode == "whitelist")
      for (const auto& p : plans) plan.uids.insert(plan.uids.end(), p.UIDs.begin(), p.UIDs.end());
    plan.groups.clear();
  }
  // Built from the local plans, not the cleared plan.groups, so that reloadRules still notices a
  // group change in TUN mode.
  plansKey = plansKeyOf(plans);
  tgUIDs.clear();
  if (s.tg_transparent && tgws) tgUIDs = resolveUIDs(table, s.tg_apps);
  plan.tgUIDs = tgUIDs;
  plan.tgRelay = tgws != nullptr;

  // Updating in place is valid only over rules of the same mode.
  bool inPlace = state.rules_on && appliedMode == mode;
  auto [v6, err] = ApplyRules(caps, inPlace, plan);
  // After a failure the installed set is unknown, so both markers are reset and the next attempt
  // is not made in place.
  if (err) {
    state.rules_on = false;
    appliedMode.clear();
    return err;
  }
  state.rules_on = true;
  appliedMode = mode;
  cleanForeign(&table);

  state.v6 = v6;
  state.uids = int64_t(uids.size());
  state.ai_uids = int64_t(aiUIDs.size());
  state.ai_route = aiOn ? aiRouteFor(s, genResult && !genResult->Tags.empty()) : "";
  state.warning.clear();
  // Only one warning is published. The IPv6 one overwrites the empty-selection one, while the UDP
  // and TUN network warnings are set only if nothing is there yet.
  if (s.app_mode == "whitelist" && uids.empty() && aiUIDs.empty() && !groupsHaveApps(s))
    state.warning = "Не выбрано ни одного приложения — через туннель ничего не идёт";
  if (v6 == "unprotected")
    state.warning = "IPv6-правила не применились: IPv6-трафик выбранных приложений идёт напрямую";
  state.udp_broken = plan.udpBroken;
  if (state.udp_broken && state.warning.empty())
    state.warning =
        "На этом телефоне UDP не проходит через TPROXY: QUIC и UDP выбранных приложений отключены, они "
        "работают по TCP. Для звонков и игр через туннель выберите режим TUN";
  if (mode == "tun" && s.tunnel_net != "all" && state.warning.empty())
    state.warning = "Выбор сети для туннеля не работает в режиме TUN — туннель включён во всех сетях";
  return {};
}

}  // namespace zelk

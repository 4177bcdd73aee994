/*
 * Finds out what the firewall tools support by adding real rules to a scratch chain and looking at
 * the exit status. detectCaps holds caps.lock while probeTarget creates, fills and removes the
 * chain for each rule; removeProbeChains takes the same lock to clear leftovers. All iptables and
 * ip6tables calls go through ipt, which adds the lock wait and the time limit.
 */
#include "controller/steering/caps.h"

#include <chrono>

#include "common/exec.h"
#include "common/failpoint.h"
#include "common/gostr.h"
#include "controller/core/numbers.h"
#include "controller/core/paths.h"

namespace zelk {

using namespace std::chrono_literals;

namespace {
const char kProbeChain[] = "ZELK_PROBE";
}

ojson capsJSON(const Caps& c) {
  ojson j = ojson::object();
  j["tproxy4"] = c.TProxy4;
  j["tproxy6"] = c.TProxy6;
  j["nat6"] = c.Nat6;
  j["owner"] = c.Owner;
  j["ip6tables"] = c.IP6;
  j["restore_wait"] = c.Restore;
  return j;
}

Caps capsFromJSON(const json& j) {
  Caps c;
  getBool(j, "tproxy4", c.TProxy4);
  getBool(j, "tproxy6", c.TProxy6);
  getBool(j, "nat6", c.Nat6);
  getBool(j, "owner", c.Owner);
  getBool(j, "ip6tables", c.IP6);
  getBool(j, "restore_wait", c.Restore);
  return c;
}

std::string capsText(const Caps& c) {
  return fmt::format("{{TProxy4:{} TProxy6:{} Nat6:{} Owner:{} IP6:{} Restore:{}}}", goBool(c.TProxy4),
                     goBool(c.TProxy6), goBool(c.Nat6), goBool(c.Owner), goBool(c.IP6), goBool(c.Restore));
}

Result<std::string> ipt(const std::string& tool, const std::vector<std::string>& args) {
  // iptables waits up to 10 s for its own lock, which stays within the 20 s limit on the whole
  // call.
  std::vector<std::string> full{"-w", "10"};
  full.insert(full.end(), args.begin(), args.end());
  return run(20s, tool, full);
}

bool iptMissing(const Error& err) {
  // Compares the message text, so a time-out or a tool that could not start is not taken for a
  // missing rule.
  return err && (err.msg() == "exit status 1" || err.msg() == "exit status 2");
}

bool probeTarget(const std::string& tool, const std::vector<std::string>& rule) {
  if (rule.empty()) return false;
  const std::string& table = rule[0];
  auto drop = [&] {
    // Flush comes before delete because -X refuses a chain that still has rules.
    ignoreError(ipt(tool, {"-t", table, "-F", kProbeChain}), "the probe chain may be absent");
    ignoreError(ipt(tool, {"-t", table, "-X", kProbeChain}), "the probe chain may be absent");
  };
  // A chain left by a killed probe would make -N fail and turn a supported target into a false
  // "no".
  drop();
  if (ipt(tool, {"-t", table, "-N", kProbeChain}).err) return false;
  std::vector<std::string> add{"-t", table, "-A", kProbeChain};
  add.insert(add.end(), rule.begin() + 1, rule.end());
  // Nothing jumps to the scratch chain, so the rule is checked by the tool and kernel but meets no
  // traffic.
  bool ok = ipt(tool, add).err.ok();
  ZELK_FAIL_POINT("caps-probe");
  drop();
  return ok;
}

void removeProbeChains() {
  // A prober holding the lock drops its chain itself.
  auto [lock, err] = lockFile("caps.lock", 1s);
  // Leaves the chains alone when the lock is not free within a second.
  if (err) return;
  for (const char* tool : {"iptables", "ip6tables"}) {
    for (const char* table : {"mangle", "nat", "filter"}) {
      if (ipt(tool, {"-t", table, "-F", kProbeChain}).err) continue;  // none there
      (void)ipt(tool, {"-t", table, "-X", kProbeChain});
    }
  }
}

Caps detectCaps() {
  // The scratch chain is shared by every prober on the device; a diagnostics
  // run must not flush it under a starting daemon. After 30 s of waiting the
  // probe goes ahead anyway: an answer beats none.
  auto [lock, lockErr] = lockFile("caps.lock", 30s);
  if (lockErr) logf("caps: {}", lockErr);

  const std::vector<std::string> tproxy{"mangle", "-p", "tcp", "-j", "TPROXY", "--on-port", "1",
                                        "--tproxy-mark", fmt::format("0x{:x}", mainMark)};
  Caps c;
  c.TProxy4 = probeTarget("iptables", tproxy);
  c.Owner = probeTarget("iptables", {"mangle", "-m", "owner", "--uid-owner", "1-2147483647", "-j", "RETURN"});
  // Listing a built-in chain shows whether ip6tables works; if not, the IPv6 probes are skipped
  // and their flags stay false.
  if (ipt("ip6tables", {"-t", "mangle", "-S", "OUTPUT"}).err.ok()) {
    c.IP6 = true;
    c.TProxy6 = probeTarget("ip6tables", tproxy);
    c.Nat6 = probeTarget("ip6tables", {"nat", "-p", "tcp", "-j", "REDIRECT", "--to-ports", "1"});
  }
  // The same limit as every iptables call; running out of it means no.
  c.Restore = run(20s, "iptables-restore", {"-w", "5", "--noflush"}, std::string("*filter\nCOMMIT\n")).err.ok();
  return c;
}

}  // namespace zelk

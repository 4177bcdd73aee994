// In-place update: one "--noflush" restore per family refills the own chains
// while their hooks stay where they are; hooks already present are left out of
// the text, and chains the new plan no longer declares are unhooked and
// deleted afterwards.
#include <map>
#include <set>
#include <sstream>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/steering/netfilter_apply.h"

namespace zelk {

// Reads the text once, recording which chains each table declares and leaving out hooks the kernel
// already has. Clean-up of undeclared chains starts after the restore has succeeded; a failed
// restore returns first, so nothing is unhooked or deleted here.
Error restoreInPlace(const std::string& tool, const std::string& text) {
  std::map<std::string, std::set<std::string>> declared;
  std::string table;
  std::vector<std::string> kept;
  for (const auto& line : split(text, "\n")) {
    if (hasPrefix(line, "*")) {
      table = line.substr(1);
      declared[table];
    } else if (hasPrefix(line, ":")) {
      std::istringstream w(line.substr(1));
      std::string chain;
      // The first word is the chain name: ":FOO - [0:0]" gives FOO.
      w >> chain;
      declared[table].insert(chain);
    } else if (hasPrefix(line, "-I ")) {
      std::istringstream w(line);
      std::vector<std::string> words;
      for (std::string s; w >> s;) words.push_back(s);
      // "-I OUTPUT 1 -j FOO" makes five words, and -C takes no position, so the check asks for
      // "OUTPUT -j FOO". Without the skip each update would add another copy of the hook, since
      // --noflush keeps the rules already there.
      if (words.size() == 5 && words[3] == "-j") {
        if (!ipt(tool, {"-t", table, "-C", words[1], "-j", words[4]}).err) continue;
      }
    }
    kept.push_back(line);
  }
  if (Error err = iptRestore(tool, join(kept, "\n"), true)) return err;

  auto isDeclared = [&](std::string_view t, const std::string& chain) {
    auto it = declared.find(std::string(t));
    return it != declared.end() && it->second.count(chain) > 0;
  };
  for (const auto& h : ruleHooks) {
    if (isDeclared(h.table, std::string(h.chain))) continue;
    // Each -D removes one matching rule, so the loop also clears duplicates: with two copies the
    // third call fails and ends it. Ten tries is the ceiling.
    for (int i = 0; i < 10; i++) {
      if (ipt(tool, {"-t", std::string(h.table), "-D", std::string(h.builtin), "-j",
                     std::string(h.chain)})
              .err)
        break;
    }
  }
  for (const auto& t : ownChains()) {
    std::vector<std::string> stale;
    for (const auto& c : t.chains) {
      if (isDeclared(t.table, c)) continue;
      // -S fails for a chain that does not exist, so it serves as the existence test.
      if (!ipt(tool, {"-t", std::string(t.table), "-S", c}).err) stale.push_back(c);
    }
    // Every stale chain of the table is flushed before the first is deleted, because -X refuses a
    // chain that another rule still jumps to.
    for (const auto& c : stale) ignoreError(ipt(tool, {"-t", std::string(t.table), "-F", c}), "stale chain clean-up is best effort");
    for (const auto& c : stale) ignoreError(ipt(tool, {"-t", std::string(t.table), "-X", c}), "stale chain clean-up is best effort");
  }
  return {};
}

// Sets up policy routing, then applies the IPv4 rules, then the IPv6 ones, and returns the IPv6
// state that resulted. An error in either family returns before markRulesApplied().
Result<std::string> applyInPlace(const Caps& caps, const RulePlan& plan) {
  if (!fileExists(runFile("rules.applied"))) {
    if (Error err = markRulesApplying()) return {"", err};
  }
  std::string state = v6State(caps, plan);
  if (plan.udpBroken && state == "dnsonly") state = "block";
  if (plan.mode == "tproxy") {
    if (!policyRoutingPresent(false)) {
      if (Error err = setupPolicyRouting(false)) return {"", err};
    }
    if ((state == "proxy" || state == "dnsonly") && !policyRoutingPresent(true)) {
      // Failure here is not fatal: partial IPv6 routing is removed and the state drops to "block",
      // which p6 passes on to the IPv6 rules.
      if (Error err = setupPolicyRouting(true)) {
        logf("IPv6 policy routing failed ({}), IPv6 of selected apps will be blocked", err);
        removePolicyRouting(true);
        state = "block";
      }
    }
  }

  RulePlan p4 = plan;
  auto [text4, err4] = applyGuarded(
      false, p4, [](const std::string& text) { return restoreInPlace("iptables", text); });
  if (err4) return {"", err4};
  writeRulesRecord("iptables.rules", text4);
  if (caps.IP6) {
    RulePlan p6 = p4;
    p6.ipv6 = state;
    p6.noNat6 = !caps.Nat6;
    auto [text6, err6] = applyGuarded(
        true, p6, [](const std::string& text) { return restoreInPlace("ip6tables", text); });
    if (err6) return {"", err6};
    writeRulesRecord("ip6tables.rules", text6);
  }
  // Runs after the new IPv6 rules are in, so the routing is not pulled from under rules that still
  // use it.
  if (plan.mode == "tproxy" && state != "proxy" && state != "dnsonly") removePolicyRouting(true);
  markRulesApplied();
  return {state, {}};
}

}  // namespace zelk

// Fresh apply, removal and policy routing of the rule set.
#include "controller/steering/netfilter_apply.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <sstream>

#include "common/exec.h"
#include "common/failpoint.h"
#include "common/gostr.h"
#include "controller/core/paths.h"

namespace zelk {

namespace {

using namespace std::chrono_literals;

// Puts generated rule text into the kernel tables, takes it out again, and keeps the ip rules and
// routes that TPROXY marks depend on. ApplyRules tries the in-place path when asked; otherwise it
// clears everything, writes the marker, sets up policy routing and hands over to applyFresh, which
// does IPv4 and then IPv6. Each family goes through applyGuarded, which generates the text, and
// applyTable, which feeds it to the restore tool or issues one call per line. The families fail
// differently: an IPv4 failure undoes the whole apply, an IPv6 failure lowers the returned state.
constexpr auto ipTimeout = 10s;
constexpr auto restoreTimeout = 30s;

// "ip" with "-6" first for IPv6.
Result<std::string> ipCmd(bool v6, std::vector<std::string> args,
                          std::chrono::milliseconds timeout = ipTimeout) {
  // ip accepts its family option only ahead of the object name, so {"rule", "show"} has to become
  // "ip -6 rule show".
  if (v6) args.insert(args.begin(), "-6");
  return run(timeout, "ip", args);
}

std::string tableOf(bool v6) { return std::to_string(v6 ? routeTable6 : routeTable4); }


}  // namespace

void writeRulesRecord(const std::string& name, const std::string& text) {
  ignoreError(writeFileAtomic(runFile(name), text, 0600), "the record only helps a later check");
}

// Writes the same file as markRulesApplied but hands the error back, because ApplyRules stops
// before adding anything when the marker cannot be written.
Error markRulesApplying() {
  return writeFileAtomic(runFile("rules.applied"), rfc3339Local(std::time(nullptr)), 0600);
}

void markRulesApplied() {
  ignoreError(writeFileAtomic(runFile("rules.applied"), rfc3339Local(std::time(nullptr)), 0600),
              "the stamp is informational");
}

std::string v6State(const Caps& caps, const RulePlan& plan) {
  if (!caps.IP6) return "off";
  bool canCarry = (plan.mode == "tproxy" && caps.TProxy6) ||
                  (plan.mode == "redirect" && caps.Nat6) || plan.mode == "tun";
  if (!canCarry) return "block";
  if (plan.ipv6 == "proxy") return "proxy";
  return plan.mode == "tun" ? "block" : "dnsonly";
}

// Removing first keeps repeated calls from stacking rules. On error the ip rule may already be in
// place, so the caller has to undo it, as ApplyRules does.
Error setupPolicyRouting(bool v6) {
  removePolicyRouting(v6);
  // The mark is also its own mask, so other bits are ignored: with a mark of 0x10 the word is
  // "0x10/0x10", and a packet marked 0x13 still matches.
  auto [out, err] = ipCmd(v6, {"rule", "add", "fwmark",
                               fmt::format("0x{:x}/0x{:x}", mainMark, mainMark), "lookup",
                               tableOf(v6), "pref", std::to_string(routePref)});
  if (err) return errorf("ip rule: {}", out);
  // A "local" default route on lo makes the kernel treat every destination as its own, so marked
  // outgoing packets come back in through lo and meet the TPROXY rules in PREROUTING.
  auto [out2, err2] =
      ipCmd(v6, {"route", "replace", "local", v6 ? "::/0" : "0.0.0.0/0", "dev", "lo", "table",
                 tableOf(v6)});
  if (err2) return errorf("ip route: {}", out2);
  return {};
}

void removePolicyRouting(bool v6) {
  // Rules are deleted in the masked and in the bare spelling, each until ip reports a failure, so
  // stacked duplicates go too. The bound of ten keeps the loop finite.
  for (const std::string& match :
       {fmt::format("0x{:x}/0x{:x}", mainMark, mainMark), fmt::format("0x{:x}", mainMark)}) {
    for (int i = 0; i < 10; i++) {
      if (ipCmd(v6, {"rule", "del", "fwmark", match, "lookup", tableOf(v6)}).err) break;
    }
  }
  ignoreError(ipCmd(v6, {"route", "flush", "table", tableOf(v6)}), "an empty table is already gone");
}

bool policyRoutingPresent(bool v6) {
  auto [out, err] = ipCmd(v6, {"rule", "show"}, 5s);
  // A failed listing counts as absent here, whereas RulesPresent lets a failed "ip rule show"
  // pass.
  if (err) return false;
  return out.find("lookup " + tableOf(v6)) != std::string::npos;
}

// A hook has to be the whole line. "-A OUTPUT -j ZELK_OUT" counts, but the same jump with an extra
// match does not, since the plain "-D" that removal uses could not delete it. Chains outside
// ownChains are ignored.
OwnInTable ownInListing(std::string_view table, std::string_view listing) {
  OwnInTable out;
  const OwnChains* own = nullptr;
  for (const auto& t : ownChains())
    if (t.table == table) own = &t;
  for (std::string_view line : split(listing, "\n")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (own && hasPrefix(line, "-N ")) {
      std::string_view name = line.substr(3);
      for (const auto& c : own->chains)
        if (c == name) out.chains.insert(c);
      continue;
    }
    for (size_t i = 0; i < ruleHooks.size(); i++) {
      const RuleHook& h = ruleHooks[i];
      if (h.table == table && line == fmt::format("-A {} -j {}", h.builtin, h.chain)) out.hooks[i]++;
    }
  }
  return out;
}

// Hooks go first, then contents, then the chains, because the kernel refuses to delete a chain
// that is referenced or not empty. ZELK_DNS and ZELK_DNSR with one hook give "-D OUTPUT -j
// ZELK_DNS", two "-F" lines, then two "-X" lines.
std::string removalText(std::string_view table, const OwnInTable& held) {
  bool any = !held.chains.empty();
  std::string text = fmt::format("*{}\n", table);
  for (size_t i = 0; i < ruleHooks.size(); i++) {
    const RuleHook& h = ruleHooks[i];
    if (h.table != table) continue;
    for (int k = 0; k < std::min(held.hooks[i], 10); k++) {
      text += fmt::format("-D {} -j {}\n", h.builtin, h.chain);
      any = true;
    }
  }
  if (!any) return "";
  for (const auto& t : ownChains()) {
    if (t.table != table) continue;
    // All flushes precede the first delete since own chains jump to each other: ZELK_OUT must be
    // empty before ZELK_APP can go.
    for (const auto& c : t.chains)
      if (held.chains.count(c)) text += "-F " + c + "\n";
    for (const auto& c : t.chains)
      if (held.chains.count(c)) text += "-X " + c + "\n";
  }
  return text + "COMMIT\n";
}

void removeChains(const std::string& tool) {
  // Removing what is not there costs a call each (dozens per family): the
  // listings spare them, and one restore per table does the rest. A table
  // that cannot be listed, or whose restore is refused (it is then left as
  // it was), gets the calls one by one.
  std::map<std::string_view, OwnInTable> held;
  std::map<std::string_view, bool> done;
  for (const auto& t : ownChains()) {
    auto [listing, err] = ipt(tool, {"-t", std::string(t.table), "-S"});
    if (err) continue;
    held[t.table] = ownInListing(t.table, listing);
    std::string text = removalText(t.table, held[t.table]);
    done[t.table] = text.empty() || !iptRestore(tool, text, true);
  }
  for (size_t i = 0; i < ruleHooks.size(); i++) {
    const RuleHook& h = ruleHooks[i];
    // For a table whose listing failed, operator[] yields false, so it gets the single calls, as
    // does one whose restore was refused.
    if (done[h.table]) continue;
    auto it = held.find(h.table);
    const int times = it == held.end() ? 10 : std::min(it->second.hooks[i], 10);
    for (int k = 0; k < times; k++) {
      auto r = ipt(tool, {"-t", std::string(h.table), "-D", std::string(h.builtin), "-j",
                          std::string(h.chain)});
      if (r.err) break;
    }
  }
  for (const auto& t : ownChains()) {
    if (done[t.table]) continue;
    auto it = held.find(t.table);
    auto present = [&](const std::string& c) { return it == held.end() || it->second.chains.count(c) > 0; };
    for (const auto& c : t.chains)
      if (present(c)) ignoreError(ipt(tool, {"-t", std::string(t.table), "-F", c}), "chain may be absent");
    for (const auto& c : t.chains)
      if (present(c)) ignoreError(ipt(tool, {"-t", std::string(t.table), "-X", c}), "chain may be absent");
  }
}

// The marker is unlinked last, so a stop halfway still leaves the sign that rules may be
// installed.
void RemoveAllRules() {
  removeChains("iptables");
  removeChains("ip6tables");
  removePolicyRouting(false);
  removePolicyRouting(true);
  ::unlink(runFile("rules.applied").c_str());
}

Error iptRestore(const std::string& tool, const std::string& text, bool wait) {
  std::vector<std::string> args;
  if (wait) args = {"-w", "10"};
  // Without this option the restore would empty the tables it names, other programs' rules
  // included.
  args.push_back("--noflush");
  auto [out, err] = run(restoreTimeout, tool + "-restore", args, text);
  if (err) return errorf("{}-restore: {}: {}", tool, err, trimSpace(out));
  return {};
}

// Stops at the first refused line and leaves the earlier ones installed, so cleaning up is the
// caller's task.
Error iptLines(const std::string& tool, const std::string& text) {
  std::string table;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trimSpace(raw);
    if (line.empty() || line == "COMMIT") continue;
    if (line[0] == '*') {
      table = line.substr(1);
      continue;
    }
    if (line[0] == ':') {
      std::istringstream w(line.substr(1));
      std::string chain;
      w >> chain;
      // Under --noflush a ":" line creates the chain or empties an existing one; "-N" with "-F" as
      // the fall-back does the same.
      if (ipt(tool, {"-t", table, "-N", chain}).err)
        ignoreError(ipt(tool, {"-t", table, "-F", chain}), "the restore that follows reports a real failure");
      continue;
    }
    std::vector<std::string> args = {"-t", table};
    // Splitting on blanks is enough because GenRules writes no quoted words.
    std::istringstream w(line);
    for (std::string word; w >> word;) args.push_back(word);
    auto [out, err] = ipt(tool, args);
    if (err) return errorf("{} {}: {}", tool, line, out);
  }
  return {};
}

bool addrtypeWorks(bool v6) {
  auto [lock, lockErr] = lockFile("caps.lock", 5s);
  (void)lockErr;  // the scratch chain is probed anyway, as detectCaps does
  return probeTarget(v6 ? "ip6tables" : "iptables",
                     {"filter", "-o", "lo", "-m", "addrtype", "--dst-type", "LOCAL", "-j", "RETURN"});
}

Result<std::string> applyGuarded(bool v6, RulePlan& plan,
                                 const std::function<Error(const std::string&)>& apply) {
  std::string text = GenRules(v6, plan);
  Error err = apply(text);
  // The probe stands last so that it runs only after a refusal with the wider guard. If addrtype
  // works, the refusal has another cause and is returned unchanged.
  if (!err || plan.loopbackGuard || addrtypeWorks(v6)) return {text, err};
  logf("{}: no addrtype match, local ports are guarded on loopback addresses only",
       v6 ? "ip6tables" : "iptables");
  plan.loopbackGuard = true;
  text = GenRules(v6, plan);
  return {text, apply(text)};
}

Error applyTable(const std::string& tool, const std::string& text, const Caps& caps) {
  if (caps.Restore) {
    Error err = iptRestore(tool, text, true);
    if (!err) return {};
    logf("restore failed, falling back to single rules: {}", err);
    // The restore commits table by table, so sections before the refused one may already be in.
    // Clearing them keeps hooks from being inserted twice.
    removeChains(tool);
  }
  return iptLines(tool, text);
}

Result<std::string> applyFresh(const Caps& caps, std::string state, const RulePlan& planIn) {
  // This copy takes the loopbackGuard switch if IPv4 needs it, and p6 is copied from it
  // afterwards, so IPv6 starts with the guard already chosen.
  RulePlan plan = planIn;
  bool retry4 = false;
  // applyGuarded may call this twice. The second call first clears what the refused attempt left;
  // the first relies on the tables having been cleared before.
  auto [text4, err4] = applyGuarded(false, plan, [&](const std::string& text) {
    if (retry4) removeChains("iptables");
    retry4 = true;
    return applyTable("iptables", text, caps);
  });
  writeRulesRecord("iptables.rules", text4);
  if (err4) {
    RemoveAllRules();
    return {"", err4};
  }
  ZELK_FAIL_POINT("rules-half-applied");
  if (caps.IP6) {
    RulePlan p6 = plan;
    p6.ipv6 = state;
    p6.noNat6 = !caps.Nat6;
    bool retry6 = false;
    auto [text6, err6] = applyGuarded(true, p6, [&](const std::string& text) {
      if (retry6) removeChains("ip6tables");
      retry6 = true;
      return applyTable("ip6tables", text, caps);
    });
    writeRulesRecord("ip6tables.rules", text6);
    if (Error err = err6) {
      Error last = err;
      bool blocked = false;
      // "proxy" and "dnsonly" have a simpler rule set to fall back to. A refused "block" has none
      // and goes straight to removal.
      if (state == "proxy" || state == "dnsonly") {
        logf("IPv6 rules failed ({}), retrying with IPv6 block", err);
        removeChains("ip6tables");
        removePolicyRouting(true);
        p6.ipv6 = "block";
        // With "block", GenRules emits only the filter section for IPv6, which needs neither
        // TPROXY nor nat and so can pass where the larger text did not.
        last = applyTable("ip6tables", GenRules(true, p6), caps);
        if (!last) {
          state = "block";
          blocked = true;
        }
      }
      if (!blocked) {
        logf("IPv6 rules could not be applied: {}", last);
        removeChains("ip6tables");
        // IPv6 is now neither carried nor rejected by these rules, yet the apply still returns
        // without an error, so callers have to look at the state.
        state = "unprotected";
      }
    }
  }
  markRulesApplied();
  return {state, {}};
}

Result<std::string> ApplyRules(const Caps& caps, bool inPlace, const RulePlan& plan) {
  if (inPlace && caps.Restore) {
    auto r = applyInPlace(caps, plan);
    if (!r.err) return r;
    logf("in-place rules update failed ({}), reapplying from scratch", r.err);
  }
  RemoveAllRules();
  // The marker goes first: from the first change on, rules may be installed.
  if (Error err = markRulesApplying()) return {"", err};
  std::string state = v6State(caps, plan);
  // A broken UDP path leaves nothing for "dnsonly" to carry: decide that
  // before any IPv6 routing goes in, so the routing matches the final state.
  if (plan.udpBroken && state == "dnsonly") state = "block";
  // Routing goes in before the rules that set marks; a marked packet without its route would leave
  // by the normal path.
  if (plan.mode == "tproxy") {
    if (Error err = setupPolicyRouting(false)) {
      RemoveAllRules();
      return {"", err};
    }
    if (state == "proxy" || state == "dnsonly") {
      if (Error err = setupPolicyRouting(true)) {
        logf("IPv6 policy routing failed ({}), IPv6 of selected apps will be blocked", err);
        removePolicyRouting(true);
        state = "block";
      }
    }
  }
  return applyFresh(caps, state, plan);
}

}  // namespace zelk

// Installing and removing the rule set and the policy routing TPROXY needs.
// ApplyRules installs a plan for IPv4 and, as far as the device allows, for
// IPv6 (restore tool when it accepts "-w", else one iptables call per line),
// updating in place when asked and possible; it returns the IPv6 state:
// "off", "proxy", "dnsonly", "block" or "unprotected". RemoveAllRules takes
// every own chain, hook, fwmark rule and route away and never fails.
// Run-directory records: iptables.rules, ip6tables.rules (last generated
// texts) and rules.applied (time of the last successful apply).
#pragma once

#include <array>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "controller/core/numbers.h"
#include "controller/steering/caps.h"
#include "controller/steering/netfilter.h"

namespace zelk {

Result<std::string> ApplyRules(const Caps& caps, bool inPlace, const RulePlan& plan);
void RemoveAllRules();

Error setupPolicyRouting(bool v6);
void removePolicyRouting(bool v6);
bool policyRoutingPresent(bool v6);

// Pieces shared by the fresh apply and the in-place update.
// The IPv6 state before anything is installed.
std::string v6State(const Caps& caps, const RulePlan& plan);
Result<std::string> applyFresh(const Caps& caps, std::string v6state, const RulePlan& plan);
// Restore (when caps.Restore) with a line-by-line fall-back.
Error applyTable(const std::string& tool, const std::string& text, const Caps& caps);
// "<tool>-restore" [-w 10] --noflush with text on standard input (30 s).
Error iptRestore(const std::string& tool, const std::string& text, bool wait);
// One iptables call per rule line of a restore text.
Error iptLines(const std::string& tool, const std::string& text);
// Applies the family's text of plan through apply and returns the text it
// applied (or last tried). When the text is refused and the kernel turns out
// to lack the addrtype match the guard of the local ports needs, the plan
// switches to the loopback-only guard, one warning is logged and the text is
// applied again; the switch stays on the plan for the other family.
Result<std::string> applyGuarded(bool v6, RulePlan& plan,
                                 const std::function<Error(const std::string&)>& apply);
// Whether the family's iptables takes the addrtype match.
bool addrtypeWorks(bool v6);
// What of ours a table's "-S" listing shows: the own chains it holds (by
// name) and how often each hook of ruleHooks is there (by index).
struct OwnInTable {
  std::set<std::string> chains;
  std::array<int, ruleHooks.size()> hooks{};
};
OwnInTable ownInListing(std::string_view table, std::string_view listing);
// The restore text ("*table" ... "COMMIT") that unhooks and deletes what
// held names; "" when it names nothing.
std::string removalText(std::string_view table, const OwnInTable& held);
// Unhooks (repeatedly) and deletes every own chain of the tool's tables.
// Each table is listed first and only what it holds is removed; a table
// that cannot be listed gets every call, each hook until its removal fails.
void removeChains(const std::string& tool);
// Writes a run-directory record with mode 0600 (errors ignored: the records
// only document what was generated).
void writeRulesRecord(const std::string& name, const std::string& text);
// Writes rules.applied with the current local time (RFC 3339).
void markRulesApplied();
// Writes rules.applied before the first change to any table or policy rule,
// so that a crash in between leaves the marker of possibly installed rules.
Error markRulesApplying();

// In-place update: refills the own chains through one restore per family
// without unhooking them first; existing hooks keep their positions.
Result<std::string> applyInPlace(const Caps& caps, const RulePlan& plan);
Error restoreInPlace(const std::string& tool, const std::string& text);

}  // namespace zelk

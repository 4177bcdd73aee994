// What the kernel and the installed iptables can do, probed by trying rules in
// a scratch chain, and the iptables call every controller rule change uses.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/jsonutil.h"

namespace zelk {

// Six probed abilities, in field order with their JSON keys.
struct Caps {
  bool TProxy4 = false;  // "tproxy4": iptables takes a TPROXY rule in mangle
  bool TProxy6 = false;  // "tproxy6": ip6tables takes a TPROXY rule in mangle
  bool Nat6 = false;     // "nat6": ip6tables takes a REDIRECT rule in nat
  bool Owner = false;    // "owner": the owner match takes a uid range
  bool IP6 = false;      // "ip6tables": ip6tables works at all
  bool Restore = false;  // "restore_wait": iptables-restore takes -w with --noflush
};

ojson capsJSON(const Caps& c);
// Decodes over all-false defaults (wrong-typed or missing keys stay false).
Caps capsFromJSON(const json& j);
// The record with field names, as the daemon logs it:
// "{TProxy4:true TProxy6:false Nat6:true Owner:true IP6:true Restore:true}".
std::string capsText(const Caps& c);

// run() of tool ("iptables" or "ip6tables") with "-w" "10" before args, 20 s.
Result<std::string> ipt(const std::string& tool, const std::vector<std::string>& args);
// True exactly when the call ran to its end with exit status 1 or 2 (a rule or
// chain that does not exist, or a bad argument).
bool iptMissing(const Error& err);
// Whether tool accepts the rule (rule[0] is the table, the rest its matches
// and target), tried in the scratch chain ZELK_PROBE.
bool probeTarget(const std::string& tool, const std::vector<std::string>& rule);
// Probes all six abilities; every failure is a false flag. Probing processes
// take the run directory's caps.lock so they never share the scratch chain.
Caps detectCaps();
// Removes the probe's scratch chain that a process killed while probing left
// behind (unless another process is probing right now).
void removeProbeChains();

}  // namespace zelk

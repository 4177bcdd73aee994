// The bridge's own filter chain ZELK_BRG: only root and the manager app's
// uids reach the port, every other TCP connection is reset. A hook in filter
// OUTPUT sends loopback TCP to the port into the chain; it stays first,
// behind the controller's own filter hook (and a legacy one) at most.
// Nothing is done for IPv6: the port listens on IPv4 only.
//
// The keeper calls fwEnsure, the shutdown fwRemove; one runs at a time, and
// fwEnsure gives up between commands once the stop flag it was given is set,
// so a removal is never undone by a repair still in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/config.h"
#include "bridge/runcmd.h"

namespace zelk::bridge {

inline constexpr const char* kFwChain = "ZELK_BRG";

// "iptables" "-w" "3" with args, 8 s.
RunResult ipt(const std::vector<std::string>& args);

// The chain's rules as "iptables -S ZELK_BRG" lists them: root, each app
// uid in the order given, then the reset.
std::vector<std::string> wantedChainRules(const std::vector<int64_t>& uids);
// The hook as "iptables -S OUTPUT" lists it.
std::string hookRule(int64_t port);
// The "-A " lines of a listing, trimmed, in order.
std::vector<std::string> listedRules(std::string_view listing);
// Whether the hook must be (re)placed: it is missing from the OUTPUT
// listing, or a rule other than a hook, the controller's filter hook or the
// legacy one comes before its first copy.
bool hookNeedsPlacing(std::string_view outputListing, const std::string& hook);
// The argument words after "-A OUTPUT " of every OUTPUT rule that jumps to
// the chain, whatever its port.
std::vector<std::vector<std::string>> chainJumps(std::string_view outputListing);
// A rule's words (split at blanks, empty pieces dropped).
std::vector<std::string> ruleWords(std::string_view rule);

// Creates, repairs or rebuilds the chain for the app uids and puts the
// hook in front. Stops between commands when *stop becomes true.
void fwEnsure(const Config& cfg, int64_t port, const std::vector<int64_t>& uids,
              const std::atomic<bool>* stop = nullptr);
// Deletes every hook, then flushes and deletes the chain (results ignored).
void fwRemove(const Config& cfg);

}  // namespace zelk::bridge

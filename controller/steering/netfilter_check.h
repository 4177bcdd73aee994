// Read-mostly views of the live tables and sockets: whether the rule set's
// hooks are still installed, packet counters of owner rules, rule listings,
// other programs' interception hooks, removal of other programs' filter rules
// that block the loopback traffic of redirected apps, and a summary of the
// SNI router's sockets. Listings go through ipt ("-w" "10", 20 s).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// Prefixes of jump targets that belong to the system or to this program.
extern const std::vector<std::string_view> systemChainPrefixes;

// Splits one "-S" listing line into words the way iptables quotes them:
// double quotes group blanks, a backslash escapes the next character.
std::vector<std::string> splitRuleWords(std::string_view line);

// False only when a hook this configuration needs is missing (exit status 1
// or 2 of "-C"); a busy, killed or missing tool counts as present.
bool RulesPresent(const std::string& mode, bool ai, bool tg, bool dns);

// Summed packet count of the chain's rules for uid (-1 when the listing fails).
int64_t ownerCounter(const std::string& tool, const std::string& table, const std::string& chain,
                     int uid);
// Summed packet count of the rules whose listing line contains needle, or -1.
int64_t ownerCounterNeedle(const std::string& tool, const std::string& table,
                           const std::string& chain, const std::string& needle);
bool ownerRuleExists(const std::string& tool, const std::string& table, const std::string& chain,
                     int uid);
// The chain's "-A " lines joined by line feeds ("" when it cannot be listed).
std::string hookOrder(const std::string& tool, const std::string& table, const std::string& chain);
// Listing of the TPROXY routing table of the family.
std::string routeTable(bool v6);
// Names of other programs' hooks in mangle/nat OUTPUT and PREROUTING.
std::vector<std::string> foreignHooks();
// Packets of the AI redirect rule: 0 when absent, -1 when the listing fails.
int64_t aiCounter();

// Deletes other programs' filter rules that reject or drop loopback traffic of
// the given uids (cleanLoopbackRejects), or of every app uid (>= 10000) not
// among them (cleanLoopbackRejectsExcept). Both return the number deleted.
int cleanLoopbackRejects(const std::vector<int>& uids);
int cleanLoopbackRejectsExcept(const std::vector<int>& uids);

// Russian summary of the sockets on the SNI router's port (/proc/net/tcp).
std::string routerSockets();
// The same summary from the text of a socket table.
std::string summarizeRouterSockets(const std::string& table);

}  // namespace zelk

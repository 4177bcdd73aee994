// Rule checks, counters, listings and the foreign loopback-rule cleaners.
#include "controller/steering/netfilter_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>

#include "common/exec.h"
#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/steering/caps.h"
#include "controller/steering/netfilter.h"
#include "controller/steering/netfilter_apply.h"

namespace zelk {

using namespace std::chrono_literals;

// Reads the live tables and the socket list through command output and text parsing, and deletes
// other programs' rules that block loopback for apps. The summed counters share sumListing over
// "-L -v -n -x" output, while hook and cleaning code works on "-S" lines, which splitRuleWords
// turns back into arguments. Both cleaners pass a uid test to cleanLoopbackRejectsBy. Nothing is
// cached between calls. A failed listing means something different per method: -1 for a counter,
// false for ownerRuleExists, and still present for RulesPresent.
const std::vector<std::string_view> systemChainPrefixes = {
    "ZELK_",    "bw_",     "fw_",    "st_",     "oem_",   "tetherctrl_", "idletimer_", "connmark_",
    "qos",      "nm_",     "natctrl_", "wakeupctrl_", "routectrl_", "strict_", "ACCEPT",  "RETURN",
    "DROP",     "REJECT",  "MARK",   "CONNMARK", "mdm",   "mtk_",        "clat",       "handle_"};

namespace {

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Succeeds only when the whole word is a number, so "12K" and "pkts" are refused. On failure v may
// still have been changed, as "12K" leaves 12 in it.
bool parseInt64(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// The word following the first word equal to key, or "".
std::string wordAfter(const std::vector<std::string>& words, std::string_view key) {
  for (size_t i = 0; i + 1 < words.size(); i++) {
    if (words[i] == key) return words[i + 1];
  }
  return "";
}

// Summed first-column packet counts of the listing lines accepted by match.
int64_t sumListing(const std::string& out, const std::function<bool(const std::string&)>& match) {
  int64_t sum = 0;
  for (const auto& line : split(out, "\n")) {
    if (!match(line)) continue;
    auto w = fields(line);
    int64_t n = 0;
    if (!w.empty() && parseInt64(w[0], n)) sum += n;
  }
  return sum;
}

// True when text contains needle followed by a non-digit or the end, so that
// "owner UID match 11012" does not also count "owner UID match 110123".
bool containsNumber(const std::string& text, const std::string& needle) {
  // The search resumes one character further on, so a longer number early in the line does not
  // hide an exact one later.
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + 1)) {
    size_t end = pos + needle.size();
    if (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))) return true;
  }
  return false;
}

}  // namespace

// The line --comment "my rule" -j X gives the four words --comment, my rule, -j and X. An empty
// pair of quotes still yields an empty word, because inWord is set by the quote itself; dropping
// it would shift the arguments when the words are passed back to iptables.
std::vector<std::string> splitRuleWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    // Escapes count inside and outside quotes. A backslash at the very end has nothing to escape
    // and is kept as an ordinary character.
    if (c == '\\' && i + 1 < line.size()) {
      cur.push_back(line[++i]);
      inWord = true;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (inWord) words.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before the next word is
      // collected.
      cur.clear();
      inWord = false;
    } else {
      cur.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(cur));
  return words;
}

// Looks at the IPv4 tables only. The filter hook is required in every mode, since GenRules always
// emits that section; the others depend on the flags and the mode, so for "tun" without flags the
// filter hook is the only check.
bool RulesPresent(const std::string& mode, bool ai, bool tg, bool dns) {
  auto missing = [](const char* table, const char* builtin, std::string_view chain) {
    auto r = ipt("iptables", {"-t", table, "-C", builtin, "-j", std::string(chain)});
    return iptMissing(r.err);
  };
  if (dns && missing("nat", "OUTPUT", chainDNS)) return false;
  if (tg && missing("nat", "OUTPUT", chainTG)) return false;
  if (ai && missing("nat", "OUTPUT", chainAI)) return false;
  if (mode == "tproxy") {
    if (missing("mangle", "OUTPUT", chainOut)) return false;
    if (missing("mangle", "PREROUTING", chainPre)) return false;
    auto [out, err] = run(5s, "ip", {"rule", "show"});
    // The marks do nothing without the ip rule, so its absence counts as missing hooks do. A
    // failed listing proves nothing and is passed over.
    if (!err && out.find(fmt::format("lookup {}", routeTable4)) == std::string::npos) return false;
  } else if (mode == "redirect") {
    if (missing("nat", "OUTPUT", chainNat)) return false;
  }
  return !missing("filter", "OUTPUT", chainFilter);
}

int64_t ownerCounterNeedle(const std::string& tool, const std::string& table,
                           const std::string& chain, const std::string& needle) {
  // The -x option prints exact counts; shortened ones such as "12K" would be refused by parseInt64
  // and silently count as zero.
  auto [out, err] = ipt(tool, {"-t", table, "-L", chain, "-v", "-n", "-x"});
  if (err) return -1;
  return sumListing(out, [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

int64_t ownerCounter(const std::string& tool, const std::string& table, const std::string& chain,
                     int uid) {
  auto [out, err] = ipt(tool, {"-t", table, "-L", chain, "-v", "-n", "-x"});
  if (err) return -1;
  std::string needle = fmt::format("owner UID match {}", uid);
  return sumListing(out, [&](const std::string& l) { return containsNumber(l, needle); });
}

bool ownerRuleExists(const std::string& tool, const std::string& table, const std::string& chain,
                     int uid) {
  auto [out, err] = ipt(tool, {"-t", table, "-S", chain});
  if (err) return false;
  // The blank after the number keeps uid 1012 from matching "--uid-owner 10123". One is appended
  // to the line as well, so that a uid at its end is still found.
  std::string needle = fmt::format("--uid-owner {} ", uid);
  for (const auto& line : split(out, "\n")) {
    if ((line + " ").find(needle) != std::string::npos) return true;
  }
  return false;
}

// Keeps the order of the listing, so comparing two results shows whether a hook has moved. Policy
// and "-N" lines are dropped.
std::string hookOrder(const std::string& tool, const std::string& table, const std::string& chain) {
  auto r = ipt(tool, {"-t", table, "-S", chain});
  std::vector<std::string> rules;
  for (const auto& line : split(r.value, "\n")) {
    if (hasPrefix(line, "-A ")) rules.push_back(line);
  }
  return join(rules, "\n");
}

std::string routeTable(bool v6) {
  std::vector<std::string> args = {"route", "show", "table", std::to_string(routeTable4)};
  if (v6) args = {"-6", "route", "show", "table", std::to_string(routeTable6)};
  return run(5s, "ip", args).value;
}

std::vector<std::string> foreignHooks() {
  std::vector<std::string> names;
  const std::pair<const char*, const char*> places[] = {
      {"mangle", "OUTPUT"}, {"mangle", "PREROUTING"}, {"nat", "OUTPUT"}, {"nat", "PREROUTING"}};
  for (const auto& [table, chain] : places) {
    auto r = ipt("iptables", {"-t", table, "-S", chain});
    for (const auto& line : split(r.value, "\n")) {
      if (!hasPrefix(line, "-A ") || line.find(" -j ") == std::string::npos) continue;
      auto words = splitRuleWords(line);
      std::string target = wordAfter(words, "-j");
      bool redirects = line.find("REDIRECT") != std::string::npos ||
                       line.find("TPROXY") != std::string::npos ||
                       line.find("DNAT") != std::string::npos;
      // Own chains are covered by the "ZELK_" prefix and plain verdicts by entries such as
      // "ACCEPT". A line that itself redirects is reported even when its target looks like a
      // system one.
      bool system = std::any_of(systemChainPrefixes.begin(), systemChainPrefixes.end(),
                                [&](std::string_view p) { return hasPrefix(target, p); });
      if (!redirects && system) continue;
      std::string name = target;
      // The first word of a rule's comment replaces the jump target as the name, so a bare "-j
      // REDIRECT" can still be told apart by its owner's comment.
      for (size_t i = 0; i + 1 < words.size(); i++) {
        if (words[i] == "--comment") {
          auto first = fields(words[i + 1]);
          name = first.empty() ? "" : first[0];
          break;
        }
      }
      // One program often hooks several of the four places, so a name is listed once, in the order
      // first seen.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

int64_t aiCounter() {
  auto [out, err] = ipt("iptables", {"-t", "nat", "-L", std::string(chainAISel), "-v", "-n", "-x"});
  if (err) return -1;
  for (const auto& line : split(out, "\n")) {
    // The chain starts with RETURN rules for reserved networks, written by aiBypass; the first
    // REDIRECT line with a readable count is the one that matters.
    if (line.find("REDIRECT") == std::string::npos) continue;
    auto w = fields(line);
    int64_t n = 0;
    if (!w.empty() && parseInt64(w[0], n)) return n;
  }
  return 0;
}

namespace {

// Works on a snapshot of each family's filter table and deletes by full rule text. Since "-D"
// removes one matching rule per call, a rule listed twice is deleted by its two lines. Only
// successful deletions are counted.
int cleanLoopbackRejectsBy(const std::function<bool(const std::string&)>& accept) {
  int count = 0;
  for (const char* tool : {"iptables", "ip6tables"}) {
    auto [out, err] = ipt(tool, {"-t", "filter", "-S"});
    if (err) continue;
    for (const auto& line : split(out, "\n")) {
      if (!hasPrefix(line, "-A ")) continue;
      auto words = splitRuleWords(line);
      // The program's own chains hold loopback rejects on purpose, the guard of the local ports
      // among them, and must be left alone.
      if (words.size() < 2 || hasPrefix(words[1], "ZELK_")) continue;
      bool loopback = line.find(" -d 127.") != std::string::npos ||
                      line.find(" -d ::1/128") != std::string::npos ||
                      line.find(" -o lo ") != std::string::npos;
      bool blocks = line.find(" -j REJECT") != std::string::npos ||
                    line.find(" -j DROP") != std::string::npos;
      if (!loopback || !blocks || line.find("--uid-owner ") == std::string::npos) continue;
      std::string uid = wordAfter(words, "--uid-owner");
      if (!accept(uid)) continue;
      std::vector<std::string> args = {"-t", "filter", "-D"};
      // Everything after "-A" is reused, beginning with the chain name: "-A fw_OUTPUT -o lo -m
      // owner --uid-owner 10123 -j REJECT" becomes "-t filter -D fw_OUTPUT -o lo" and so on.
      args.insert(args.end(), words.begin() + 1, words.end());
      if (ipt(tool, args).err) continue;
      logf("removed a foreign rule blocking localhost for uid {}: {}", uid, line);
      count++;
    }
  }
  return count;
}

bool isDecimal(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int cleanLoopbackRejects(const std::vector<int>& uids) {
  if (uids.empty()) return 0;
  return cleanLoopbackRejectsBy([&](const std::string& text) {
    // The uid is compared as text, so a range such as "10000-10100" matches no single uid and its
    // rule stays.
    return std::any_of(uids.begin(), uids.end(),
                       [&](int u) { return text == std::to_string(u); });
  });
}

int cleanLoopbackRejectsExcept(const std::vector<int>& uids) {
  return cleanLoopbackRejectsBy([&](const std::string& text) {
    int64_t v = 0;
    // Ranges and signed numbers fail isDecimal, and uids below 10000 are not apps, so rules for
    // them stay. An empty list therefore selects the rules of every single app uid.
    if (!isDecimal(text) || !parseInt64(text, v) || v < 10000) return false;
    return std::find(uids.begin(), uids.end(), v) == uids.end();
  });
}

std::string summarizeRouterSockets(const std::string& table) {
  static const std::map<std::string, std::string> states = {
      {"01", "установлено"}, {"02", "SYN_SENT"}, {"03", "SYN_RECV (не завершено)"},
      {"04", "FIN_WAIT1"},   {"05", "FIN_WAIT2"}, {"06", "TIME_WAIT"},
      {"07", "CLOSE"},       {"08", "CLOSE_WAIT"}, {"09", "LAST_ACK"},
      {"0A", "LISTEN"},      {"0B", "CLOSING"}};
  // The socket table writes ports as four upper-case hex digits after the address, so port 8080
  // would be searched as ":1F90".
  const std::string port = fmt::format(":{:04X}", portRouter);
  std::map<std::string, int> counts;  // byte order
  for (const auto& line : split(table, "\n")) {
    auto w = fields(line);
    if (w.size() < 4) continue;
    bool local = hasSuffix(w[1], port), remote = hasSuffix(w[2], port);
    if (!local && !remote) continue;
    // A socket whose remote port is the router's belongs to a client, and column 7 holds its uid;
    // otherwise the socket is the router's own end. A loopback connection has a row for each end
    // and can thus be counted under both labels.
    std::string peer = remote ? "клиент uid " + (w.size() > 7 ? w[7] : std::string()) : "роутер";
    // A state code missing from the map is shown as its raw hex value.
    auto st = states.find(w[3]);
    counts[peer + ": " + (st == states.end() ? w[3] : st->second)]++;
  }
  if (counts.empty()) return "нет соединений";
  std::vector<std::string> lines;
  for (const auto& [key, n] : counts) lines.push_back(fmt::format("{} — {}", key, n));
  return join(lines, "\n");
}

std::string routerSockets() {
  auto [data, err] = readFile("/proc/net/tcp");
  if (err) return "нет доступа к /proc/net/tcp";
  return summarizeRouterSockets(data);
}

}  // namespace zelk

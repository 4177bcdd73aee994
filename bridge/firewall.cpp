/*
 * Keeps an iptables chain and its hook in OUTPUT in the wanted state by comparing listings with
 * expected text. fwEnsure lists the chain, rebuilds it if it differs, and only then looks at the
 * hook, so the hook is placed after the chain it jumps to exists. fwRemove works the other way
 * round. Both hold one mutex, and the pure text helpers between them decide what has to change.
 */
#include "bridge/firewall.h"

#include <mutex>

#include "bridge/log.h"
#include "common/gostr.h"

namespace zelk::bridge {

namespace {

using namespace std::chrono_literals;

// One of fwEnsure and fwRemove at a time.
std::mutex& fwMu() {
  static std::mutex mu;
  return mu;
}

// A null pointer means that the caller cannot be stopped.
bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

std::vector<std::string> withWords(std::vector<std::string> head, std::string_view rest) {
  for (auto& w : ruleWords(rest)) head.push_back(std::move(w));
  return head;
}

constexpr std::string_view kOutputPrefix = "-A OUTPUT ";

}  // namespace

RunResult ipt(const std::vector<std::string>& args) {
  // iptables waits up to 3 seconds for its lock, which stays within the 8 second limit of the
  // command.
  std::vector<std::string> a = {"-w", "3"};
  a.insert(a.end(), args.begin(), args.end());
  return runCmd(8s, std::nullopt, "iptables", a);
}

std::vector<std::string> ruleWords(std::string_view rule) {
  std::vector<std::string> out;
  for (auto& w : split(rule, " "))
    if (!w.empty()) out.push_back(std::move(w));
  return out;
}

// The order matters because the first matching rule decides: for uid 10123 the list is accept 0,
// accept 10123, reset. The text must match the listing's spelling exactly, or fwEnsure would
// rebuild the chain on each call.
std::vector<std::string> wantedChainRules(const std::vector<int64_t>& uids) {
  std::string chain = kFwChain;
  std::vector<std::string> out = {"-A " + chain + " -m owner --uid-owner 0 -j ACCEPT"};
  for (int64_t u : uids) out.push_back("-A " + chain + " -m owner --uid-owner " + std::to_string(u) + " -j ACCEPT");
  out.push_back("-A " + chain + " -p tcp -j REJECT --reject-with tcp-reset");
  return out;
}

std::string hookRule(int64_t port) {
  return std::string(kOutputPrefix) + "-o lo -p tcp -m tcp --dport " + std::to_string(port) + " -j " + kFwChain;
}

std::vector<std::string> listedRules(std::string_view listing) {
  std::vector<std::string> out;
  for (const auto& line : split(listing, "\n")) {
    std::string t = trimSpace(line);
    if (hasPrefix(t, "-A ")) out.push_back(std::move(t));
  }
  return out;
}

// Positions count OUTPUT rules only. With a ZELK_FLT jump at 0 and the hook at 1 the answer is
// false; with another rule at 0 it is true. A hook for a different port is not equal to this one
// and counts as another rule.
bool hookNeedsPlacing(std::string_view outputListing, const std::string& hook) {
  int pos = 0, hookAt = -1, foreignAt = -1;
  for (const auto& line : split(outputListing, "\n")) {
    std::string t = trimSpace(line);
    if (!hasPrefix(t, "-A OUTPUT")) continue;
    if (t == hook) {
      if (hookAt < 0) hookAt = pos;
    } else if (foreignAt < 0 && !hasSuffix(t, "-j QRLN_FLT") && !hasSuffix(t, "-j ZELK_FLT")) {
      foreignAt = pos;
    }
    pos++;
  }
  return hookAt < 0 || (foreignAt >= 0 && foreignAt < hookAt);
}

std::vector<std::vector<std::string>> chainJumps(std::string_view outputListing) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : split(outputListing, "\n")) {
    std::string t = trimSpace(line);
    if (hasPrefix(t, kOutputPrefix) && hasSuffix(t, std::string("-j ") + kFwChain))
      out.push_back(ruleWords(std::string_view(t).substr(kOutputPrefix.size())));
  }
  return out;
}

void fwEnsure(const Config&, int64_t port, const std::vector<int64_t>& uids, const std::atomic<bool>* stop) {
  std::lock_guard lk(fwMu());
  if (stopped(stop)) return;
  const std::string chain = kFwChain;
  std::vector<std::string> want = wantedChainRules(uids);

  RunResult list = ipt({"-S", chain});
  // A failed listing is taken to mean that the chain does not exist yet.
  if (list.code != 0) {
    if (stopped(stop)) return;
    RunResult mk = ipt({"-N", chain});
    if (mk.code != 0) {
      logf("firewall: cannot create {}: {}", chain, trimSpace(mk.err));
      return;
    }
    list = ipt({"-S", chain});
  }
  // Comparing the joined lists catches missing, extra and reordered rules alike.
  if (join(listedRules(list.out), "\n") != join(want, "\n")) {
    if (stopped(stop)) return;
    (void)ipt({"-F", chain});
    // This prefix is cut from each rule, since the chain is passed to iptables as arguments of its
    // own.
    const std::string front = "-A " + chain + " ";
    for (const auto& rule : want) {
      if (stopped(stop)) return;
      RunResult r = ipt(withWords({"-A", chain}, std::string_view(rule).substr(front.size())));
      if (r.code != 0) logf("firewall: {}: {}", rule, trimSpace(r.err));
    }
    std::vector<std::string> shown;
    for (int64_t u : uids) shown.push_back(std::to_string(u));
    logf("firewall: {} set (app uids {})", chain, goList(shown));
  }

  if (stopped(stop)) return;
  RunResult out = ipt({"-S", "OUTPUT"});
  // Without a listing the hook's position is unknown, so OUTPUT is left untouched.
  if (out.code != 0) return;
  const std::string hook = hookRule(port);
  if (!hookNeedsPlacing(out.out, hook)) return;
  std::string_view words = std::string_view(hook).substr(kOutputPrefix.size());
  // Each -D deletes one matching rule, so repeating it clears duplicates; the first failure
  // normally means that none is left. The bound of 8 keeps the loop finite.
  for (int i = 0; i < 8; i++) {
    if (stopped(stop)) return;
    if (ipt(withWords({"-D", "OUTPUT"}, words)).code != 0) break;
  }
  if (stopped(stop)) return;
  RunResult ins = ipt(withWords({"-I", "OUTPUT", "1"}, words));
  if (ins.code != 0) {
    logf("firewall: hook: {}", trimSpace(ins.err));
  } else {
    logf("firewall: hook placed first in filter OUTPUT");
  }
}

void fwRemove(const Config&) {
  std::lock_guard lk(fwMu());
  RunResult out = ipt({"-S", "OUTPUT"});
  // The words come from the listing, so hooks for an earlier port go too. Hooks must go before the
  // chain, because iptables refuses to delete a chain that is still referenced or not empty.
  for (const auto& words : chainJumps(out.out)) (void)ipt(withWords({"-D", "OUTPUT"}, join(words, " ")));
  (void)ipt({"-F", kFwChain});
  (void)ipt({"-X", kFwChain});
}

}  // namespace zelk::bridge

// Firewall rule set: generation of both texts for seven app groups and 200
// uids, and one restore per family into a private network namespace (needs
// root; skipped otherwise). Prints the median of several runs.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "controller/steering/netfilter.h"
#include "controller/core/paths.h"
#include "controller/steering/netfilter_apply.h"
#include "bench/bench_util.h"

using namespace zelk;
using zelk::bench::medianMs;

namespace {

RulePlan bigPlan() {
  RulePlan p;
  p.mode = "tproxy";
  p.appMode = "whitelist";
  p.ipv6 = "proxy";
  p.blockQUIC = true;
  p.xrayCount = 4;
  p.dnsViaNAT = true;
  p.tunnelNet = "wifi";
  p.directCIDRs = {"203.0.113.0/24", "2001:db8::/32"};
  for (int i = 0; i < 200; i++) p.uids.push_back(10000 + i);
  for (int g = 0; g < 7; g++) {
    GroupPlan gp{g, {}};
    for (int i = 0; i < 10; i++) gp.UIDs.push_back(11000 + g * 10 + i);
    p.groups.push_back(gp);
  }
  p.aiUIDs = {12000, 12001, 12002};
  p.tgUIDs = {12100};
  p.tgRelay = true;
  return p;
}

}  // namespace

int main() {
  RulePlan p = bigPlan();
  size_t bytes = 0;
  double gen = medianMs(200, [&] {
    bytes = GenRules(false, p).size() + GenRules(true, p).size();
  });
  std::printf("GenRules IPv4+IPv6, 7 groups, 200 uids: %.3f ms (%zu bytes; goal < 1 ms)\n", gen,
              bytes);

  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::printf("apply: skipped (needs root for a private network namespace)\n");
    return 0;
  }
  for (bool v6 : {false, true}) {
    std::string tool = v6 ? "ip6tables" : "iptables";
    std::string text = GenRules(v6, p);
    bool failed = false;
    // Each run starts in a new, empty network namespace.
    double fresh = medianMs(5, [&] {
      if (::unshare(CLONE_NEWNET) != 0) failed = true;
      if (iptRestore(tool, text, true)) failed = true;
    });
    // The same text again onto the installed chains (what an in-place update restores).
    double again = medianMs(5, [&] {
      if (iptRestore(tool, text, true)) failed = true;
    });
    double removal = medianMs(3, [&] {
      ignoreError(iptRestore(tool, text, true), "the benchmark measures time only");
      removeChains(tool);
    }) - again;
    std::printf("%s: restore %.1f ms (goal < 300 ms), onto installed chains %.1f ms, removal about %.1f ms%s\n",
                tool.c_str(), fresh, again, removal, failed ? " FAILED" : "");
  }
  // The whole apply of both families, from an empty namespace: removal of
  // anything earlier, policy routing, both restores and the records.
  char dir[] = "/tmp/zelk-bench-XXXXXX";
  if (::mkdtemp(dir) != nullptr) {
    setPaths(dir, dir);
    ::mkdir((std::string(dir) + "/run").c_str(), 0700);
    Caps caps;
    caps.TProxy4 = caps.TProxy6 = caps.Nat6 = caps.Owner = caps.IP6 = caps.Restore = true;
    bool failed = false;
    double whole = medianMs(3, [&] {
      if (::unshare(CLONE_NEWNET) != 0 || ApplyRules(caps, false, p).err) failed = true;
    });
    std::printf("ApplyRules, both families: %.1f ms%s\n", whole, failed ? " FAILED" : "");
    for (const char* f : {"/run/iptables.rules", "/run/ip6tables.rules", "/run/rules.applied"}) {
      ::unlink((std::string(dir) + f).c_str());
    }
    ::rmdir((std::string(dir) + "/run").c_str());
    ::rmdir(dir);
  }
  return 0;
}

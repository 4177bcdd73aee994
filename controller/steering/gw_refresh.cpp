/*
 * Finds a working gateway for each enabled AI group and records the outcome. refreshGateways takes
 * the file lock before it loads the old state, then runs selectGateway in one thread per group;
 * the threads gather their results in one map under a mutex, and the map is saved after the joins.
 * selectGateway tries the stored address first and asks DNS for candidates only when that does not
 * pass. gatewayLines only formats a state it is given.
 */
#include "controller/steering/gw_refresh.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "common/gostr.h"
#include "common/netaddr.h"
#include "controller/core/paths.h"
#include "controller/nodes/endpoints.h"
#include "controller/steering/gw_probe.h"
#include "controller/steering/smartdns.h"

namespace zelk {

using namespace std::chrono_literals;

namespace {

// Truncates, so 1.9 ms is stored as 1; anything below 1 ms gives 0, which gwEntryToJSON leaves
// out.
int64_t wholeMs(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::vector<std::string> strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

}  // namespace

GwEntry selectGateway(const AIGroup& g, const GwEntry& stored, const std::vector<std::string>& aiGateways) {
  GwEntry e;
  e.Checked = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  if (g.Probe.empty()) {
    e.Error = "шлюз не найден (нет кандидатов)";
    return e;
  }
  // Index 0 is the full list and index 1, if present, the minimal one; the Partial flag set below
  // relies on this order.
  std::vector<std::vector<std::string>> lists = {strings(g.Probe)};
  if (!g.ProbeMin.empty()) lists.push_back(strings(g.ProbeMin));

  if (isIP(stored.IP)) {
    for (size_t li = 0; li < lists.size(); li++) {
      GwProbe r = probeAll({stored.IP}, lists[li]).front();
      if (!r.err.empty()) continue;
      e.IP = stored.IP;
      e.Source = stored.Source;
      e.RTT = wholeMs(r.rtt);
      e.Partial = li == 1;
      return e;
    }
  }

  std::string host(g.Probe.front());
  std::set<std::string> excluded;
  if (const std::string& ex = endpoints().dnsExclude; !ex.empty()) {
    auto [addrs, err] = dnsQueryA(ex, host, 2500ms);
    if (!err) excluded.insert(addrs.begin(), addrs.end());
  }
  SmartDNSAnswer sd = smartDNS(host);
  std::vector<std::string> pool = aiGateways;
  // The configured addresses come first in the pool, so they are the ones kept when
  // filterCandidates stops at its limit.
  pool.insert(pool.end(), endpoints().gwPool.begin(), endpoints().gwPool.end());
  struct Candidates {
    std::vector<std::string> addrs;
    std::string source;
  } cands[] = {{filterCandidates(sd.addrs, excluded), sd.source}, {filterCandidates(pool, excluded), "pool"}};

  std::string lastFailure;
  for (const Candidates& c : cands) {
    if (c.addrs.empty()) continue;
    // Both lists are tried on one source before the next source is looked at, so a smart-DNS
    // address that passes only the minimal list wins over a pool address that would pass the full
    // one.
    for (size_t li = 0; li < lists.size(); li++) {
      std::vector<GwProbe> results = probeAll(c.addrs, lists[li]);
      for (const GwProbe& r : results)
        if (!r.err.empty()) lastFailure = r.addr + " — " + r.err;
      GwChoice ch = best(results, stored.IP);
      if (!ch.found) continue;
      e.IP = ch.addr;
      e.Source = c.source;
      e.RTT = wholeMs(ch.rtt);
      e.Partial = li == 1;
      return e;
    }
  }
  e.Error = "шлюз не найден (" + (lastFailure.empty() ? std::string("нет кандидатов") : lastFailure) + ")";
  return e;
}

GwRefresh refreshGateways(const Settings& s) {
  GwRefresh out;
  auto [lock, lerr] = lockFile("gw.lock", 90s);
  if (lerr) {
    out.err = lerr;
    return out;
  }
  GwState old = loadGateways();
  std::vector<const AIGroup*> groups = aiEnabledGroups(s);
  std::mutex mu;
  std::vector<std::thread> tasks;
  for (const AIGroup* g : groups) {
    GwEntry stored;
    if (auto it = old.find(std::string(g->ID)); it != old.end()) stored = it->second;
    // g and stored are copied because they belong to one turn of the loop; the rest is captured by
    // reference and outlives the threads, which are joined below. An exception leaving a thread
    // would end the process, hence the catch.
    tasks.emplace_back([&, g, stored] {
      GwEntry e;
      try {
        e = selectGateway(*g, stored, s.ai_gateways);
      } catch (const std::exception& ex) {
        e.Error = std::string("шлюз не найден (") + ex.what() + ")";
      }
      std::lock_guard lk(mu);
      out.state[std::string(g->ID)] = e;
    });
  }
  for (auto& t : tasks) t.join();
  for (const AIGroup* g : groups) {
    const GwEntry& now = out.state[std::string(g->ID)];
    auto it = old.find(std::string(g->ID));
    std::string before = it == old.end() ? "" : it->second.IP;
    // Only the address is compared, so a new time or source alone is saved but not logged. A group
    // with no old entry and no gateway found counts as unchanged, both addresses being empty.
    if (now.IP == before) continue;
    out.changed = true;
    if (!now.IP.empty()) {
      logf("ai: шлюз {}: {} ({}, {} мс)", g->Title, now.IP, now.Source, now.RTT);
    } else {
      logf("ai: {}: {}", g->Title, now.Error);
    }
  }
  out.err = saveGateways(out.state);
  return out;
}

std::string gatewayLines(const Settings& s, const GwState& st) {
  std::string out;
  for (const AIGroup* g : aiEnabledGroups(s)) {
    GwEntry e;
    if (auto it = st.find(std::string(g->ID)); it != st.end()) e = it->second;
    if (!e.IP.empty()) {
      out += fmt::format("✓ {} {} ({}, {} мс)\n", padRight(g->Title, 18), e.IP, e.Source, e.RTT);
    } else {
      out += fmt::format("✗ {} {}\n", padRight(g->Title, 18), e.Error);
    }
  }
  return out;
}

}  // namespace zelk

#include "controller/core/daemon_jobs.h"

#include <algorithm>
#include <thread>

#include "controller/core/paths.h"
#include "controller/steering/ai.h"
#include "controller/steering/gw_refresh.h"

namespace zelk {

GwReport gatewayRefreshTask(const Settings& s, std::chrono::milliseconds delay) {
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  GwRefresh r = refreshGateways(s);
  if (r.err) {
    logf("ai: {}", r.err.str());
    return {false, 1};
  }
  GwReport rep;
  rep.changed = r.changed;
  for (const AIGroup* g : aiEnabledGroups(s)) {
    auto it = r.state.find(std::string(g->ID));
    if (it == r.state.end() || it->second.IP.empty()) rep.missing++;
  }
  return rep;
}

std::chrono::minutes gatewayRefreshInterval(int misses) {
  if (misses <= 0) return std::chrono::minutes(30);
  return std::chrono::minutes(3 * std::min(misses, 5));
}

}  // namespace zelk

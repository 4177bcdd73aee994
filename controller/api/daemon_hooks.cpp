/*
 * Builds the callbacks through which the daemon reaches this layer, and reduces each result to a
 * summary. The route hook has two steps: it samples during the call and hands back the write as a
 * function to run later. That function owns its figures, so it does not depend on the sampler.
 */
#include "controller/api/daemon_hooks.h"

#include <memory>

#include "controller/api/nodetest.h"
#include "controller/api/route_stats.h"
#include "controller/api/selftest.h"
#include "controller/core/daemon_state.h"

namespace zelk {

DaemonHooks apiDaemonHooks() {
  DaemonHooks h;
  h.selfTest = [](const Cancel& cancel) {
    SelfTest t = runSelfTest(cancel);
    SelfTestSummary out;
    out.ok = t.ok;
    out.restarted = t.restarted;
    out.verdict = t.verdict;
    out.hint = t.hint;
    for (const TestStep& st : t.steps) out.steps.push_back({st.status, st.name, st.detail});
    return out;
  };
  h.testAllNodes = [] {
    NodeTally tally;
    for (const auto& [id, r] : testNodes({})) {
      tally.tested++;
      if (r.ms) tally.answered++;
    }
    return tally;
  };
  // The sampler's figures are kept between samples for the daemon's life.
  auto sampler = std::make_shared<RouteSampler>();
  h.routeSample = [sampler](const std::vector<std::string>& groupTags, const Settings& s) {
    std::optional<RouteStats> routes = sampler->sample(groupTags, s);
    // An empty function means that there is nothing to write, so the caller has to test it before
    // calling.
    if (!routes) return std::function<void()>();
    return std::function<void()>([r = std::move(*routes)] { (void)writeRouteStats(r, unixNow()); });
  };
  return h;
}

}  // namespace zelk

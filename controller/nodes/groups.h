// App groups: each group of the settings gets its index and the uids of its
// apps (for the rule set), and the tunnel's uid lists for the TUN inbound.
#pragma once

#include <vector>

#include "controller/core/store.h"

namespace zelk {

// One app group's index (0..6, its position in Settings::groups) and uids.
struct GroupPlan {
  int Idx = 0;
  std::vector<int> UIDs;
};

// One GroupPlan per group in s.groups, also for groups whose apps resolve to no uid.
std::vector<GroupPlan> groupPlans(const Settings& s);

}  // namespace zelk

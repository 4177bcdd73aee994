// App groups: each group of the settings gets its index and the uids of its
// apps (for the rule set), and the tunnel's uid lists for the TUN inbound.
// Also the filter of catalogue nodes a configuration may use.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controller/core/store.h"
#include "controller/steering/uids.h"

namespace zelk {

// One app group's index (0..6, its position in Settings::groups) and uids.
struct GroupPlan {
  int Idx = 0;
  std::vector<int> UIDs;
};

// The uid lists of the TUN inbound: include list, exclude list, Android
// users, and one uid list per app group (in group order).
struct TunSpec {
  std::vector<int> include;
  std::vector<int> exclude;
  std::vector<int> users;
  std::vector<std::vector<int>> groupUIDs;
};

// The uid the self-test's probe child runs under.
inline constexpr int probeUID = 9996;

// One GroupPlan per group in s.groups, also for groups whose apps resolve to no uid.
std::vector<GroupPlan> groupPlans(const Settings& s, const UIDTable& t);
// All uids of all groups' apps.
std::set<int> groupUIDSet(const Settings& s, const UIDTable& t);
// Inbound tag of group idx: "redir-g<idx>" in "redirect" mode, else "tproxy-g<idx>".
std::string groupInTag(std::string_view mode, int idx);
// Text that changes whenever a group's id, name, node list or main flag
// changes (apps are left out): "ga|Work|[na nb] false;" per group.
std::string groupsKey(const Settings& s);
// True when any group lists at least one package, installed or not.
bool groupsHaveApps(const Settings& s);
// Nodes a configuration may use, in catalogue order: manual nodes and nodes of
// enabled subscriptions that carry a sing-box or an xray fragment.
std::vector<Node> activeNodes(const std::vector<Node>& nodes, const std::vector<Subscription>& subs);
// TUN uid lists for the tunnel's selected uids (s.apps already resolved).
TunSpec tunSpecFor(const std::vector<int>& selected, const Settings& s, const UIDTable& t);

}  // namespace zelk

/*
 * Turns app groups into uids, inbound tags and a change key, and selects the nodes and TUN uid
 * lists for a configuration. A group is identified by its position in Settings::groups: groupPlans
 * and tunSpecFor keep one entry per group in that order, and the inbound and route sections use
 * the same index. Nothing is stored between calls, so uids are as current as the UIDTable passed
 * in.
 */
#include "controller/nodes/groups.h"

#include <fmt/format.h>


namespace zelk {

std::vector<GroupPlan> groupPlans(const Settings& s, const UIDTable& t) {
  std::vector<GroupPlan> plans;
  plans.reserve(s.groups.size());
  for (size_t i = 0; i < s.groups.size(); i++) {
    plans.push_back(GroupPlan{static_cast<int>(i), resolveUIDs(t, s.groups[i].apps)});
  }
  return plans;
}

std::set<int> groupUIDSet(const Settings& s, const UIDTable& t) {
  std::set<int> all;
  for (const auto& g : s.groups) {
    for (int uid : resolveUIDs(t, g.apps)) all.insert(uid);
  }
  return all;
}

std::string groupInTag(std::string_view mode, int idx) {
  if (mode == "redirect") return fmt::format("redir-g{}", idx);
  return fmt::format("tproxy-g{}", idx);
}

std::string groupsKey(const Settings& s) {
  std::string key;
  for (const auto& g : s.groups) {
    key += g.id;
    key += '|';
    key += g.name;
    key += "|[";
    // Node order counts: "[na nb]" and "[nb na]" are different keys.
    for (size_t i = 0; i < g.nodes.size(); i++) {
      if (i > 0) key += ' ';
      key += g.nodes[i];
    }
    key += "] ";
    key += g.main ? "true" : "false";
    key += ';';
  }
  return key;
}

bool groupsHaveApps(const Settings& s) {
  for (const auto& g : s.groups) {
    if (!g.apps.empty()) return true;
  }
  return false;
}

std::vector<Node> activeNodes(const std::vector<Node>& nodes, const std::vector<Subscription>& subs) {
  std::set<std::string> enabled;
  for (const auto& sub : subs) {
    if (sub.enabled) enabled.insert(sub.id);
  }
  std::vector<Node> out;
  for (const auto& n : nodes) {
    // A node whose subscription is no longer listed is dropped just like one from a disabled
    // subscription.
    if (!n.sub_id.empty() && !enabled.count(n.sub_id)) continue;
    if (n.singbox.empty() && n.xray.empty()) continue;
    out.push_back(n);
  }
  return out;
}

TunSpec tunSpecFor(const std::vector<int>& selected, const Settings& s, const UIDTable& t) {
  TunSpec spec;
  spec.users = t.users;
  std::vector<int> allGroupUIDs;
  for (const auto& g : s.groups) {
    spec.groupUIDs.push_back(resolveUIDs(t, g.apps));
    // This reference is valid only until the next push_back, which may reallocate groupUIDs.
    const auto& l = spec.groupUIDs.back();
    allGroupUIDs.insert(allGroupUIDs.end(), l.begin(), l.end());
  }
  if (s.app_mode == "blacklist") {
    spec.exclude.push_back(0);
    spec.exclude.insert(spec.exclude.end(), selected.begin(), selected.end());
  } else if (s.app_mode == "whitelist") {
    spec.include = selected;
    spec.include.insert(spec.include.end(), allGroupUIDs.begin(), allGroupUIDs.end());
    // With selected {10100} and group uids {10200}, include becomes {10100, 10200, 9996}. With
    // both empty it must stay empty, because inboundsSection then leaves the TUN inbound out.
    if (!selected.empty()) spec.include.push_back(probeUID);
  } else {
    spec.exclude.push_back(0);
  }
  return spec;
}

}  // namespace zelk

// AI service groups: the built-in table of services with their host names,
// and the small questions every part asks about AI bypass (is it wanted,
// which groups are on, which route applies, which app uids get it), plus the
// AI status document of the API and the diagnostics.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/jsonutil.h"
#include "controller/core/store.h"
#include "controller/steering/uids.h"

namespace zelk {

// One AI service. Only id and title are ever serialised.
struct AIGroup {
  std::string_view ID;
  std::string_view Title;
  std::vector<std::string_view> Probe;     // all must pass through a gateway
  std::vector<std::string_view> ProbeMin;  // enough for a partial pass; may be empty
  std::vector<std::string_view> Exact;     // exact names routed to the group
  std::vector<std::string_view> Wild;      // suffixes routed with every name below them
};

// The six groups in their fixed order.
const std::vector<AIGroup>& aiGroups();
std::vector<std::string> aiGroupIDs();
// The row with that id, or nullptr.
const AIGroup* aiGroupByID(std::string_view id);
// Rows whose id is in s.ai_services, in table order.
std::vector<const AIGroup*> aiEnabledGroups(const Settings& s);
// AI bypass wanted: not hidden, enabled, and a group or an own domain chosen.
bool aiActive(const Settings& s);
// "proxy" when ai_route is "proxy" and a proxy is usable, else "gateway".
std::string aiRouteFor(const Settings& s, bool proxyUsable);
// Uids of ai_apps that get AI bypass, given the tunnel's selected uids:
// group apps are left out; "blacklist" keeps selected ones, "whitelist" the
// others, any other mode none. Order of resolveUIDs.
std::vector<int> aiUIDs(const std::vector<int>& selected, const Settings& s, const UIDTable& t);
// The AI status document (route, groups with their stored gateways, uid
// count, installed AI apps, the redirect counter).
ojson aiStatus(const Settings& s);

}  // namespace zelk

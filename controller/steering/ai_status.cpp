// The AI status document of the API and the diagnostics.
#include <algorithm>

#include "controller/nodes/groups.h"
#include "controller/steering/ai.h"
#include "controller/steering/gateways.h"
#include "controller/steering/netfilter_check.h"
#include "controller/steering/uids.h"

namespace zelk {

// Joins the settings with the stored nodes, subscriptions and gateways, the package uids and the
// redirect counter. Disabled groups are listed too, with "enabled" false.
ojson aiStatus(const Settings& s) {
  bool usable = !activeNodes(loadNodes(), loadSubs()).empty();
  GwState gws = loadGateways();
  json groups = json::array();
  for (const AIGroup& g : aiGroups()) {
    json o = json::object();
    o["id"] = std::string(g.ID);
    o["title"] = std::string(g.Title);
    o["enabled"] = std::find(s.ai_services.begin(), s.ai_services.end(), g.ID) != s.ai_services.end();
    // Declared inside the loop so that a group without a stored gateway reports default values,
    // not those of the group before it.
    GwEntry e;
    if (auto it = gws.find(std::string(g.ID)); it != gws.end()) e = it->second;
    o["ip"] = e.IP;
    o["rtt_ms"] = e.RTT;
    o["source"] = e.Source;
    o["checked"] = e.Checked;
    o["error"] = e.Error;
    o["partial"] = e.Partial;
    groups.push_back(std::move(o));
  }
  std::map<std::string, int> pkgs = packageUIDs();
  std::vector<std::string> installed;
  for (const std::string& p : s.ai_apps) {
    // Apps chosen in the settings but absent from the package table are left out.
    if (pkgs.count(p)) installed.push_back(p);
  }
  std::sort(installed.begin(), installed.end());

  json doc = json::object();
  doc["route"] = aiRouteFor(s, usable);
  doc["groups"] = std::move(groups);
  UIDTable table = loadUIDTable(s);
  doc["uids"] = aiUIDs(resolveUIDs(table, s.apps), s, table).size();
  // An empty list is written as null, not as [], so readers must accept both forms.
  doc["installed"] = installed.empty() ? json(nullptr) : json(installed);
  doc["counter"] = aiCounter();
  // Dumping and parsing again converts the type and keeps the key order of the json dump.
  return ojson::parse(dumpJSON(doc));
}

}  // namespace zelk

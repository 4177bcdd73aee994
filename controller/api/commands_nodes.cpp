// Rows of the node list: the catalogue view, the selected node, the
// favourites, latency tests, the core's recorded delays and the route test.
#include <signal.h>

#include <unordered_set>

#include "controller/api/handle.h"
#include "controller/api/nodetest.h"
#include "controller/api/reload.h"
#include "controller/api/route_stats.h"
#include "controller/api/status.h"
#include "controller/core/control.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"

namespace zelk {

using namespace std::chrono_literals;

namespace {

// Lenient argument fields: a wrong type leaves the zero value.
std::string argString(CmdArgs a, const char* key) {
  std::string v;
  if (a) getString(*a, key, v);
  return v;
}
// A list whose members are not all text keeps its length: the others are
// empty (and so name no node), as a lenient decoder leaves them.
std::vector<std::string> argStrings(CmdArgs a, const char* key) {
  std::vector<std::string> v;
  if (!a || !a->is_object()) return v;
  auto it = a->find(key);
  if (it == a->end() || !it->is_array()) return v;
  for (const json& el : *it) v.push_back(el.is_string() ? el.get<std::string>() : std::string());
  return v;
}

ojson stringList(const std::vector<std::string>& v) {
  ojson out = ojson::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// Straight from the light reader: no fragment is decoded.
CmdReply cmdNodesList(CmdArgs) {
  Settings s = loadSettings();
  std::vector<NodeLite> nodes = loadNodesLite();
  std::vector<Subscription> subs = loadSubs();
  std::unordered_set<const NodeLite*> usable;
  for (const NodeLite* n : activeNodesLite(nodes, subs)) usable.insert(n);
  ojson list = ojson::array();
  for (const auto& n : nodes) list.push_back(nodeViewToJSON(n, usable.count(&n) != 0));
  ojson out = ojson::object();  // keys in ascending order
  out["auto_all"] = s.auto_all;
  out["favorites"] = stringList(s.favorites);
  out["nodes"] = std::move(list);
  out["selected"] = s.selected_node;
  return withData(out);
}

CmdReply cmdNodesSelect(CmdArgs args) {
  Settings s;
  {
    auto [lock, lerr] = lockFile("store.lock", 20s);
    if (lerr) return withError(lerr);
    s = loadSettings();
    s.selected_node = argString(args, "id");  // unchecked: a node the next reload brings
    if (Error err = saveSettings(s)) return withError(err);
  }  // released before the core or the daemon is asked
  if (daemonPid() > 0) {
    if (Error err = applySelection(s)) return withError(err);
  }
  return withData(statusToJSON(getStatus()));
}

CmdReply cmdNodesFav(CmdArgs args) {
  std::string before;
  {
    auto [lock, lerr] = lockFile("store.lock", 20s);
    if (lerr) return withError(lerr);
    Settings s = loadSettings();
    before = favKey(s);
    s.favorites = argStrings(args, "ids");
    if (Error err = saveSettings(s)) return withError(err);
  }
  Settings back = loadSettings();
  if (daemonPid() > 0 && favKey(back) != before) {
    if (Error err = cliSignal(SIGUSR2, 90s)) return withError(err);
  }
  ojson out = ojson::object();
  out["favorites"] = stringList(back.favorites);
  return withData(out);
}

CmdReply cmdNodesTest(CmdArgs args) {
  json out = json::object();
  for (const auto& [id, r] : testNodes(argStrings(args, "ids"))) out[id] = nodeResultToJSON(r);
  return withData(out);
}

CmdReply cmdNodesDelays(CmdArgs) { return withData(autoDelays()); }

CmdReply cmdRouteTest(CmdArgs args) {
  int64_t index = 0;  // missing: the first group, not the main route
  if (args) getInt(*args, "index", index);
  return withData(routeTest(index, loadSettings()));
}

}  // namespace

std::vector<Command> nodesCommands() {
  return {
      {"nodes.list", cmdNodesList},     {"nodes.select", cmdNodesSelect}, {"nodes.fav", cmdNodesFav},
      {"nodes.test", cmdNodesTest},     {"nodes.delays", cmdNodesDelays}, {"route.test", cmdRouteTest},
  };
}

}  // namespace zelk

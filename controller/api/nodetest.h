// Latency figures for the node list: on-demand tests of chosen nodes (a
// delay test through the running core when it carries the node, a TCP
// connect otherwise, nothing for UDP-only protocols), the delays the core
// already recorded for its outbounds, the catalogue view of "nodes.list" and
// the change key of the favourite nodes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonutil.h"
#include "controller/api/nodes_lite.h"
#include "controller/core/store.h"

namespace zelk {

// One node's result: kind "real", "tcp", "udp" or "auto"; ms on success,
// error (short form) on failure.
struct NodeResult {
  std::string kind;
  std::optional<int64_t> ms;
  std::string error;
};
json nodeResultToJSON(const NodeResult& r);  // {"error"?, "kind", "ms"?}

// The text of kind "udp".
inline constexpr const char* kUDPOnlyText = "UDP — проверка только при запуске";
bool udpOnlyType(std::string_view type);

// Tests the nodes with these IDs (all when empty) in nodes.json order, at
// most 12 at once on a small pool of worker threads; IDs naming no node get
// no entry. The core is asked only while a daemon runs in phase "running".
// Uses no process-wide state, so the daemon may call it too.
std::map<std::string, NodeResult> testNodes(const std::vector<std::string>& ids);

// Which test a node gets: "real" when the running core carries it, else
// "udp" for UDP-only types, else "tcp".
std::string testKind(const NodeLite& n, bool coreAsked, const std::map<std::string, std::string>& tags);

// The core's recorded delays: {"delays": {node ID: {"kind":"auto","ms":…}},
// "now": node ID the group "auto" uses}; empty figures unless a daemon runs
// in phase "running" and the core answers GET /proxies.
json autoDelays();
// The same from a /proxies body and the tag map (node ID -> tag).
json parseAutoDelays(std::string_view body, const std::map<std::string, std::string>& tags);

// The IDs of s.favorites that name usable nodes, sorted by byte value and
// joined by ",".
std::string favKey(const Settings& s);
std::string favKeyOf(const Settings& s, const std::vector<NodeLite>& nodes, const std::vector<Subscription>& subs);

// One entry of "nodes.list"; active: the node is usable.
ojson nodeViewToJSON(const NodeLite& n, bool active);

}  // namespace zelk

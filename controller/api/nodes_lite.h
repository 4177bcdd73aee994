// A light reader of nodes.json for the hot paths (status, ticks): the plain
// fields of every node and whether it carries a sing-box or xray fragment,
// with the fragments' text only checked, never decoded or kept. It accepts
// and refuses exactly the files loadNodes does (a refused file gives no
// nodes) and reads the same fields the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "controller/core/store.h"

namespace zelk {

struct NodeLite {
  std::string id;
  std::string sub_id;
  std::string name;
  std::string type;
  std::string server;
  int64_t port = 0;
  std::string engine;
  std::string network;
  std::string security;
  std::string sb_kind;
  std::string warn;
  bool singbox = false;  // a non-null "singbox" fragment is present
  bool xray = false;     // a non-null "xray" fragment is present
};

// The nodes of a nodes.json text; empty when the text is not a JSON list.
std::vector<NodeLite> parseNodesLite(std::string_view text);
// nodes.json of the data directory, read as loadNodes reads it.
std::vector<NodeLite> loadNodesLite();

// Usable nodes, by the rule of activeNodes: of no subscription or of an
// enabled one, and carrying a fragment.
std::vector<const NodeLite*> activeNodesLite(const std::vector<NodeLite>& nodes,
                                             const std::vector<Subscription>& subs);

}  // namespace zelk

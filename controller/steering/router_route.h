// The SNI router's choice for one connection, as a pure function of the
// configuration, the server name and what is known about the connection.
// The caller does the dialling, relaying and logging.
#pragma once

#include <string>

#include "controller/steering/router_config.h"

namespace zelk {

enum class RouteAction {
  Direct,     // to the app's own destination
  Gateway,    // to the group's gateway, port 443
  Node,       // through the core's SOCKS inbound
  NodeFirst,  // the gateway failed recently: the core first, the gateway when that fails
  Block,      // closed, counted as blocked
  Refuse,     // no usable original destination: closed with a log line
  Close,      // closed quietly ("proxy" without the core's inbound, an unknown mode)
};

struct RouteDecision {
  RouteAction action = RouteAction::Close;
  std::string group;         // group id the routes give the name; "" when none
  std::string gateway;       // Gateway, NodeFirst: the group's gateway address
  std::string logKey;        // key of the once-per-reload log line; "" for none
  std::string fallbackKey;   // NodeFirst: the key of the gateway line after a failed dial
};

// hasDst: the connection carries a redirected, non-loopback destination.
// gwFailedRecently: the host's gateway failed within the failure memory.
RouteDecision decideRoute(const RouterConfig& cfg, const std::string& host, bool hasDst,
                          bool gwFailedRecently);

}  // namespace zelk

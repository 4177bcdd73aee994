/*
 * Turns a server name into its group, the group's mode into an action, and both into log keys,
 * starting from Close so that a mode no branch knows keeps that value.
 */
#include "controller/steering/router_route.h"

namespace zelk {

RouteDecision decideRoute(const RouterConfig& cfg, const std::string& host, bool hasDst,
                          bool gwFailedRecently) {
  RouteDecision d;
  d.group = cfg.lookup(host);
  const RouterGroup* group = nullptr;
  if (!d.group.empty()) {
    auto it = cfg.Groups.find(d.group);
    if (it != cfg.Groups.end()) group = &it->second;
  }
  // A name without a group, a group id missing from Groups and the mode "direct" all end here.
  if (!group || group->Mode == "direct") {
    if (!hasDst) {
      d.action = RouteAction::Refuse;
    } else {
      d.action = RouteAction::Direct;
      d.logKey = (d.group.empty() ? "d:" : "nogw:") + host;
    }
    return d;
  }
  const std::string& mode = group->Mode;
  if (mode == "block") {
    d.action = RouteAction::Block;
    d.logKey = "b:" + host;
  } else if (mode == "proxy") {
    // Tested before hasDst: without the inbound the result is Close, even when the destination is
    // missing too.
    if (cfg.Socks.empty()) {
      d.action = RouteAction::Close;
    } else if (!hasDst) {
      // Not a redirected connection: nobody may use the router to reach the core.
      d.action = RouteAction::Refuse;
    } else {
      d.action = RouteAction::Node;
      d.logKey = "p:" + host;
    }
  } else if (mode == "gateway") {
    if (!hasDst) {
      d.action = RouteAction::Refuse;
      return d;
    }
    d.gateway = group->Gateway;
    if (!cfg.Socks.empty() && gwFailedRecently) {
      d.action = RouteAction::NodeFirst;
      d.logKey = "f:" + host;
      // The plain gateway branch uses the same key, so both ways share one log line per host.
      d.fallbackKey = "g:" + host;
    } else {
      d.action = RouteAction::Gateway;
      d.logKey = "g:" + host;
    }
  }
  return d;
}

}  // namespace zelk

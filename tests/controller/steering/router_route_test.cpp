#include "controller/steering/router_route.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk {
namespace {

RouterConfig routeConfig(bool withSocks) {
  RouterConfig c;
  c.Routes = {{"gw.example", "g"},      {"*.gw.example", "g"}, {"px.example", "p"},
              {"bl.example", "b"},      {"dr.example", "d"},   {"odd.example", "x"},
              {"lost.example", "none"}};
  c.Groups = {{"g", {"gateway", "10.0.0.7"}},
              {"p", {"proxy", ""}},
              {"b", {"block", ""}},
              {"d", {"direct", ""}},
              {"x", {"mirror", ""}}};
  if (withSocks) c.Socks = "127.0.0.1:1080";
  return c;
}

TEST(RouteDecision, Table) {
  using A = RouteAction;
  struct Row {
    const char* host;
    bool socks, hasDst, gwFailed;
    A action;
    const char* group;
    const char* logKey;
  };
  std::vector<Row> rows = {
      // No route, or a "direct" group: the app's destination, or refused without one.
      {"free.example", true, true, false, A::Direct, "", "d:free.example"},
      {"free.example", true, false, false, A::Refuse, "", ""},
      {"dr.example", true, true, true, A::Direct, "d", "nogw:dr.example"},
      {"lost.example", false, true, false, A::Direct, "none", "nogw:lost.example"},
      // Blocking does not depend on the destination.
      {"bl.example", true, false, false, A::Block, "b", "b:bl.example"},
      {"bl.example", false, true, false, A::Block, "b", "b:bl.example"},
      // The core's inbound only for redirected connections, and only when there is one.
      {"px.example", true, true, false, A::Node, "p", "p:px.example"},
      {"px.example", true, false, false, A::Refuse, "p", ""},
      {"px.example", false, true, false, A::Close, "p", ""},
      // Gateways: the core first after a recent failure, when the core is there.
      {"gw.example", true, true, false, A::Gateway, "g", "g:gw.example"},
      {"a.gw.example", true, true, true, A::NodeFirst, "g", "f:a.gw.example"},
      {"gw.example", false, true, true, A::Gateway, "g", "g:gw.example"},
      {"gw.example", true, false, true, A::Refuse, "g", ""},
      // A mode the router does not know closes the connection.
      {"odd.example", true, true, false, A::Close, "x", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.host << " socks=" << r.socks << " dst=" << r.hasDst
                                      << " failed=" << r.gwFailed);
    RouteDecision d = decideRoute(routeConfig(r.socks), r.host, r.hasDst, r.gwFailed);
    EXPECT_EQ(d.action, r.action);
    EXPECT_EQ(d.group, r.group);
    EXPECT_EQ(d.logKey, r.logKey);
    bool toGateway = d.action == A::Gateway || d.action == A::NodeFirst;
    EXPECT_EQ(d.gateway, toGateway ? "10.0.0.7" : "");
    EXPECT_EQ(d.fallbackKey, d.action == A::NodeFirst ? "g:" + std::string(r.host) : "");
  }
}

}  // namespace
}  // namespace zelk

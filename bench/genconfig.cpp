// Generation of the core documents for a large catalogue: 10,000 nodes of
// which 1,000 share one name (the " #n" search), every tenth an xray node,
// seven app groups. Prints the median of several runs.
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "controller/nodes/genconfig.h"
#include "controller/nodes/tags.h"
#include "bench/bench_util.h"

using namespace zelk;
using zelk::bench::medianMs;

namespace {

std::vector<Node> catalogue() {
  std::vector<Node> nodes;
  for (int i = 0; i < 10000; i++) {
    Node n;
    // Twelve zero-padded hex digits of the index, so ids are unique (i = 255 gives
    // "0000000000ff"); the app groups in main refer to nodes by these ids.
    n.id = fmt::format("{:012x}", i);
    // Last digit 3 takes the shared name and last digit 7 the xray branch below, so nodes with the
    // shared name are all sing-box ones.
    n.name = i % 10 == 3 ? "Same name" : fmt::format("Node {} 🇩🇪", i);
    n.server = fmt::format("s{}.example", i);
    n.port = 443;
    if (i % 10 == 7) {
      n.engine = "xray";
      // fmt turns each doubled brace into a single one. The dialerProxy value and the tag of the
      // extra outbound must stay equal, since the main outbound reaches the other one by that tag.
      n.xray = fmt::format(
          R"({{"main":{{"protocol":"vless","settings":{{"vnext":[{{"address":"{}","port":443,"users":[{{"id":"u"}}]}}]}},"streamSettings":{{"sockopt":{{"dialerProxy":"hop"}}}}}},"extra":[{{"protocol":"socks","tag":"hop"}}]}})",
          n.server);
    } else {
      n.engine = "sing-box";
      n.sb_kind = "outbound";
      n.singbox = fmt::format(
          R"({{"server":"{}","server_port":443,"tls":{{"enabled":true,"server_name":"{}"}},"type":"vless","uuid":"0b8f6c1e-2a4d-4f3b-9c7e-1d2e3f405162"}})",
          n.server, n.server);
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

}  // namespace

int main() {
  auto nodes = catalogue();
  Settings s;
  s.app_mode = "whitelist";
  s.dns_remote = "https://1.1.1.1/dns-query";
  s.dns_direct = "77.88.8.8";
  s.dns_strategy = "ipv4_only";
  s.test_url = "http://cp.example/generate_204";
  s.log_level = "warn";
  s.selected_node = "auto";
  s.clash_secret = "secret";
  s.bypass_ru = true;
  for (int g = 0; g < 7; g++) {
    AppGroup grp;
    grp.id = fmt::format("g{}", g);
    grp.name = "Group";
    // Steps of 31 from a start of g * 997, so a group has no node twice: g = 1, k = 2 picks index
    // 1059. The largest index is 6 * 997 + 49 * 31 = 7501, so with 10,000 nodes the remainder
    // changes nothing.
    for (int k = 0; k < 50; k++) grp.nodes.push_back(nodes[(g * 997 + k * 31) % nodes.size()].id);
    s.groups.push_back(grp);
  }
  TunSpec tun;

  size_t bytes = 0;
  double gen = medianMs(7, [&] {
    auto [r, err] = GenerateConfigsAI(nodes, "tproxy", true, s, tun);
    if (err) std::fprintf(stderr, "error: %s\n", err.msg().c_str());
    bytes = r.SingBox.size() + r.Xray.size();
  });
  double tags = medianMs(7, [&] {
    // The set starts empty in each run; one kept between runs would already hold the names of the
    // run before.
    TagSet set;
    for (const auto& n : nodes) makeTag(n.name, set);
  });
  std::printf("generate 10000 nodes (1000 same name): %.1f ms median, %zu bytes\n", gen, bytes);
  std::printf("tag 10000 names (1000 same): %.2f ms median\n", tags);
  return 0;
}

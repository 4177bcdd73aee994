// Hand-made nodes and settings for generator tests.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "controller/core/store.h"

namespace zelk::test {

// The server fills three places, the node field, the address and the TLS name, and the port two,
// so node and document agree. It is pasted in without JSON escaping and must hold no quotes or
// backslashes. Doubled braces are how fmt writes a single one.
inline Node sbNode(const std::string& id, const std::string& name, const std::string& server = "a.example",
                   int port = 443) {
  Node n;
  n.id = id;
  n.name = name;
  n.type = "vless";
  n.server = server;
  n.port = port;
  n.engine = "sing-box";
  n.sb_kind = "outbound";
  n.singbox = fmt::format(
      R"({{"server":"{}","server_port":{},"tls":{{"enabled":true,"server_name":"{}"}},"type":"vless","uuid":"0b8f6c1e-2a4d-4f3b-9c7e-1d2e3f405162"}})",
      server, port, server);
  return n;
}

// The address and port are repeated inside the peer, so change both places together. The kind
// "endpoint" sets this node apart from sbNode, which is an "outbound".
inline Node wgNode(const std::string& id, const std::string& name) {
  Node n;
  n.id = id;
  n.name = name;
  n.type = "wireguard";
  n.server = "198.51.100.7";
  n.port = 51820;
  n.engine = "sing-box";
  n.sb_kind = "endpoint";
  n.singbox =
      R"({"address":["10.8.0.2/32"],"mtu":1408,"peers":[{"address":"198.51.100.7","allowed_ips":["0.0.0.0/0","::/0"],"port":51820,"public_key":"pk"}],"private_key":"sk","type":"wireguard"})";
  return n;
}

// An xray node; with chain, "main" dials through an extra outbound tagged "relay".
inline Node xrayNode(const std::string& id, const std::string& name, bool chain = false) {
  Node n;
  n.id = id;
  n.name = name;
  n.type = "vless";
  n.server = "x.example";
  n.port = 8443;
  n.engine = "xray";
  // The leading comma belongs to the fragment, which is inserted right after the security field;
  // without a chain nothing is inserted and the JSON stays valid. The name in dialerProxy must
  // equal the tag in extra below.
  std::string sockopt = chain ? R"(,"sockopt":{"dialerProxy":"relay"})" : "";
  std::string extra = chain
      ? R"([{"protocol":"socks","settings":{"servers":[{"address":"203.0.113.9","port":1080}]},"tag":"relay"}])"
      : "[]";
  n.xray = fmt::format(
      R"({{"extra":{},"main":{{"protocol":"vless","settings":{{"vnext":[{{"address":"x.example","port":8443,"users":[{{"encryption":"none","id":"0b8f6c1e-2a4d-4f3b-9c7e-1d2e3f405162"}}]}}]}},"streamSettings":{{"network":"xhttp","security":"reality"{}}}}}}})",
      extra, sockopt);
  return n;
}

// The lists are taken by value and moved, so callers can pass brace lists directly.
inline AppGroup group(const std::string& id, const std::string& name, std::vector<std::string> apps,
                      std::vector<std::string> nodes, bool main = false) {
  AppGroup g;
  g.id = id;
  g.name = name;
  g.apps = std::move(apps);
  g.nodes = std::move(nodes);
  g.main = main;
  return g;
}

// Settings with every field the generator reads set to a fixed value.
inline Settings genSettings() {
  // Fixed values, the secret included, keep the generated documents the same from run to run.
  Settings s;
  s.app_mode = "whitelist";
  s.proxy_mode = "auto";
  s.ipv6 = "proxy";
  s.dns_remote = "https://1.1.1.1/dns-query";
  s.dns_direct = "8.8.8.8";
  s.dns_strategy = "ipv4_only";
  s.test_url = "http://cp.example/generate_204";
  s.log_level = "warn";
  s.selected_node = "auto";
  s.clash_secret = "0123456789abcdef0123456789abcdef";
  s.settings_version = 6;
  s.ai_route = "auto";
  s.tunnel_on = true;
  s.tunnel_net = "all";
  s.dns_capture = "redirect";
  return s;
}

}  // namespace zelk::test

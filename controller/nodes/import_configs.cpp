// Proxy outbounds taken out of whole sing-box and xray configuration
// documents; each becomes a node carrying its core fragment as written by
// the provider (minus the keys that only make sense on the provider's device).
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "controller/nodes/build.h"
#include "controller/nodes/parse_sub.h"
#include "controller/nodes/textfuncs.h"

namespace zelk {

namespace {

// sing-box outbound types that are proxies.
bool sbOutboundType(std::string_view t) {
  // Selector, direct, block and similar types fail this test and are dropped without a warning.
  // WireGuard is absent because parseSingBoxConfig deals with it before asking here.
  static const std::unordered_set<std::string_view> kTypes = {
      "vless", "vmess", "trojan", "shadowsocks", "hysteria", "hysteria2",
      "tuic",  "anytls", "socks", "http",        "ssh",      "naive"};
  return kTypes.count(t) != 0;
}

// xray protocols that can be a node's main outbound.
bool xrayProtocol(std::string_view p) {
  // A protocol outside this set, such as freedom or blackhole, is not picked as main, yet it may
  // still end up as a chain hop, since hops are looked up by tag alone.
  static const std::unordered_set<std::string_view> kProtocols = {
      "vless", "vmess", "trojan", "shadowsocks", "socks", "http", "wireguard", "hysteria"};
  return kProtocols.count(p) != 0;
}

// Keys that tie an outbound to the provider's own device or document.
constexpr std::array<const char*, 11> kSingBoxLocalKeys = {
    "tag",           "detour",          "network_type",       "routing_mark",
    "bind_interface", "domain_resolver", "domain_strategy",    "network_strategy",
    "inet4_bind_address", "inet6_bind_address", "fallback_network_type"};

// The first object of a non-empty list under key, or nullptr.
const json* firstObject(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  // The empty check has to come before [0], because indexing an empty const array is undefined.
  // The result points into o and lives no longer than o does.
  if (it == o.end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) return nullptr;
  return &(*it)[0];
}

std::string xrayDialerProxy(const json& outbound) {
  return ms(mm(mm(outbound, "streamSettings"), "sockopt"), "dialerProxy");
}

void sanitizeXraySockopt(json& outbound) {
  if (!outbound.is_object()) return;
  auto ss = outbound.find("streamSettings");
  if (ss == outbound.end() || !ss->is_object()) return;
  auto so = ss->find("sockopt");
  if (so == ss->end() || !so->is_object()) return;
  // dialerProxy is left in place, so the written fragment still names its next hop.
  for (const char* k : {"mark", "interface", "tproxy"}) so->erase(k);
}

struct ServerPort {
  std::string server;
  int64_t port = 0;
};

// Tries the lists the protocols use: vnext for VLESS and VMess, servers for Trojan and the like,
// peers for WireGuard. Only the first entry of a list counts; with no such list the address is
// read straight from settings, and a missing port becomes 0.
ServerPort xrayServer(const json& outbound) {
  const json& settings = mm(outbound, "settings");
  for (const char* list : {"vnext", "servers", "peers"}) {
    if (const json* first = firstObject(settings, list)) {
      return {ms(*first, {"address", "endpoint"}), atoiDef(ms(*first, "port"), 0)};
    }
  }
  return {ms(settings, "address"), atoiDef(ms(settings, "port"), 0)};
}

}  // namespace

// Removes allowInsecure at every depth and tells whether one of them was on. A flag set to false
// is removed too but does not count.
bool stripXrayInsecure(json& v) {
  bool insecure = false;
  if (v.is_array()) {
    // The recursive call must stay on the left of ||. With insecure first, one true result would
    // short-circuit and leave the flag in the remaining elements.
    for (auto& e : v) insecure = stripXrayInsecure(e) || insecure;
  } else if (v.is_object()) {
    if (auto it = v.find("allowInsecure"); it != v.end()) {
      insecure = truthy(ms(v, "allowInsecure"));
      v.erase(it);
    }
    for (auto& [k, e] : v.items()) insecure = stripXrayInsecure(e) || insecure;
  }
  return insecure;
}

// Each pointer must refer to an object that outlives the call. One document can yield many nodes,
// in document order.
ParsedSub parseSingBoxConfig(const std::vector<const json*>& docs, std::string_view subID) {
  ParsedSub r;
  for (const json* doc : docs) {
    for (const char* list : {"outbounds", "endpoints"}) {
      auto lit = doc->find(list);
      if (lit == doc->end() || !lit->is_array()) continue;
      bool endpoints = std::string_view(list) == "endpoints";
      for (const json& el : *lit) {
        if (!el.is_object()) continue;
        std::string type = ms(el, "type");
        if (endpoints) {
          // WireGuard is taken from "endpoints" alone; the same type under "outbounds" is the
          // older form and gives a warning instead of a node.
          if (type != "wireguard") continue;
        } else if (type == "wireguard") {
          r.warnings.push_back(ms(el, "tag") + ": устаревший формат WireGuard outbound");
          continue;
        } else if (!sbOutboundType(type)) {
          continue;
        }
        if (type == "shadowsocks" && el.contains("detour") && !el.find("detour")->is_null()) {
          r.warnings.push_back(ms(el, "tag") + ": цепочки (detour) не поддерживаются");
          continue;
        }
        // Keys are erased from a copy, so the caller's document stays intact and el can still
        // supply the tag below.
        json frag = el;
        for (const char* k : kSingBoxLocalKeys) frag.erase(k);

        Node n;
        n.server = ms(el, "server");
        n.port = atoiDef(ms(el, "server_port"), 0);
        // A WireGuard endpoint keeps the remote address in its first peer, which then replaces the
        // server and server_port read above.
        if (const json* peer = endpoints ? firstObject(el, "peers") : nullptr) {
          n.server = ms(*peer, "address");
          n.port = atoiDef(ms(*peer, "port"), 0);
        }
        n.name = ms(el, "tag");
        // An untagged vless outbound to host h, port 443, is named "vless h:443". The name feeds
        // the id, so it must be settled before nodeID is called.
        if (n.name.empty()) n.name = fmt::format("{} {}:{}", type, n.server, n.port);
        n.id = nodeID({subID, type, n.server, std::to_string(n.port), n.name});
        n.sub_id = std::string(subID);
        n.type = type;
        n.engine = "sing-box";
        n.network = ms(mm(el, "transport"), "type");
        const json& tls = mm(el, "tls");
        // Reality is looked at only inside an enabled tls block; with tls off or absent, security
        // keeps its default.
        if (truthy(ms(tls, "enabled"))) {
          n.security = truthy(ms(mm(tls, "reality"), "enabled")) ? "reality" : "tls";
        }
        n.singbox = dumpJSON(frag);
        n.sb_kind = endpoints ? "endpoint" : "outbound";
        r.nodes.push_back(std::move(n));
      }
    }
  }
  return r;
}

// Each document gives one node or one warning, unlike the sing-box parser, which makes a node per
// outbound.
ParsedSub parseXrayConfigs(const std::vector<const json*>& docs, std::string_view subID) {
  ParsedSub r;
  for (const json* doc : docs) {
    std::unordered_map<std::string, const json*> byTag;
    std::vector<const json*> outbounds;
    if (auto it = doc->find("outbounds"); it != doc->end() && it->is_array()) {
      for (const json& o : *it) {
        if (!o.is_object()) continue;
        outbounds.push_back(&o);
        // With duplicate tags the last outbound wins in byTag, while the list keeps them all in
        // order.
        if (std::string tag = ms(o, "tag"); !tag.empty()) byTag[tag] = &o;
      }
    }
    std::string remarks = ms(*doc, "remarks");
    const json* main = nullptr;
    // An outbound tagged "proxy" with a supported protocol wins wherever it stands. Given direct
    // (freedom), nl (vless) and proxy (vmess), the last is main; without it, nl is.
    if (auto it = byTag.find("proxy"); it != byTag.end() && xrayProtocol(ms(*it->second, "protocol"))) {
      main = it->second;
    }
    for (size_t i = 0; !main && i < outbounds.size(); i++) {
      if (xrayProtocol(ms(*outbounds[i], "protocol"))) main = outbounds[i];
    }
    if (!main) {
      r.warnings.push_back(remarks + ": нет прокси-outbound");
      continue;
    }

    // The dialer chain: at most 5 outbounds, stopping at a loop or a gap.
    std::vector<const json*> chain;
    // Starting with main's own tag stops a chain that leads back to it. For main -> a -> b -> a
    // the chain is a, b.
    std::unordered_set<std::string> visited{ms(*main, "tag")};
    for (const json* at = main; chain.size() < 5;) {
      std::string next = xrayDialerProxy(*at);
      if (next.empty() || visited.count(next)) break;
      auto it = byTag.find(next);
      if (it == byTag.end()) break;
      visited.insert(next);
      chain.push_back(it->second);
      at = it->second;
    }

    json mainCopy = *main;
    // Only main loses its tag. Hops keep theirs, because dialerProxy refers to them by tag.
    mainCopy.erase("tag");
    bool insecure = stripXrayInsecure(mainCopy);
    sanitizeXraySockopt(mainCopy);
    json extra;  // null for an empty chain
    for (const json* c : chain) {
      json copy = *c;
      (void)stripXrayInsecure(copy);  // a chain hop's own flag does not count
      sanitizeXraySockopt(copy);
      // The first push_back turns the null value into an array.
      extra.push_back(std::move(copy));
    }

    Node n;
    std::string protocol = ms(*main, "protocol");
    ServerPort sp = xrayServer(*main);
    n.server = sp.server;
    n.port = sp.port;
    n.name = remarks.empty() ? fmt::format("{} {}:{}", protocol, n.server, n.port) : remarks;
    n.id = nodeID({subID, protocol, n.server, std::to_string(n.port), n.name});
    n.sub_id = std::string(subID);
    n.type = protocol;
    n.engine = "xray";
    const json& ss = mm(*main, "streamSettings");
    n.network = ms(ss, "network");
    n.security = ms(ss, "security");
    n.xray = dumpJSON(json{{"main", std::move(mainCopy)}, {"extra", std::move(extra)}});
    if (insecure) n.warn = "allowInsecure удалён (не поддерживается xray 26)";
    r.nodes.push_back(std::move(n));
  }
  return r;
}

// Accepts one configuration object or an array of them; array elements that are not objects are
// skipped, and any other value gives an empty result.
ParsedSub parseJSONSub(const json& v, std::string_view subID) {
  std::vector<const json*> docs;
  if (v.is_object()) {
    docs.push_back(&v);
  } else if (v.is_array()) {
    for (const json& e : v) {
      if (e.is_object()) docs.push_back(&e);
    }
  }
  bool xray = false, singBox = false;
  for (const json* d : docs) {
    if (auto it = d->find("outbounds"); it != d->end() && it->is_array()) {
      for (const json& o : *it) {
        if (!o.is_object()) continue;
        // The two formats are told apart by the key naming an outbound's kind: "protocol" for
        // xray, "type" for sing-box.
        if (o.contains("protocol")) xray = true;
        if (o.contains("type")) singBox = true;
      }
    }
    if (d->contains("endpoints")) singBox = true;
  }
  ParsedSub r;
  // One parser gets all documents, and xray wins when both kinds are present. A sing-box document
  // in such a mix ends as a "no proxy outbound" warning.
  if (xray) {
    r = parseXrayConfigs(docs, subID);
    r.format = "xray-json";
  } else if (singBox) {
    r = parseSingBoxConfig(docs, subID);
    r.format = "sing-box-json";
  } else {
    return r;
  }
  dedupeNodes(r.nodes);
  return r;
}

}  // namespace zelk

/*
 * Feeds provider answers to ParseSubscription as plain text and checks the format it names, the
 * nodes it returns and the exact warnings. Control goes from format detection to one reader per
 * format, and an entry that cannot be used is expected as a warning beside the nodes that could.
 * The Clash type and transport tables enter lower down, at clashToParams, so they compare the
 * parsed fields before a node is built from them. Expected IDs are mostly computed with nodeID
 * from their parts, which pins down what goes into an ID and not only its text. The tests share
 * constant links and small helpers but no mutable state, so their order does not matter.
 */
#include "controller/nodes/parse_sub.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "controller/nodes/build.h"
#include "controller/nodes/link_params_check.h"
#include "controller/nodes/yaml.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelk {
namespace {

using V = std::vector<std::string>;

const std::string kTrojan = "trojan://pass@t.example:443?sni=t.example#T1";
const std::string kSS = "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388#SS1";
// The scheme has no parser. Its warning is labelled with the text after '#', still
// percent-encoded, so the tables expect "bad%20one" and not "bad one".
const std::string kBad = "foo://x.example:1#bad%20one";

// Turns standard base64 into the unpadded URL-safe form, so "+/8=" becomes "-_8". The string is
// taken by value, which leaves the caller's copy usable for the standard case.
std::string urlSafe(std::string s) {
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Keeps the order of the nodes, so comparing the result with a list also checks that nodes follow
// the order of the body.
V names(const ParsedSub& r) {
  V out;
  for (const auto& n : r.nodes) out.push_back(n.name);
  return out;
}

TEST(ParseSubscription, DetectsEachFormat) {
  // The unsupported link stands between two good ones: SS1 in the result shows that reading goes
  // on after a failure.
  std::string links = kTrojan + "\n" + kBad + "\n" + kSS + "\n";
  std::string b64 = b64EncodeStd(links);
  std::string wrapped;  // with line breaks every 20 characters
  // substr stops at the end of the text, so the last piece may be shorter than 20 characters and
  // still gets its line break.
  for (size_t i = 0; i < b64.size(); i += 20) wrapped += b64.substr(i, 20) + "\r\n";
  // The brackets balance, so only the depth of 1001 sets this text apart from ordinary JSON. The
  // table expects it to end as an unknown format, not as a crash or an error of its own.
  std::string deepJSON = std::string(1001, '[') + std::string(1001, ']');
  // Warnings are compared whole and in order. One unsupported link as plain text is "unknown" with
  // the general warning, yet the same link in base64 counts as "base64" and keeps its own warning.
  // A proxies key makes a Clash file only at the start of a line, and an empty list there still
  // counts as Clash. A sing-box document holding nothing but direct and selector outbounds gives
  // no nodes and no warning, while an xray one without a proxy does warn.
  struct Case {
    std::string name, body, format;
    V nodes, warnings;
  } cases[] = {
      {"blank", " \n\t ", "empty", {}, {"пустой ответ сервера"}},
      {"byte-order mark alone", "\xEF\xBB\xBF", "empty", {}, {"пустой ответ сервера"}},
      {"links", "\xEF\xBB\xBF" + links, "links", {"T1", "SS1"}, {"bad%20one: протокол foo не поддерживается"}},
      {"links with comments", "# c\n// " + kSS + "\n\n" + kTrojan, "links", {"T1"}, {}},
      {"base64 standard", b64, "base64", {"T1", "SS1"}, {"bad%20one: протокол foo не поддерживается"}},
      {"base64 wrapped", wrapped, "base64", {"T1", "SS1"}, {"bad%20one: протокол foo не поддерживается"}},
      {"base64 url-safe", urlSafe(b64), "base64", {"T1", "SS1"}, {"bad%20one: протокол foo не поддерживается"}},
      {"one bad link", kBad, "unknown", {}, {"неизвестный формат подписки"}},
      {"one bad link base64", b64EncodeStd(kBad), "base64", {}, {"bad%20one: протокол foo не поддерживается"}},
      {"clash", "mixed-port: 1\nproxies:\n- {name: c, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p}\n",
       "clash", {"c"}, {}},
      {"clash indented key is not clash", "a: 1\n  proxies:\n  - {name: c}\n", "unknown", {},
       {"неизвестный формат подписки"}},
      {"clash empty list", "proxies: []\n", "clash", {}, {"в Clash-конфиге не найдено узлов"}},
      {"sing-box", R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"selector","tag":"s"}]})", "sing-box-json", {},
       {}},
      {"xray", R"([{"remarks":"X","outbounds":[{"protocol":"freedom"}]}])", "xray-json", {}, {"X: нет прокси-outbound"}},
      {"JSON that is no configuration: detection goes on", "[\"" + kTrojan + "\"]", "unknown", {},
       {"неизвестный формат подписки"}},
      {"too deep JSON is not JSON", deepJSON, "unknown", {}, {"неизвестный формат подписки"}},
      {"html", "<!DOCTYPE html><HTML>oops</HTML>", "html", {},
       {"сервер вернул HTML-страницу вместо подписки (проверьте ссылку или User-Agent)"}},
      {"happ", "HAPP://crypt/abc", "happ", {},
       {"зашифрованные ссылки happ:// не поддерживаются — попросите у провайдера обычную ссылку"}},
  };
  for (const auto& c : cases) {
    // The name of the case goes into each message below, because the loop itself would not tell
    // which row failed.
    ParsedSub r = ParseSubscription(c.body, "sub1");
    EXPECT_EQ(r.format, c.format) << c.name;
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
    EXPECT_EQ(names(r), c.nodes) << c.name;
    for (const auto& n : r.nodes) EXPECT_EQ(n.sub_id, "sub1") << c.name;
  }
}

// A repeated link stays a node of its own but needs its own ID. Base64 around the same links must
// change neither the IDs nor the fragments, or switching the encoding would look like new nodes.
TEST(ParseSubscription, SameNodesFromPlainAndBase64AndRepeatedLinksReKeyed) {
  std::string links = kTrojan + "\n" + kTrojan + "\n" + kTrojan + "\n";
  ParsedSub plain = ParseSubscription(links, "s");
  ParsedSub enc = ParseSubscription(b64EncodeStd(links), "s");
  ASSERT_EQ(plain.nodes.size(), 3u);
  ASSERT_EQ(enc.nodes.size(), 3u);
  // Built directly from the link, without ParseSubscription, so this is the ID before repeats are
  // re-keyed.
  std::string first = nodeFromParams(ParseLink(kTrojan).value, "s").value.id;
  EXPECT_EQ(plain.nodes[0].id, first);
  EXPECT_EQ(plain.nodes[1].id, nodeID({first, "2"}));
  // The third repeat is derived from the original ID and the number 3, not from the second node's
  // new ID.
  EXPECT_EQ(plain.nodes[2].id, nodeID({first, "3"}));
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(enc.nodes[i].id, plain.nodes[i].id);
    // Compared as well as the ID, since equal IDs alone would not show that the configuration text
    // is the same.
    EXPECT_EQ(enc.nodes[i].singbox, plain.nodes[i].singbox);
  }
}

TEST(ParseSubscription, ShortLinkAndDedupe) {
  // The cut is at the first '#', so a later one stays part of the label, and nothing is
  // percent-decoded.
  EXPECT_EQ(shortLink("vless://x@h:1#My%20node#2"), "My%20node#2");
  EXPECT_EQ(shortLink("vless://x@h:1#"), "");
  EXPECT_EQ(shortLink("foo://short"), "foo://short");
  // Forty characters is the longest text without a '#' that is returned whole. One more gives the
  // first forty and an ellipsis.
  std::string forty(40, 'a');
  EXPECT_EQ(shortLink(forty), forty);
  EXPECT_EQ(shortLink(forty + "b"), forty + "…");

  // A new ID that happens to equal a later original is not counted.
  std::vector<Node> nodes(4);
  nodes[0].id = nodes[1].id = nodes[3].id = "aaaaaaaaaaaa";
  // This node arrives already holding the ID that the repeat at index 1 is about to be given.
  nodes[2].id = nodeID({"aaaaaaaaaaaa", "2"});
  dedupeNodes(nodes);
  EXPECT_EQ(nodes[0].id, "aaaaaaaaaaaa");
  EXPECT_EQ(nodes[1].id, nodeID({"aaaaaaaaaaaa", "2"}));
  // Repeats are counted by the IDs the nodes came with. This one is the first to arrive with its
  // ID and keeps it, although index 1 has just been given the same text.
  EXPECT_EQ(nodes[2].id, nodeID({"aaaaaaaaaaaa", "2"}));
  // The third node that came with the original ID, so it gets number 3; the node at index 2 did
  // not advance that count.
  EXPECT_EQ(nodes[3].id, nodeID({"aaaaaaaaaaaa", "3"}));
}

// Covers the lenient readers for loosely typed documents: ms gives text, mlist a list of texts and
// mm an object. A value of another kind is converted or comes back empty, and none of these calls
// reports an error.
TEST(ParseSubscription, ValueReaders) {
  json m = json::parse(R"({"i":443,"f":443.0,"h":0.5,"big":1e21,"b":true,"n":null,"s":"x","l":[1,"a",true],
                           "o":{"k":1},"csv":" a, ,b ","num":7})");
  EXPECT_EQ(ms(m, "i"), "443");
  // A whole number written as a float loses its fraction, so a port given as 443.0 reads like 443.
  EXPECT_EQ(ms(m, "f"), "443");
  EXPECT_EQ(ms(m, "h"), "0.5");
  // Large numbers are written out in full, without an exponent. 1e21 fits a double exactly, so the
  // zeros are exact as well.
  EXPECT_EQ(ms(m, "big"), "1000000000000000000000");
  EXPECT_EQ(ms(m, "b"), "true");
  EXPECT_EQ(ms(m, {"n", "s"}), "x");  // null counts as absent
  EXPECT_EQ(ms(m, "missing"), "");
  // Arrays and objects come back as compact JSON text rather than as an empty string.
  EXPECT_EQ(ms(m, "l"), R"([1,"a",true])");
  EXPECT_EQ(ms(m, "o"), R"({"k":1})");
  EXPECT_EQ(mlist(m, "l"), (V{"1", "a", "true"}));
  // A string is split at commas, each piece is trimmed and blank pieces are dropped: " a, ,b "
  // leaves a and b.
  EXPECT_EQ(mlist(m, "csv"), (V{"a", "b"}));
  // A bare number is not taken as a list of one, although numbers inside an array do become text.
  EXPECT_EQ(mlist(m, "num"), V{});
  EXPECT_EQ(mm(m, "o"), json::parse(R"({"k":1})"));
  // A value that is not an object gives an empty object, not null.
  EXPECT_EQ(mm(m, "s"), json::object());
}

// ---------------------------------------------------------------------------
// Clash entries.

Params clash(const std::string& flow) {
  // Uses EXPECT and not ASSERT because gtest's fatal checks can only return from void functions.
  // After a failure the value is still returned, so the caller's comparison reports too.
  auto r = clashToParams(parseFlow(flow));
  EXPECT_FALSE(r.err) << flow << ": " << r.err.msg();
  return r.value;
}

// The transport that comes out need not be the one written: h2 becomes http, http becomes tcp with
// an http header type, ws with v2ray-http-upgrade becomes httpupgrade, and SplitHTTP becomes
// xhttp. Security is derived too: trojan gets tls with no tls key present, and reality-opts give
// reality even beside "tls: false".
TEST(ClashToParams, TypesAndTransports) {
  struct Case {
    std::string entry;
    Params want;
  } cases[] = {
      {"{type: ss, name: a, server: s, port: 8388, cipher: aes-256-gcm, password: p, udp-over-tcp: true}",
       {.Proto = "ss", .Name = "a", .Server = "s", .Port = 8388, .Password = "p", .Method = "aes-256-gcm",
        .Network = "tcp", .Security = "none", .UDPOverTCP = true}},
      {"{type: ss, server: s, port: 1, cipher: c, plugin: obfs, plugin-opts: {mode: http, host: h.example}}",
       {.Proto = "ss", .Server = "s", .Port = 1, .Method = "c", .Network = "tcp", .Security = "none",
        .Plugin = "obfs-local", .PluginOpts = "obfs=http;obfs-host=h.example"}},
      {"{type: ss, server: s, port: 1, cipher: c, plugin: obfs, plugin-opts: {mode: tls}}",
       {.Proto = "ss", .Server = "s", .Port = 1, .Method = "c", .Network = "tcp", .Security = "none",
        .Plugin = "obfs-local", .PluginOpts = "obfs=tls"}},
      {"{type: ss, server: s, port: 1, cipher: c, plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, "
       "host: h, path: /p}}",
       {.Proto = "ss", .Server = "s", .Port = 1, .Method = "c", .Network = "tcp", .Security = "none",
        .Plugin = "v2ray-plugin", .PluginOpts = "mode=websocket;tls;host=h;path=/p"}},
      {"{type: vless, server: s, port: 443, uuid: u, flow: xtls-rprx-vision, tls: false, servername: sn, "
       "client-fingerprint: chrome, reality-opts: {public-key: PK, short-id: ab}, packet-encoding: xudp}",
       {.Proto = "vless", .Server = "s", .Port = 443, .UUID = "u", .Flow = "xtls-rprx-vision", .Network = "tcp",
        .Security = "reality", .SNI = "sn", .Fingerprint = "chrome", .PublicKey = "PK", .ShortID = "ab",
        .PacketEncoding = "xudp"}},
      {"{type: VMess, server: s, port: 1, uuid: u, alterId: 2, cipher: auto, tls: true, sni: x, network: ws, "
       "skip-cert-verify: 1, alpn: [h2, http/1.1], ws-opts: {path: /w, headers: {host: h}, max-early-data: 2048, "
       "early-data-header-name: Sec-WebSocket-Protocol}}",
       {.Proto = "vmess", .Server = "s", .Port = 1, .UUID = "u", .AlterID = 2, .VMessSec = "auto", .Network = "ws",
        .Host = "h", .Path = "/w", .EarlyData = 2048, .EarlyHeader = "Sec-WebSocket-Protocol", .Security = "tls",
        .SNI = "x", .ALPN = {"h2", "http/1.1"}, .Insecure = true}},
      {"{type: vless, server: s, port: 1, uuid: u, network: ws, ws-opts: {v2ray-http-upgrade: true, path: /u}}",
       {.Proto = "vless", .Server = "s", .Port = 1, .UUID = "u", .Network = "httpupgrade", .Path = "/u",
        .Security = "none"}},
      {"{type: trojan, server: s, port: 1, password: p, network: grpc, grpc-opts: {grpc-service-name: svc}}",
       {.Proto = "trojan", .Server = "s", .Port = 1, .Password = "p", .Network = "grpc", .ServiceName = "svc",
        .Security = "tls"}},
      {"{type: vmess, server: s, port: 1, uuid: u, network: h2, h2-opts: {host: [a, b], path: /h}}",
       {.Proto = "vmess", .Server = "s", .Port = 1, .UUID = "u", .Network = "http", .Host = "a,b", .Path = "/h",
        .Security = "none"}},
      {"{type: vmess, server: s, port: 1, uuid: u, network: http, http-opts: {path: [/a, /b], headers: {Host: [h]}}}",
       {.Proto = "vmess", .Server = "s", .Port = 1, .UUID = "u", .Network = "tcp", .Host = "h", .Path = "/a,/b",
        .HeaderType = "http", .Security = "none"}},
      {"{type: vless, server: s, port: 1, uuid: u, network: SplitHTTP, xhttp-opts: {path: /x, host: h, mode: auto}}",
       {.Proto = "vless", .Server = "s", .Port = 1, .UUID = "u", .Network = "xhttp", .Host = "h", .Path = "/x",
        .Mode = "auto", .Security = "none"}},
      {"{type: vless, server: s, port: 1, uuid: u, network: kcp}",
       {.Proto = "vless", .Server = "s", .Port = 1, .UUID = "u", .Network = "kcp", .Security = "none"}},
      {"{type: hysteria2, server: s, auth: pw, ports: '20000-30000,443', obfs: salamander, obfs-password: o, "
       "up: '100 Mbps', down: 50}",
       {.Proto = "hysteria2", .Server = "s", .Port = 443, .Password = "pw", .Network = "tcp", .Security = "none",
        .Obfs = "salamander", .ObfsPassword = "o", .HopPorts = "20000-30000,443", .UpMbps = 100, .DownMbps = 50}},
      {"{type: hysteria2, server: s, port: 0, password: pw, up: 100Mbps}",
       {.Proto = "hysteria2", .Server = "s", .Port = 443, .Password = "pw", .Network = "tcp", .Security = "none"}},
      {"{type: tuic, server: s, port: 1, uuid: u, password: p, congestion-controller: bbr, udp-relay-mode: native}",
       {.Proto = "tuic", .Server = "s", .Port = 1, .UUID = "u", .Password = "p", .Network = "tcp", .Security = "none",
        .Congestion = "bbr", .UDPRelayMode = "native"}},
      {"{type: socks5, server: s, port: 1, username: u, password: p}",
       {.Proto = "socks", .Server = "s", .Port = 1, .Password = "p", .Username = "u", .Network = "tcp",
        .Security = "none"}},
      {"{type: http, server: s, port: 1, username: u, password: p, tls: true}",
       {.Proto = "http", .Server = "s", .Port = 1, .Password = "p", .Username = "u", .Network = "tcp",
        .Security = "tls"}},
      {"{type: anytls, server: s, port: 1, password: p}",
       {.Proto = "anytls", .Server = "s", .Port = 1, .Password = "p", .Network = "tcp", .Security = "none"}},
      {"{type: wireguard, server: s, port: 51820, private-key: K, public-key: P, pre-shared-key: S, ip: 10.0.0.2, "
       "ipv6: 'fd00::2/64', reserved: [1, x, 3], mtu: 1280}",
       {.Proto = "wireguard", .Server = "s", .Port = 51820, .Network = "tcp", .Security = "none",
        .PrivateKey = "K", .PeerPublicKey = "P", .PreSharedKey = "S", .LocalAddress = {"10.0.0.2/32", "fd00::2/64"},
        .Reserved = {1, 0, 3}, .MTU = 1280}},
  };
  // The entry text doubles as the label of its row in failure messages.
  for (const auto& c : cases) test::expectParams(clash(c.entry), c.want, c.entry);
}

TEST(ClashToParams, Failures) {
  // The first row has both an unsupported type and no server, and expects the complaint about the
  // server: that check comes first. The type is lower-cased before it is quoted, so Foo is
  // reported as foo. A port is refused when it is absent, not a number or above 65535, and a
  // hysteria2 range is refused when its upper end is too high, as in 1000-70000.
  struct Case {
    std::string entry, err;
  } cases[] = {
      {"{type: foo, port: 1}", "нет server"},
      {"{type: Foo, server: s, port: 1}", "тип foo не поддерживается"},
      {"{type: ss, server: s, port: 1, plugin: shadow-tls}", "плагин shadow-tls не поддерживается"},
      {"{type: ss, server: s}", "неверный порт"},
      {"{type: ss, server: s, port: 70000}", "неверный порт"},
      {"{type: ss, server: s, port: abc}", "неверный порт"},
      {"{type: hysteria2, server: s, ports: '1000-70000'}", "неверный порт"},
      {"{type: hysteria2, server: s, ports: 'x'}", "неверный порт"},
  };
  for (const auto& c : cases) {
    auto r = clashToParams(parseFlow(c.entry));
    // A fatal check: there is no error text to compare if the entry parsed, and the remaining rows
    // are then not run.
    ASSERT_TRUE(r.err) << c.entry;
    EXPECT_EQ(r.err.msg(), c.err) << c.entry;
  }
}

TEST(ParseClash, RealisticFileWithWarnings) {
  // Mixes the two YAML styles in one list. The quoted name holds a comma and a colon, the quoted
  // password holds a '#', and the alpn items stand at the same indent as their key, which YAML
  // allows for lists.
  std::string doc = R"(# provider file
port: 7890
proxies:
  - {name: "DE, 1: fast", server: de.example, port: 443, type: trojan, password: "p#1", sni: de.example}
  - name: WS node
    type: vless
    server: ws.example
    port: 443
    uuid: 0b8f6c1e-2a4d-4f3b-9c7e-1d2e3f405162
    tls: true
    network: ws
    alpn:
    - h2
    - http/1.1
    ws-opts:
      path: /ws
      headers:
        Host: cdn.example
  - {name: broken, type: vless, port: 443}
  - {name: odd, type: snell, server: s, port: 1}
proxy-groups:
  - name: auto
)";
  ParsedSub r = ParseSubscription(doc, "s");
  EXPECT_EQ(r.format, "clash");
  EXPECT_EQ(names(r), (V{"DE, 1: fast", "WS node"}));
  // Each bad entry costs only itself and is reported under its own name, in file order.
  EXPECT_EQ(r.warnings, (V{"broken: нет server", "odd: тип snell не поддерживается"}));
  ASSERT_EQ(r.nodes.size(), 2u);
  // Inside quotes '#' does not start a comment, so the password must arrive whole.
  EXPECT_NE(r.nodes[0].singbox.find("\"password\":\"p#1\""), std::string::npos) << r.nodes[0].singbox;
  // The Host header lies three levels deep in block style, so finding it shows that the nesting
  // was followed to the end.
  EXPECT_NE(r.nodes[1].singbox.find("cdn.example"), std::string::npos) << r.nodes[1].singbox;
  EXPECT_NE(r.nodes[1].singbox.find("http/1.1"), std::string::npos) << r.nodes[1].singbox;

  ParsedSub none = ParseSubscription("proxies:\n- {name: x, type: ss}\n- {name: y, type: foo, server: s}\n", "s");
  EXPECT_EQ(none.format, "clash");
  EXPECT_TRUE(none.nodes.empty());
  // Only the warnings of the entries are expected. The general "no nodes found" text of the empty
  // list is not added when there are reasons to show.
  EXPECT_EQ(none.warnings, (V{"x: нет server", "y: тип foo не поддерживается"}));
}

// ---------------------------------------------------------------------------
// sing-box and xray documents.

TEST(ImportConfigs, SingBox) {
  // The detour of V names no outbound in this document and V is kept, whereas that of SSD names V
  // and SSD is refused as a chain. A null detour counts as none. WireGuard is accepted under
  // endpoints but not as an outbound.
  std::string doc = R"({"outbounds":[
    {"type":"vless","tag":"V","server":"v.example","server_port":443,"uuid":"u","detour":"x","routing_mark":5,
     "bind_interface":"wlan0","tls":{"enabled":true,"reality":{"enabled":true}},"transport":{"type":"ws"}},
    {"type":"trojan","server":"t.example","server_port":"8443","password":"p","tls":{"enabled":"1"}},
    {"type":"shadowsocks","tag":"SSD","server":"s","server_port":1,"detour":"V"},
    {"type":"shadowsocks","tag":"SSN","server":"s","server_port":2,"detour":null,"method":"m"},
    {"type":"wireguard","tag":"WGold"},
    {"type":"selector","tag":"sel"},{"type":"direct"},"junk"],
   "endpoints":[{"type":"wireguard","tag":"WG","peers":[{"address":"w.example","port":51820}],"mtu":1408},
                {"type":"tailscale","tag":"ts"}]})";
  ParsedSub r = ParseSubscription(doc, "S");
  EXPECT_EQ(r.format, "sing-box-json");
  // The selector, the direct outbound, the stray string and the tailscale endpoint are passed over
  // without a warning.
  EXPECT_EQ(r.warnings, (V{"SSD: цепочки (detour) не поддерживаются", "WGold: устаревший формат WireGuard outbound"}));
  ASSERT_EQ(r.nodes.size(), 4u);
  const Node& v = r.nodes[0];
  // The ID is made from subscription, type, server, port and tag. A change to any of these gives
  // the node another ID.
  EXPECT_EQ(v.id, nodeID({"S", "vless", "v.example", "443", "V"}));
  EXPECT_EQ(v.engine, "sing-box");
  EXPECT_EQ(v.sb_kind, "outbound");
  EXPECT_EQ(v.network, "ws");
  // Reality is enabled inside an enabled tls block, and the more specific of the two is reported.
  EXPECT_EQ(v.security, "reality");
  // Compared as exact text: compact JSON with sorted keys. The tag, detour, routing_mark and
  // bind_interface of the source must be gone from it.
  EXPECT_EQ(v.singbox,
            R"({"server":"v.example","server_port":443,"tls":{"enabled":true,"reality":{"enabled":true}},)"
            R"("transport":{"type":"ws"},"type":"vless","uuid":"u"})");
  const Node& t = r.nodes[1];
  // Without a tag the name is made of type, server and port.
  EXPECT_EQ(t.name, "trojan t.example:8443");
  EXPECT_EQ(t.port, 8443);
  // The text "1" counts as enabled, just as true does.
  EXPECT_EQ(t.security, "tls");
  EXPECT_NE(t.singbox.find(R"("server_port":"8443")"), std::string::npos) << "text port stays text";
  EXPECT_EQ(r.nodes[2].name, "SSN");
  EXPECT_EQ(r.nodes[2].singbox.find("detour"), std::string::npos);
  const Node& wg = r.nodes[3];
  EXPECT_EQ(wg.sb_kind, "endpoint");
  // A WireGuard endpoint has no server field of its own, so address and port come from its peer.
  EXPECT_EQ(wg.server, "w.example");
  EXPECT_EQ(wg.port, 51820);
  EXPECT_EQ(wg.id, nodeID({"S", "wireguard", "w.example", "51820", "WG"}));
}

TEST(ImportConfigs, XrayDocuments) {
  // Each document of the array gives at most one node, named by its remarks. The first one chains
  // proxy to hop1 to hop2 and back to proxy, which would never end if it were followed blindly.
  std::string doc = R"([
    {"remarks":"A","outbounds":[
      {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443}]},
       "streamSettings":{"network":"ws","security":"tls","tlsSettings":{"allowInsecure":true},
                         "sockopt":{"dialerProxy":"hop1","mark":255,"interface":"wlan0","tproxy":"off","tcpFastOpen":true}}},
      {"tag":"hop1","protocol":"socks","settings":{"servers":[{"address":"h1","port":1}]},
       "streamSettings":{"sockopt":{"dialerProxy":"hop2","mark":1},"tlsSettings":{"allowInsecure":true}}},
      {"tag":"hop2","protocol":"socks","streamSettings":{"sockopt":{"dialerProxy":"proxy"}}},
      {"tag":"direct","protocol":"freedom"}]},
    {"remarks":"B","outbounds":[{"tag":"proxy","protocol":"freedom"},
      {"tag":"x","protocol":"trojan","settings":{"servers":[{"address":"b.example","port":"8443"}]},
       "streamSettings":{"tlsSettings":{"allowInsecure":false}}}]},
    {"remarks":"","outbounds":[{"protocol":"wireguard","settings":{"peers":[{"endpoint":"w:51820"}]}}]},
    {"remarks":"C","outbounds":[{"protocol":"blackhole"}]},
    "junk"])";
  ParsedSub r = ParseSubscription(doc, "X");
  EXPECT_EQ(r.format, "xray-json");
  // The stray string is skipped silently; a document that has outbounds but no proxy among them is
  // reported.
  EXPECT_EQ(r.warnings, V{"C: нет прокси-outbound"});
  ASSERT_EQ(r.nodes.size(), 3u);
  const Node& a = r.nodes[0];
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.id, nodeID({"X", "vless", "a.example", "443", "A"}));
  EXPECT_EQ(a.engine, "xray");
  EXPECT_EQ(a.network, "ws");
  EXPECT_EQ(a.security, "tls");
  EXPECT_EQ(a.warn, "allowInsecure удалён (не поддерживается xray 26)");
  json frag = json::parse(a.xray);
  // The main outbound loses its tag, while the extra ones keep theirs because dialerProxy refers
  // to them by tag.
  EXPECT_FALSE(frag["main"].contains("tag"));
  // The mark, interface and tproxy options are removed; dialerProxy and tcpFastOpen stay.
  EXPECT_EQ(frag["main"]["streamSettings"]["sockopt"], json::parse(R"({"dialerProxy":"hop1","tcpFastOpen":true})"));
  EXPECT_FALSE(frag["main"]["streamSettings"]["tlsSettings"].contains("allowInsecure"));
  ASSERT_EQ(frag["extra"].size(), 2u);  // hop2 names the main outbound again: the chain stops
  EXPECT_EQ(frag["extra"][0]["tag"], "hop1");
  // The hops are cleaned like the main outbound. Removing allowInsecure leaves an empty
  // tlsSettings object behind, not a missing one.
  EXPECT_EQ(frag["extra"][0]["streamSettings"], json::parse(R"({"sockopt":{"dialerProxy":"hop2"},"tlsSettings":{}})"));
  EXPECT_EQ(frag["extra"][1]["tag"], "hop2");

  const Node& b = r.nodes[1];
  // In B the outbound tagged proxy is a freedom one, so the tag does not decide and the trojan
  // outbound is taken.
  EXPECT_EQ(b.type, "trojan");
  EXPECT_EQ(b.port, 8443);
  // Here allowInsecure was false. It is removed as well, but without a warning, since nothing
  // changes for the user.
  EXPECT_EQ(b.warn, "");
  EXPECT_EQ(b.xray.find("allowInsecure"), std::string::npos);
  // Without a chain the extra key is present and null, not an empty list.
  EXPECT_NE(b.xray.find(R"("extra":null)"), std::string::npos) << b.xray;

  const Node& w = r.nodes[2];
  // Empty remarks fall back to protocol, server and port. The endpoint text is kept whole as the
  // server and the port stays 0, hence the two numbers in the name.
  EXPECT_EQ(w.name, "wireguard w:51820:0");
  EXPECT_EQ(w.server, "w:51820");
  EXPECT_EQ(w.port, 0);
}

TEST(ImportConfigs, LongChainCutAtFive) {
  // A single object and not an array: xray configurations are accepted in both shapes.
  json doc = {{"remarks", "L"}, {"outbounds", json::array()}};
  for (int i = 0; i < 8; i++) {
    json o = {{"tag", i == 0 ? std::string("proxy") : "h" + std::to_string(i)}, {"protocol", "socks"}};
    // Indexing a missing key creates the object, so the nested path needs no setup. The last
    // outbound, h7, names h8, which does not exist.
    o["streamSettings"]["sockopt"]["dialerProxy"] = "h" + std::to_string(i + 1);
    doc["outbounds"].push_back(o);
  }
  ParsedSub r = ParseSubscription(doc.dump(), "");
  ASSERT_EQ(r.nodes.size(), 1u);
  // Seven hops follow the main outbound, h1 to h7, and only the first five are kept.
  EXPECT_EQ(json::parse(r.nodes[0].xray)["extra"].size(), 5u);
}

}  // namespace
}  // namespace zelk

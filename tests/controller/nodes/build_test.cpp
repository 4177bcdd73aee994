/*
 * These tests pin how share links and hand-filled Params become stored nodes: which engine is
 * chosen, which JSON fragment is built, and what id, name, warning or error text comes out. Links
 * go through ParseLink and then nodeFromParams, while some cases call nodeFromParams, needsXray or
 * nodeID directly. The link table compares fragments as parsed JSON, so key order is free there,
 * and a few separate cases fix the exact text. The last test carries built nodes through
 * nodesToText and parseJSON to show that nesting a fragment in the stored document does not alter
 * it. The tests share no state and may run in any order.
 */
#include "controller/nodes/build.h"

#include <gtest/gtest.h>

// Parameters are written with designated initializers naming only the fields
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelk {
namespace {

// An id is six bytes written as twelve hex digits. The expected values are literals, so a change
// to the hash, the separator or the order of the parts fails here instead of silently giving
// existing nodes new ids.
TEST(NodeID, FirstSixBytesOfSHA1OverNulJoinedParts) {
  // The five parts stand in the order subscription id, protocol, server, port, name.
  // NamesIDsAndCopiedFields expects this same b1578c854cb5 from a trojan link that has neither a
  // subscription nor a name.
  EXPECT_EQ(nodeID({"", "trojan", "203.0.113.5", "443", ""}), "b1578c854cb5");
  EXPECT_EQ(nodeID({"sub1", "trojan", "203.0.113.5", "443", ""}), "1cbb934109e5");
  EXPECT_EQ(nodeID({"sub1", "vless", "198.51.100.7", "443", "Мой узел"}), "ddff39f01856");
  // The number of parts is not fixed: two parts are joined and hashed in the same way as five.
  EXPECT_EQ(nodeID(std::vector<std::string>{"abc123def456", "2"}), "a937af55c958");
  EXPECT_EQ(nodeID({"abc123def456", "dup"}), "82f936a99671");
  // No parts means hashing the empty string, whose SHA-1 starts with da39a3ee5e6b.
  EXPECT_EQ(nodeID({}), "da39a3ee5e6b");
  // The separator matters: joining without it would make these equal.
  EXPECT_NE(nodeID({"ab", "c"}), nodeID({"a", "bc"}));
}

// needsXray answers from the parameters alone, before anything is built. In these cases kcp and
// xhttp ask for xray, an HTTP header does so only over tcp and in any letter case, and encryption
// counts only for vless when it is neither empty nor "none".
TEST(NeedsXray, Rules) {
  struct Case {
    Params p;
    bool want;
  };
  // The network has to be spelled "tcp" for the header rule to apply. With an empty network and an
  // HTTP header the answer is false, although xrStream would build a raw transport with that
  // header from the same input.
  const Case cases[] = {
      {Params{.Proto = "vmess", .Network = "kcp"}, true},
      {Params{.Proto = "vmess", .Network = "xhttp"}, true},
      {Params{.Proto = "vmess", .Network = "tcp", .HeaderType = "Http"}, true},
      {Params{.Proto = "vmess", .Network = "tcp", .HeaderType = "srtp"}, false},
      {Params{.Proto = "vmess", .Network = "", .HeaderType = "http"}, false},
      {Params{.Proto = "vless", .Encryption = "none", .Network = "ws"}, false},
      {Params{.Proto = "vless", .Encryption = "", .Network = "ws"}, false},
      {Params{.Proto = "vless", .Encryption = "mlkem768x25519plus", .Network = "ws"}, true},
      {Params{.Proto = "vmess", .Encryption = "mlkem768x25519plus", .Network = "ws"}, false},
  };
  for (const auto& c : cases) {
    // The four fields that decide the answer are printed because the rows carry no label. EXPECT
    // lets the remaining rows run after a mismatch.
    EXPECT_EQ(needsXray(c.p), c.want) << c.p.Proto << " " << c.p.Network << " " << c.p.HeaderType << " "
                                      << c.p.Encryption;
  }
}

// One row of the link table: the input link and subscription id, then what the finished node must
// hold.
struct LinkCase {
  std::string link;
  // Passed to nodeFromParams and expected back unchanged in sub_id; it is also hashed into the id.
  std::string sub;
  std::string engine;     // "sing-box" | "xray"
  std::string kind;       // sb_kind
  std::string fragment;   // the sing-box object, or the xray outbound under "main"
  // Compared exactly, so an empty text demands a node without a warning.
  std::string warn;
};

// Sends each link through parsing and building, then checks the node. A parse or build error ends
// the whole table, because ASSERT returns from this function and there would be no node to look
// at; a wrong field is only recorded and the next link still runs.
void runLinks(const std::vector<LinkCase>& cases) {
  for (const auto& c : cases) {
    auto p = ParseLink(c.link);
    ASSERT_FALSE(p.err) << c.link << ": " << p.err.msg();
    auto r = nodeFromParams(p.value, c.sub);
    ASSERT_FALSE(r.err) << c.link << ": " << r.err.msg();
    const Node& n = r.value;
    EXPECT_EQ(n.engine, c.engine) << c.link;
    EXPECT_EQ(n.sb_kind, c.kind) << c.link;
    EXPECT_EQ(n.warn, c.warn) << c.link;
    EXPECT_EQ(n.sub_id, c.sub) << c.link;
    // A node carries the fragment of one engine only. The other fragment must be empty, so a node
    // filled for both engines fails even if the chosen fragment is right.
    if (c.engine == "sing-box") {
      EXPECT_TRUE(n.xray.empty()) << c.link;
      // Both sides are parsed, so spacing and key order in the table do not matter. A missing or
      // additional key still makes the objects unequal.
      EXPECT_EQ(json::parse(n.singbox), json::parse(c.fragment)) << c.link << "\n got: " << n.singbox;
    } else {
      EXPECT_TRUE(n.singbox.empty()) << c.link;
      // The xray fragment is an object that holds outbounds by name, with the node's own one under
      // "main". A braced list holding one pair that starts with a string becomes such an object,
      // so the table can leave the wrapper out.
      json main = {{"main", json::parse(c.fragment)}};
      EXPECT_EQ(json::parse(n.xray), main) << c.link << "\n got: " << n.xray;
    }
  }
}

TEST(NodeFromParams, EveryScheme) {
  // The kcp rows fix which warning wins. With a seed and allowInsecure together only the mKCP note
  // is expected. With headerType=none there is no header to lose, so the allowInsecure note
  // appears. Under reality the same allowInsecure gives no warning at all.
  runLinks({
      {"vless://id@example.com:443?type=ws&security=tls&sni=s.example&path=%2Fws&encryption=none#VL", "s1",
       "sing-box", "outbound",
       R"({"type":"vless","server":"example.com","server_port":443,"uuid":"id",
           "tls":{"enabled":true,"server_name":"s.example"},"transport":{"type":"ws","path":"/ws"}})",
       ""},
      {"vless://id@example.com:443?type=ws&encryption=mlkem768x25519plus#VL", "s1", "xray", "",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"example.com","port":443,
           "users":[{"id":"id","encryption":"mlkem768x25519plus"}]}]},
           "streamSettings":{"network":"ws","wsSettings":{"path":"/"},"security":"none"}})",
       ""},
      {"vless://id@r.example:443?security=reality&pbk=PUB&sid=01&flow=xtls-rprx-vision&sni=www.example.com",
       "", "sing-box", "outbound",
       R"({"type":"vless","server":"r.example","server_port":443,"uuid":"id","flow":"xtls-rprx-vision",
           "tls":{"enabled":true,"server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"},
                  "reality":{"enabled":true,"public_key":"PUB","short_id":"01"}}})",
       ""},
      {"trojan://pw@203.0.113.5:443", "", "sing-box", "outbound",
       R"({"type":"trojan","server":"203.0.113.5","server_port":443,"password":"pw","tls":{"enabled":true}})", ""},
      // An HTTP header over raw TCP needs xray.
      {"vmess://u@v.example:80?type=tcp&headerType=HTTP&host=a.example&path=%2Fx", "", "xray", "",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":80,
           "users":[{"id":"u","alterId":0,"security":"auto"}]}]},
           "streamSettings":{"network":"raw","security":"none","rawSettings":{"header":{"type":"http",
           "request":{"path":["/x"],"headers":{"Host":["a.example"]}}}}}})",
       ""},
      // Another header type: sing-box refuses it, xray carries plain raw TCP without a warning.
      {"vless://id@h.example:443?type=tcp&headerType=srtp", "", "xray", "",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,
           "users":[{"id":"id","encryption":"none"}]}]},"streamSettings":{"network":"raw","security":"none"}})",
       ""},
      // mKCP with insecure TLS and a seed: only the mKCP note remains.
      {"trojan://pw@h.example:443?type=kcp&seed=abc&allowInsecure=1", "", "xray", "",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"h.example","port":443,"password":"pw"}]},
           "streamSettings":{"network":"kcp","kcpSettings":{},"security":"tls",
           "tlsSettings":{"serverName":"h.example"}}})",
       "mKCP header/seed не переносятся автоматически"},
      {"trojan://pw@h.example:443?type=kcp&headerType=none&allowInsecure=1", "", "xray", "",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"h.example","port":443,"password":"pw"}]},
           "streamSettings":{"network":"kcp","kcpSettings":{},"security":"tls",
           "tlsSettings":{"serverName":"h.example"}}})",
       "allowInsecure не поддерживается новым xray — нужен валидный сертификат"},
      {"vless://id@h.example:443?type=kcp&headerType=none&allowInsecure=1&security=reality&pbk=P", "", "xray", "",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,
           "users":[{"id":"id","encryption":"none"}]}]},
           "streamSettings":{"network":"kcp","kcpSettings":{},"security":"reality",
           "realitySettings":{"serverName":"h.example","fingerprint":"chrome","publicKey":"P","shortId":""}}})",
       ""},
      {"vless://id@h.example:443?type=splithttp&path=%2Fx&mode=stream-one", "", "xray", "",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,
           "users":[{"id":"id","encryption":"none"}]}]},
           "streamSettings":{"network":"xhttp","xhttpSettings":{"path":"/x","mode":"stream-one"},
           "security":"none"}})",
       ""},
      {"vmess://eyJhZGQiOiJ2bS5leGFtcGxlIiwicG9ydCI6IjQ0MyIsImlkIjoidSIsImFpZCI6IjEiLCJuZXQiOiJ3cyIsInBhdGgiOiIvd3M/"
       "ZWQ9MjA0OCIsInRscyI6InRscyJ9",
       "", "sing-box", "outbound",
       R"({"type":"vmess","server":"vm.example","server_port":443,"uuid":"u","security":"auto","alter_id":1,
           "tls":{"enabled":true,"server_name":"vm.example"},
           "transport":{"type":"ws","path":"/ws","max_early_data":2048,
                        "early_data_header_name":"Sec-WebSocket-Protocol"}})",
       ""},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.7:8388?plugin=obfs-local%3Bobfs%3Dtls#S", "", "sing-box", "outbound",
       R"({"type":"shadowsocks","server":"192.0.2.7","server_port":8388,"method":"aes-256-gcm","password":"pass",
           "plugin":"obfs-local","plugin_opts":"obfs=tls"})",
       ""},
      {"hy2://pw@192.0.2.1:443,5000-6000/?sni=h.example&obfs=salamander&obfs-password=o&hop_interval=30#hop", "s1",
       "sing-box", "outbound",
       R"({"type":"hysteria2","server":"192.0.2.1","server_port":443,"password":"pw",
           "server_ports":["443:443","5000:6000"],"hop_interval":"30s",
           "obfs":{"type":"salamander","password":"o"},"tls":{"enabled":true,"server_name":"h.example"}})",
       ""},
      {"tuic://uid:pw@192.0.2.2:443?congestion_control=bbr", "", "sing-box", "outbound",
       R"({"type":"tuic","server":"192.0.2.2","server_port":443,"uuid":"uid","password":"pw",
           "congestion_control":"bbr","tls":{"enabled":true,"alpn":["h3"]}})",
       ""},
      {"anytls://pw@a.example:443?fp=ios", "", "sing-box", "outbound",
       R"({"type":"anytls","server":"a.example","server_port":443,"password":"pw",
           "tls":{"enabled":true,"server_name":"a.example","utls":{"enabled":true,"fingerprint":"ios"}}})",
       ""},
      {"socks5h://u:p@s.example:1080", "", "sing-box", "outbound",
       R"({"type":"socks","server":"s.example","server_port":1080,"version":"5","username":"u","password":"p"})",
       ""},
      {"wg://priv@w.example:51820?publickey=PUB&address=10.0.0.2&reserved=0,0,1", "", "sing-box", "endpoint",
       R"({"type":"wireguard","address":["10.0.0.2/32"],"private_key":"priv",
           "peers":[{"address":"w.example","port":51820,"public_key":"PUB","allowed_ips":["0.0.0.0/0","::/0"],
                     "reserved":[0,0,1]}]})",
       ""},
  });
}

// Checks the values copied or derived outside the fragments. The id is computed from the name
// given in the link, and only afterwards does an unnamed node receive a generated display name.
TEST(NodeFromParams, NamesIDsAndCopiedFields) {
  // EXPECT is used instead of ASSERT because this lambda returns a Node, and the fatal gtest
  // macros work only in functions that return void.
  auto build = [](const std::string& link, const std::string& sub) {
    auto p = ParseLink(link);
    EXPECT_FALSE(p.err) << p.err.msg();
    auto r = nodeFromParams(p.value, sub);
    EXPECT_FALSE(r.err) << r.err.msg();
    return r.value;
  };
  Node manual = build("trojan://pw@203.0.113.5:443", "");
  // Without a link fragment the name is built as protocol, space, server, colon, port.
  EXPECT_EQ(manual.name, "trojan 203.0.113.5:443");
  EXPECT_EQ(manual.id, "b1578c854cb5");  // computed with an empty name
  // The subscription id is hashed, so one link found in two subscriptions yields two different
  // nodes.
  EXPECT_EQ(build("trojan://pw@203.0.113.5:443", "sub1").id, "1cbb934109e5");
  EXPECT_EQ(build("trojan://pw@203.0.113.5:443", "sub2").id, "bcf055bbb2bb");
  EXPECT_EQ(build("trojan://other@203.0.113.5:443", "").id, "b1578c854cb5");  // the password is not a part
  // A name in the link is shown as it is and also enters the hash, so renaming a node in its link
  // changes its id from b1578c854cb5 to 4550bfb3f876.
  Node named = build("trojan://pw@203.0.113.5:443#Named", "");
  EXPECT_EQ(named.name, "Named");
  EXPECT_EQ(named.id, "4550bfb3f876");
  EXPECT_EQ(build("hy2://pw@192.0.2.1:443,5000-6000#hop", "s1").id, "d8436c8017f6");
  EXPECT_EQ(build("vless://id@h.example:443#%20Узел%20", "").id, "3c0a29f7ad77");  // the trimmed name

  EXPECT_EQ(manual.type, "trojan");
  EXPECT_EQ(manual.server, "203.0.113.5");
  EXPECT_EQ(manual.port, 443);
  // The link names neither a transport nor a security, so tcp here and tls below are the defaults
  // a trojan link receives.
  EXPECT_EQ(manual.network, "tcp");
  EXPECT_EQ(manual.security, "tls");
  // The brackets around the IPv6 address are removed and not put back in the generated name, so
  // the last colon group is the port.
  EXPECT_EQ(build("vless://id@[2001:db8::1]:443", "").name, "vless 2001:db8::1:443");

  // Fragments are compact JSON with keys in ascending order.
  Node socks = build("socks://h.example:1080", "");
  EXPECT_EQ(socks.singbox, R"({"server":"h.example","server_port":1080,"type":"socks","version":"5"})");
  // A socks node leaves security and network empty, unlike the trojan node above with its tls and
  // tcp.
  EXPECT_EQ(socks.security, "");
  EXPECT_EQ(socks.network, "");
  // The kcp transport selects xray, so the text is in the xray field. The adjacent raw strings
  // below form one literal, and this comparison is on the bytes, including the order of the keys.
  Node kcp = build("trojan://pw@h.example:443?type=kcp&security=none", "");
  EXPECT_EQ(kcp.xray,
            R"({"main":{"protocol":"trojan","settings":{"servers":[{"address":"h.example","password":"pw",)"
            R"("port":443}]},"streamSettings":{"kcpSettings":{},"network":"kcp","security":"none"}}})");
}

// Covers what happens when the preferred engine cannot carry the parameters: the other one is
// tried, and only if that fails too does an error come back.
TEST(NodeFromParams, FallbackAndErrors) {
  // Preferred xray fails on the protocol: sing-box carries it.
  auto r = nodeFromParams(Params{.Proto = "hysteria2", .Server = "h", .Port = 443, .Password = "pw",
                                 .Network = "xhttp", .Security = "tls"},
                          "");
  ASSERT_FALSE(r.err) << r.err.msg();
  EXPECT_EQ(r.value.engine, "sing-box");
  // A Clash-only protocol goes to sing-box.
  r = nodeFromParams(Params{.Proto = "http", .Server = "h", .Port = 3128}, "");
  ASSERT_FALSE(r.err) << r.err.msg();
  EXPECT_EQ(r.value.engine, "sing-box");

  // An empty msg marks a link that has to build; any other text must equal the error exactly.
  struct ErrCase {
    std::string link;
    std::string msg;
  };
  // Where both engines refuse, the xray message is the one returned. With VLESS encryption set,
  // that message gets a prefix saying that only xray is possible. The transport is reported under
  // its normalised name, so type=h2 appears as "http".
  const ErrCase cases[] = {
      {"ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.7:8388?plugin=kcptun", "ss plugin не поддерживается xray"},
      {"vless://id@h.example:443?type=weird", "транспорт weird не поддерживается xray"},
      // VLESS encryption exists in xray only: no sing-box node that could never connect.
      {"vless://id@h.example:443?type=weird&encryption=mlkem",
       "vless с encryption mlkem возможен только в xray: транспорт weird не поддерживается xray"},
      {"vless://id@h.example:443?type=quic&security=tls&encryption=x",
       "vless с encryption x возможен только в xray: транспорт quic не поддерживается xray"},
      {"vless://id@h.example:443?type=h2&security=tls&encryption=x",
       "vless с encryption x возможен только в xray: транспорт http не поддерживается xray"},
      {"vless://id@h.example:443?type=ws&encryption=none", ""},  // builds
      {"tuic://u:p@h.example:443?alpn=h3", ""},  // builds
  };
  for (const auto& c : cases) {
    auto p = ParseLink(c.link);
    ASSERT_FALSE(p.err) << c.link;
    auto n = nodeFromParams(p.value, "");
    // These rows are the counterpart of the failing ones: "none" does not count as encryption and
    // leaves the sing-box route open.
    if (c.msg.empty()) {
      EXPECT_FALSE(n.err) << c.link << ": " << n.err.msg();
      continue;
    }
    ASSERT_TRUE(n.err) << c.link;
    EXPECT_EQ(n.err.msg(), c.msg) << c.link;
    // A failed build must leave the node's id empty, so the value next to an error cannot pass for
    // a finished node.
    EXPECT_TRUE(n.value.id.empty()) << c.link;
  }
  auto unknown = nodeFromParams(Params{.Proto = "naive", .Server = "h", .Port = 1}, "");
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(unknown.err.msg(), "протокол naive не поддерживается xray");
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// Each fragment is kept as text inside a node but must become nested JSON in the stored document,
// not a quoted string. Brackets and quotes inside values would upset any step that looked for them
// without respecting JSON strings.
TEST(NodeFromParams, FragmentsSurviveTheStoredForm) {
  // Texts with quotes, backslashes, braces and non-ASCII inside the fragments.
  const char* const links[] = {
      "trojan://p%22w%5C%7B%7D%5B%5D@h.example:443?sni=%D1%81%D0%B0%D0%B9%D1%82.example#%22%D0%98%22",
      "ss://aes-256-gcm:a%22b%5Cc@192.0.2.7:8388?plugin=obfs-local%3Bobfs-host%3D%7B%7D#ss",
      "vless://id@h.example:443?type=xhttp&extra=%7B%22k%22%3A%22v%5C%22%7D%22%7D#x",
      "wg://k%3D@h.example:51820?publickey=P&address=10.0.0.2&reserved=1,2,3#wg",
  };
  // Each link adds one node or ends the test, so nodes[i] belongs to links[i], which the messages
  // below rely on.
  std::vector<Node> nodes;
  for (const char* l : links) {
    auto p = ParseLink(l);
    ASSERT_FALSE(p.err) << l << ": " << p.err.msg();
    auto n = nodeFromParams(p.value, "s");
    ASSERT_FALSE(n.err) << l << ": " << n.err.msg();
    nodes.push_back(n.value);
  }
  auto doc = parseJSON(nodesToText(nodes, 2));
  ASSERT_FALSE(doc.err) << doc.err.msg();
  // The sizes are checked fatally first because the loop indexes the parsed array by the node
  // count.
  ASSERT_EQ(doc.value.size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); i++) {
    // Reading through a const reference cannot insert a key, and operator[] on a const object
    // requires the key to be present.
    const json& stored = doc.value[i];
    EXPECT_EQ(stored["name"], nodes[i].name);
    // Only the fragment that the node really has is compared, since json::parse would throw on the
    // empty text of the other one.
    if (!nodes[i].singbox.empty()) {
      EXPECT_EQ(stored["singbox"], json::parse(nodes[i].singbox)) << links[i];
    }
    if (!nodes[i].xray.empty()) {
      EXPECT_EQ(stored["xray"], json::parse(nodes[i].xray)) << links[i];
    }
  }
  // Spelled-out values guard against both sides of the loop being wrong in the same way. The
  // link's p%22w%5C%7B%7D%5B%5D decodes to p"w\{}[], which must come back character for character.
  EXPECT_EQ(doc.value[0]["singbox"]["password"], "p\"w\\{}[]");
  // The decoded extra is {"k":"v\"}"}, so the value of k is v"} and holds a quote and a closing
  // brace that do not end anything.
  EXPECT_EQ(doc.value[2]["xray"]["main"]["streamSettings"]["xhttpSettings"]["extra"]["k"], "v\"}");
}

}  // namespace
}  // namespace zelk

/*
 * These tests fix the JSON that xray receives: whole outbounds from BuildXray, and the
 * streamSettings part alone from xrStream. Each table row pairs Params with the expected JSON
 * text, and a small runner parses that text and compares the two as values. The error cases check
 * the exact message instead. Since equality covers the whole object, a key that should be absent
 * is tested simply by not listing it.
 */
#include "controller/nodes/build_xray.h"

#include <gtest/gtest.h>

// Parameters are written with designated initializers naming only the fields
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelk {
namespace {

using V = std::vector<std::string>;

// One table row. The label is printed on failure, and want is JSON text that is parsed only when
// the row runs, so it may be wrapped over several lines.
struct Case {
  const char* what;
  Params p;
  const char* want;
};

// Runs whole outbounds through BuildXray. A row that returns an error ends the table, while a
// mismatch is recorded together with the JSON produced and the next row follows.
void runOutbounds(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = BuildXray(c.p);
    ASSERT_FALSE(r.err) << c.what << ": " << r.err.msg();
    EXPECT_EQ(r.value, json::parse(c.want)) << c.what << "\n got: " << r.value.dump();
  }
}

// Does the same for xrStream, which handles only transport and security. Rows run here can
// therefore leave out the protocol and credentials.
void runStreams(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = xrStream(c.p);
    ASSERT_FALSE(r.err) << c.what << ": " << r.err.msg();
    EXPECT_EQ(r.value, json::parse(c.want)) << c.what << "\n got: " << r.value.dump();
  }
}

// The two shapes of settings are pinned here: vless and vmess nest a user list under "vnext",
// while trojan and shadowsocks put the credentials straight into "servers".
TEST(BuildXray, Protocols) {
  // Defaults differ by field. An empty vless encryption is written as "none", but an empty flow is
  // left out; vmess writes alterId even when it is 0 and turns an empty cipher into "auto". The
  // trojan row sets Insecure and expects no trace of it in tlsSettings, with serverName taken from
  // the server because no SNI is given. An empty security is written as "none".
  runOutbounds({
      {"vless: encryption none by default, no flow",
       Params{.Proto = "vless", .Server = "h", .Port = 443, .UUID = "id", .Network = "tcp", .Security = "none"},
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":443,
           "users":[{"id":"id","encryption":"none"}]}]},
           "streamSettings":{"network":"raw","security":"none"}})"},
      {"vless: encryption and flow passed through unchanged",
       Params{.Proto = "vless", .Server = "h", .Port = 443, .UUID = "id", .Flow = "xtls-rprx-vision-udp443",
              .Encryption = "mlkem768x25519plus.native.0rtt.key", .Network = "xhttp", .Security = "none"},
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":443,
           "users":[{"id":"id","encryption":"mlkem768x25519plus.native.0rtt.key","flow":"xtls-rprx-vision-udp443"}]}]},
           "streamSettings":{"network":"xhttp","xhttpSettings":{"path":"/","mode":"auto"},"security":"none"}})"},
      {"vmess: alterId 0 written, empty cipher auto",
       Params{.Proto = "vmess", .Server = "h", .Port = 443, .UUID = "u", .Network = "kcp", .Security = ""},
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"h","port":443,
           "users":[{"id":"u","alterId":0,"security":"auto"}]}]},
           "streamSettings":{"network":"kcp","kcpSettings":{},"security":"none"}})"},
      {"vmess: cipher not compared with a list",
       Params{.Proto = "vmess", .Server = "h", .Port = 1, .UUID = "u", .AlterID = 4, .VMessSec = "RC4",
              .Network = "tcp", .Security = "none"},
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"h","port":1,
           "users":[{"id":"u","alterId":4,"security":"RC4"}]}]},
           "streamSettings":{"network":"raw","security":"none"}})"},
      {"trojan over TLS",
       Params{.Proto = "trojan", .Server = "t.example", .Port = 443, .Password = "pw", .Network = "tcp",
              .Security = "tls", .Insecure = true},
       R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example","port":443,"password":"pw"}]},
           "streamSettings":{"network":"raw","security":"tls","tlsSettings":{"serverName":"t.example"}}})"},
      {"shadowsocks has no streamSettings whatever the network",
       Params{.Proto = "ss", .Server = "h", .Port = 8388, .Password = "pw", .Method = "aes-128-gcm",
              .Network = "ws"},
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"h","port":8388,"method":"aes-128-gcm",
           "password":"pw"}]}})"},
  });
}

// The transport's name in Params is not always the one xray gets: "tcp" and the empty network both
// come out as "raw".
TEST(BuildXray, Transports) {
  // An empty path becomes "/" for ws, xhttp and the raw HTTP header, but stays empty for
  // httpupgrade. In the header the hosts are trimmed while the paths are not: "a.example,
  // b.example" gives two clean hosts, and "/a,,/b " gives "/a", "" and "/b " with its space kept.
  // An extra that is not valid JSON is dropped without an error, so the node still builds.
  runStreams({
      {"ws default path, early data kept in the path",
       Params{.Network = "ws", .Security = "none"},
       R"({"network":"ws","wsSettings":{"path":"/"},"security":"none"})"},
      {"ws with host", Params{.Network = "ws", .Host = "cdn.example", .Path = "/w?ed=2048"},
       R"({"network":"ws","wsSettings":{"path":"/w?ed=2048","host":"cdn.example"},"security":"none"})"},
      {"raw with HTTP header in capitals; paths split at every comma",
       Params{.Network = "tcp", .Host = "a.example, b.example", .Path = "/a,,/b ", .HeaderType = "HTTP"},
       R"({"network":"raw","rawSettings":{"header":{"type":"http","request":{"path":["/a","","/b "],
           "headers":{"Host":["a.example","b.example"]}}}},"security":"none"})"},
      {"raw with HTTP header and no path or host",
       Params{.Network = "", .HeaderType = "http"},
       R"({"network":"raw","rawSettings":{"header":{"type":"http","request":{"path":["/"]}}},"security":"none"})"},
      {"raw with another header type carries none",
       Params{.Network = "tcp", .HeaderType = "srtp"}, R"({"network":"raw","security":"none"})"},
      {"grpc multi", Params{.Network = "grpc", .ServiceName = "svc", .Mode = "multi"},
       R"({"network":"grpc","grpcSettings":{"serviceName":"svc","multiMode":true},"security":"none"})"},
      {"grpc other mode", Params{.Network = "grpc", .Mode = "gun"},
       R"({"network":"grpc","grpcSettings":{"serviceName":"","multiMode":false},"security":"none"})"},
      {"xhttp with valid extra",
       Params{.Network = "xhttp", .Host = "x.example", .Path = "/x", .Mode = "packet-up",
              .Extra = R"({"xPaddingBytes":"100-1000","noGRPCHeader":true})"},
       R"({"network":"xhttp","xhttpSettings":{"path":"/x","host":"x.example","mode":"packet-up",
           "extra":{"xPaddingBytes":"100-1000","noGRPCHeader":true}},"security":"none"})"},
      {"xhttp with broken extra", Params{.Network = "xhttp", .Extra = "{broken"},
       R"({"network":"xhttp","xhttpSettings":{"path":"/","mode":"auto"},"security":"none"})"},
      {"httpupgrade keeps an empty path", Params{.Network = "httpupgrade"},
       R"({"network":"httpupgrade","httpupgradeSettings":{"path":""},"security":"none"})"},
      {"httpupgrade with host", Params{.Network = "httpupgrade", .Host = "u.example", .Path = "/u"},
       R"({"network":"httpupgrade","httpupgradeSettings":{"path":"/u","host":"u.example"},"security":"none"})"},
  });
  // A transport xray cannot carry has to be an error and not a fallback to raw, because
  // nodeFromParams relies on the error to try sing-box or to report the failure.
  for (const char* n : {"quic", "http", "weird"}) {
    auto r = xrStream(Params{.Network = n});
    ASSERT_TRUE(r.err) << n;
    EXPECT_EQ(r.err.msg(), fmt::format("транспорт {} не поддерживается xray", n));
  }
}

// Security is tested through xrStream over several transports, since the transport can affect it:
// over ws, "h2" is removed from the ALPN list and ["h2","http/1.1"] becomes ["http/1.1"].
TEST(BuildXray, Security) {
  runStreams({
      {"tls without fingerprint: no fingerprint key, no insecure switch; ws drops h2",
       Params{.Server = "h.example", .Network = "ws", .Security = "tls", .ALPN = V{"h2", "http/1.1"},
              .Insecure = true},
       R"({"network":"ws","wsSettings":{"path":"/"},"security":"tls",
           "tlsSettings":{"serverName":"h.example","alpn":["http/1.1"]}})"},
      {"tls with fingerprint on an IP server",
       Params{.Server = "192.0.2.1", .Network = "tcp", .Security = "tls", .Fingerprint = "Safari"},
       R"({"network":"raw","security":"tls","tlsSettings":{"fingerprint":"safari"}})"},
      {"reality: chrome by default, server name always, spiderX when set",
       Params{.Server = "192.0.2.1", .Network = "tcp", .Security = "reality", .PublicKey = "PUB",
              .ShortID = "ab", .SpiderX = "/s"},
       R"({"network":"raw","security":"reality","realitySettings":{"serverName":"","fingerprint":"chrome",
           "publicKey":"PUB","shortId":"ab","spiderX":"/s"}})"},
      {"reality with SNI and fingerprint, no spiderX",
       Params{.Server = "h", .Network = "grpc", .Security = "reality", .SNI = "www.example.com",
              .Fingerprint = "firefox", .PublicKey = "PUB"},
       R"({"network":"grpc","grpcSettings":{"serviceName":"","multiMode":false},"security":"reality",
           "realitySettings":{"serverName":"www.example.com","fingerprint":"firefox","publicKey":"PUB",
           "shortId":""}})"},
      {"unknown security reads as none", Params{.Network = "tcp", .Security = "xtls"},
       R"({"network":"raw","security":"none"})"},
  });
}

// The messages are compared in full because nodeFromParams passes them on, as the link tests in
// build_test.cpp expect.
TEST(BuildXray, Errors) {
  struct ErrCase {
    Params p;
    const char* msg;
  };
  // Each row sets just the field that has to be refused and at most its protocol, leaving the rest
  // at their defaults. The last row has a supported protocol, so its error comes from building the
  // stream and must pass through BuildXray unchanged.
  const ErrCase cases[] = {
      {Params{.Proto = "ss", .Plugin = "obfs-local"}, "ss plugin не поддерживается xray"},
      {Params{.Proto = "hysteria2"}, "протокол hysteria2 не поддерживается xray"},
      {Params{.Proto = "socks"}, "протокол socks не поддерживается xray"},
      {Params{.Proto = "vless", .Network = "quic"}, "транспорт quic не поддерживается xray"},
  };
  for (const auto& c : cases) {
    auto r = BuildXray(c.p);
    // Fatal, because without an error there is no message to compare; the expected text serves as
    // the row's label.
    ASSERT_TRUE(r.err) << c.msg;
    EXPECT_EQ(r.err.msg(), c.msg);
  }
}

}  // namespace
}  // namespace zelk

/*
 * Feeds BuildSingBox with hand-written Params and compares the sing-box object it returns, or its
 * error text, with what each case expects. Successful cases go through runCases, which checks the
 * kind, "outbound" or "endpoint", and then the whole object, so a key too many fails as surely as
 * a missing one. Inputs often carry fields that the protocol must drop, and their absence from the
 * expected JSON is the point of the case. The last two tests call the TLS helpers directly,
 * covering fallbacks that would be tedious to reach through full objects.
 */
#include "controller/nodes/build_singbox.h"

#include <gtest/gtest.h>

// Parameters are written with designated initializers naming only the fields
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelk {
namespace {

using V = std::vector<std::string>;

// One input with its full expected result. what only labels failures.
struct Case {
  const char* what;
  // Designated initializers must follow the order in which Params declares its fields; a case with
  // them out of order does not compile. Fields left unnamed keep their defaults.
  Params p;
  const char* want;  // expected object as JSON text
};

// All cases of one call share the same kind, so WireGuard needs a call of its own. An unexpected
// error ends the run, as there is no object to compare; a wrong kind or object is reported and the
// next case still runs.
void runCases(const std::vector<Case>& cases, const char* kind = "outbound") {
  for (const auto& c : cases) {
    auto r = BuildSingBox(c.p);
    ASSERT_FALSE(r.err) << c.what << ": " << r.err.msg();
    EXPECT_EQ(r.value.kind, kind) << c.what;
    // Both sides are compared as JSON values, so key order and white space in the expected text do
    // not matter, but the order of array items does.
    EXPECT_EQ(r.value.obj, json::parse(c.want)) << c.what << "\n got: " << r.value.obj.dump();
  }
}

// For ws, an "?ed=" suffix is cut from the path. "/ws?ed=2048" gives path "/ws", 2048 bytes of
// early data and the default header name; "?ed=abc" leaves nothing, so the path becomes "/"
// without early data. With "/p?ed=x" the number is unreadable, and the 1024 from EarlyData stands.
// The flow loses its "-udp443" ending, and the packet encoding "other" is left out where "xudp" is
// kept.
TEST(BuildSingBox, VlessVMessTrojan) {
  // REALITY drops ALPN and Insecure even when set and falls back to the chrome fingerprint, while
  // plain TLS without a fingerprint gets no utls block. VMess ciphers are lowercased, an unknown
  // one becomes "auto", and an alter id of 0 is not written. The http transport splits Host at
  // commas and trims the items; ws and httpupgrade take it as one value. For httpupgrade the ALPN
  // list "h3", "h2" has no item left after filtering, so the key is missing altogether.
  runCases({
      {"vless over ws+tls with early data in the path",
       Params{.Proto = "vless", .Server = "example.com", .Port = 443, .UUID = "id",
              .Flow = "xtls-rprx-vision-udp443", .Network = "ws", .Host = "cdn.example.com",
              .Path = "/ws?ed=2048", .Security = "tls", .SNI = "sni.example.com", .ALPN = V{"h2", "http/1.1"},
              .Fingerprint = "Chrome", .PacketEncoding = "xudp"},
       R"({"type":"vless","server":"example.com","server_port":443,"uuid":"id","flow":"xtls-rprx-vision",
           "packet_encoding":"xudp",
           "tls":{"enabled":true,"server_name":"sni.example.com","alpn":["http/1.1"],
                  "utls":{"enabled":true,"fingerprint":"chrome"}},
           "transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example.com"},"max_early_data":2048,
                        "early_data_header_name":"Sec-WebSocket-Protocol"}})"},
      {"ws path that is only ?ed= and letters",
       Params{.Proto = "vless", .Server = "h", .Port = 1, .UUID = "id", .Network = "ws", .Path = "?ed=abc",
              .Security = "none", .PacketEncoding = "other"},
       R"({"type":"vless","server":"h","server_port":1,"uuid":"id","transport":{"type":"ws","path":"/"}})"},
      {"ws early data from the field, custom header; unreadable ?ed= keeps the field",
       Params{.Proto = "vless", .Server = "h", .Port = 1, .UUID = "id", .Network = "ws", .Path = "/p?ed=x",
              .EarlyData = 1024, .EarlyHeader = "X-Early", .Security = "none"},
       R"({"type":"vless","server":"h","server_port":1,"uuid":"id",
           "transport":{"type":"ws","path":"/p","max_early_data":1024,"early_data_header_name":"X-Early"}})"},
      {"REALITY: chrome by default, no alpn, no insecure",
       Params{.Proto = "vless", .Server = "203.0.113.9", .Port = 443, .UUID = "id", .Network = "tcp",
              .Security = "reality", .SNI = "www.example.com", .ALPN = V{"h2"}, .Insecure = true,
              .PublicKey = "PUB", .ShortID = "ab"},
       R"({"type":"vless","server":"203.0.113.9","server_port":443,"uuid":"id",
           "tls":{"enabled":true,"server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"},
                  "reality":{"enabled":true,"public_key":"PUB","short_id":"ab"}}})"},
      {"vmess cipher in capitals, alter id, grpc keeps both alpn items, insecure TLS, no utls",
       Params{.Proto = "vmess", .Server = "h.example", .Port = 443, .UUID = "u", .AlterID = 3,
              .VMessSec = "AES-128-GCM", .Network = "grpc", .ServiceName = "svc", .Security = "tls",
              .ALPN = V{"h2", "http/1.1"}, .Insecure = true},
       R"({"type":"vmess","server":"h.example","server_port":443,"uuid":"u","security":"aes-128-gcm",
           "alter_id":3,
           "tls":{"enabled":true,"server_name":"h.example","insecure":true,"alpn":["h2","http/1.1"]},
           "transport":{"type":"grpc","service_name":"svc"}})"},
      {"vmess unknown cipher gives auto; zero alter id left out",
       Params{.Proto = "vmess", .Server = "h", .Port = 1, .UUID = "u", .VMessSec = "rc4-md5", .Network = "tcp",
              .HeaderType = "NONE", .Security = "none"},
       R"({"type":"vmess","server":"h","server_port":1,"uuid":"u","security":"auto"})"},
      {"trojan without TLS",
       Params{.Proto = "trojan", .Server = "h", .Port = 1, .Password = "pw", .Network = "tcp", .Security = "none"},
       R"({"type":"trojan","server":"h","server_port":1,"password":"pw"})"},
      {"trojan over http transport, server name from the first host",
       Params{.Proto = "trojan", .Server = "198.51.100.1", .Port = 443, .Password = "pw", .Network = "http",
              .Host = " a.example , b.example", .Path = "/h2", .Security = "tls"},
       R"({"type":"trojan","server":"198.51.100.1","server_port":443,"password":"pw",
           "tls":{"enabled":true,"server_name":"a.example"},
           "transport":{"type":"http","host":["a.example","b.example"],"path":"/h2"}})"},
      {"trojan over httpupgrade and quic defaults",
       Params{.Proto = "trojan", .Server = "h", .Port = 1, .Password = "pw", .Network = "httpupgrade",
              .Host = "up.example", .Security = "tls", .ALPN = V{"h3", "h2"}},
       R"({"type":"trojan","server":"h","server_port":1,"password":"pw",
           "tls":{"enabled":true,"server_name":"up.example"},
           "transport":{"type":"httpupgrade","host":"up.example","path":"/"}})"},
      {"quic transport, IPv6 server gives no server name",
       Params{.Proto = "vless", .Server = "2001:db8::1", .Port = 1, .UUID = "id", .Network = "quic",
              .Security = "tls"},
       R"({"type":"vless","server":"2001:db8::1","server_port":1,"uuid":"id","tls":{"enabled":true},
           "transport":{"type":"quic"}})"},
      {"http transport without host and path",
       Params{.Proto = "vless", .Server = "h", .Port = 1, .UUID = "id", .Network = "http", .Security = "none"},
       R"({"type":"vless","server":"h","server_port":1,"uuid":"id","transport":{"type":"http"}})"},
  });
}

TEST(BuildSingBox, QuicFamilyAnyTLSAndPlainProxies) {
  // TUIC falls back to ALPN "h3" only if the case gives no list. For Shadowsocks, "simple-obfs" is
  // written as "obfs-local", and plugin_opts appears even when empty as long as there is a plugin.
  // SOCKS credentials depend on the user name: a password alone is dropped, but with a user name
  // even an empty password is written. AnyTLS also writes its empty password. The HTTP proxy gets
  // a tls block only when Security asks for it.
  runCases({
      {"hysteria2 with hopping, bandwidth, obfuscation; IP server without SNI",
       Params{.Proto = "hysteria2", .Server = "192.0.2.1", .Port = 443, .Password = "pw", .Security = "tls",
              .ALPN = V{"h3"}, .Fingerprint = "chrome", .Insecure = true, .Obfs = "gecko",
              .ObfsPassword = "op", .HopPorts = "443, 5000-6000", .HopInterval = "30", .UpMbps = 50,
              .DownMbps = 100},
       R"({"type":"hysteria2","server":"192.0.2.1","server_port":443,"password":"pw",
           "server_ports":["443:443","5000:6000"],"hop_interval":"30s","up_mbps":50,"down_mbps":100,
           "obfs":{"type":"salamander","password":"op"},
           "tls":{"enabled":true,"insecure":true,"alpn":["h3"]}})"},
      {"hysteria2: interval without ports dropped, obfs none, non-numeric interval kept",
       Params{.Proto = "hysteria2", .Server = "h.example", .Port = 443, .Password = "pw", .Security = "none",
              .Obfs = "none", .HopInterval = "30"},
       R"({"type":"hysteria2","server":"h.example","server_port":443,"password":"pw",
           "tls":{"enabled":true,"server_name":"h.example"}})"},
      {"hysteria2: interval with a unit",
       Params{.Proto = "hysteria2", .Server = "h.example", .Port = 443, .Password = "pw", .Security = "tls",
              .HopPorts = "7000", .HopInterval = "1m"},
       R"({"type":"hysteria2","server":"h.example","server_port":443,"password":"pw",
           "server_ports":["7000:7000"],"hop_interval":"1m","tls":{"enabled":true,"server_name":"h.example"}})"},
      {"hysteria2: a signed number of seconds gets the unit too",
       Params{.Proto = "hysteria2", .Server = "h.example", .Port = 443, .Password = "pw", .Security = "tls",
              .HopPorts = "7000", .HopInterval = "+30"},
       R"({"type":"hysteria2","server":"h.example","server_port":443,"password":"pw",
           "server_ports":["7000:7000"],"hop_interval":"+30s","tls":{"enabled":true,"server_name":"h.example"}})"},
      {"tuic: h3 by default, no utls",
       Params{.Proto = "tuic", .Server = "192.0.2.2", .Port = 443, .UUID = "u", .Password = "pw",
              .Security = "tls", .Fingerprint = "firefox", .Congestion = "bbr", .UDPRelayMode = "quic"},
       R"({"type":"tuic","server":"192.0.2.2","server_port":443,"uuid":"u","password":"pw",
           "congestion_control":"bbr","udp_relay_mode":"quic","tls":{"enabled":true,"alpn":["h3"]}})"},
      {"tuic with its own ALPN and SNI",
       Params{.Proto = "tuic", .Server = "192.0.2.2", .Port = 443, .UUID = "u", .Password = "pw",
              .Security = "tls", .SNI = "t.example", .ALPN = V{"h3", "spdy/3"}},
       R"({"type":"tuic","server":"192.0.2.2","server_port":443,"uuid":"u","password":"pw",
           "tls":{"enabled":true,"server_name":"t.example","alpn":["h3","spdy/3"]}})"},
      {"anytls always has TLS, with utls",
       Params{.Proto = "anytls", .Server = "a.example", .Port = 443, .Password = "", .Security = "none",
              .Fingerprint = "randomizednoalpn"},
       R"({"type":"anytls","server":"a.example","server_port":443,"password":"",
           "tls":{"enabled":true,"server_name":"a.example","utls":{"enabled":true,"fingerprint":"randomized"}}})"},
      {"shadowsocks with simple-obfs and UDP over TCP",
       Params{.Proto = "ss", .Server = "h", .Port = 8388, .Password = "pw", .Method = "aes-256-gcm",
              .Plugin = "simple-obfs", .PluginOpts = "obfs=http;obfs-host=x", .UDPOverTCP = true},
       R"({"type":"shadowsocks","server":"h","server_port":8388,"method":"aes-256-gcm","password":"pw",
           "plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=x","udp_over_tcp":true})"},
      {"shadowsocks with v2ray-plugin and empty options",
       Params{.Proto = "ss", .Server = "h", .Port = 8388, .Password = "pw", .Method = "none",
              .Plugin = "v2ray-plugin"},
       R"({"type":"shadowsocks","server":"h","server_port":8388,"method":"none","password":"pw",
           "plugin":"v2ray-plugin","plugin_opts":""})"},
      {"socks without user", Params{.Proto = "socks", .Server = "h", .Port = 1080, .Password = "ignored"},
       R"({"type":"socks","server":"h","server_port":1080,"version":"5"})"},
      {"socks with user",
       Params{.Proto = "socks", .Server = "h", .Port = 1080, .Password = "", .Username = "u"},
       R"({"type":"socks","server":"h","server_port":1080,"version":"5","username":"u","password":""})"},
      {"http proxy over TLS",
       Params{.Proto = "http", .Server = "h.example", .Port = 443, .Password = "p", .Username = "u",
              .Security = "tls"},
       R"({"type":"http","server":"h.example","server_port":443,"username":"u","password":"p",
           "tls":{"enabled":true,"server_name":"h.example"}})"},
      {"http proxy without TLS", Params{.Proto = "http", .Server = "h", .Port = 3128, .Security = "none"},
       R"({"type":"http","server":"h","server_port":3128})"},
  });
}

// WireGuard is the one protocol here built as an endpoint. Server and port move into the single
// peer, whose allowed_ips cover all of IPv4 and IPv6, while the local addresses and private key
// stay at the top level.
TEST(BuildSingBox, WireGuardEndpoint) {
  // The reserved bytes are written only as a full set of three: {1, 2} vanishes without an error,
  // {1, 2, 3} is kept. The pre-shared key and MTU appear only in the case that sets them.
  runCases(
      {
          {"two reserved values are left out",
           Params{.Proto = "wireguard", .Server = "h", .Port = 51820, .PrivateKey = "priv", .PeerPublicKey = "pub",
                  .LocalAddress = V{"10.0.0.2/32", "fd00::2/128"}, .Reserved = {1, 2}},
           R"({"type":"wireguard","address":["10.0.0.2/32","fd00::2/128"],"private_key":"priv",
               "peers":[{"address":"h","port":51820,"public_key":"pub","allowed_ips":["0.0.0.0/0","::/0"]}]})"},
          {"three reserved values, pre-shared key and MTU",
           Params{.Proto = "wireguard", .Server = "h", .Port = 51820, .PrivateKey = "priv", .PeerPublicKey = "pub",
                  .PreSharedKey = "psk", .LocalAddress = V{"10.0.0.2/32"}, .Reserved = {1, 2, 3}, .MTU = 1280},
           R"({"type":"wireguard","address":["10.0.0.2/32"],"private_key":"priv","mtu":1280,
               "peers":[{"address":"h","port":51820,"public_key":"pub","allowed_ips":["0.0.0.0/0","::/0"],
                         "pre_shared_key":"psk","reserved":[1,2,3]}]})"},
      },
      "endpoint");
}

// Inputs that have no sing-box form must give an error naming the plugin, header type, transport
// or protocol at fault. The cases set no server or port, so the refusal must not depend on those.
// An empty Network counts as tcp: with header type "http" it gives "tcp header http".
TEST(BuildSingBox, Errors) {
  struct ErrCase {
    Params p;
    const char* msg;
  };
  const ErrCase cases[] = {
      {Params{.Proto = "ss", .Plugin = "kcptun"}, "плагин kcptun не поддерживается"},
      {Params{.Proto = "vless", .Network = "tcp", .HeaderType = "srtp"}, "tcp header srtp"},
      {Params{.Proto = "vmess", .Network = "", .HeaderType = "http"}, "tcp header http"},
      {Params{.Proto = "trojan", .Network = "kcp"}, "транспорт kcp"},
      {Params{.Proto = "vless", .Network = "xhttp"}, "транспорт xhttp"},
      {Params{.Proto = "ssr"}, "протокол ssr"},
  };
  for (const auto& c : cases) {
    auto r = BuildSingBox(c.p);
    // Must hold before the message is read; the expected text serves as the label because the
    // cases have no name.
    ASSERT_TRUE(r.err) << c.msg;
    // The whole text is compared, so a change of wording in the builder has to be made here too.
    EXPECT_EQ(r.err.msg(), c.msg);
  }
}

// Input is trimmed and lowercased first, so " none " counts as none and gives the empty string,
// which means no fingerprint. Listed browser names come back in lower case, the ALPN variant of
// "randomized" loses its suffix, and a name that is not recognised becomes "chrome" instead of an
// error.
TEST(TLSHelpers, NormFingerprint) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {" none ", ""},        {"Chrome", "chrome"},       {"360", "360"},
      {"ios", "ios"},    {"QQ", "qq"},          {"randomized", "randomized"}, {"RandomizedALPN", "randomized"},
      {"edge", "edge"},  {"android", "android"}, {"unknown-fp", "chrome"},   {"hellogolang", "chrome"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normFingerprint(in), want) << in;
}

// The name is looked for in the SNI, then in the first Host item, then in the server address. Host
// counts for ws, http and xhttp here, but not for grpc, where the server's own name is used. An IP
// address gives no name, including an IPv4 address mapped into IPv6, while "192.0.2.1.example" is
// an ordinary host name.
TEST(TLSHelpers, ServerNameAndWsALPN) {
  struct Case {
    Params p;
    const char* want;
  };
  // Params here set no Proto: the choice of name is tested on the address, network, host and SNI
  // alone.
  const Case cases[] = {
      {Params{.Server = "h.example", .Network = "ws", .Host = "cdn.example", .SNI = "sni.example"}, "sni.example"},
      {Params{.Server = "h.example", .Network = "xhttp", .Host = " x.example ,y"}, "x.example"},
      {Params{.Server = "h.example", .Network = "grpc", .Host = "ignored.example"}, "h.example"},
      // An empty first host item gives no name; the server does not stand in.
      {Params{.Server = "h.example", .Network = "ws", .Host = ",later"}, ""},
      {Params{.Server = "h.example", .Network = "http", .Host = " "}, ""},
      {Params{.Server = "192.0.2.1", .Network = "tcp"}, ""},
      {Params{.Server = "::ffff:192.0.2.1", .Network = "tcp"}, ""},
      {Params{.Server = "192.0.2.1.example", .Network = "tcp"}, "192.0.2.1.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(serverName(c.p), c.want) << c.p.Server << " " << c.p.Host;

  // WebSocket and httpupgrade start from an HTTP/1.1 Upgrade request, so offering h2 or h3 could
  // let the server pick a protocol in which that request does not work. Of the three items only
  // "http/1.1" remains.
  EXPECT_EQ(wsALPN(Params{.Network = "ws", .ALPN = V{"h2", "http/1.1", "h3"}}), V{"http/1.1"});
  // With no "http/1.1" in the list the result is empty; the item is not added.
  EXPECT_EQ(wsALPN(Params{.Network = "httpupgrade", .ALPN = V{"h3"}}), V{});
  // Other transports keep their list unchanged. The extra parentheses are needed because the
  // preprocessor would split the macro's arguments at the comma inside the braces.
  EXPECT_EQ(wsALPN(Params{.Network = "grpc", .ALPN = V{"h2", "http/1.1"}}), (V{"h2", "http/1.1"}));
}

}  // namespace
}  // namespace zelk

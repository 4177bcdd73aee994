#include "controller/nodes/parse_links.h"

#include <gtest/gtest.h>

#include "controller/nodes/link_params_check.h"

// Expected parameters are written with designated initializers naming only
// the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelk {
namespace {

using V = std::vector<std::string>;

std::string b64(std::string_view in, bool url = false, bool pad = true) {
  const char* abc = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(v >> s) & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16 | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    if (rest == 2) out.push_back(abc[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

struct Case {
  std::string link;
  Params want;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = ParseLink(c.link);
    ASSERT_FALSE(r.err) << c.link << ": " << r.err.msg();
    test::expectParams(r.value, c.want, c.link);
  }
}

struct ErrCase {
  std::string link;
  std::string msg;  // exact message; "parse " checks only the prefix of a URL reader error
};

void runErrors(const std::vector<ErrCase>& cases) {
  for (const auto& c : cases) {
    auto r = ParseLink(c.link);
    ASSERT_TRUE(r.err) << c.link;
    if (c.msg == "parse ") {
      EXPECT_EQ(r.err.msg().rfind("parse \"", 0), 0u) << c.link << " -> " << r.err.msg();
    } else {
      EXPECT_EQ(r.err.msg(), c.msg) << c.link;
    }
  }
}

const char* kID = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(ParseLink, SchemeDispatchAndGeneralErrors) {
  runErrors({
      {"://host", "не ссылка"},
      {"just text", "не ссылка"},
      {"", "не ссылка"},
      {"hysteria://pw@h:443", "протокол hysteria не поддерживается"},
      {"HTTP://h:80", "протокол http не поддерживается"},
      {"vless://id@h:443#%zz", "parse "},
      {"vless://id@h:443/\x01", "parse "},
  });
}

TEST(ParseLink, VlessAndTrojan) {
  std::string id = kID;
  runCases({
      {"  vless://" + id +
           "@example.com:443?type=ws&security=tls&path=%2Fws%3Fed%3D2048&host=cdn.example.com"
           "&sni=sni.example.com&alpn=h2,http/1.1&fp=chrome&encryption=none&packetEncoding=xudp"
           "#%D0%A3%D0%B7%D0%B5%D0%BB%201+x \n",
       Params{.Proto = "vless", .Name = "Узел 1+x", .Server = "example.com", .Port = 443, .UUID = id,
              .Encryption = "none", .Network = "ws", .Host = "cdn.example.com", .Path = "/ws?ed=2048",
              .Security = "tls", .SNI = "sni.example.com", .ALPN = V{"h2", "http/1.1"}, .Fingerprint = "chrome",
              .PacketEncoding = "xudp"}},
      // Capitals in the scheme, IPv6 literal, no query: plain TCP without security.
      {"VLESS://" + id + "@[2001:db8::1]:8443",
       Params{.Proto = "vless", .Server = "2001:db8::1", .Port = 8443, .UUID = id, .Network = "tcp",
              .Security = "none"}},
      {"vless://" + id +
           "@203.0.113.9:443?security=REALITY&pbk=PUBKEY&sid=ab12&spx=%2F&sni=www.example.com&fp=firefox"
           "&flow=xtls-rprx-vision&type=raw",
       Params{.Proto = "vless", .Server = "203.0.113.9", .Port = 443, .UUID = id, .Flow = "xtls-rprx-vision",
              .Network = "tcp", .Security = "reality", .SNI = "www.example.com", .Fingerprint = "firefox",
              .PublicKey = "PUBKEY", .ShortID = "ab12", .SpiderX = "/"}},
      // gRPC with only a path takes it as the service name.
      {"vless://id@h:443?type=grpc&path=svc&mode=multi",
       Params{.Proto = "vless", .Server = "h", .Port = 443, .UUID = "id", .Network = "grpc", .Path = "svc",
              .ServiceName = "svc", .Mode = "multi", .Security = "none"}},
      {"vless://id@h:443?type=grpc&path=p&serviceName=s",
       Params{.Proto = "vless", .Server = "h", .Port = 443, .UUID = "id", .Network = "grpc", .Path = "p",
              .ServiceName = "s", .Security = "none"}},
      // Transport names: splithttp, h2; extra only when valid JSON.
      {"vless://id@h:443?type=SplitHTTP&extra=%7B%22a%22%3A1%7D&encryption=mlkem",
       Params{.Proto = "vless", .Server = "h", .Port = 443, .UUID = "id", .Encryption = "mlkem",
              .Network = "xhttp", .Extra = "{\"a\":1}", .Security = "none"}},
      {"vless://id@h:443?type=xhttp&extra=%7Bbad",
       Params{.Proto = "vless", .Server = "h", .Port = 443, .UUID = "id", .Network = "xhttp", .Security = "none"}},
      {"vless://id@h:443?type=h2&host=a.example,b.example",
       Params{.Proto = "vless", .Server = "h", .Port = 443, .UUID = "id", .Network = "http",
              .Host = "a.example,b.example", .Security = "none"}},
      {"vless://id@h:443?type=kcp&headerType=wechat-video&seed=s33d",
       Params{.Proto = "vless", .Server = "h", .Port = 443, .UUID = "id", .Network = "kcp",
              .HeaderType = "wechat-video", .Seed = "s33d", .Security = "none"}},
      // peer stands in for sni; the three insecure keys; ed read as a number; "+" in the query is a blank.
      {"vless://id@h:1?peer=p.example&allow_insecure=yes&ed=2048&path=/a+b",
       Params{.Proto = "vless", .Server = "h", .Port = 1, .UUID = "id", .Network = "tcp", .Path = "/a b",
              .EarlyData = 2048, .Security = "none", .SNI = "p.example", .Insecure = true}},
      {"vless://id@h:1?insecure=true&ed=abc",
       Params{.Proto = "vless", .Server = "h", .Port = 1, .UUID = "id", .Network = "tcp", .Security = "none",
              .Insecure = true}},
      {"vless://id@h:1?allowInsecure=0&insecure=no",
       Params{.Proto = "vless", .Server = "h", .Port = 1, .UUID = "id", .Network = "tcp", .Security = "none"}},
      // The credential is decoded once more; user and password are joined.
      {"vless://ab%252Dcd@h:1",
       Params{.Proto = "vless", .Server = "h", .Port = 1, .UUID = "ab-cd", .Network = "tcp", .Security = "none"}},
      {"vless://ab%25zz@h:1",
       Params{.Proto = "vless", .Server = "h", .Port = 1, .UUID = "ab%zz", .Network = "tcp", .Security = "none"}},
      {"vless://user:pass@h:65535",
       Params{.Proto = "vless", .Server = "h", .Port = 65535, .UUID = "user:pass", .Network = "tcp",
              .Security = "none"}},
      // trojan: TLS unless the link says otherwise; "+" in the password kept.
      {"trojan://pa%2Bss+w@203.0.113.5:443",
       Params{.Proto = "trojan", .Server = "203.0.113.5", .Port = 443, .Password = "pa+ss+w", .Network = "tcp",
              .Security = "tls"}},
      {"trojan://pw@h:443?security=&type=ws",
       Params{.Proto = "trojan", .Server = "h", .Port = 443, .Password = "pw", .Network = "ws", .Security = "tls"}},
      {"trojan://pw@h:443?security=none#%20Имя%20",
       Params{.Proto = "trojan", .Name = "Имя", .Server = "h", .Port = 443, .Password = "pw", .Network = "tcp",
              .Security = "none"}},
      // A raw fragment that does not decode again is kept as is.
      {"trojan://pw@h:443#100%2525",
       Params{.Proto = "trojan", .Name = "100%25", .Server = "h", .Port = 443, .Password = "pw",
              .Network = "tcp", .Security = "tls"}},
  });
  runErrors({
      {"vless://h.example:443", "нет UUID"},
      {"vless://@h.example:443", "нет UUID"},
      {"trojan://h.example:443", "нет пароля"},
      {"vless://id@:443", "нет адреса сервера"},
      {"vless://id@h.example", "неверный порт"},
      {"vless://id@h.example:", "неверный порт"},
      {"vless://id@h.example:0", "неверный порт"},
      {"vless://id@h.example:65536", "неверный порт"},
      {"vless://id@h.example:99999999999999999999", "неверный порт"},
      {"trojan://pw@h.example:44x", "parse "},
      // The host is tested before the port.
      {"vless://id@:0", "нет адреса сервера"},
  });
}

TEST(ParseLink, VMessJSON) {
  auto link = [](const std::string& js) { return "vmess://" + b64(js); };
  std::string full =
      R"({"v":"2","ps":" Узел ","add":"vm.example.com","port":"443","id":"uid","aid":"0","scy":"",)"
      R"("net":"ws","type":"none","host":"cdn","path":"/p?ed=2048","tls":"TLS","sni":"s",)"
      R"("alpn":"h2,http/1.1","fp":"chrome","allowInsecure":"1"})";
  Params base{.Proto = "vmess", .Server = "h", .Port = 443, .UUID = "u", .VMessSec = "auto", .Network = "tcp",
              .Security = "none"};
  auto with = [&](auto f) {
    Params p = base;
    f(p);
    return p;
  };
  runCases({
      {link(full),
       Params{.Proto = "vmess", .Name = "Узел", .Server = "vm.example.com", .Port = 443, .UUID = "uid",
              .VMessSec = "auto", .Network = "ws", .Host = "cdn", .Path = "/p?ed=2048", .EarlyData = 2048,
              .Security = "tls", .SNI = "s", .ALPN = V{"h2", "http/1.1"}, .Fingerprint = "chrome",
              .Insecure = true}},
      // The port as a JSON number and as text give the same port; URL-safe alphabet, no padding, a fragment.
      {"vmess://" + b64(R"({"add":"h","port":443,"id":"u","ps":"n>?"})", true, false) + "#ignored",
       with([](Params& p) { p.Name = "n>?"; })},
      {link(R"({"add":"h","port":" 443 ","id":"u"})"), base},
      {link(R"({"add":"h","port":443,"id":"u","aid":2,"scy":"aes-128-gcm","allowInsecure":true})"),
       with([](Params& p) {
         p.AlterID = 2;
         p.VMessSec = "aes-128-gcm";
         p.Insecure = true;
       })},
      {link(R"({"add":"h","port":443,"id":"u","allowInsecure":false,"net":"","tls":"none"})"), base},
      {link(R"({"add":"h","port":443,"id":"u","net":"tcp","type":"http","host":"a,b","path":"/x"})"),
       with([](Params& p) {
         p.HeaderType = "http";
         p.Host = "a,b";
         p.Path = "/x";
       })},
      {link(R"({"add":"h","port":443,"id":"u","net":"grpc","type":"multi","path":"svc","tls":"Reality"})"),
       with([](Params& p) {
         p.Network = "grpc";
         p.Path = "svc";
         p.ServiceName = "svc";
         p.Mode = "multi";
         p.Security = "reality";
       })},
      {link(R"({"add":"h","port":443,"id":"u","net":"splithttp","type":"packet-up"})"), with([](Params& p) {
         p.Network = "xhttp";
         p.Mode = "packet-up";
       })},
      {link(R"({"add":"h","port":443,"id":"u","net":"KCP","type":"srtp"})"), with([](Params& p) {
         p.Network = "kcp";
         p.HeaderType = "srtp";
       })},
      {link(R"({"add":"h","port":443,"id":"u","net":"h2","type":"ignored"})"),
       with([](Params& p) { p.Network = "http"; })},
      {link(R"({"add":"h","port":443,"id":"u","net":"raw","ps":null,"extra":{"x":[1]}})"), base},
      // Blanks before the JSON text.
      {"vmess://" + b64("  " + std::string(R"({"add":"h","port":443,"id":"u"})")), base},
      // Broken UTF-8 in a text is repaired, not refused.
      {link("{\"add\":\"h\",\"port\":443,\"id\":\"u\",\"ps\":\"a\xff" "b\"}"),
       with([](Params& p) { p.Name = "a\uFFFDb"; })},
  });
  runErrors({
      {link(R"({"add":"h","port":443,"id":"u","ps":5})"), "vmess: неверный JSON"},
      {link(R"({"add":"h","port":443,"id":"u","alpn":["h2"]})"), "vmess: неверный JSON"},
      {link(R"({"add":"h","port":443,"id":"u")"), "vmess: неверный JSON"},
      {link(R"([{"add":"h"}])"), "vmess: неверный JSON"},
      {link("not json at all"), "vmess: неверный JSON"},
      {"vmess://***", "vmess: неверный base64"},
      {"vmess://a", "vmess: неверный base64"},
      {link(R"({"port":443,"id":"u"})"), "vmess: неполные данные"},
      {link("null"), "vmess: неполные данные"},
      {link(R"({"add":"h","port":0,"id":"u"})"), "vmess: неполные данные"},
      {link(R"({"add":"h","port":"x","id":"u"})"), "vmess: неполные данные"},
      {link(R"({"add":"h","port":443,"id":""})"), "vmess: неполные данные"},
      {link(R"({"add":"h","port":65536,"id":"u"})"), "неверный порт"},
      {link(R"({"add":"h","port":"70000","id":"u"})"), "неверный порт"},
  });
}

TEST(ParseLink, VMessURLForm) {
  runCases({
      {"vmess://uid@vm.example.com:443?type=ws&security=tls&path=%2Fws&encryption=aes-128-gcm#Имя",
       Params{.Proto = "vmess", .Name = "Имя", .Server = "vm.example.com", .Port = 443, .UUID = "uid",
              .VMessSec = "aes-128-gcm", .Network = "ws", .Path = "/ws", .Security = "tls"}},
      {"vmess://uid@h:8080",
       Params{.Proto = "vmess", .Server = "h", .Port = 8080, .UUID = "uid", .VMessSec = "auto", .Network = "tcp",
              .Security = "none"}},
  });
  runErrors({{"vmess://uid@h:0", "неверный порт"}});
}

TEST(ParseLink, Shadowsocks) {
  Params base{.Proto = "ss", .Name = "n", .Server = "192.0.2.7", .Port = 8388, .Password = "pa:ss@w",
              .Method = "aes-256-gcm"};
  auto with = [&](auto f) {
    Params p = base;
    f(p);
    return p;
  };
  runCases({
      {"ss://" + b64("aes-256-gcm:pa:ss@w") + "@192.0.2.7:8388#n", base},
      {"ss://" + b64("AES-256-GCM:pa:ss@w", true, false) + "@192.0.2.7:8388/#n", base},
      // The same credential percent-encoded; "+" stays "+".
      {"ss://AES-256-GCM%3Apa%3Ass%40w@192.0.2.7:8388#n", base},
      {"ss://aes-256-gcm:pa+ss@192.0.2.7:8388#n", with([](Params& p) { p.Password = "pa+ss"; })},
      // The older all-base64 form, with an IPv6 address.
      {"ss://" + b64("aes-256-gcm:pa:ss@w@[2001:db8::2]:8388") + "#n",
       with([](Params& p) { p.Server = "2001:db8::2"; })},
      // Name decoding: escapes decoded, "+" kept, a broken escape gives no name.
      {"ss://" + b64("aes-256-gcm:pa:ss@w") + "@192.0.2.7:8388#%D0%98%D0%BC%D1%8F+1",
       with([](Params& p) { p.Name = "Имя+1"; })},
      {"ss://" + b64("aes-256-gcm:pa:ss@w") + "@192.0.2.7:8388#bad%zz", with([](Params& p) { p.Name = ""; })},
      // Plugins: the ";" must be escaped, else the pair is dropped.
      {"ss://" + b64("aes-256-gcm:pa:ss@w") +
           "@192.0.2.7:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example&uot=1#n",
       with([](Params& p) {
         p.Plugin = "obfs-local";
         p.PluginOpts = "obfs=http;obfs-host=cdn.example";
         p.UDPOverTCP = true;
       })},
      {"ss://" + b64("aes-256-gcm:pa:ss@w") + "@192.0.2.7:8388?plugin=obfs-local;obfs=http#n", base},
      {"ss://" + b64("aes-256-gcm:pa:ss@w") + "@192.0.2.7:8388?plugin=v2ray-plugin&udp-over-tcp=true#n",
       with([](Params& p) {
         p.Plugin = "v2ray-plugin";
         p.UDPOverTCP = true;
       })},
  });
  runErrors({
      {"ss://" + b64("aes-256-gcm:pw") + "@192.0.2.7:0#n", "ss: неверный порт"},
      {"ss://" + b64("aes-256-gcm:pw") + "@192.0.2.7:65536", "ss: неверный порт"},
      {"ss://" + b64("aes-256-gcm:pw") + "@192.0.2.7:abc", "ss: неверный порт"},
      {"ss://" + b64("aes-256-gcm:pw") + "@192.0.2.7", "ss: неверный адрес"},
      {"ss://" + b64("aes-256-gcm:pw") + "@2001:db8::1:443", "ss: неверный адрес"},
      {"ss://" + b64("aes-256-gcm:pw") + "@:8388", "ss: неверный адрес"},
      {"ss://" + b64("aes-256-gcm:pw@192.0.2.7:0"), "ss: неверный порт"},
      {"ss://" + b64("aes-256-gcm:pw 192.0.2.7:8388"), "ss: неверный формат"},
      {"ss://not*base64", "ss: неверный формат"},
      {"ss://" + b64("aes-256-gcm") + "@192.0.2.7:8388", "ss: нет метода/пароля"},
  });
}

TEST(ParseLink, Hysteria2) {
  Params base{.Proto = "hysteria2", .Server = "h.example", .Port = 443, .Password = "pw", .Security = "tls"};
  auto with = [&](auto f) {
    Params p = base;
    f(p);
    return p;
  };
  runCases({
      {"hy2://pw@h.example:8443?sni=s&obfs=salamander&obfs-password=op&insecure=1&alpn=h3&fp=chrome"
       "&upmbps=100mbps&downmbps=%20200%20#Имя",
       with([](Params& p) {
         p.Name = "Имя";
         p.Port = 8443;
         p.SNI = "s";
         p.ALPN = V{"h3"};
         p.Fingerprint = "chrome";
         p.Insecure = true;
         p.Obfs = "salamander";
         p.ObfsPassword = "op";
         p.UpMbps = 100;
         p.DownMbps = 200;
       })},
      {"hysteria2://pw@h.example", base},
      {"hysteria2://pw@h.example/?upmbps=100MBPS&allowInsecure=true",
       with([](Params& p) { p.Insecure = true; })},
      // Port hopping in the host part; the first field is the port.
      {"hysteria2://pw@192.0.2.1:443,5000-6000/?sni=x#hop",
       with([](Params& p) {
         p.Name = "hop";
         p.Server = "192.0.2.1";
         p.SNI = "x";
         p.HopPorts = "443,5000-6000";
       })},
      {"hy2://pw@my-host.example:5000-6000?hop_interval=30", with([](Params& p) {
         p.Server = "my-host.example";
         p.Port = 5000;
         p.HopPorts = "5000-6000";
         p.HopInterval = "30";
       })},
      {"hy2://pw@h.example:,7000?hopInterval=15s", with([](Params& p) {
         p.Port = 7000;
         p.HopPorts = ",7000";
         p.HopInterval = "15s";
       })},
      // mport overrides the list in the host part.
      {"hy2://pw@h.example:443,444?mport=20000-30000", with([](Params& p) { p.HopPorts = "20000-30000"; })},
      // The host part starts after the first "@"; the user information still ends at the last one.
      {"hy2://p@ss@h.example:443,5000-6000", with([](Params& p) {
         p.Password = "p@ss";
         p.HopPorts = "443,5000-6000";
       })},
      {"hy2://pw@[2001:db8::1]:443,5000-6000", with([](Params& p) {
         p.Server = "2001:db8::1";
         p.HopPorts = "443,5000-6000";
       })},
      // The password: user and password joined, decoded once more; a failed second decoding keeps the text.
      {"hy2://us%2541:p+w@h.example", with([](Params& p) { p.Password = "usA:p+w"; })},
      {"hy2://a%25zz@h.example", with([](Params& p) { p.Password = "a%zz"; })},
      {"hy2://h.example:443", with([](Params& p) { p.Password = ""; })},
  });
  runErrors({
      {"hy2://pw@:443", "hy2: нет адреса"},
      {"hy2://pw@h.example:0", "неверный порт"},
      {"hy2://pw@h.example:65536", "неверный порт"},
      {"hy2://pw@h.example:99999999999999999999", "неверный порт"},
      {"hy2://pw@h.example:443,70000", "неверный порт"},
      {"hy2://pw@h.example:443,0-10", "неверный порт"},
      {"hy2://pw@h.example:,-", "неверный порт"},
      {"hy2://pw@h.example:443?mport=abc", "неверный порт"},
      {"hy2://pw@h.example:443?mport=5000-", "неверный порт"},
      {"hy2://pw@h.example:443?mport=5000-6000-7000", "неверный порт"},
      {"hy2://pw@h.example:443?mport=5000%20-%206000", "неверный порт"},
      // Without "@" the host part cannot be rebuilt.
      {"hy2://h.example:443,5000", "parse "},
  });
}

TEST(ParseLink, TuicAnyTLSSocksWireGuard) {
  runCases({
      {"tuic://uid:pa%2525ss@h.example:443?sni=s&alpn=h3&congestion_control=bbr&udp_relay_mode=native"
       "&allow_insecure=1#t",
       Params{.Proto = "tuic", .Name = "t", .Server = "h.example", .Port = 443, .UUID = "uid", .Password = "pa%ss",
              .Security = "tls", .SNI = "s", .ALPN = V{"h3"}, .Insecure = true, .Congestion = "bbr",
              .UDPRelayMode = "native"}},
      {"tuic://uid:pa%25zz@h.example:443",
       Params{.Proto = "tuic", .Server = "h.example", .Port = 443, .UUID = "uid", .Password = "pa%zz",
              .Security = "tls"}},
      {"anytls://p%2540ss@h.example:443?sni=s&fp=chrome&alpn=h2&allowInsecure=1#a",
       Params{.Proto = "anytls", .Name = "a", .Server = "h.example", .Port = 443, .Password = "p@ss",
              .Security = "tls", .SNI = "s", .ALPN = V{"h2"}, .Fingerprint = "chrome", .Insecure = true}},
      {"anytls://h.example:443",
       Params{.Proto = "anytls", .Server = "h.example", .Port = 443, .Security = "tls"}},
      {"socks5://user:p%40ss@h.example:1080#s",
       Params{.Proto = "socks", .Name = "s", .Server = "h.example", .Port = 1080, .Password = "p@ss",
              .Username = "user"}},
      {"socks://" + b64("user:pa:ss", false, false) + "@h.example:1080",
       Params{.Proto = "socks", .Server = "h.example", .Port = 1080, .Password = "pa:ss", .Username = "user"}},
      {"socks5h://user@h.example:1080",
       Params{.Proto = "socks", .Server = "h.example", .Port = 1080, .Username = "user"}},
      {"SOCKS5H://h.example:1080", Params{.Proto = "socks", .Server = "h.example", .Port = 1080}},
      {"wireguard://priv%252Bkey%3D@h.example:51820?publickey=PUB&presharedkey=PSK&address=10.0.0.2,fd00::2,"
       "10.1.0.2/24&reserved=1,%202,x&mtu=1280#wg",
       Params{.Proto = "wireguard", .Name = "wg", .Server = "h.example", .Port = 51820, .PrivateKey = "priv+key=",
              .PeerPublicKey = "PUB", .PreSharedKey = "PSK",
              .LocalAddress = V{"10.0.0.2/32", "fd00::2/128", "10.1.0.2/24"}, .Reserved = {1, 2, 0}, .MTU = 1280}},
      {"wg://k%25zz@h.example:51820?public_key=PUB&ip=10.0.0.2",
       Params{.Proto = "wireguard", .Server = "h.example", .Port = 51820, .PrivateKey = "k%zz",
              .PeerPublicKey = "PUB", .LocalAddress = V{"10.0.0.2/32"}}},
  });
  runErrors({
      {"tuic://:pw@h.example:443", "tuic: нет UUID"},
      {"tuic://uid:pw@h.example", "неверный порт"},
      {"anytls://pw@:443", "нет адреса сервера"},
      {"socks://u:p@h.example:70000", "неверный порт"},
      {"wg://@h.example:51820?publickey=PUB&address=10.0.0.2", "wireguard: неполные данные"},
      {"wg://k@h.example:51820?address=10.0.0.2", "wireguard: неполные данные"},
      {"wg://k@h.example:51820?publickey=PUB&address=,", "wireguard: неполные данные"},
  });
}

TEST(RawToInt, NumbersAndQuotedNumbers) {
  EXPECT_EQ(rawToInt("443"), 443);
  EXPECT_EQ(rawToInt(" \"443\" "), 443);
  EXPECT_EQ(rawToInt("\"\"443\"\""), 443);
  EXPECT_EQ(rawToInt("443.0"), 0);
  EXPECT_EQ(rawToInt("null"), 0);
  EXPECT_EQ(rawToInt(""), 0);
}

TEST(ValidHopPorts, PortsAndRanges) {
  for (const char* ok : {"", "443", "443,5000-6000", " 1 , 65535-65535 ", "6000-5000", ",,443"}) {
    EXPECT_TRUE(validHopPorts(ok)) << ok;
  }
  for (const char* bad : {"0", "65536", "a", "5000-", "-5000", "1-2-3", "5000:6000", "+443", "1 - 2"}) {
    EXPECT_FALSE(validHopPorts(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelk

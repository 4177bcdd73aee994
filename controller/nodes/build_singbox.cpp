/*
 * Translates link parameters into the JSON object sing-box expects for one outbound, or for a
 * WireGuard endpoint. BuildSingBox branches on the protocol, and the branches share the TLS and
 * transport helpers. What sing-box cannot express comes back as an error, which lets the caller
 * try xray, while some unknown values, such as a VMess cipher or a fingerprint, are replaced by a
 * default. The server name, fingerprint and ALPN rules also serve the xray builder, so a change to
 * them affects both cores.
 */
#include "controller/nodes/build_singbox.h"

#include <arpa/inet.h>

#include "common/gostr.h"

namespace zelk {

namespace {

// The 16 bytes hold the larger of the two results, an IPv6 address. An address in square brackets
// does not parse and counts as a name.
bool isIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

template <class T>
Result<T> failWith(std::string msg) {
  Result<T> r;
  r.err = Error(std::move(msg));
  return r;
}

json wsTransport(const Params& p) {
  json t = {{"type", "ws"}};
  std::string path = p.Path;
  int64_t early = p.EarlyData;
  // Links may carry the early data size inside the path: "/ws?ed=2048" gives path "/ws" and size
  // 2048. The suffix is cut off even when its number does not parse; the size then stays
  // p.EarlyData.
  if (size_t ed = path.find("?ed="); ed != std::string::npos) {
    early = atoiDef(std::string_view(path).substr(ed + 4), p.EarlyData);
    path.resize(ed);
  }
  t["path"] = path.empty() ? "/" : path;
  if (!p.Host.empty()) t["headers"] = {{"Host", p.Host}};
  if (early > 0) {
    t["max_early_data"] = early;
    // xray servers look for early data in this header, so it is the default when the link names
    // none.
    t["early_data_header_name"] = p.EarlyHeader.empty() ? "Sec-WebSocket-Protocol" : p.EarlyHeader;
  }
  return t;
}

Error addShadowsocksPlugin(const Params& p, json& o) {
  if (p.Plugin.empty()) return {};
  std::string name = p.Plugin;
  // Links use several names for the same plugin; they are brought to the one sing-box knows. The
  // error below still quotes the name from the link.
  if (name == "simple-obfs" || name == "obfs") name = "obfs-local";
  if (name != "obfs-local" && name != "v2ray-plugin") return errorf("плагин {} не поддерживается", p.Plugin);
  o["plugin"] = name;
  o["plugin_opts"] = p.PluginOpts;
  return {};
}

// A decimal integer of at least 0 with an optional sign and no blanks around
// it, fitting 64 bits ("+30" counts; "30s" and " 30" do not).
bool isNonNegativeDecimal(std::string_view s) {
  // -1 stands for text that does not parse, and a real negative number fails the same test.
  return !s.empty() && trimSpace(s) == s && atoiDef(s, -1) >= 0;
}

void addHysteria2Extras(const Params& p, json& o) {
  if (!p.HopPorts.empty()) {
    json ports = json::array();
    for (std::string item : splitCSV(p.HopPorts)) {
      for (char& c : item) {
        if (c == '-') c = ':';
      }
      // sing-box takes ranges here, so a single port becomes a range of one: "20000-30000,443"
      // gives "20000:30000" and "443:443".
      if (item.find(':') == std::string::npos) item = item + ":" + item;
      ports.push_back(item);
    }
    o["server_ports"] = ports;
    if (!p.HopInterval.empty()) {
      // The interval is a duration with a unit: a bare "30" becomes "30s", while "30s" passes
      // unchanged.
      o["hop_interval"] = isNonNegativeDecimal(p.HopInterval) ? p.HopInterval + "s" : p.HopInterval;
    }
  }
  if (p.UpMbps > 0) o["up_mbps"] = p.UpMbps;
  if (p.DownMbps > 0) o["down_mbps"] = p.DownMbps;
  if (!p.Obfs.empty() && p.Obfs != "none") {
    o["obfs"] = {{"type", "salamander"}, {"password", p.ObfsPassword}};
  }
}

json wireguardEndpoint(const Params& p) {
  json peer = {{"address", p.Server},
               {"port", p.Port},
               {"public_key", p.PeerPublicKey},
               {"allowed_ips", {"0.0.0.0/0", "::/0"}}};
  if (!p.PreSharedKey.empty()) peer["pre_shared_key"] = p.PreSharedKey;
  // The field is exactly three bytes in the WireGuard header; a list of another length is left
  // out.
  if (p.Reserved.size() == 3) peer["reserved"] = p.Reserved;
  json e = {{"type", "wireguard"},
            {"address", p.LocalAddress},
            {"private_key", p.PrivateKey},
            {"peers", json::array({peer})}};
  if (p.MTU > 0) e["mtu"] = p.MTU;
  return e;
}

// "tls" and "transport" of vless, vmess and trojan.
Error addTLSAndTransport(const Params& p, json& o) {
  if (auto tls = sbTLS(p, false)) o["tls"] = std::move(*tls);
  auto tr = sbTransport(p);
  // On an error o may already hold "tls"; the callers drop the whole object then.
  if (tr.err) return tr.err;
  if (tr.value) o["transport"] = std::move(*tr.value);
  return {};
}

}  // namespace

std::string serverName(const Params& p) {
  if (!p.SNI.empty()) return p.SNI;
  if (!p.Host.empty() &&
      (p.Network == "ws" || p.Network == "httpupgrade" || p.Network == "http" || p.Network == "xhttp")) {
    // With several hosts the first one serves: "a.com, b.com" gives "a.com". Without a comma find
    // returns npos and substr takes the whole string.
    return trimSpace(std::string_view(p.Host).substr(0, p.Host.find(',')));
  }
  // TLS server names are host names, so an address gives "" and the callers decide whether to omit
  // the field.
  if (isIPLiteral(p.Server)) return "";
  return p.Server;
}

std::string normFingerprint(std::string_view fp) {
  std::string f = toLower(trimSpace(fp));
  if (f.empty() || f == "none") return "";
  static const char* const known[] = {"qq",     "360",    "ios",     "edge",    "chrome",
                                      "random", "safari", "android", "firefox", "randomized"};
  for (const char* k : known) {
    if (f == k) return f;
  }
  if (f == "randomizedalpn" || f == "randomizednoalpn") return "randomized";
  return "chrome";
}

// The upgrade handshake used here belongs to HTTP/1.1; if the server picked h2, it would fail.
// {"h2", "http/1.1"} becomes {"http/1.1"}, and a list of "h2" alone becomes empty, which makes the
// callers leave "alpn" out.
std::vector<std::string> wsALPN(const Params& p) {
  if (p.Network != "ws" && p.Network != "httpupgrade") return p.ALPN;
  std::vector<std::string> out;
  for (const std::string& a : p.ALPN) {
    if (a != "h2" && a != "h3") out.push_back(a);
  }
  return out;
}

std::optional<json> sbTLS(const Params& p, bool force) {
  std::string sec = p.Security;
  // After this a forced call has "tls" or "reality", so it always returns an object; BuildSingBox
  // relies on that when it dereferences the result unchecked.
  if (force && sec != "reality") sec = "tls";
  if (sec != "tls" && sec != "reality") return std::nullopt;
  json t = {{"enabled", true}};
  if (std::string sn = serverName(p); !sn.empty()) t["server_name"] = sn;
  if (p.Insecure && sec == "tls") t["insecure"] = true;
  if (auto alpn = wsALPN(p); !alpn.empty() && sec == "tls") t["alpn"] = alpn;
  std::string fp = normFingerprint(p.Fingerprint);
  // sing-box's REALITY client works through uTLS, so a fingerprint is needed even when the link
  // gives none.
  if (sec == "reality" && fp.empty()) fp = "chrome";
  if (!fp.empty()) t["utls"] = {{"enabled", true}, {"fingerprint", fp}};
  if (sec == "reality") {
    t["reality"] = {{"enabled", true}, {"public_key", p.PublicKey}, {"short_id", p.ShortID}};
  }
  return t;
}

// There are three outcomes: an object, an empty value for plain TCP, and an error. Callers check
// the error first, since an empty value alone would read as plain TCP.
Result<std::optional<json>> sbTransport(const Params& p) {
  Result<std::optional<json>> r;
  const std::string& n = p.Network;
  if (n == "ws") {
    r.value = wsTransport(p);
  } else if (n == "tcp" || n.empty()) {
    std::string h = toLower(p.HeaderType);
    // sing-box has no header disguise for raw TCP; ignoring it would build a node that the server
    // does not understand.
    if (!h.empty() && h != "none") r.err = errorf("tcp header {}", p.HeaderType);
  } else if (n == "grpc") {
    r.value = json{{"type", "grpc"}, {"service_name", p.ServiceName}};
  } else if (n == "http") {
    json t = {{"type", "http"}};
    if (auto hosts = splitCSV(p.Host); !hosts.empty()) t["host"] = hosts;
    if (!p.Path.empty()) t["path"] = p.Path;
    r.value = std::move(t);
  } else if (n == "quic") {
    r.value = json{{"type", "quic"}};
  } else if (n == "httpupgrade") {
    json t = {{"type", "httpupgrade"}, {"path", p.Path.empty() ? "/" : p.Path}};
    if (!p.Host.empty()) t["host"] = p.Host;
    r.value = std::move(t);
  } else {
    r.err = errorf("транспорт {}", n);
  }
  return r;
}

Result<SingBoxFragment> BuildSingBox(const Params& p) {
  using R = SingBoxFragment;
  // WireGuard is an endpoint in sing-box, not an outbound; the kind tells the two apart, as the
  // object alone goes into a different list.
  if (p.Proto == "wireguard") return {{wireguardEndpoint(p), "endpoint"}, {}};

  json o = {{"server", p.Server}, {"server_port", p.Port}};
  if (p.Proto == "ss") {
    o["type"] = "shadowsocks";
    o["method"] = p.Method;
    o["password"] = p.Password;
    if (Error err = addShadowsocksPlugin(p, o)) return failWith<R>(err.msg());
    if (p.UDPOverTCP) o["udp_over_tcp"] = true;
  } else if (p.Proto == "http") {
    o["type"] = "http";
    // A password without a user name is dropped, here and for socks.
    if (!p.Username.empty()) {
      o["username"] = p.Username;
      o["password"] = p.Password;
    }
    if (auto tls = sbTLS(p, false)) o["tls"] = std::move(*tls);
  } else if (p.Proto == "socks") {
    o["type"] = "socks";
    o["version"] = "5";
    if (!p.Username.empty()) {
      o["username"] = p.Username;
      o["password"] = p.Password;
    }
  } else if (p.Proto == "vless") {
    o["type"] = "vless";
    o["uuid"] = p.UUID;
    // sing-box knows this one flow, so variants such as "xtls-rprx-vision-udp443" are reduced to
    // it.
    if (!p.Flow.empty()) o["flow"] = "xtls-rprx-vision";
    if (p.PacketEncoding == "xudp" || p.PacketEncoding == "packetaddr") o["packet_encoding"] = p.PacketEncoding;
    if (Error err = addTLSAndTransport(p, o)) return failWith<R>(err.msg());
  } else if (p.Proto == "vmess") {
    o["type"] = "vmess";
    o["uuid"] = p.UUID;
    std::string sec = toLower(p.VMessSec);
    static const char* const ciphers[] = {"auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305",
                                          "aes-128-ctr"};
    bool known = false;
    for (const char* c : ciphers) known = known || sec == c;
    // An unknown or empty cipher falls back to "auto" instead of failing the node.
    o["security"] = known ? sec : "auto";
    if (p.AlterID > 0) o["alter_id"] = p.AlterID;
    if (Error err = addTLSAndTransport(p, o)) return failWith<R>(err.msg());
  } else if (p.Proto == "trojan") {
    o["type"] = "trojan";
    o["password"] = p.Password;
    if (Error err = addTLSAndTransport(p, o)) return failWith<R>(err.msg());
  } else if (p.Proto == "anytls") {
    o["type"] = "anytls";
    o["password"] = p.Password;
    o["tls"] = *sbTLS(p, true);
  } else if (p.Proto == "tuic") {
    o["type"] = "tuic";
    o["uuid"] = p.UUID;
    o["password"] = p.Password;
    if (!p.Congestion.empty()) o["congestion_control"] = p.Congestion;
    if (!p.UDPRelayMode.empty()) o["udp_relay_mode"] = p.UDPRelayMode;
    json tls = *sbTLS(p, true);
    // TUIC runs over QUIC, where ALPN is mandatory; "h3" is the usual choice when the link names
    // none.
    if (p.ALPN.empty()) tls["alpn"] = {"h3"};
    // uTLS imitates browser handshakes of TLS over TCP, which do not apply to QUIC; hysteria2
    // drops the block for the same reason.
    tls.erase("utls");
    o["tls"] = std::move(tls);
  } else if (p.Proto == "hysteria2") {
    o["type"] = "hysteria2";
    o["password"] = p.Password;
    addHysteria2Extras(p, o);
    json tls = *sbTLS(p, true);
    tls.erase("utls");
    o["tls"] = std::move(tls);
  } else {
    return failWith<R>(fmt::format("протокол {}", p.Proto));
  }
  return {{std::move(o), "outbound"}, {}};
}

}  // namespace zelk

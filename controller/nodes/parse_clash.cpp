// Clash proxy entries to link parameters.
#include <utility>

#include "common/gostr.h"
#include "controller/nodes/build.h"
#include "controller/nodes/parse_sub.h"
#include "controller/nodes/textfuncs.h"
#include "controller/nodes/yaml.h"

namespace zelk {

namespace {

Result<Params> fail(std::string msg) { return {Params{}, Error(std::move(msg))}; }

// atoiDef of the first blank-separated word ("100 Mbps" gives 100).
int64_t firstWordInt(const std::string& s) {
  // Blanks in front are trimmed first, so the word starts at index 0 and end is its length.
  std::string_view t = trimSpaceView(s);
  size_t end = 0;
  while (end < t.size() && t[end] != ' ' && t[end] != '\t' && t[end] != '\n' && t[end] != '\r' && t[end] != '\v' &&
         t[end] != '\f')
    end++;
  return atoiDef(t.substr(0, end), 0);
}

// Reads the network name and its option block into p. A name without a branch below is kept in
// lower case with no options.
void transport(Params& p, const json& e) {
  p.Network = toLower(ms(e, "network"));
  if (p.Network.empty()) p.Network = "tcp";
  if (p.Network == "h2") {
    // The names cross over: Clash "h2" is "http" here, while Clash "http" becomes "tcp" with an
    // http header further down. The else-if chain keeps the value set here from reaching that
    // later branch.
    p.Network = "http";
    const json& o = mm(e, "h2-opts");
    p.Host = join(mlist(o, "host"), ",");
    p.Path = ms(o, "path");
  } else if (p.Network == "ws") {
    const json& o = mm(e, "ws-opts");
    p.Path = ms(o, "path");
    // Both spellings are looked up, since YAML keys are case-sensitive.
    p.Host = ms(mm(o, "headers"), {"Host", "host"});
    p.EarlyData = atoiDef(ms(o, "max-early-data"), 0);
    p.EarlyHeader = ms(o, "early-data-header-name");
    // Decided after the ws options are read, so an upgrade entry keeps the path and host found
    // there.
    if (truthy(ms(o, "v2ray-http-upgrade"))) p.Network = "httpupgrade";
  } else if (p.Network == "grpc") {
    p.ServiceName = ms(mm(e, "grpc-opts"), "grpc-service-name");
  } else if (p.Network == "http") {
    p.Network = "tcp";
    const json& o = mm(e, "http-opts");
    p.HeaderType = "http";
    p.Host = join(mlist(mm(o, "headers"), "Host"), ",");
    p.Path = join(mlist(o, "path"), ",");
  } else if (p.Network == "xhttp" || p.Network == "splithttp") {
    p.Network = "xhttp";
    const json& o = mm(e, "xhttp-opts");
    p.Path = ms(o, "path");
    p.Host = ms(o, "host");
    p.Mode = ms(o, "mode");
  }
}

// Translates the Clash plugin block to a plugin name and one option text joined by ";". No plugin
// is a success; an unknown one fails, and with it the whole entry.
Error ssPlugin(Params& p, const json& e) {
  std::string plugin = ms(e, "plugin");
  const json& o = mm(e, "plugin-opts");
  if (plugin.empty()) return {};
  if (plugin == "obfs") {
    p.Plugin = "obfs-local";
    // Mode http with host h gives "obfs=http;obfs-host=h".
    p.PluginOpts = "obfs=" + ms(o, "mode");
    if (std::string host = ms(o, "host"); !host.empty()) p.PluginOpts += ";obfs-host=" + host;
    return {};
  }
  if (plugin == "v2ray-plugin") {
    p.Plugin = "v2ray-plugin";
    // Mode websocket with tls, host h and path /p gives "mode=websocket;tls;host=h;path=/p". Empty
    // options are left out.
    std::vector<std::string> opts{"mode=" + ms(o, "mode")};
    if (truthy(ms(o, "tls"))) opts.push_back("tls");
    if (std::string host = ms(o, "host"); !host.empty()) opts.push_back("host=" + host);
    if (std::string path = ms(o, "path"); !path.empty()) opts.push_back("path=" + path);
    p.PluginOpts = join(opts, ";");
    return {};
  }
  return errorf("плагин {} не поддерживается", plugin);
}

}  // namespace

// Reads the fields common to the types first, then those of the entry's own type, which may adjust
// the common ones. On failure the returned Params is empty, so a caller that wants the name has to
// take it from the entry.
Result<Params> clashToParams(const json& e) {
  Params p;
  std::string type = toLower(ms(e, "type"));
  p.Name = ms(e, "name");
  p.Server = ms(e, "server");
  // An absent port becomes 0 and is judged at the end, because hysteria2 can still fill it in.
  p.Port = atoiDef(ms(e, "port"), 0);
  if (p.Server.empty()) return fail("нет server");

  p.SNI = ms(e, {"servername", "sni"});
  p.Insecure = truthy(ms(e, "skip-cert-verify"));
  p.Fingerprint = ms(e, "client-fingerprint");
  p.ALPN = mlist(e, "alpn");
  // A filled reality-opts block decides the security by itself; the tls flag is not consulted
  // then.
  if (const json& ro = mm(e, "reality-opts"); !ro.empty()) {
    p.Security = "reality";
    p.PublicKey = ms(ro, "public-key");
    p.ShortID = ms(ro, "short-id");
  } else {
    p.Security = truthy(ms(e, "tls")) ? "tls" : "none";
  }
  // Runs before the type is looked at, so types without a transport of their own also carry
  // Network, "tcp" by default.
  transport(p, e);

  if (type == "ss") {
    p.Proto = "ss";
    p.Method = ms(e, "cipher");
    p.Password = ms(e, "password");
    p.UDPOverTCP = truthy(ms(e, "udp-over-tcp"));
    if (Error err = ssPlugin(p, e)) return {Params{}, err};
  } else if (type == "http") {
    p.Proto = "http";
    p.Username = ms(e, "username");
    p.Password = ms(e, "password");
  } else if (type == "tuic") {
    p.Proto = "tuic";
    p.UUID = ms(e, "uuid");
    p.Password = ms(e, "password");
    p.Congestion = ms(e, "congestion-controller");
    p.UDPRelayMode = ms(e, "udp-relay-mode");
  } else if (type == "vless") {
    p.Proto = "vless";
    p.UUID = ms(e, "uuid");
    p.Flow = ms(e, "flow");
    p.Encryption = ms(e, "encryption");
    // Assigned only when present, so an absent key keeps the value Params starts with.
    if (std::string pe = ms(e, "packet-encoding"); !pe.empty()) p.PacketEncoding = pe;
  } else if (type == "vmess") {
    p.Proto = "vmess";
    p.UUID = ms(e, "uuid");
    p.AlterID = atoiDef(ms(e, "alterId"), 0);
    p.VMessSec = ms(e, "cipher");
  } else if (type == "anytls") {
    p.Proto = "anytls";
    p.Password = ms(e, "password");
  } else if (type == "socks5") {
    p.Proto = "socks";
    p.Username = ms(e, "username");
    p.Password = ms(e, "password");
  } else if (type == "trojan") {
    p.Proto = "trojan";
    p.Password = ms(e, "password");
    // An entry without a tls flag arrives here as "none", but Trojan runs over TLS. "reality" set
    // above is left alone.
    if (p.Security == "none") p.Security = "tls";
  } else if (type == "hysteria2") {
    p.Proto = "hysteria2";
    p.Password = ms(e, {"password", "auth"});
    p.HopPorts = ms(e, "ports");
    p.Obfs = ms(e, "obfs");
    p.ObfsPassword = ms(e, "obfs-password");
    p.UpMbps = firstWordInt(ms(e, "up"));
    p.DownMbps = firstWordInt(ms(e, "down"));
    // An entry may give just the hop list in "ports", so a port of 0 is filled in before the
    // common range check.
    if (p.Port == 0) p.Port = 443;
    // One bad hop port would make the core refuse the whole document.
    if (!validHopPorts(p.HopPorts)) return fail("неверный порт");
  } else if (type == "wireguard") {
    p.Proto = "wireguard";
    p.PrivateKey = ms(e, "private-key");
    p.PeerPublicKey = ms(e, "public-key");
    p.PreSharedKey = ms(e, "pre-shared-key");
    if (std::string ip = ms(e, "ip"); !ip.empty()) {
      // A bare address becomes a prefix that covers that one address: /32 for IPv4, /128 for IPv6
      // below.
      p.LocalAddress.push_back(ip.find('/') == std::string::npos ? ip + "/32" : ip);
    }
    if (std::string ip6 = ms(e, "ipv6"); !ip6.empty()) {
      p.LocalAddress.push_back(ip6.find('/') == std::string::npos ? ip6 + "/128" : ip6);
    }
    for (const std::string& piece : mlist(e, "reserved")) p.Reserved.push_back(atoiDef(piece, 0));
    p.MTU = atoiDef(ms(e, "mtu"), 0);
  } else {
    return {Params{}, errorf("тип {} не поддерживается", type)};
  }

  // Placed after the type branches so that it sees the final port, including the hysteria2
  // default.
  if (p.Port < 1 || p.Port > 65535) return fail("неверный порт");
  return {std::move(p), Error()};
}

// Converts each entry on its own: one that fails leaves a warning with its name, and the rest go
// on. Nodes keep the order of the document.
ParsedSub parseClash(std::string_view text, std::string_view subID) {
  ParsedSub r;
  std::vector<json> entries = ParseClashProxies(text);
  r.nodes.reserve(entries.size());
  for (json& entry : entries) {
    auto p = clashToParams(entry);
    if (p.err) {
      // The name comes from the entry, as the failed result holds none. In the next branch p.value
      // is filled and can be used.
      r.warnings.push_back(ms(entry, "name") + ": " + p.err.msg());
    } else if (auto n = nodeFromParams(p.value, subID); n.err) {
      r.warnings.push_back(p.value.Name + ": " + n.err.msg());
    } else {
      r.nodes.push_back(std::move(n.value));
    }
    entry = json();  // a read entry's memory goes back while the nodes grow
  }
  // Ensures that a result without nodes carries at least one warning to show.
  if (r.nodes.empty() && r.warnings.empty()) r.warnings.push_back("в Clash-конфиге не найдено узлов");
  return r;
}

}  // namespace zelk

/*
 * Translates link parameters into an xray outbound: protocol, settings and, except for
 * Shadowsocks, streamSettings. BuildXray shapes the account part and xrStream adds transport and
 * security. An unsupported protocol or transport is an error, whereas an unknown security value
 * becomes "none". Server name, fingerprint and ALPN come from the sing-box builder's helpers, so
 * both cores present the same TLS identity.
 */
#include "controller/nodes/build_xray.h"

#include "common/gostr.h"
#include "controller/nodes/build_singbox.h"

namespace zelk {

namespace {

Result<json> failWith(std::string msg) {
  Result<json> r;
  r.err = Error(std::move(msg));
  return r;
}

// Splits at every "," keeping empty and untrimmed pieces.
std::vector<std::string> splitAll(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // After the last comma the count is npos and the piece runs to the end: "/a,,/b" gives "/a",
    // "" and "/b". An empty input gives one empty piece, which the caller avoids by passing "/"
    // instead.
    out.push_back(s.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

Error addTransport(const Params& p, json& st) {
  const std::string& n = p.Network;
  if (n == "ws") {
    st["network"] = "ws";
    json ws = {{"path", p.Path.empty() ? "/" : p.Path}};
    if (!p.Host.empty()) ws["host"] = p.Host;
    st["wsSettings"] = std::move(ws);
  } else if (n == "tcp" || n.empty()) {
    // "raw" is xray's newer name for the plain TCP transport.
    st["network"] = "raw";
    if (toLower(p.HeaderType) == "http") {
      json request = {{"path", splitAll(p.Path.empty() ? "/" : p.Path)}};
      if (auto hosts = splitCSV(p.Host); !hosts.empty()) request["headers"] = {{"Host", hosts}};
      st["rawSettings"] = {{"header", {{"type", "http"}, {"request", std::move(request)}}}};
    }
  } else if (n == "kcp") {
    st["network"] = "kcp";
    // The link's header and seed are not carried over; nodeFromParams puts a warning on the node
    // when either is set.
    st["kcpSettings"] = json::object();
  } else if (n == "grpc") {
    st["network"] = "grpc";
    st["grpcSettings"] = {{"serviceName", p.ServiceName}, {"multiMode", p.Mode == "multi"}};
  } else if (n == "xhttp") {
    st["network"] = "xhttp";
    json x = {{"path", p.Path.empty() ? "/" : p.Path}, {"mode", p.Mode.empty() ? "auto" : p.Mode}};
    if (!p.Host.empty()) x["host"] = p.Host;
    if (!p.Extra.empty()) {
      // Extra that is not valid JSON is left out and the node is still built.
      if (auto extra = parseJSON(p.Extra); !extra.err) x["extra"] = std::move(extra.value);
    }
    st["xhttpSettings"] = std::move(x);
  } else if (n == "httpupgrade") {
    st["network"] = "httpupgrade";
    json h = {{"path", p.Path}};
    if (!p.Host.empty()) h["host"] = p.Host;
    st["httpupgradeSettings"] = std::move(h);
  } else {
    return errorf("транспорт {} не поддерживается xray", n);
  }
  return {};
}

void addSecurity(const Params& p, json& st) {
  if (p.Security == "tls") {
    st["security"] = "tls";
    json t = json::object();
    if (std::string sn = serverName(p); !sn.empty()) t["serverName"] = sn;
    if (std::string fp = normFingerprint(p.Fingerprint); !fp.empty()) t["fingerprint"] = fp;
    if (auto alpn = wsALPN(p); !alpn.empty()) t["alpn"] = alpn;
    st["tlsSettings"] = std::move(t);
  } else if (p.Security == "reality") {
    st["security"] = "reality";
    std::string fp = normFingerprint(p.Fingerprint);
    // Unlike the TLS branch, serverName is written even when empty, and the fingerprint falls back
    // to "chrome" because REALITY needs one.
    json r = {{"serverName", serverName(p)},
              {"fingerprint", fp.empty() ? "chrome" : fp},
              {"publicKey", p.PublicKey},
              {"shortId", p.ShortID}};
    if (!p.SpiderX.empty()) r["spiderX"] = p.SpiderX;
    st["realitySettings"] = std::move(r);
  } else {
    st["security"] = "none";
  }
}

}  // namespace

Result<json> xrStream(const Params& p) {
  json st = json::object();
  if (Error err = addTransport(p, st)) return failWith(err.msg());
  addSecurity(p, st);
  return {std::move(st), {}};
}

Result<json> BuildXray(const Params& p) {
  json user;
  // Stays null unless a branch fills it, which marks the protocols that use the "vnext" form
  // below. A new protocol with a "servers" list has to fill it as trojan does, or it would be
  // given a null user.
  json settings;
  if (p.Proto == "vless") {
    user = {{"id", p.UUID}, {"encryption", p.Encryption.empty() ? "none" : p.Encryption}};
    // The flow passes unchanged here, so a variant that the sing-box builder reduces keeps its
    // full name.
    if (!p.Flow.empty()) user["flow"] = p.Flow;
  } else if (p.Proto == "vmess") {
    user = {{"id", p.UUID}, {"alterId", p.AlterID}, {"security", p.VMessSec.empty() ? "auto" : p.VMessSec}};
  } else if (p.Proto == "trojan") {
    json server = {{"address", p.Server}, {"port", p.Port}, {"password", p.Password}};
    settings = {{"servers", json::array({server})}};
  } else if (p.Proto == "ss") {
    // Refusing the plugin matters: without it the node would build but speak plain Shadowsocks to
    // a server that expects the disguise.
    if (!p.Plugin.empty()) return failWith("ss plugin не поддерживается xray");
    json server = {{"address", p.Server}, {"port", p.Port}, {"method", p.Method}, {"password", p.Password}};
    return {json{{"protocol", "shadowsocks"}, {"settings", {{"servers", json::array({server})}}}}, {}};
  } else {
    return failWith(fmt::format("протокол {} не поддерживается xray", p.Proto));
  }
  // vless and vmess arrive here with user filled; trojan already has its settings, and Shadowsocks
  // has returned.
  if (settings.is_null()) {
    json vnext = {{"address", p.Server}, {"port", p.Port}, {"users", json::array({user})}};
    settings = {{"vnext", json::array({vnext})}};
  }
  auto st = xrStream(p);
  if (st.err) return st;
  return {json{{"protocol", p.Proto}, {"settings", std::move(settings)}, {"streamSettings", std::move(st.value)}},
          {}};
}

}  // namespace zelk

/*
 * Turns parsed link parameters into a catalogue node with a stable ID and a serialized fragment
 * for one core. needsXray picks the core to try first; if its builder refuses the parameters, the
 * other one is tried, except for encrypted VLESS. The builders' errors thus steer the choice as
 * well as report failure: a builder that accepted something its core cannot carry would stop the
 * fallback.
 */
#include "controller/nodes/build.h"

#include <openssl/evp.h>

#include "common/gostr.h"
#include "common/jsonutil.h"
#include "controller/nodes/build_singbox.h"
#include "controller/nodes/build_xray.h"

namespace zelk {

namespace {

// The NUL between parts keeps their borders in the digest: {"ab", "c"} and {"a", "bc"} give
// different input. Changing the order, the separator or the length changes the IDs of nodes
// already stored.
template <class Range>
std::string idOf(const Range& parts) {
  std::string joined;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) joined.push_back('\0');
    first = false;
    joined.append(part);
  }
  // Fetched once: an implicit fetch on every digest costs more than the digest.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE] = {};
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), md, &len, sha1 != nullptr ? sha1 : EVP_sha1(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 6; ++i) {
    id.push_back(hex[md[i] >> 4]);
    id.push_back(hex[md[i] & 0xf]);
  }
  return id;
}

}  // namespace

std::string nodeID(std::initializer_list<std::string_view> parts) { return idOf(parts); }
std::string nodeID(const std::vector<std::string>& parts) { return idOf(parts); }

bool needsXray(const Params& p) {
  if (p.Network == "kcp" || p.Network == "xhttp") return true;
  // An empty Network does not match here, but such a node still reaches xray: sing-box refuses the
  // HTTP header and the fallback takes over.
  if (p.Network == "tcp" && toLower(p.HeaderType) == "http") return true;
  return p.Proto == "vless" && !p.Encryption.empty() && p.Encryption != "none";
}

Result<Node> nodeFromParams(const Params& p, std::string_view subID) {
  Result<Node> r;
  Node& n = r.value;
  n.name = p.Name.empty() ? fmt::format("{} {}:{}", p.Proto, p.Server, p.Port) : p.Name;
  // p.Name goes in as parsed, not the default put into n.name. The temporary from to_string lives
  // until the call returns, so the view of it stays valid.
  n.id = nodeID({subID, p.Proto, p.Server, std::to_string(p.Port), p.Name});
  n.sub_id = std::string(subID);
  n.type = p.Proto;
  n.server = p.Server;
  n.port = p.Port;
  n.network = p.Network;
  n.security = p.Security;

  auto useSingBox = [&](SingBoxFragment& f) {
    n.engine = "sing-box";
    n.singbox = dumpJSON(f.obj);
    n.sb_kind = f.kind;
  };
  auto useXray = [&](json& main) {
    n.engine = "xray";
    n.xray = dumpJSON(json{{"main", std::move(main)}});
    if (p.Insecure && p.Security == "tls") {
      n.warn = "allowInsecure не поддерживается новым xray — нужен валидный сертификат";
    }
    if (p.Network == "kcp" && ((!p.HeaderType.empty() && p.HeaderType != "none") || !p.Seed.empty())) {
      n.warn = "mKCP header/seed не переносятся автоматически";
    }
  };

  if (needsXray(p)) {
    auto xr = BuildXray(p);
    if (!xr.err) {
      useXray(xr.value);
      return r;
    }
    // sing-box has no VLESS encryption: a node built there would be stored as
    // usable and never connect.
    if (p.Proto == "vless" && !p.Encryption.empty() && p.Encryption != "none") {
      return {Node{}, errorf("vless с encryption {} возможен только в xray: {}", p.Encryption,
                             xr.err.msg())};
    }
    // This helps protocols that xray refuses and whose sing-box branch does not read Network, such
    // as hysteria2 or Shadowsocks with a plugin.
    auto sb = BuildSingBox(p);
    if (!sb.err) {
      useSingBox(sb.value);
      return r;
    }
    return {Node{}, xr.err};
  }
  auto sb = BuildSingBox(p);
  if (!sb.err) {
    useSingBox(sb.value);
    return r;
  }
  auto xr = BuildXray(p);
  if (!xr.err) {
    useXray(xr.value);
    return r;
  }
  return {Node{}, xr.err};
}

}  // namespace zelk

/*
 * Turns one proxy share link into a Params record, or an error text for the user. ParseLink picks
 * the parser by scheme. Most parsers begin with startParams, which reads the URL and checks host
 * and port, and then add credentials and query values. VMess, Shadowsocks and Hysteria2 links may
 * not be plain URLs, so their parsers first decode the text or take it apart. No state is kept
 * between calls.
 */
#include "controller/nodes/parse_links.h"

#include <map>
#include <utility>

#include "common/gostr.h"
#include "common/netaddr.h"
#include "common/jsonutil.h"

namespace zelk {

namespace {

Result<Params> fail(std::string msg) {
  Result<Params> r;
  r.err = Error(std::move(msg));
  return r;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Percent-decoding applied on top of the URL reader's own; keeps the text it
// was given when the second decoding fails.
std::string unescapeAgain(const std::string& s) {
  // Needed for links that were encoded twice: "%2540" leaves the URL reader as "%40" and becomes
  // "@" here. A lone "%" fails the decoding, and the text stays as it was.
  auto dec = pathUnescape(s);
  return dec.err ? s : dec.value;
}

// The user information as one text: user name, and ":" plus the password
// when there is a password part.
std::string credential(const URL& u) {
  return u.hasPassword ? u.username + ":" + u.password : u.username;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validPortText(std::string_view s) {
  // The digit test comes first, so a sign, a blank or an empty text is refused before any number
  // is read.
  if (!isDigits(s)) return false;
  int64_t v = atoiDef(s, 0);
  return v >= 1 && v <= 65535;
}

// The text after "scheme://".
std::string_view afterScheme(std::string_view link) {
  size_t i = link.find("://");
  return i == std::string_view::npos ? std::string_view{} : link.substr(i + 3);
}


// Reads the shared vless/vmess network names.
std::string normalizeNetwork(std::string_view raw) {
  // Maps alternative spellings to one name, so later comparisons need to know just one. Unlisted
  // names pass through in lower case.
  std::string n = toLower(raw);
  if (n.empty() || n == "raw") return "tcp";
  if (n == "splithttp") return "xhttp";
  if (n == "h2") return "http";
  return n;
}

}  // namespace

// Entry point for a single link of any supported scheme. Blanks around it are trimmed once here,
// and the parsers get the trimmed text.
Result<Params> ParseLink(std::string_view link) {
  std::string trimmed = trimSpace(link);
  size_t sep = trimmed.find("://");
  // The sep < 1 part refuses text that begins with "://", where the scheme would be empty.
  if (sep == std::string::npos || sep < 1) return fail("не ссылка");
  // Only the scheme is lowered. The rest can hold base64 text, passwords and paths, where case
  // matters.
  std::string scheme = toLower(std::string_view(trimmed).substr(0, sep));
  if (scheme == "vless" || scheme == "trojan") return parseVlessTrojan(trimmed, scheme);
  if (scheme == "vmess") return parseVMess(trimmed);
  if (scheme == "ss") return parseSS(trimmed);
  if (scheme == "hy2" || scheme == "hysteria2") return parseHy2(trimmed);
  if (scheme == "tuic") return parseTUIC(trimmed);
  if (scheme == "anytls") return parseAnyTLS(trimmed);
  if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") return parseSocks(trimmed);
  if (scheme == "wg" || scheme == "wireguard") return parseWG(trimmed);
  return fail(fmt::format("протокол {} не поддерживается", scheme));
}

// Takes the name from the link text instead of the parsed URL, so a badly encoded name is shown as
// written. For parseHy2 this is the link as given, even when the URL was read from a rebuilt one.
std::string fragmentName(const URL& u, std::string_view link) {
  size_t hash = link.find('#');
  if (hash == std::string_view::npos) return trimSpace(u.fragment);
  std::string_view raw = link.substr(hash + 1);
  auto dec = pathUnescape(raw);
  return trimSpace(dec.err ? raw : std::string_view(dec.value));
}

// Both parts are required here. parseHy2 does without this function because its links may leave
// out the port.
Result<HostPort> hostPort(const URL& u) {
  Result<HostPort> r;
  r.value.host = u.hostname();
  if (r.value.host.empty()) {
    r.err = Error("нет адреса сервера");
    return r;
  }
  std::string port = u.port();
  if (!validPortText(port)) {
    r.err = Error("неверный порт");
    return r;
  }
  r.value.port = atoiDef(port, 0);
  return r;
}

// Accepts a number written either way in JSON: 443 and "443" both give 443. An absent field
// arrives as empty text and gives 0.
int64_t rawToInt(std::string_view rawJSON) {
  std::string t = trimSpace(rawJSON);
  std::string_view v = t;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return atoiDef(v, 0);
}

// Checks a comma-separated list of ports and ranges such as "443,5000-6000". An item is split at
// its first dash, so "1-2-3" fails because "2-3" is not all digits. The Clash reader uses the same
// check.
bool validHopPorts(std::string_view ports) {
  for (const std::string& item : splitCSV(ports)) {
    size_t dash = item.find('-');
    if (dash == std::string::npos) {
      if (!validPortText(item)) return false;
    } else if (!validPortText(std::string_view(item).substr(0, dash)) ||
               !validPortText(std::string_view(item).substr(dash + 1))) {
      return false;
    }
  }
  return true;
}

// Copies the query keys shared by vless, trojan and vmess links. It overwrites most of its fields
// even when a key is absent, so callers have to set their defaults after it.
void applyTransportQuery(Params& p, const Query& q) {
  p.Network = normalizeNetwork(q.get("type"));
  p.Host = q.get("host");
  p.Path = q.get("path");
  p.ServiceName = q.get("serviceName");
  // Some grpc links carry the service name in "path"; an explicit serviceName wins.
  if (p.ServiceName.empty() && p.Network == "grpc") p.ServiceName = q.get("path");
  p.HeaderType = q.get("headerType");
  p.Mode = q.get("mode");
  p.Seed = q.get("seed");
  const std::string& extra = q.get("extra");
  // Text that is not valid JSON is dropped without failing the link.
  if (!extra.empty() && json::accept(extra)) p.Extra = extra;
  // Left empty when the key is absent, because the default differs: the callers put "none" for
  // vless and vmess, and "tls" for trojan.
  p.Security = toLower(q.get("security"));
  p.SNI = q.get("sni");
  if (p.SNI.empty()) p.SNI = q.get("peer");
  p.ALPN = splitCSV(q.get("alpn"));
  p.Fingerprint = q.get("fp");
  // Any one of the three spellings is enough, and none of them can switch the flag off again.
  if (truthy(q.get("allowInsecure")) || truthy(q.get("insecure")) || truthy(q.get("allow_insecure"))) {
    p.Insecure = true;
  }
  p.PublicKey = q.get("pbk");
  p.ShortID = q.get("sid");
  p.SpiderX = q.get("spx");
  p.Flow = q.get("flow");
  p.PacketEncoding = q.get("packetEncoding");
  if (const std::string& ed = q.get("ed"); !ed.empty()) p.EarlyData = atoiDef(ed, 0);
}

namespace {

// The opening shared by the parsers of links of the form
// scheme://user@host:port?query#name: reads the URL into u, checks the server
// address and port, and fills in the protocol, address, port and name.
Result<Params> startParams(std::string_view link, std::string_view proto, URL& u) {
  auto parsed = parseURL(link);
  if (parsed.err) return fail(parsed.err.msg());
  auto hp = hostPort(parsed.value);
  if (hp.err) return fail(hp.err.msg());
  // u is written only after the checks have passed. The move has to follow hostPort, which still
  // reads the parsed URL.
  u = std::move(parsed.value);
  Result<Params> r;
  Params& p = r.value;
  p.Proto = std::string(proto);
  p.Server = hp.value.host;
  p.Port = hp.value.port;
  p.Name = fragmentName(u, link);
  return r;
}

}  // namespace

// Both schemes share one link form and differ in where the credential goes and in the default
// security. Any scheme other than "vless" is treated as trojan.
Result<Params> parseVlessTrojan(std::string_view link, std::string_view scheme) {
  URL u;
  Result<Params> r = startParams(link, scheme, u);
  if (r.err) return r;
  Params& p = r.value;
  // Uses the whole user part, so a trojan password with a bare colon, such as "a:b", stays in one
  // piece.
  std::string cred = unescapeAgain(credential(u));
  Query q = parseQuery(u.rawQuery);
  applyTransportQuery(p, q);
  if (scheme == "vless") {
    p.UUID = cred;
    p.Encryption = q.get("encryption");
    if (p.Security.empty()) p.Security = "none";
    if (p.UUID.empty()) return fail("нет UUID");
  } else {
    p.Password = cred;
    if (p.Security.empty()) p.Security = "tls";
    if (p.Password.empty()) return fail("нет пароля");
  }
  return r;
}

namespace {

// The form with a plain URL, id@host:port and a query, as opposed to base64 JSON. parseVMess
// chooses between the two.
Result<Params> parseVMessURL(std::string_view link) {
  URL u;
  Result<Params> r = startParams(link, "vmess", u);
  if (r.err) return r;
  Params& p = r.value;
  p.UUID = u.username;
  p.VMessSec = "auto";
  Query q = parseQuery(u.rawQuery);
  applyTransportQuery(p, q);
  if (const std::string& enc = q.get("encryption"); !enc.empty()) p.VMessSec = enc;
  if (p.Security.empty()) p.Security = "none";
  return r;
}

// Reads the JSON form's fields: text keys must hold texts (null reads as
// empty); the others keep the text of whatever value they hold.
bool readVMessJSON(const std::string& text, std::map<std::string, std::string>& str,
                   std::map<std::string, std::string>& raw) {
  // Broken bytes are repaired first, so that a badly encoded name does not make the whole document
  // unreadable.
  auto parsed = parseJSON(toValidUTF8(text));
  if (parsed.err) return false;
  const json& obj = parsed.value;
  // A JSON null counts as an object without fields; parseVMessJSON then refuses it as incomplete.
  if (obj.is_null()) return true;
  if (!obj.is_object()) return false;
  static const char* const textKeys[] = {"ps", "add", "id", "scy", "net", "type", "host",
                                         "path", "tls", "sni", "alpn", "fp"};
  for (const char* key : textKeys) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    str[key] = it->get<std::string>();
  }
  for (const char* key : {"port", "aid", "allowInsecure"}) {
    auto it = obj.find(key);
    // dump() writes a string with its quotes, so "443" arrives as text including them; the readers
    // strip them. The replace handler keeps invalid UTF-8 from raising an exception.
    if (it != obj.end()) raw[key] = it->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return true;
}

// Builds Params from the two maps. Indexing a map adds an empty text for an absent key, so such
// fields read as empty without further tests.
Result<Params> parseVMessJSON(const std::string& text) {
  std::map<std::string, std::string> s, raw;
  if (!readVMessJSON(text, s, raw)) return fail("vmess: неверный JSON");
  Result<Params> r;
  Params& p = r.value;
  p.Proto = "vmess";
  p.Name = trimSpace(s["ps"]);
  p.Server = s["add"];
  p.Port = rawToInt(raw["port"]);
  p.UUID = s["id"];
  p.AlterID = rawToInt(raw["aid"]);
  p.VMessSec = s["scy"].empty() ? "auto" : s["scy"];
  p.Host = s["host"];
  p.Path = s["path"];
  p.SNI = s["sni"];
  p.Fingerprint = s["fp"];
  p.Network = normalizeNetwork(s["net"]);
  // The key "type" changes meaning with the network: a header type for tcp and kcp, a mode for
  // grpc and xhttp. For other networks it is ignored.
  if (p.Network == "tcp") {
    p.HeaderType = s["type"];
  } else if (p.Network == "grpc") {
    // This form has no key of its own for the service name, so grpc takes it from "path".
    p.ServiceName = s["path"];
    p.Mode = s["type"];
  } else if (p.Network == "xhttp") {
    p.Mode = s["type"];
  } else if (p.Network == "kcp") {
    p.HeaderType = s["type"];
  }
  std::string tls = toLower(s["tls"]);
  // Anything but these two words, an empty text included, means "none".
  p.Security = tls == "tls" ? "tls" : tls == "reality" ? "reality" : "none";
  p.ALPN = splitCSV(s["alpn"]);
  std::string_view insecure = raw["allowInsecure"];
  while (!insecure.empty() && insecure.front() == '"') insecure.remove_prefix(1);
  while (!insecure.empty() && insecure.back() == '"') insecure.remove_suffix(1);
  p.Insecure = truthy(insecure);
  // A path of "/ws?ed=2048" gives 2048; the +4 steps over "?ed=". The path itself is kept whole
  // here.
  if (size_t ed = p.Path.find("?ed="); ed != std::string::npos) {
    p.EarlyData = atoiDef(std::string_view(p.Path).substr(ed + 4), 0);
  }
  // A port that could not be read is 0 and therefore counts as incomplete, while one above 65535
  // gets its own message.
  if (p.Server.empty() || p.Port <= 0 || p.UUID.empty()) return fail("vmess: неполные данные");
  if (p.Port > 65535) return fail("неверный порт");
  return r;
}

}  // namespace

// The text between scheme and name is tried as base64 first. Text that does not decode is read as
// a URL if it contains "@" and refused otherwise.
Result<Params> parseVMess(std::string_view link) {
  std::string_view payload = afterScheme(link);
  payload = payload.substr(0, payload.find('#'));
  bool hasAt = contains(payload, "@");
  auto dec = b64decode(payload);
  if (dec.err) {
    if (hasAt) return parseVMessURL(link);
    return fail("vmess: неверный base64");
  }
  // A URL-form link may decode by chance, so with an "@" present the result counts as JSON only if
  // it starts with "{". Without "@" the JSON reader decides and reports the error.
  if (hasPrefix(trimSpace(dec.value), "{") || !hasAt) return parseVMessJSON(dec.value);
  return parseVMessURL(link);
}

// Handles two forms: credentials@host:port, with the credentials plain or in base64, and a link
// whose whole body is base64. Name, query and a closing slash are cut off first, as they stand
// outside the encoded part.
Result<Params> parseSS(std::string_view link) {
  std::string_view body = afterScheme(link);
  Result<Params> r;
  Params& p = r.value;
  p.Proto = "ss";
  if (size_t hash = body.find('#'); hash != std::string_view::npos) {
    auto name = pathUnescape(body.substr(hash + 1));
    // Unlike fragmentName, a name that cannot be decoded ends up empty here.
    p.Name = name.err ? "" : trimSpace(name.value);
    body = body.substr(0, hash);
  }
  std::string_view rawQuery;
  // Searched after the name is gone, so a "?" inside the name is not taken for the start of the
  // query.
  if (size_t q = body.find('?'); q != std::string_view::npos) {
    rawQuery = body.substr(q + 1);
    body = body.substr(0, q);
  }
  // Covers links that put a slash between the port and the query, as in "host:8388/?plugin=...".
  if (hasSuffix(body, "/")) body.remove_suffix(1);

  std::string cred;
  std::string addr;
  // The last "@" is the divider, because a plainly written password may contain one itself.
  if (size_t at = body.rfind('@'); at != std::string_view::npos) {
    addr = std::string(body.substr(at + 1));
    std::string_view user = body.substr(0, at);
    auto b = b64decode(user);
    // Plain text can happen to be valid base64. The decoded form counts only if it holds the ":"
    // between method and password; otherwise the user part is percent-decoded.
    if (!b.err && contains(b.value, ":")) {
      cred = b.value;
    } else {
      auto pct = pathUnescape(user);
      cred = pct.err ? std::string(user) : pct.value;
    }
  } else {
    auto b = b64decode(body);
    size_t at2 = b.err ? std::string::npos : b.value.rfind('@');
    if (at2 == std::string::npos) return fail("ss: неверный формат");
    cred = b.value.substr(0, at2);
    addr = b.value.substr(at2 + 1);
  }
  // Split at the first colon, so the password may contain more: "aes-256-gcm:a:b" gives the
  // password "a:b".
  size_t colon = cred.find(':');
  if (colon == std::string::npos) return fail("ss: нет метода/пароля");
  p.Method = toLower(std::string_view(cred).substr(0, colon));
  p.Password = cred.substr(colon + 1);

  std::string port;
  if (!splitHostPort(addr, p.Server, port) || p.Server.empty()) return fail("ss: неверный адрес");
  p.Port = atoiDef(port, 0);

  Query q = parseQuery(rawQuery);
  if (const std::string& plugin = q.get("plugin"); !plugin.empty()) {
    // "obfs-local;obfs=http" gives the plugin "obfs-local" and the options "obfs=http". Without a
    // ";" the whole text is the name and the options stay empty.
    size_t semi = plugin.find(';');
    p.Plugin = plugin.substr(0, semi);
    if (semi != std::string::npos) p.PluginOpts = plugin.substr(semi + 1);
  }
  p.UDPOverTCP = truthy(q.get("uot")) || truthy(q.get("udp-over-tcp"));
  // A port out of range would make the core refuse the whole configuration.
  if (p.Port <= 0 || p.Port > 65535) return fail("ss: неверный порт");
  return r;
}

// The port part may hold a list or range, which is no valid URL port. The link is then rebuilt
// with the first port of the list and read again, while the full list is kept for port hopping.
Result<Params> parseHy2(std::string_view link) {
  auto u = parseURL(link);
  std::string hostHop;  // the port list written in the host part
  // A host name with a dash also gets in here. It does no harm: unless the port text holds "," or
  // "-", rebuilt stays equal to the link.
  if (u.err || u.value.port().empty() || contains(u.value.host, ",") || contains(u.value.host, "-")) {
    std::string rebuilt(link);
    size_t at = link.find('@');
    if (at != std::string_view::npos && at >= 1) {
      size_t start = at + 1;
      size_t end = link.find_first_of("/?#", start);
      if (end == std::string_view::npos) end = link.size();
      std::string_view hp = link.substr(start, end - start);
      // The last colon is used because an IPv6 host contains colons too.
      size_t colon = hp.rfind(':');
      if (colon != std::string_view::npos && colon >= 1) {
        std::string_view portText = hp.substr(colon + 1);
        if (portText.find_first_of(",-") != std::string_view::npos) {
          // For "443,5000-6000" b is 0 and e is 3, so the URL is read with port 443. Leading
          // separators are stepped over, and a text of nothing else is refused.
          size_t b = portText.find_first_not_of(",-");
          if (b == std::string_view::npos) return fail("неверный порт");
          size_t e = portText.find_first_of(",-", b);
          std::string_view first = portText.substr(b, e == std::string_view::npos ? e : e - b);
          rebuilt = std::string(link.substr(0, start + colon + 1)) + std::string(first) +
                    std::string(link.substr(end));
          hostHop = std::string(portText);
        }
      }
    }
    u = parseURL(rebuilt);
    if (u.err) return fail(u.err.msg());
  }
  Result<Params> r;
  Params& p = r.value;
  p.Proto = "hysteria2";
  p.Server = u.value.hostname();
  if (p.Server.empty()) return fail("hy2: нет адреса");
  std::string port = u.value.port();
  if (port.empty()) {
    // Hysteria2 links may leave out the port; 443 is the default, as in the Clash reader.
    p.Port = 443;
  } else if (validPortText(port)) {
    p.Port = atoiDef(port, 0);
  } else {
    return fail("неверный порт");
  }
  p.Password = unescapeAgain(credential(u.value));
  p.Name = fragmentName(u.value, link);
  p.Security = "tls";
  Query q = parseQuery(u.value.rawQuery);
  p.SNI = q.get("sni");
  p.Obfs = q.get("obfs");
  p.ObfsPassword = q.get("obfs-password");
  p.Insecure = truthy(q.get("insecure")) || truthy(q.get("allowInsecure"));
  p.ALPN = splitCSV(q.get("alpn"));
  p.Fingerprint = q.get("fp");
  // A list in "mport" takes precedence over one written in the host part.
  p.HopPorts = q.get("mport").empty() ? hostHop : q.get("mport");
  // Covers both sources. Up to here just the first port of a host-part list has been checked.
  if (!validHopPorts(p.HopPorts)) return fail("неверный порт");
  p.HopInterval = q.get("hop_interval");
  if (p.HopInterval.empty()) p.HopInterval = q.get("hopInterval");
  auto mbps = [&](const char* key) {
    std::string_view v = q.get(key);
    // Accepts "100mbps" as well as "100"; both give 100.
    if (hasSuffix(v, "mbps")) v.remove_suffix(4);
    return atoiDef(v, 0);
  };
  p.UpMbps = mbps("upmbps");
  p.DownMbps = mbps("downmbps");
  return r;
}

// The UUID is the user name and the password the part after the colon, so the two are read
// separately and not through credential().
Result<Params> parseTUIC(std::string_view link) {
  URL u;
  Result<Params> r = startParams(link, "tuic", u);
  if (r.err) return r;
  Params& p = r.value;
  p.UUID = u.username;
  p.Password = unescapeAgain(u.password);
  // Set without looking at the query, since TUIC runs over QUIC, which includes TLS.
  p.Security = "tls";
  Query q = parseQuery(u.rawQuery);
  p.SNI = q.get("sni");
  p.ALPN = splitCSV(q.get("alpn"));
  p.Congestion = q.get("congestion_control");
  p.UDPRelayMode = q.get("udp_relay_mode");
  p.Insecure = truthy(q.get("allow_insecure")) || truthy(q.get("insecure")) || truthy(q.get("allowInsecure"));
  if (p.UUID.empty()) return fail("tuic: нет UUID");
  return r;
}

// The password stands where other links have the user name. An empty one is not refused here.
Result<Params> parseAnyTLS(std::string_view link) {
  URL u;
  Result<Params> r = startParams(link, "anytls", u);
  if (r.err) return r;
  Params& p = r.value;
  p.Password = unescapeAgain(u.username);
  p.Security = "tls";
  Query q = parseQuery(u.rawQuery);
  p.SNI = q.get("sni");
  p.Fingerprint = q.get("fp");
  p.ALPN = splitCSV(q.get("alpn"));
  p.Insecure = truthy(q.get("insecure")) || truthy(q.get("allowInsecure"));
  return r;
}

Result<Params> parseSocks(std::string_view link) {
  URL u;
  Result<Params> r = startParams(link, "socks", u);
  if (r.err) return r;
  Params& p = r.value;
  p.Username = u.username;
  p.Password = u.password;
  // Some links pack user and password into one base64 text in the user part: "dTpw" decodes to
  // "u:p". Text that does not decode, or has no colon inside, stays as a plain user name.
  if (!u.hasPassword && !p.Username.empty()) {
    auto dec = b64decode(p.Username);
    if (!dec.err) {
      if (size_t colon = dec.value.find(':'); colon != std::string::npos) {
        p.Username = dec.value.substr(0, colon);
        p.Password = dec.value.substr(colon + 1);
      }
    }
  }
  return r;
}

// The private key is the user name, the peer's key and the tunnel addresses are in the query.
// Server and port have already been checked by startParams.
Result<Params> parseWG(std::string_view link) {
  URL u;
  Result<Params> r = startParams(link, "wireguard", u);
  if (r.err) return r;
  Params& p = r.value;
  // WireGuard keys are base64 and can contain "/", "+" and "=", so links often carry them
  // percent-encoded.
  p.PrivateKey = unescapeAgain(u.username);
  Query q = parseQuery(u.rawQuery);
  p.PeerPublicKey = q.get("publickey");
  if (p.PeerPublicKey.empty()) p.PeerPublicKey = q.get("public_key");
  p.PreSharedKey = q.get("presharedkey");
  p.MTU = atoiDef(q.get("mtu"), 0);
  std::string addrs = q.get("address");
  if (addrs.empty()) addrs = q.get("ip");
  for (std::string& a : splitCSV(addrs)) {
    // An address without a prefix length is taken as a single host; a colon marks it as IPv6,
    // which needs /128 instead of /32.
    if (!contains(a, "/")) a += contains(a, ":") ? "/128" : "/32";
    p.LocalAddress.push_back(std::move(a));
  }
  // A piece that is no number goes in as 0 instead of being dropped, so the later ones keep their
  // positions.
  for (const std::string& piece : splitCSV(q.get("reserved"))) p.Reserved.push_back(atoiDef(piece, 0));
  // The pre-shared key, MTU and reserved values are optional and may stay empty.
  if (p.PrivateKey.empty() || p.PeerPublicKey.empty() || p.LocalAddress.empty()) {
    return fail("wireguard: неполные данные");
  }
  return r;
}

}  // namespace zelk

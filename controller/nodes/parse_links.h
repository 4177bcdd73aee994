// Proxy share links (vless, trojan, vmess, ss, hy2/hysteria2, tuic, anytls,
// socks/socks5/socks5h, wg/wireguard) read into Params, the protocol-neutral
// description of one node that the node builder turns into a core fragment.
// Failures are returned as Russian messages for the user; nothing is logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "controller/nodes/textfuncs.h"
#include "controller/nodes/url.h"

namespace zelk {

struct Params {
  std::string Proto;           // "vless", "trojan", "vmess", "ss", "hysteria2", "tuic", "anytls", "socks", "wireguard", "http"
  std::string Name;            // may be empty: the node builder names the node then
  std::string Server;          // IPv6 without brackets
  int64_t Port = 0;
  std::string UUID;
  std::string Password;
  std::string Username;
  std::string Method;          // shadowsocks cipher, lower-cased
  std::string Flow;
  std::string Encryption;      // VLESS encryption
  int64_t AlterID = 0;
  std::string VMessSec;        // VMess cipher
  std::string Network;         // "tcp", "ws", "grpc", "http", "httpupgrade", "xhttp", "kcp", …
  std::string Host;
  std::string Path;
  std::string ServiceName;
  std::string HeaderType;
  std::string Mode;
  std::string Extra;           // raw JSON text (xhttp extra settings)
  int64_t EarlyData = 0;
  std::string EarlyHeader;
  std::string Seed;
  std::string Security;        // "none", "tls", "reality", …
  std::string SNI;
  std::vector<std::string> ALPN;
  std::string Fingerprint;
  bool Insecure = false;
  std::string PublicKey;
  std::string ShortID;
  std::string SpiderX;
  std::string Obfs;
  std::string ObfsPassword;
  std::string HopPorts;        // ports and ranges separated by "," and "-"
  std::string HopInterval;
  int64_t UpMbps = 0;
  int64_t DownMbps = 0;
  std::string Congestion;
  std::string UDPRelayMode;
  std::string Plugin;
  std::string PluginOpts;      // ";"-separated
  std::string PrivateKey;
  std::string PeerPublicKey;
  std::string PreSharedKey;
  std::vector<std::string> LocalAddress;  // each with a prefix length
  std::vector<int64_t> Reserved;
  int64_t MTU = 0;
  std::string PacketEncoding;
  bool UDPOverTCP = false;
};

// Reads one share link (white space around it ignored).
Result<Params> ParseLink(std::string_view link);

// Fills the transport, TLS and REALITY fields from a link's query.
void applyTransportQuery(Params& p, const Query& q);

// Scheme parsers; each takes the whole (trimmed) link.
Result<Params> parseVlessTrojan(std::string_view link, std::string_view scheme);
Result<Params> parseVMess(std::string_view link);
Result<Params> parseSS(std::string_view link);
Result<Params> parseHy2(std::string_view link);
Result<Params> parseTUIC(std::string_view link);
Result<Params> parseAnyTLS(std::string_view link);
Result<Params> parseSocks(std::string_view link);
Result<Params> parseWG(std::string_view link);

// The node name: the raw text after the link's first "#", percent-decoded
// ("+" kept) when that works, else as is; trimmed.
std::string fragmentName(const URL& u, std::string_view link);

struct HostPort {
  std::string host;
  int64_t port = 0;
};
// Host without brackets and a port in 1..65535: "нет адреса сервера" for an
// empty host, "неверный порт" for a missing, non-numeric or out-of-range port.
Result<HostPort> hostPort(const URL& u);

// Text of a raw JSON value, trimmed of blanks and surrounding double quotes,
// read with atoiDef(…, 0): 443 and "443" both give 443.
int64_t rawToInt(std::string_view rawJSON);

// Whether every comma-separated item of a port-hopping list is a port N or a
// range N-M with both ends in 1..65535.
bool validHopPorts(std::string_view ports);

}  // namespace zelk

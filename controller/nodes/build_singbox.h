// sing-box outbounds (and the WireGuard endpoint) from link parameters, as
// they stand in the sing-box document minus their "tag"; plus the TLS helpers
// shared with the xray builder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/jsonutil.h"
#include "controller/nodes/parse_links.h"

namespace zelk {

struct SingBoxFragment {
  json obj;          // the outbound or endpoint object, without "tag"
  std::string kind;  // "outbound", or "endpoint" for wireguard
};

// Errors: "протокол %s", "плагин %s не поддерживается", "tcp header %s",
// "транспорт %s".
Result<SingBoxFragment> BuildSingBox(const Params& p);

// The "tls" object, or nothing when the security is neither TLS nor REALITY.
// force turns any security other than "reality" into "tls".
std::optional<json> sbTLS(const Params& p, bool force);
// The "transport" object, or nothing for plain TCP.
Result<std::optional<json>> sbTransport(const Params& p);

// SNI, else the first transport host (trimmed, possibly "") for
// ws/httpupgrade/http/xhttp with a Host, else the server unless it is an IP
// address ("" then).
std::string serverName(const Params& p);
// Lower-cased known uTLS fingerprint, "" for none, "chrome" for an unknown one.
std::string normFingerprint(std::string_view fp);
// ALPN without "h2" and "h3" for WebSocket and HTTP upgrade, else unchanged.
std::vector<std::string> wsALPN(const Params& p);

}  // namespace zelk

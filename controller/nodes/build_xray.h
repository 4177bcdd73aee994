// xray outbounds from link parameters (without "tag"), for the nodes sing-box
// cannot carry: mKCP, xhttp, raw TCP with an HTTP header, VLESS encryption.
#pragma once

#include "common/error.h"
#include "common/jsonutil.h"
#include "controller/nodes/parse_links.h"

namespace zelk {

// Errors: "протокол %s не поддерживается xray", "ss plugin не поддерживается
// xray", "транспорт %s не поддерживается xray".
Result<json> BuildXray(const Params& p);

// The outbound's "streamSettings": transport by Network, then security.
Result<json> xrStream(const Params& p);

}  // namespace zelk

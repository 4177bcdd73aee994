// Strict RFC 4648 base64 decoding, the way Go's encoding/base64 decodes:
// carriage returns and line feeds anywhere are skipped, everything else must
// belong to the alphabet. Used where the decoding path is chosen by whether
// the text is valid base64 (API requests, bridge payloads, header values), so
// a lax decoder would change what a request means. The lenient decoder for
// share links and subscription bodies is a different function (b64decode).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// Standard alphabet with "=" padding required (StdEncoding). Empty input
// decodes to empty output. nullopt when the text is not valid.
std::optional<std::string> b64DecodeStd(std::string_view s);

// URL-safe alphabet without padding; any "=" is invalid (RawURLEncoding).
std::optional<std::string> b64DecodeRawURL(std::string_view s);

// Standard alphabet with padding, for the bridge's replies and tests.
std::string b64EncodeStd(std::string_view s);
// The same encoding appended to out (no temporary copy of a large text).
void b64AppendStd(std::string& out, std::string_view s);

}  // namespace zelk

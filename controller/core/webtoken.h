// The web UI's access token in the data directory's web.token: printed by
// the word "webtoken", made on first use, replaced on request.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zelk {

// The token's form from 16 random bytes: four groups of four characters of
// "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" joined by "-"; each byte's low five
// bits pick its character.
std::string tokenFromBytes(const std::array<uint8_t, 16>& bytes);

// The stored token (trimmed, when it has at least 16 characters) unless
// reset is set; otherwise a new one is made and stored (0600). A missing file
// is created only if still absent, so the first of several racing callers
// wins and all print its token; a replacement is atomic, so a reader sees the
// old or the new token. After a write the stored token is returned; when the
// file cannot be written the new token is returned unstored.
std::string webToken(bool reset);

}  // namespace zelk

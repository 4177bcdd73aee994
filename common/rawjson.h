// Scanning JSON text that is already known to be valid, to get at the exact
// bytes of a value: an id to echo, a payload to pass on, a fragment to keep.
// Nothing here validates; parse the text first.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zelk::rawjson {

bool isWS(char c);
// Index of the first non-blank byte at or after i.
size_t skipWS(std::string_view t, size_t i);
// Index just past the string token that starts at i (t[i] is the quote).
size_t skipString(std::string_view t, size_t i);
// Index just past the value that starts at i.
size_t skipValue(std::string_view t, size_t i);

// The exact text of the member `key` of the JSON object in t (the last one
// when the key repeats, as a decoder keeps it); nullopt when t is not an
// object or has no such member. Keys are compared after unescaping.
std::optional<std::string_view> member(std::string_view t, std::string_view key);

}  // namespace zelk::rawjson

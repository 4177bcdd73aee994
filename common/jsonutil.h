// JSON rules shared by every file and protocol the programs write:
// - decode field by field over defaults (a wrong-typed value keeps the default,
//   unknown keys are ignored, null on a scalar keeps the default);
// - dump with invalid UTF-8 replaced (never throws) and integral floats printed
//   as integers;
// - raw fragments kept as text and re-indented at their depth.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zelk {

using json = nlohmann::json;                 // maps: keys sorted
using ojson = nlohmann::ordered_json;        // records: keys in field order

// Nesting limit of parsed documents (real ones nest a few dozen levels).
// Walking a tree (dump, decoders) recurses once per level, so a downloaded
// body of a million "[" would otherwise end the process on a stack overflow.
inline constexpr int kMaxJSONDepth = 1000;

// Parses without throwing. A syntax error gives an Error like Go's
// ("invalid character … " is not promised; the message says where).
Result<json> parseJSON(std::string_view text);
Result<ojson> parseOJSON(std::string_view text);

// Dumps compact (indent < 0) or indented by `indent` blanks per level, no
// trailing newline. Invalid UTF-8 becomes U+FFFD; integral floats print as
// integers (1000.0 -> 1000).
std::string dumpJSON(const json& v, int indent = -1);
std::string dumpJSON(const ojson& v, int indent = -1);

// Field decoders: when obj is an object holding key with a value of the right
// type, store it in dst and return true; otherwise leave dst alone (null,
// missing or wrong type) and return false.
bool getString(const json& obj, const char* key, std::string& dst);
bool getBool(const json& obj, const char* key, bool& dst);
// Integers: JSON integers, and floats with an integral value in range.
bool getInt(const json& obj, const char* key, int64_t& dst);
bool getInt(const json& obj, const char* key, int& dst);
// A list of strings. A list holding a non-string is the wrong type (dst kept).
// isNull (optional) is set when the key is present with null.
bool getStrings(const json& obj, const char* key, std::vector<std::string>& dst,
                bool* isNull = nullptr);
// ordered_json variants.
bool getString(const ojson& obj, const char* key, std::string& dst);
bool getBool(const ojson& obj, const char* key, bool& dst);
bool getInt(const ojson& obj, const char* key, int64_t& dst);
bool getInt(const ojson& obj, const char* key, int& dst);
bool getStrings(const ojson& obj, const char* key, std::vector<std::string>& dst,
                bool* isNull = nullptr);

// Re-indents compact (or any) JSON text so it can be embedded as a value at
// nesting depth `depth` of a document indented by `indent` blanks per level.
// Strings are copied byte for byte; the text is not parsed into a DOM.
std::string reindentJSON(std::string_view text, int indent, int depth);
// Removes insignificant white space (strings untouched).
std::string compactJSON(std::string_view text);

}  // namespace zelk

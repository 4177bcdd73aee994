// A JSON value that keeps every number as the exact text it was read with
// (1.0 stays "1.0", 1e3 stays "1e3"), for documents that are edited and
// written back without disturbing what the edit did not touch.
//
// - parseValue: strict JSON (RFC 8259), nesting bounded by kMaxJSONDepth;
//   invalid UTF-8 inside strings becomes U+FFFD, one per invalid byte, and a
//   lone surrogate escape becomes U+FFFD.
// - Equality is deep; numbers are equal when their texts are equal.
// - encodeValue: compact, object keys in byte order, numbers as their text.
//   Strings are escaped in one fixed way, which hashes of encodings depend on
//   and which must therefore never change:
//     quote -> \"   backslash -> \\ (a backslash before each)
//     U+0008 -> \b   U+000C -> \f   U+000A -> \n   U+000D -> \r   U+0009 -> \t
//     every other code point below U+0020 -> \u00xx (lower-case hex)
//     everything else, U+007F and all non-ASCII included, as its UTF-8 bytes
//     (an invalid byte, which a parsed value never holds, as U+FFFD).
//   This is the same escaping the controller's JSON writer uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zelk::jv {

enum class Kind : unsigned char { Null, Bool, Number, String, List, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool b = false;
  std::string s;            // the number's text or the string's content
  std::vector<Value> list;
  std::vector<Member> obj;  // sorted by key (byte order), keys unique

  static Value null() { return {}; }
  static Value boolean(bool v);
  static Value number(std::string text);  // text must be a JSON number
  static Value string(std::string v);
  static Value emptyList();
  static Value object();

  bool isNull() const { return kind == Kind::Null; }
  bool isObject() const { return kind == Kind::Object; }
  bool isString() const { return kind == Kind::String; }
  bool isNumber() const { return kind == Kind::Number; }
  bool isList() const { return kind == Kind::List; }
  // A string with at least one byte.
  bool isNonEmptyString() const { return kind == Kind::String && !s.empty(); }

  // Object members; nullptr when this is no object or lacks the key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets (adds or replaces) a member; this must be an object.
  void set(std::string_view key, Value v);
  // Removes a member; true when it was there.
  bool erase(std::string_view key);
};

struct Member {
  std::string key;
  Value value;
};

bool operator==(const Value& a, const Value& b);

// Parses exactly one value (white space around it allowed).
[[nodiscard]] Result<Value> parseValue(std::string_view text);
// The same with another bound on nesting (levels of lists and objects).
[[nodiscard]] Result<Value> parseValue(std::string_view text, int maxDepth);
// The levels of lists and objects in v: 0 for a scalar, 1 for [] or {"a":1}.
int nestingDepth(const Value& v);
// Parses a list, keeping the exact text of each element beside its value
// (views into text). "null" gives no elements.
struct ListItems {
  std::vector<std::string_view> raw;
  std::vector<Value> values;
};
[[nodiscard]] Result<ListItems> parseList(std::string_view text);

// Compact canonical text (see the header comment).
std::string encodeValue(const Value& v);
void encodeValue(const Value& v, std::string& out);
// A string as a JSON string token with the fixed escaping; each byte that
// is no part of valid UTF-8 is written as `invalid` (U+FFFD by default).
void encodeString(std::string_view s, std::string& out, std::string_view invalid = "\xEF\xBF\xBD");

// True when the number text is an integer literal that fits 64 bits: an
// optional minus and digits, no fraction, no exponent.
bool intLiteral(const std::string& text, long long* out = nullptr);

}  // namespace zelk::jv

/*
 * Parses JSON text into nlohmann trees, reads typed fields from them, dumps them, and reformats
 * JSON text without building a tree. The sorted and the ordered flavour share one template per
 * job; the public functions fix the type and the integer bounds. Parse failures come back in the
 * Result instead of as exceptions, and the field readers return false on a mismatch with dst
 * untouched. The text functions at the end go byte by byte and do not validate, so malformed input
 * gives malformed output and no error.
 */
#include "common/jsonutil.h"

#include <cmath>
#include <limits>

#include "common/gostr.h"

namespace zelk {

namespace {

constexpr int kMaxDepth = kMaxJSONDepth;

// True when brackets outside strings nest deeper than kMaxDepth.
bool tooDeep(std::string_view text) {
  // Runs on the raw text before any tree exists. Brackets are only counted, not matched: a stray
  // "]" may take depth below zero, and the parser reports it later.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string and the brackets
        // after it stay uncounted.
        i++;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // 1000 open brackets pass, the 1001st stops the scan.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

// The order matters: depth is checked first, then the UTF-8 is repaired, then the library parses.
// On failure value is a default J and err holds the message.
template <class J>
Result<J> parseAny(std::string_view text) {
  Result<J> res;
  if (tooDeep(text)) {
    res.err = Error("exceeded max depth");
    return res;
  }
  // Invalid UTF-8 inside strings becomes U+FFFD instead of failing the parse.
  std::string fixed;
  if (!validUTF8(text)) {
    fixed = toValidUTF8(text);
    // text now views fixed, which therefore has to live until the parse is done.
    text = fixed;
  }
  try {
    res.value = J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg[0] == '[') {
      size_t k = msg.find("] ");
      if (k != std::string::npos) msg = msg.substr(k + 2);
    }
    res.value = J();
    res.err = Error(msg.empty() ? std::string("invalid JSON") : msg);
  }
  return res;
}

// The upper bound is strict because 2^63 itself does not fit an int64_t, while -2^63 does. NaN and
// the infinities fail isfinite, so the casts made after this test are defined.
bool integralFloat(double d) {
  return std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
         d < 9223372036854775808.0;
}

// Looks for one float worth rewriting and stops at the first, so dumpAny copies the tree only when
// it must.
template <class J>
bool hasIntegralFloat(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::number_float:
      return integralFloat(v.template get<double>());
    case nlohmann::detail::value_t::object:
    case nlohmann::detail::value_t::array:
      for (const auto& el : v)
        if (hasIntegralFloat(el)) return true;
      return false;
    default:
      return false;
  }
}

template <class J>
void fixIntegralFloats(J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::number_float: {
      double d = v.template get<double>();
      // Replaces the node in place by an integer one. 2.5 stays a float, and so does 1e30, which
      // is integral but beyond int64_t.
      if (integralFloat(d)) v = static_cast<int64_t>(d);
      break;
    }
    case nlohmann::detail::value_t::object:
    case nlohmann::detail::value_t::array:
      for (auto& el : v) fixIntegralFloats(el);
      break;
    default:
      break;
  }
}

template <class J>
std::string dumpAny(const J& v, int indent) {
  try {
    if (hasIntegralFloat(v)) {
      // The caller's tree is const, so the rewrite is done on a copy.
      J copy = v;
      fixIntegralFloats(copy);
      return copy.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
    }
    return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    // Not reachable with the replace handler; never let a write be lost to a throw.
    return "null";
  }
}

// A non-object and a missing key both give nullptr, so the readers treat them alike. A key holding
// null gives a pointer, which lets getStringsT tell null from absent. The pointer goes into obj.
template <class J>
const J* field(const J& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

template <class J>
bool getStringT(const J& obj, const char* key, std::string& dst) {
  const J* v = field(obj, key);
  // The type is tested first because get_ref throws on a value of another type.
  if (!v || !v->is_string()) return false;
  dst = v->template get_ref<const std::string&>();
  return true;
}

template <class J>
bool getBoolT(const J& obj, const char* key, bool& dst) {
  const J* v = field(obj, key);
  if (!v || !v->is_boolean()) return false;
  dst = v->template get<bool>();
  return true;
}

// Brings the three number forms of the library to int64_t, then applies the caller's bounds. dst
// is written only after both steps succeed.
template <class J>
bool getInt64T(const J& obj, const char* key, int64_t& dst, int64_t lo, int64_t hi) {
  const J* v = field(obj, key);
  if (!v) return false;
  int64_t n;
  // Unsigned has to be asked first: is_number_integer is also true for unsigned values, and
  // reading one above the int64_t maximum as signed would wrap to a negative number.
  if (v->is_number_unsigned()) {
    uint64_t u = v->template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    n = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    n = v->template get<int64_t>();
  } else if (v->is_number_float()) {
    double d = v->template get<double>();
    // 5.0 is taken as 5; 5.5 is refused, not rounded.
    if (!integralFloat(d)) return false;
    n = static_cast<int64_t>(d);
  } else {
    return false;
  }
  if (n < lo || n > hi) return false;
  dst = n;
  return true;
}

template <class J>
bool getStringsT(const J& obj, const char* key, std::vector<std::string>& dst, bool* isNull) {
  // Cleared before the first return, so the flag is right for a missing key too.
  if (isNull) *isNull = false;
  const J* v = field(obj, key);
  if (!v) return false;
  if (v->is_null()) {
    if (isNull) *isNull = true;
    return false;
  }
  if (!v->is_array()) return false;
  // Collected aside and moved at the end, so ["a", 1] leaves dst as it was instead of half filled.
  // An empty list succeeds and empties dst.
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& el : *v) {
    if (!el.is_string()) return false;
    out.push_back(el.template get<std::string>());
  }
  dst = std::move(out);
  return true;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies the string token starting at text[i] (a quote) to out; returns the
// index after its closing quote.
size_t copyString(std::string_view text, size_t i, std::string& out) {
  size_t j = i + 1;
  while (j < text.size()) {
    char c = text[j];
    if (c == '\\') {
      // Steps over the backslash and the character it escapes. In a text cut off after a backslash
      // this lands one past the end, hence the clamp below.
      j += 2;
      continue;
    }
    j++;
    if (c == '"') break;
  }
  if (j > text.size()) j = text.size();
  out.append(text.substr(i, j - i));
  return j;
}

}  // namespace

Result<json> parseJSON(std::string_view text) { return parseAny<json>(text); }
Result<ojson> parseOJSON(std::string_view text) { return parseAny<ojson>(text); }

std::string dumpJSON(const json& v, int indent) { return dumpAny(v, indent); }
std::string dumpJSON(const ojson& v, int indent) { return dumpAny(v, indent); }

bool getString(const json& obj, const char* key, std::string& dst) { return getStringT(obj, key, dst); }
bool getBool(const json& obj, const char* key, bool& dst) { return getBoolT(obj, key, dst); }
bool getInt(const json& obj, const char* key, int64_t& dst) {
  return getInt64T(obj, key, dst, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}
bool getInt(const json& obj, const char* key, int& dst) {
  int64_t n = 0;
  // The int bounds are checked before the narrowing cast: 3000000000 returns false and leaves dst
  // alone.
  if (!getInt64T(obj, key, n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())) return false;
  dst = static_cast<int>(n);
  return true;
}
bool getStrings(const json& obj, const char* key, std::vector<std::string>& dst, bool* isNull) {
  return getStringsT(obj, key, dst, isNull);
}
bool getString(const ojson& obj, const char* key, std::string& dst) { return getStringT(obj, key, dst); }
bool getBool(const ojson& obj, const char* key, bool& dst) { return getBoolT(obj, key, dst); }
bool getInt(const ojson& obj, const char* key, int64_t& dst) {
  return getInt64T(obj, key, dst, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}
bool getInt(const ojson& obj, const char* key, int& dst) {
  int64_t n = 0;
  if (!getInt64T(obj, key, n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())) return false;
  dst = static_cast<int>(n);
  return true;
}
bool getStrings(const ojson& obj, const char* key, std::vector<std::string>& dst, bool* isNull) {
  return getStringsT(obj, key, dst, isNull);
}

// The first line gets no indentation, as it follows a key the caller has already written. With
// indent 2 and depth 1, {"a":1} becomes "{", then the member behind 4 blanks, then "}" behind 2.
std::string reindentJSON(std::string_view text, int indent, int depth) {
  if (indent < 0) return compactJSON(text);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  int level = depth;
  auto newline = [&](int lvl) {
    out.push_back('\n');
    // Surplus closing brackets can take the level below zero; the test keeps that from turning
    // into a huge unsigned count.
    if (lvl > 0) out.append(static_cast<size_t>(lvl) * static_cast<size_t>(indent), ' ');
  };
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      i = copyString(text, i, out);
      continue;
    }
    if (isJSONSpace(c)) {
      i++;
      continue;
    }
    if (c == '{' || c == '[') {
      // Looks past white space for the matching bracket, so "{ }" also comes out as "{}" without a
      // line break.
      size_t j = i + 1;
      while (j < text.size() && isJSONSpace(text[j])) j++;
      char close = c == '{' ? '}' : ']';
      if (j < text.size() && text[j] == close) {  // empty: stays "{}" / "[]"
        out.push_back(c);
        out.push_back(close);
        i = j + 1;
        continue;
      }
      out.push_back(c);
      level++;
      newline(level);
    } else if (c == '}' || c == ']') {
      // The level drops before the line break, so the closing bracket lines up with the line that
      // opened it.
      level--;
      newline(level);
      out.push_back(c);
    } else if (c == ',') {
      out.push_back(',');
      newline(level);
    } else if (c == ':') {
      out.append(": ");
    } else {
      out.push_back(c);
    }
    i++;
  }
  return out;
}

std::string compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      i = copyString(text, i, out);
      continue;
    }
    // Only white space between tokens is dropped; strings went through copyString above, so { "a
    // b" : 1 } becomes {"a b":1}.
    if (!isJSONSpace(c)) out.push_back(c);
    i++;
  }
  return out;
}

}  // namespace zelk

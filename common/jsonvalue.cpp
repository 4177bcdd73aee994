/*
 * Parses JSON into Value trees by recursive descent, edits and compares them, and encodes them as
 * compact text. Numbers stay in their source spelling, so they pass through without rounding.
 * Object members are kept sorted by the bytes of their keys: the parser sets up that order, set
 * keeps it, and find, erase and the comparison depend on it. A Parser holds the cursor and the
 * first error; its steps return false on failure, and the public parse functions then drop the
 * partial result and hand out the error.
 */
#include "common/jsonvalue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/gostr.h"
#include "common/jsonutil.h"
#include "common/rawjson.h"

namespace zelk::jv {

Value Value::boolean(bool v) {
  Value x;
  x.kind = Kind::Bool;
  x.b = v;
  return x;
}

// The text is not checked here, and encodeValue copies it out verbatim, so it has to be a
// well-formed JSON number already.
Value Value::number(std::string text) {
  Value x;
  x.kind = Kind::Number;
  x.s = std::move(text);
  return x;
}

Value Value::string(std::string v) {
  Value x;
  x.kind = Kind::String;
  x.s = std::move(v);
  return x;
}

Value Value::emptyList() {
  Value x;
  x.kind = Kind::List;
  return x;
}

Value Value::object() {
  Value x;
  x.kind = Kind::Object;
  return x;
}

namespace {

// First member whose key is not less than key, by binary search. This holds only while obj is
// sorted; a member appended out of order could be missed by find or doubled by set.
auto lowerBound(const std::vector<Member>& obj, std::string_view key) {
  return std::lower_bound(obj.begin(), obj.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}

}  // namespace

// The pointer goes into the member vector, so a later set or erase on the same object can
// invalidate it.
const Value* Value::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  auto it = lowerBound(obj, key);
  return it != obj.end() && it->key == key ? &it->value : nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// Replaces the value of an existing key, or inserts at the place that keeps obj sorted. The kind
// is not changed here: the value must already be an object for find to see the member.
void Value::set(std::string_view key, Value v) {
  auto it = lowerBound(obj, key);
  size_t at = static_cast<size_t>(it - obj.begin());
  if (it != obj.end() && it->key == key) {
    obj[at].value = std::move(v);
    return;
  }
  obj.insert(obj.begin() + static_cast<std::ptrdiff_t>(at), Member{std::string(key), std::move(v)});
}

bool Value::erase(std::string_view key) {
  if (kind != Kind::Object) return false;
  auto it = lowerBound(obj, key);
  if (it == obj.end() || it->key != key) return false;
  obj.erase(it);
  return true;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.b == b.b;
    // Numbers compare by spelling, so 1 and 1.0 are different, as are 1e2 and 100.
    case Kind::Number:
    case Kind::String:
      return a.s == b.s;
    case Kind::List:
      return a.list == b.list;
    case Kind::Object:
      // Both sides are sorted with unique keys, so comparing index by index is enough, and the
      // member order of the source texts has no influence.
      if (a.obj.size() != b.obj.size()) return false;
      for (size_t i = 0; i < a.obj.size(); i++)
        if (a.obj[i].key != b.obj[i].key || !(a.obj[i].value == b.obj[i].value)) return false;
      return true;
  }
  return false;
}

namespace {

// The offending byte as the message shows it: 'x', or an escape.
std::string quoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Printable ASCII is shown as it is. Bytes from 0x7f up are shown singly in hex, so the first
  // byte of a two-byte letter appears as '\xc3', not as the letter.
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: return fmt::format("'\\x{:02x}'", u);
  }
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Cursor over t with the rules its methods share: i is the next unread byte, a step that succeeds
// leaves i behind its token, and a step that fails has set err, after which parsing must stop.
struct Parser {
  std::string_view t;
  size_t i = 0;
  int depth = 0;
  int maxDepth = kMaxJSONDepth;
  Error err;

  bool fail(std::string msg) {
    // The first error wins, so a later failure cannot hide the cause.
    if (!err) err = Error(std::move(msg));
    return false;
  }
  bool eof() { return fail("unexpected end of JSON input"); }
  bool badChar(std::string_view context) {
    // At the end of the text there is no byte to quote, so the error becomes the one for truncated
    // input.
    if (i >= t.size()) return eof();
    return fail(fmt::format("invalid character {} {}", quoteChar(t[i]), context));
  }

  void ws() { i = rawjson::skipWS(t, i); }

  // Checks byte by byte so the message names the first wrong one. What follows the word is left to
  // the caller: "truex" passes here, and its x is rejected as the byte after the value.
  bool literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); k++, i++) {
      if (i >= t.size()) return eof();
      if (t[i] != word[k]) return badChar("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
    }
    return true;
  }

  // Scans a number at i; its text is t[start, i).
  bool number() {
    if (t[i] == '-') i++;
    if (i >= t.size()) return eof();
    // A leading zero stands alone. For 012 the scan ends after the 0, and the caller then rejects
    // the 1.
    if (t[i] == '0') {
      i++;
    } else if (isDigit(t[i])) {
      while (i < t.size() && isDigit(t[i])) i++;
    } else {
      return badChar("in numeric literal");
    }
    if (i < t.size() && t[i] == '.') {
      i++;
      if (i >= t.size()) return eof();
      if (!isDigit(t[i])) return badChar("after decimal point in numeric literal");
      while (i < t.size() && isDigit(t[i])) i++;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      i++;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
      if (i >= t.size()) return eof();
      if (!isDigit(t[i])) return badChar("in exponent of numeric literal");
      while (i < t.size() && isDigit(t[i])) i++;
    }
    return true;
  }

  // Reads exactly four digits, of either case: 00e9 gives 0xE9. On success i is behind the last
  // one.
  bool hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; k++, i++) {
      if (i >= t.size()) return eof();
      int h = hexVal(t[i]);
      if (h < 0) return badChar("in \\u hexadecimal character escape");
      out = out * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  // Decodes the string token at i (t[i] is the quote) into out.
  bool string(std::string& out) {
    i++;
    // Plain bytes are not copied one at a time. runStart marks the first byte not yet in out; each
    // special case appends the run before it and then restarts the run behind itself.
    size_t runStart = i;
    while (true) {
      if (i >= t.size()) return eof();
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '"') {
        out.append(t.substr(runStart, i - runStart));
        i++;
        return true;
      }
      // Raw control bytes, line breaks and tabs included, are only allowed as escapes.
      if (c < 0x20) return badChar("in string literal");
      if (c == '\\') {
        out.append(t.substr(runStart, i - runStart));
        i++;
        if (i >= t.size()) return eof();
        char e = t[i++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            uint32_t r;
            if (!hex4(r)) return false;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs only with an escaped low one.
              uint32_t lo = 0;
              if (i + 1 < t.size() && t[i] == '\\' && t[i + 1] == 'u') {
                size_t save = i;
                i += 2;
                if (!hex4(lo)) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  i = save;  // the second escape stands on its own
                  r = 0xFFFD;
                }
              } else {
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              // A low surrogate with no high one before it is not a character.
              r = 0xFFFD;
            }
            appendRune(out, static_cast<char32_t>(r));
            break;
          }
          default:
            // i is already behind the escape letter; stepping back makes badChar quote that
            // letter.
            i--;
            return badChar("in string escape code");
        }
        runStart = i;
        continue;
      }
      if (c < 0x80) {
        i++;
        continue;
      }
      size_t len = 1;
      char32_t r = decodeRune(t, i, &len);
      // The length tells the two cases apart: a U+FFFD really present in the text takes three
      // bytes and stays in the run, while an invalid byte has length 1 and is replaced.
      if (r == 0xFFFD && len == 1) {
        out.append(t.substr(runStart, i - runStart));
        appendRune(out, 0xFFFD);
        i++;
        runStart = i;
        continue;
      }
      i += len;
    }
  }

  // Parses one value, after optional white space, into v. v must be freshly constructed, since
  // null and false rely on its defaults and the containers append to what is there.
  bool value(Value& v) {
    ws();
    if (i >= t.size()) return eof();
    char c = t[i];
    switch (c) {
      case '{': {
        // Each container level is one recursion, so this limit also bounds the stack. With
        // maxDepth 1, [1] passes and [[1]] fails. depth goes back down only on success, as a
        // failure ends the parse.
        if (++depth > maxDepth) return fail("exceeded max depth");
        v.kind = Kind::Object;
        i++;
        ws();
        // The empty object is settled before the loop because the loop demands a key each time
        // round; that is how {"a":1,} gets rejected.
        if (i < t.size() && t[i] == '}') {
          i++;
          depth--;
          return true;
        }
        bool sorted = true;
        while (true) {
          ws();
          if (i >= t.size()) return eof();
          if (t[i] != '"') return badChar("looking for beginning of object key string");
          Member m;
          if (!string(m.key)) return false;
          ws();
          if (i >= t.size()) return eof();
          if (t[i] != ':') return badChar("after object key");
          i++;
          if (!value(m.value)) return false;
          // The comparison is strict, so a repeated key also counts as unsorted and reaches the
          // clean-up below. Input already in order skips the sort.
          if (!v.obj.empty() && !(v.obj.back().key < m.key)) sorted = false;
          v.obj.push_back(std::move(m));
          ws();
          if (i >= t.size()) return eof();
          if (t[i] == ',') {
            i++;
            continue;
          }
          if (t[i] == '}') {
            i++;
            break;
          }
          return badChar("after object key:value pair");
        }
        if (!sorted) {
          // Byte order; of repeated keys the last one stands, as a decoder keeps it.
          std::stable_sort(v.obj.begin(), v.obj.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
          // The stable sort left equal keys in text order, so overwriting keeps the last:
          // {"b":1,"a":2,"b":3} ends as a = 2, b = 3.
          std::vector<Member> uniq;
          uniq.reserve(v.obj.size());
          for (auto& m : v.obj) {
            if (!uniq.empty() && uniq.back().key == m.key) {
              uniq.back().value = std::move(m.value);
            } else {
              uniq.push_back(std::move(m));
            }
          }
          v.obj = std::move(uniq);
        }
        depth--;
        return true;
      }
      case '[': {
        if (++depth > maxDepth) return fail("exceeded max depth");
        v.kind = Kind::List;
        i++;
        ws();
        if (i < t.size() && t[i] == ']') {
          i++;
          depth--;
          return true;
        }
        while (true) {
          // The element is parsed in its final place. The reference stays good during the
          // recursion, which only grows the vectors inside that element.
          v.list.emplace_back();
          if (!value(v.list.back())) return false;
          ws();
          if (i >= t.size()) return eof();
          if (t[i] == ',') {
            i++;
            continue;
          }
          if (t[i] == ']') {
            i++;
            break;
          }
          return badChar("after array element");
        }
        depth--;
        return true;
      }
      case '"':
        v.kind = Kind::String;
        return string(v.s);
      case 't':
        v.kind = Kind::Bool;
        v.b = true;
        return literal("true");
      case 'f':
        v.kind = Kind::Bool;
        return literal("false");
      case 'n':
        // Nothing is stored: v keeps the state it was constructed with.
        return literal("null");
      default: {
        if (c != '-' && !isDigit(c)) return badChar("looking for beginning of value");
        size_t start = i;
        if (!number()) return false;
        v.kind = Kind::Number;
        // Keeps the exact characters, so a 30-digit integer or 1.50 survives unchanged.
        v.s.assign(t.substr(start, i - start));
        return true;
      }
    }
  }

  // Only white space may follow the value, so "1 2" is an error.
  bool end() {
    ws();
    if (i < t.size()) return badChar("after top-level value");
    return true;
  }
};

}  // namespace

Result<Value> parseValue(std::string_view text) { return parseValue(text, kMaxJSONDepth); }

Result<Value> parseValue(std::string_view text, int maxDepth) {
  Result<Value> res;
  Parser p;
  p.t = text;
  p.maxDepth = maxDepth;
  // end runs only if the value was read. Either failure throws away the partial tree, so a caller
  // never sees half a document.
  if (!p.value(res.value) || !p.end()) {
    res.value = Value();
    res.err = p.err;
  }
  return res;
}

// Like parseValue for a top-level list, but also keeps the source text of each element. On success
// values and raw have the same length and order.
Result<ListItems> parseList(std::string_view text) {
  Result<ListItems> res;
  Parser p;
  p.t = text;
  p.ws();
  if (p.i < text.size() && text[p.i] == 'n') {
    // null counts as an empty list: no values and no error.
    if (p.literal("null") && p.end()) return res;
    res.err = p.err;
    return res;
  }
  if (p.i >= text.size()) {
    res.err = Error("unexpected end of JSON input");
    return res;
  }
  if (text[p.i] != '[') {
    res.err = Error(fmt::format("not a list: {}", text[p.i] == '{' ? "an object" : "a single value"));
    return res;
  }
  p.i++;
  // The outer bracket is consumed here and not by value, so it is counted by hand; the elements
  // then meet the same depth limit as in parseValue.
  p.depth = 1;
  p.ws();
  if (p.i < text.size() && text[p.i] == ']') {
    p.i++;
  } else {
    while (true) {
      p.ws();
      // Taken after the white space, so the raw text starts at the element's first byte and ends
      // at its last.
      size_t start = p.i;
      res.value.values.emplace_back();
      if (!p.value(res.value.values.back())) break;
      res.value.raw.push_back(text.substr(start, p.i - start));
      p.ws();
      if (p.i >= text.size()) {
        p.eof();
        break;
      }
      if (text[p.i] == ',') {
        p.i++;
        continue;
      }
      if (text[p.i] == ']') {
        p.i++;
        break;
      }
      p.badChar("after array element");
      break;
    }
  }
  // All exits of the loop meet here. The rest of the text is checked only if nothing failed
  // before, and any error clears what was collected.
  if (!p.err) p.end();
  if (p.err) {
    res.value = {};
    res.err = p.err;
  }
  return res;
}

// Appends s as a quoted JSON string. invalid is put in for each invalid byte exactly as given,
// without escaping, so it must itself be legal inside a JSON string.
void encodeString(std::string_view s, std::string& out, std::string_view invalid) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t runStart = 0;
  // Copies the pending plain bytes up to upto; the caller has to move runStart afterwards, or they
  // would be written twice.
  auto flush = [&](size_t upto) { out.append(s.substr(runStart, upto - runStart)); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      i++;
      continue;
    }
    if (c >= 0x80) {
      size_t len = 1;
      char32_t r = decodeRune(s, i, &len);
      // Valid multi-byte characters stay in the run and go out unescaped; only an invalid byte,
      // known by its length of 1, breaks it.
      if (r == 0xFFFD && len == 1) {
        flush(i);
        out.append(invalid);
        runStart = i + 1;
      }
      i += len;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    i++;
    runStart = i;
  }
  flush(s.size());
  out.push_back('"');
}

// Appends to out without clearing it, which lets the recursion build one buffer. Members go out in
// stored order, so values that compare equal give the same text.
void encodeValue(const Value& v, std::string& out) {
  switch (v.kind) {
    case Kind::Null:
      out.append("null");
      return;
    case Kind::Bool:
      out.append(v.b ? "true" : "false");
      return;
    case Kind::Number:
      out.append(v.s);
      return;
    case Kind::String:
      encodeString(v.s, out);
      return;
    case Kind::List:
      out.push_back('[');
      for (size_t k = 0; k < v.list.size(); k++) {
        if (k) out.push_back(',');
        encodeValue(v.list[k], out);
      }
      out.push_back(']');
      return;
    case Kind::Object:
      out.push_back('{');
      for (size_t k = 0; k < v.obj.size(); k++) {
        if (k) out.push_back(',');
        encodeString(v.obj[k].key, out);
        out.push_back(':');
        encodeValue(v.obj[k].value, out);
      }
      out.push_back('}');
      return;
  }
}

std::string encodeValue(const Value& v) {
  std::string out;
  encodeValue(v, out);
  return out;
}

// Counts levels as the parser does: a scalar is 0, [] is 1, {"a":[1]} is 2. A result up to
// maxDepth therefore passes the parser's limit.
int nestingDepth(const Value& v) {
  int inner = 0;
  if (v.kind == Kind::List) {
    for (const Value& x : v.list) inner = std::max(inner, nestingDepth(x));
  } else if (v.kind == Kind::Object) {
    for (const Member& m : v.obj) inner = std::max(inner, nestingDepth(m.value));
  } else {
    return 0;
  }
  return inner + 1;
}

// Accepts an optional minus and digits that fit a long long. 1.0, 1e3 and +5 are refused, while
// 007 gives 7. On failure *out is untouched; out may be null when only the test is wanted.
bool intLiteral(const std::string& text, long long* out) {
  if (text.empty()) return false;
  size_t k = text[0] == '-' ? 1 : 0;
  if (k == text.size()) return false;
  for (size_t j = k; j < text.size(); j++)
    if (!isDigit(text[j])) return false;
  // strtoll reports overflow through errno but does not reset it on success, so a stale ERANGE
  // would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  if (out) *out = n;
  return true;
}

}  // namespace zelk::jv

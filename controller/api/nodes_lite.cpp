/*
 * Reads a JSON node list in one forward pass, without building a tree. parseNodesLite drives a
 * Scanner over the text, and nodeObject copies the wanted fields into a NodeLite while
 * Scanner::value checks and skips the rest. The scanner's position and nesting depth are the
 * shared state, so a helper that succeeds must leave the position right after what it consumed. A
 * false return anywhere abandons the whole text and yields an empty list. activeNodesLite then
 * filters the parsed nodes into pointers to the caller's vector.
 */
#include "controller/api/nodes_lite.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "common/gostr.h"
#include "controller/core/paths.h"

namespace zelk {

namespace {

// Nesting limit of the shared JSON parser.
constexpr int kMaxDepth = 1000;

// The upper bound is exclusive: 2^63 is a valid double but does not fit int64_t, while -2^63 fits
// exactly. portOf relies on this check to keep its cast defined.
bool integralFloat(double d) {
  return std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// A validating scanner over JSON text with the shared parser's rules:
// RFC 8259 grammar, invalid UTF-8 inside strings read as U+FFFD per byte,
// no control characters or lone surrogates in strings, numbers that overflow
// to infinity refused, at most kMaxDepth levels.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  bool atEnd() const { return i_ >= t_.size(); }
  // The '\0' returned at the end starts no token, so callers need no separate end check: eat,
  // value and number simply fail on it.
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  void skipBOM() {
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
  }
  void ws() {
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      i_++;
    }
  }
  bool eat(char c) {
    if (peek() != c) return false;
    i_++;
    return true;
  }
  // The counter goes up even when the limit is hit, which is harmless because the failure ends the
  // parse. The node list is level 1 and a node object level 2, so a fragment may nest 998 levels
  // more.
  bool enter() { return ++depth_ <= kMaxDepth; }
  void leave() { depth_--; }

  // A string token; its decoded text goes to out when given.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    if (out) out->clear();
    for (;;) {
      // Plain ASCII is appended in whole runs; the inner loop stops at a quote, a backslash, a
      // control byte or a non-ASCII byte, and each of these is handled below.
      size_t start = i_;
      while (i_ < t_.size()) {
        unsigned char c = static_cast<unsigned char>(t_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        i_++;
      }
      if (out) out->append(t_.substr(start, i_ - start));
      if (i_ >= t_.size()) return false;
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        i_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t len = 1;
        char32_t r = decodeRune(t_, i_, &len);
        // A zero length would leave i_ in place and repeat this step forever.
        if (len == 0) len = 1;
        if (out) {
          // U+FFFD with length 1 marks an invalid byte, which is replaced. A genuine U+FFFD in the
          // text takes three bytes and is copied like other valid sequences.
          if (r == 0xFFFD && len == 1)
            appendRune(*out, 0xFFFD);
          else
            out->append(t_.substr(i_, len));
        }
        i_ += len;
        continue;
      }
      // An escape.
      i_++;
      if (i_ >= t_.size()) return false;
      char e = t_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t u = 0;
          if (!hex4(u)) return false;
          // A low surrogate is legal just after a high one, and that pair is consumed whole below,
          // so one met here stands alone.
          if (u >= 0xDC00 && u <= 0xDFFF) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            uint32_t lo = 0;
            if (!eat('\\') || !eat('u') || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) appendRune(*out, static_cast<char32_t>(u));
          // This continues the outer loop, passing over the push_back of plain that serves the
          // one-letter escapes.
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(plain);
    }
  }

  // A number token; its text goes to tok when given.
  bool number(std::string_view* tok) {
    size_t start = i_;
    eat('-');
    // A leading zero ends the integer part. In "01" the token is just "0", and the caller then
    // refuses the "1" where it expects a comma or a closing bracket.
    if (eat('0')) {
    } else if (digit()) {
      while (digit()) {
      }
    } else {
      return false;
    }
    bool isFloat = false;
    if (eat('.')) {
      isFloat = true;
      if (!digit()) return false;
      while (digit()) {
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      isFloat = true;
      i_++;
      if (!eat('+')) eat('-');
      if (!digit()) return false;
      while (digit()) {
      }
    }
    std::string_view text = t_.substr(start, i_ - start);
    if (tok) *tok = text;
    // Integers that fit 64 bits are exact; anything else is read as a
    // double, which must stay finite.
    if (!isFloat && text.size() <= 19) return true;
    if (!isFloat) {
      int64_t v;
      uint64_t u;
      if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc()) return true;
      if (text[0] != '-' && std::from_chars(text.data(), text.data() + text.size(), u).ec == std::errc()) return true;
    }
    // The copy supplies the terminator strtod needs. 18446744073709551616 fits neither integer
    // type but is finite as a double and passes; 1e999 becomes infinity and is refused.
    std::string copy(text);
    return std::isfinite(std::strtod(copy.c_str(), nullptr));
  }

  // Any value, checked and skipped.
  bool value() {
    // The first character picks the kind, so whitespace must be skipped before the call. Objects
    // and arrays recurse, and enter keeps that recursion from exhausting the stack.
    switch (peek()) {
      case '"':
        return string(nullptr);
      case '{': {
        i_++;
        if (!enter()) return false;
        ws();
        if (!eat('}')) {
          for (;;) {
            if (!string(nullptr)) return false;
            ws();
            if (!eat(':')) return false;
            ws();
            if (!value()) return false;
            ws();
            if (eat(',')) {
              // After a comma the loop demands another key, so {"a":1,} is refused: the closing
              // brace is not a quote. Arrays refuse a trailing comma the same way, through value.
              ws();
              continue;
            }
            if (eat('}')) break;
            return false;
          }
        }
        leave();
        return true;
      }
      case '[': {
        i_++;
        if (!enter()) return false;
        ws();
        if (!eat(']')) {
          for (;;) {
            if (!value()) return false;
            ws();
            if (eat(',')) {
              ws();
              continue;
            }
            if (eat(']')) break;
            return false;
          }
        }
        leave();
        return true;
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number(nullptr);
    }
  }

  bool word(std::string_view w) {
    // What follows the word is left to the caller: in "truex" the "x" is refused where a comma, a
    // closing bracket or the end is due.
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

 private:
  bool digit() {
    if (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') {
      i_++;
      return true;
    }
    return false;
  }
  bool hex4(uint32_t& u) {
    // Checking all four digits up front lets the loop read without bounds tests. The caller passes
    // u as zero, since digits are shifted into it.
    if (i_ + 4 > t_.size()) return false;
    for (int k = 0; k < 4; k++) {
      char c = t_[i_++];
      u <<= 4;
      if (c >= '0' && c <= '9')
        u |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        u |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        u |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  std::string_view t_;
  size_t i_ = 0;
  int depth_ = 0;
};

// The port as the shared integer decoder reads it (integers in range and
// integral floats); 0 otherwise.
int64_t portOf(std::string_view tok) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // The whole token must be consumed: "443" returns here, while "443.0" stops at the dot and goes
  // on to the double path, giving 443. "443.5" ends as 0. No port range is applied, so 70000 stays
  // 70000.
  if (ec == std::errc() && p == tok.data() + tok.size()) return v;
  bool isFloat = tok.find_first_of(".eE") != std::string_view::npos;
  // A positive integer beyond int64 is out of range; a negative one is read
  // as a double.
  if (!isFloat && tok[0] != '-') return 0;
  double d = std::strtod(std::string(tok).c_str(), nullptr);
  return integralFloat(d) ? static_cast<int64_t>(d) : 0;
}

// The returned pointer lets nodeObject write straight into the node; nullptr sends the key on to
// the port and skip branches.
std::string* textField(NodeLite& n, std::string_view key) {
  if (key == "id") return &n.id;
  if (key == "sub_id") return &n.sub_id;
  if (key == "name") return &n.name;
  if (key == "type") return &n.type;
  if (key == "server") return &n.server;
  if (key == "engine") return &n.engine;
  if (key == "network") return &n.network;
  if (key == "security") return &n.security;
  if (key == "sb_kind") return &n.sb_kind;
  if (key == "warn") return &n.warn;
  return nullptr;
}

// One node object (the scanner stands on its "{"). A key given twice counts
// with its last value, as in the parsed tree.
bool nodeObject(Scanner& s, NodeLite& n) {
  s.eat('{');
  if (!s.enter()) return false;
  s.ws();
  if (s.eat('}')) {
    s.leave();
    return true;
  }
  std::string key;
  for (;;) {
    if (!s.string(&key)) return false;
    s.ws();
    if (!s.eat(':')) return false;
    s.ws();
    if (key == "singbox" || key == "xray") {
      // One character is enough: null is the one JSON value that starts with "n", and a misspelt
      // word fails in value() just below.
      bool present = s.peek() != 'n';  // null counts as absent
      if (!s.value()) return false;
      (key == "singbox" ? n.singbox : n.xray) = present;
    } else if (std::string* f = textField(n, key)) {
      if (s.peek() == '"') {
        if (!s.string(f)) return false;
      } else {
        f->clear();  // a value of another type reads as empty
        if (!s.value()) return false;
      }
    } else if (key == "port") {
      char c = s.peek();
      if (c == '-' || (c >= '0' && c <= '9')) {
        std::string_view tok;
        if (!s.number(&tok)) return false;
        n.port = portOf(tok);
      } else {
        // The reset matters for a repeated key: after "port":443 a later "port":"x" leaves 0, not
        // 443.
        n.port = 0;
        if (!s.value()) return false;
      }
    } else if (!s.value()) {
      return false;
    }
    s.ws();
    if (s.eat(',')) {
      s.ws();
      continue;
    }
    if (s.eat('}')) break;
    return false;
  }
  s.leave();
  return true;
}

}  // namespace

std::vector<NodeLite> parseNodesLite(std::string_view text) {
  std::vector<NodeLite> out;
  Scanner s(text);
  s.skipBOM();
  s.ws();
  // Failures from here on drop the nodes already collected too, so callers see the full list or
  // nothing.
  if (!s.eat('[')) return {};  // anything but a list holds no nodes
  if (!s.enter()) return {};
  s.ws();
  if (!s.eat(']')) {
    for (;;) {
      NodeLite n;
      if (s.peek() == '{') {
        if (!nodeObject(s, n)) return {};
      } else if (!s.value()) {
        return {};
      }
      // An element that is not an object still adds a blank node, so [null, {}] gives two entries.
      // Having no fragment, such nodes are dropped by activeNodesLite.
      out.push_back(std::move(n));
      s.ws();
      if (s.eat(',')) {
        s.ws();
        continue;
      }
      if (s.eat(']')) break;
      return {};
    }
  }
  s.ws();
  // Text after the closing bracket, other than whitespace, voids the list.
  if (!s.atEnd()) return {};
  return out;
}

std::vector<NodeLite> loadNodesLite() {
  auto [data, err] = readFile(dataFile("nodes.json"));
  // A failed read looks the same to the caller as an empty or malformed list.
  if (err) return {};
  return parseNodesLite(data);
}

// The result points into nodes, so that vector must outlive it and stay unmodified. A node whose
// subscription is absent from subs is skipped just like one of a disabled subscription.
std::vector<const NodeLite*> activeNodesLite(const std::vector<NodeLite>& nodes,
                                             const std::vector<Subscription>& subs) {
  std::set<std::string> enabled;
  for (const auto& sub : subs)
    if (sub.enabled) enabled.insert(sub.id);
  std::vector<const NodeLite*> out;
  for (const auto& n : nodes) {
    if (!n.sub_id.empty() && !enabled.count(n.sub_id)) continue;
    if (!n.singbox && !n.xray) continue;
    out.push_back(&n);
  }
  return out;
}

}  // namespace zelk

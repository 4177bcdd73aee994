// Writing the sing-box document without a tree for the node fragments.
//
// Node fragments are stored as compact JSON with sorted keys. A fragment in
// that canonical form is copied into the document text directly, with its
// "tag" set and re-indented, which gives byte for byte what parsing and
// dumping it would give. Anything else (floats, escapes, unsorted or
// duplicate keys, invalid UTF-8, syntax errors) is left to the tree path.
#include <string>
#include <string_view>

#include "common/gostr.h"
#include "controller/nodes/genconfig_parts.h"

namespace zelk::gen {

namespace {

constexpr int kIndent = 2;
constexpr int kMaxDepth = 64;

class Emitter {
 public:
  Emitter(std::string_view in, std::string& out) : in_(in), out_(out) {}

  // Top-level object with "tag" set (replaced or inserted in key order).
  bool objectWithTag(std::string_view tag, int depth) {
    skipWS();
    if (!eat('{')) return false;
    std::string quotedTag = json(std::string(tag)).dump();
    bool tagDone = false;
    bool first = true;
    std::string_view prev;
    out_ += '{';
    skipWS();
    if (!peekIs('}')) {
      for (;;) {
        skipWS();
        std::string_view key;
        if (!string(key)) return false;
        if (!first && !(prev < key)) return false;
        skipWS();
        if (!eat(':')) return false;
        if (!tagDone && std::string_view("tag") < key) {
          member(first, depth, "tag", quotedTag);
          tagDone = true;
        }
        if (key == "tag") {
          std::string discard;
          Emitter sub(in_.substr(pos_), discard);
          if (!sub.value(depth + 1)) return false;
          pos_ += sub.pos_;
          member(first, depth, "tag", quotedTag);
          tagDone = true;
        } else {
          openMember(first, depth, key);
          if (!value(depth + 1)) return false;
        }
        prev = key;
        skipWS();
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    } else {
      pos_++;
    }
    if (!tagDone) member(first, depth, "tag", quotedTag);
    newline(depth);
    out_ += '}';
    skipWS();
    return pos_ == in_.size();
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return false;  // left to the tree path
    skipWS();
    if (pos_ >= in_.size()) return false;
    char c = in_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      size_t start = pos_;
      std::string_view s;
      if (!string(s)) return false;
      out_.append(in_.substr(start, pos_ - start));
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view lit : {"true", "false", "null"}) {
      if (in_.substr(pos_, lit.size()) == lit) {
        out_.append(lit);
        pos_ += lit.size();
        return true;
      }
    }
    return false;
  }

 private:
  void skipWS() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      pos_++;
    }
  }
  bool eat(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }
  bool peekIs(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth * kIndent), ' ');
  }
  void openMember(bool& first, int depth, std::string_view key) {
    if (!first) out_ += ',';
    first = false;
    newline(depth + 1);
    out_ += '"';
    out_.append(key);
    out_ += "\": ";
  }
  void member(bool& first, int depth, std::string_view key, const std::string& quotedValue) {
    openMember(first, depth, key);
    out_ += quotedValue;
  }

  // A string without escapes or control characters, valid UTF-8: written
  // the same by the tree dump. Sets body to the text between the quotes.
  bool string(std::string_view& body) {
    if (!eat('"')) return false;
    size_t start = pos_;
    bool ascii = true;
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      pos_++;
    }
    if (pos_ >= in_.size()) return false;
    body = in_.substr(start, pos_ - start);
    pos_++;
    return ascii || validUTF8(body);
  }

  // Integers of at most 18 digits (they print back unchanged); "-0",
  // fractions and exponents go to the tree path.
  bool number() {
    size_t start = pos_;
    eat('-');
    size_t digits = pos_;
    if (peekIs('0')) {
      pos_++;
    } else {
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') pos_++;
    }
    size_t n = pos_ - digits;
    if (n == 0 || n > 18) return false;
    if (in_[start] == '-' && in_[digits] == '0') return false;
    if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E' ||
                              (in_[pos_] >= '0' && in_[pos_] <= '9'))) {
      return false;
    }
    out_.append(in_.substr(start, pos_ - start));
    return true;
  }

  bool object(int depth) {
    eat('{');
    skipWS();
    if (eat('}')) {
      out_ += "{}";
      return true;
    }
    out_ += '{';
    bool first = true;
    std::string_view prev;
    for (;;) {
      skipWS();
      std::string_view key;
      if (!string(key)) return false;
      if (!first && !(prev < key)) return false;
      skipWS();
      if (!eat(':')) return false;
      openMember(first, depth, key);
      if (!value(depth + 1)) return false;
      prev = key;
      skipWS();
      if (eat(',')) continue;
      if (eat('}')) break;
      return false;
    }
    newline(depth);
    out_ += '}';
    return true;
  }

  bool array(int depth) {
    eat('[');
    skipWS();
    if (eat(']')) {
      out_ += "[]";
      return true;
    }
    out_ += '[';
    bool first = true;
    for (;;) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      if (!value(depth + 1)) return false;
      skipWS();
      if (eat(',')) continue;
      if (eat(']')) break;
      return false;
    }
    newline(depth);
    out_ += ']';
    return true;
  }

  std::string_view in_;
  std::string& out_;
  size_t pos_ = 0;
};

}  // namespace

bool emitCanonicalWithTag(std::string_view fragment, std::string_view tag, int depth, std::string& out) {
  size_t mark = out.size();
  Emitter e(fragment, out);
  if (e.objectWithTag(tag, depth)) return true;
  out.resize(mark);
  return false;
}

std::string dumpAt(const json& v, int depth) {
  std::string text = dumpJSON(v, kIndent);
  if (depth == 0) return text;
  std::string pad(static_cast<size_t>(depth * kIndent), ' ');
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;  // dumped strings never hold a raw newline
  }
  return out;
}

}  // namespace zelk::gen

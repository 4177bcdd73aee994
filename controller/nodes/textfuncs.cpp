/*
 * Turns loosely written configuration and link text into integers, switches, lists and decoded
 * bytes. The readers share no state, and white space around a value does not matter to them. Bad
 * input comes back as the caller's default, false or a Result error, depending on the reader.
 */
#include "controller/nodes/textfuncs.h"

#include <limits>

#include "common/gostr.h"

namespace zelk {

int64_t atoiDef(std::string_view s, int64_t dflt) {
  std::string t = trimSpace(s);
  std::string_view v = t;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return dflt;
  // Accumulate as a negative number so that the minimum value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return dflt;
    int d = c - '0';
    // Tests before multiplying, so acc cannot overflow. With acc at -922337203685477580, the digit
    // 8 passes and gives the minimum value, while 9 returns dflt.
    if (acc < (kMin + d) / 10) return dflt;
    acc = acc * 10 - d;
  }
  if (neg) return acc;
  // 9223372036854775808 without a minus has no positive int64_t, and negating kMin would overflow.
  if (acc == kMin) return dflt;
  return -acc;
}

bool truthy(std::string_view s) {
  std::string t = toLower(trimSpace(s));
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string piece = trimSpace(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

int b64value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (url) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  return -1;
}

}  // namespace

Result<std::string> b64decode(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') t.push_back(c);
  }
  while (!t.empty() && t.back() == '=') t.pop_back();
  const bool url = t.find('-') != std::string::npos || t.find('_') != std::string::npos;

  Result<std::string> res;
  std::string& out = res.value;
  out.reserve(t.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    int v = b64value(t[i], url);
    if (v < 0) {
      res.value.clear();
      // The index counts characters after blanks were removed, so it can be smaller than the
      // position in the caller's text.
      res.err = errorf("illegal base64 data at input byte {}", i);
      return res;
    }
    // Old bits fall off the top of the unsigned value harmlessly, since at most 12 are still
    // needed. "TWE" (19, 22, 4) gives 77 and 97, "Ma", and leaves two bits over.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A single leftover character carries six bits, too few for a byte.
  if (t.size() % 4 == 1) {
    res.value.clear();
    res.err = errorf("illegal base64 data at input byte {}", t.size() - 1);
  }
  return res;
}

}  // namespace zelk

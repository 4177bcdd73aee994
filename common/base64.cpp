#include "common/base64.h"

#include <cstdint>
#include <cstring>

namespace zelk {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: half the look-ups of one
// character per 6 bits (archives of many megabytes go through here).
struct Pairs {
  char c[4096][2];
};
constexpr Pairs makePairs() {
  Pairs p{};
  for (int i = 0; i < 4096; i++) {
    p.c[i][0] = kStd[i >> 6];
    p.c[i][1] = kStd[i & 63];
  }
  return p;
}
constexpr Pairs kPairs = makePairs();

int value(unsigned char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes with the given alphabet. padded: the length (without CR/LF) must be
// a multiple of 4 and a short final group is filled up with "="; otherwise no
// "=" may appear and a final group of 2 or 3 characters is allowed.
std::optional<std::string> decode(std::string_view in, bool url, bool padded) {
  std::string t;
  t.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') t.push_back(c);
  }
  size_t n = t.size();
  size_t pad = 0;
  if (padded) {
    if (n % 4 != 0) return std::nullopt;
    while (pad < 2 && n > pad && t[n - 1 - pad] == '=') ++pad;
    n -= pad;
  } else if (n % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = value(static_cast<unsigned char>(t[i]), url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A final group of one character carries no whole byte.
  if (n % 4 == 1) return std::nullopt;
  // Padding must complete the group exactly: "xx==" or "xxx=".
  if (padded && pad > 0 && (n % 4) + pad != 4) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> b64DecodeStd(std::string_view s) { return decode(s, false, true); }

std::optional<std::string> b64DecodeRawURL(std::string_view s) { return decode(s, true, false); }

void b64AppendStd(std::string& out, std::string_view s) {
  size_t at = out.size();
  out.resize(at + (s.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  size_t i = 0;
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  for (; i + 6 <= s.size(); i += 6) {  // 48 bits: four 12-bit pairs
    uint64_t v = (uint64_t(b[i]) << 40) | (uint64_t(b[i + 1]) << 32) | (uint64_t(b[i + 2]) << 24) |
                 (uint64_t(b[i + 3]) << 16) | (uint64_t(b[i + 4]) << 8) | uint64_t(b[i + 5]);
    std::memcpy(o, kPairs.c[v >> 36], 2);
    std::memcpy(o + 2, kPairs.c[(v >> 24) & 4095], 2);
    std::memcpy(o + 4, kPairs.c[(v >> 12) & 4095], 2);
    std::memcpy(o + 6, kPairs.c[v & 4095], 2);
    o += 8;
  }
  for (; i + 3 <= s.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(s[i])) << 16) | (uint32_t(uint8_t(s[i + 1])) << 8) | uint8_t(s[i + 2]);
    const char* hi = kPairs.c[v >> 12];
    const char* lo = kPairs.c[v & 4095];
    o[0] = hi[0];
    o[1] = hi[1];
    o[2] = lo[0];
    o[3] = lo[1];
    o += 4;
  }
  if (size_t rest = s.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(s[i + 1])) << 8;
    *o++ = kStd[v >> 18];
    *o++ = kStd[(v >> 12) & 63];
    *o++ = rest == 2 ? kStd[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::string b64EncodeStd(std::string_view s) {
  std::string out;
  b64AppendStd(out, s);
  return out;
}

}  // namespace zelk

/*
 * Formats and parses text with the results Go programs give: durations, quoted strings, UTF-8
 * handling, and the wording of exit, exec and network errors. The UTF-8 functions rest on
 * decodeRune, which reports a broken byte as U+FFFD with length 1; a real U+FFFD has length 3, so
 * callers test both values. Scanning loops advance by the length it returns, which is at least 1
 * inside the string. The functions share no mutable state, and apart from trimSpaceView, whose
 * result points into its argument, the text they return is a fresh string.
 */
#include "common/gostr.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "common/error.h"

namespace zelk {

namespace {

// Writes the fraction of v with prec digits, dropping trailing zeros (and the
// dot when nothing is left); returns v / 10^prec.
uint64_t fmtFrac(std::string& rev, uint64_t v, int prec) {
  // Stays false through the trailing zeros: 1500 with prec 3 drops 0 and 0, writes "5" and ".",
  // and returns 1, which reads "1.5" once reversed.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

// Digits go out lowest first, because goDuration reverses the whole text at the end. Zero needs
// its own case, since the loop would write nothing.
void fmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

namespace {

// Leading decimal digits of s as a value (saturating: overflow flags it).
uint64_t leadingInt(std::string_view& s, bool& overflow) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Tested before multiplying, so x * 10 cannot wrap. The value 2^63 itself passes, being the
    // magnitude of the lowest int64.
    if (x > (uint64_t(1) << 63) / 10) {
      overflow = true;
      return 0;
    }
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > (uint64_t(1) << 63)) {
      overflow = true;
      return 0;
    }
  }
  s.remove_prefix(i);
  return x;
}

// Fraction digits as a value and its scale (digits beyond precision dropped).
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Digits that no longer fit are still consumed, so that the unit is found after them; x and
    // scale stay as they are.
    if (overflow) continue;
    if (x > ((uint64_t(1) << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + uint64_t(s[i] - '0');
    if (y > (uint64_t(1) << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

// Reads an optional sign, then number and unit pairs whose nanoseconds are added up: "1h30m" is
// 3600 s plus 1800 s. The sum is kept as an unsigned magnitude and the sign is applied last. out
// is written only on success, and err may be null.
bool parseGoDuration(std::string_view orig, std::chrono::nanoseconds& out, std::string* err) {
  auto fail = [&](const std::string& why) {
    if (err) *err = why;
    return false;
  };
  const std::string invalid = "time: invalid duration " + goQuote(orig);
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the only number accepted without a unit.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return fail(invalid);
  uint64_t d = 0;
  while (!s.empty()) {
    // Each pair must begin with a digit or a dot, so a sign is allowed only in front of the whole
    // text.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail(invalid);
    size_t before = s.size();
    bool overflow = false;
    uint64_t v = leadingInt(s, overflow);
    if (overflow) return fail(invalid);
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b2 = s.size();
      leadingFraction(s, f, scale);
      post = b2 != s.size();
    }
    // Digits on one side of the dot are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return fail(invalid);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    // The unit runs up to the next digit or dot. If it is empty, the number stood alone, as in
    // "15".
    if (i == 0) return fail("time: missing unit in duration " + goQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60ULL * 1000000000ULL;
    else if (u == "h") unit = 3600ULL * 1000000000ULL;
    else return fail("time: unknown unit " + goQuote(u) + " in duration " + goQuote(orig));
    // Dividing the limit instead of multiplying v keeps the test itself from overflowing.
    if (v > (uint64_t(1) << 63) / unit) return fail(invalid);
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, so 5 * (1000000000 / 10) adds 500000000 ns to the
      // 1000000000 already in v.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > (uint64_t(1) << 63)) return fail(invalid);
    }
    d += v;
    if (d > (uint64_t(1) << 63)) return fail(invalid);
  }
  if (neg) {
    // 2^63 has no positive int64 to negate, so the lowest value is given directly.
    out = std::chrono::nanoseconds(d == (uint64_t(1) << 63) ? INT64_MIN : -int64_t(d));
    return true;
  }
  // A positive duration ends one below the negative limit, at 2^63 - 1.
  if (d > (uint64_t(1) << 63) - 1) return fail(invalid);
  out = std::chrono::nanoseconds(int64_t(d));
  return true;
}

// Builds the text from its end, unit first and then digits, and reverses it once: 90 s is pushed
// as "s03m1" and becomes "1m30s".
std::string goDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic gives the right magnitude for INT64_MIN too, where -n would
  // overflow.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string rev;  // built backwards
  constexpr uint64_t second = 1000000000ULL;
  // Below one second a single smaller unit is used, with prec as the number of decimal digits
  // between it and a nanosecond.
  if (u < second) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev.append("\xB5\xC2");  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev.push_back('s');
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    // Once a larger unit is present, the smaller ones are printed even when zero: two hours give
    // "2h0m0s". Hours are not split into days.
    if (u > 0) {
      rev.push_back('m');
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

// Decodes the code point that starts at byte i. Failure gives U+FFFD with length 1, so a caller
// skips one byte and tries again; i at or past the end gives length 0. For E2 82 AC, the lead byte
// leaves 2, the next makes 0x82 and the last 0x20AC. len may be null.
char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  auto fail = [&]() -> char32_t {
    if (len) *len = 1;
    return 0xFFFD;
  };
  if (i >= s.size()) {
    if (len) *len = 0;
    return 0xFFFD;
  }
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    if (len) *len = 1;
    return c0;
  }
  size_t n;
  char32_t r;
  // Narrowing the second byte rejects overlong forms (after E0 and F0), surrogates (after ED) and
  // values above 0x10FFFF (after F4). C0 and C1 could only start overlong forms and are refused as
  // lead bytes.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return fail();
  }
  // A sequence cut off by the end of the string is invalid; this must come before the bytes after
  // the first are read.
  if (i + n > s.size()) return fail();
  if (b(1) < lo || b(1) > hi) return fail();
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t k = 2; k < n; k++) {
    if (b(k) < 0x80 || b(k) > 0xBF) return fail();
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (len) *len = n;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  // Surrogates and values past the last code point have no UTF-8 form, so U+FFFD is written
  // instead and the output stays valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Each invalid byte counts as one, so the count is defined for arbitrary bytes.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
    } else {
      size_t len = 1;
      decodeRune(s, i, &len);
      i += len;
    }
    n++;
  }
  return n;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len = 1;
    char32_t r = decodeRune(s, i, &len);
    // Both tests are needed: a correctly encoded U+FFFD decodes to the same value but with length
    // 3.
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  if (validUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    size_t len = 1;
    char32_t r = decodeRune(s, i, &len);
    // Every invalid byte gets its own replacement, so two in a row become two U+FFFD and the text
    // may grow.
    if (r == 0xFFFD && len == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Shortens to at most maxBytes without splitting a code point: "aé" is three bytes, and cut at 2
// it becomes "a".
std::string cutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  auto runeStart = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80; };
  size_t cut = maxBytes;
  // s[cut] is the first byte left out, and it exists because s is longer than maxBytes. If it
  // starts a code point, the cut is already clean.
  for (int back = 0; back < 4 && cut > 0 && !runeStart(cut); back++) cut--;
  if (cut != maxBytes) {
    // Drop the code point only when it really straddles the cut; stray
    // continuation bytes are kept as they were.
    size_t len = 1;
    decodeRune(s, cut, &len);
    if (!(len > 1 && cut + len > maxBytes)) cut = maxBytes;
  }
  return std::string(s.substr(0, cut));
}

namespace {

// Characters %q shows as they are (graphic characters); everything else is
// escaped. Covers controls, format characters, separators other than the
// blank, private use and non-characters.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF)
    return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return r <= 0x10FFFF;
}

const char hexdig[] = "0123456789abcdef";

}  // namespace

// Puts s in double quotes, keeping printable characters and escaping the rest, so the result is
// valid UTF-8 even when s is not.
std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = decodeRune(s, i, &len);
    // An invalid byte is shown by its own value, FF as \xff, whereas a real U+FFFD passes through
    // as a character.
    if (r == 0xFFFD && len == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hexdig[c >> 4]);
      out.push_back(hexdig[c & 15]);
      i++;
      continue;
    }
    i += len;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrintRune(r)) {
      appendRune(out, r);
      continue;
    }
    // Each continue here goes on with the next code point of the for loop; only default reaches
    // the numeric escapes below.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out.push_back(hexdig[(r >> 4) & 15]);
      out.push_back(hexdig[r & 15]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hexdig[(r >> sh) & 15]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hexdig[(r >> sh) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

// Items are neither quoted nor escaped, so one that contains a blank looks like two.
std::string goList(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

// Width counts code points, not bytes: "é" padded to 3 gets two blanks. Longer text is returned
// whole.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view s, size_t width) {
  size_t n = runeCount(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out.append(s);
  return out;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

// Trims by code point from both ends and returns a view into s, so the caller must keep the
// underlying characters alive. An invalid byte is not space and stops the trimming.
std::string_view trimSpaceView(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 1;
    char32_t r = decodeRune(s, start, &len);
    if (!(len > 1 || r != 0xFFFD) || !isSpaceRune(r)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last code point.
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) b--;
    size_t len = 1;
    char32_t r = decodeRune(s, b, &len);
    // For a stray A0 after "a", the step back lands on "a", whose length 1 does not reach end, so
    // the byte is kept. A proper C2 A0 decodes to 0xA0 with length 2 and is trimmed.
    if (b + len != end) {  // not a whole code point: an invalid byte
      break;
    }
    if (!isSpaceRune(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

namespace {

// Maps the ASCII, Latin, Greek and Cyrillic ranges listed here; anything else is returned
// unchanged.
char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  // In this range capitals are even and the small letter follows, so r | 1 maps both to the small
  // one. U+0130 is the exception and becomes a plain i.
  if (r >= 0x100 && r <= 0x137) return (r == 0x130) ? U'i' : (r | 1);
  // Here the capitals are odd, so the pairing is the other way round: 0x139 gives 0x13A, and 0x13A
  // stays.
  if (r >= 0x139 && r <= 0x148) return (r & 1) ? r + 1 : r;
  if (r >= 0x14A && r <= 0x177) return r | 1;
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E) return (r & 1) ? r + 1 : r;
  // Greek
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 0x25;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 0x3F;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;
  // Cyrillic
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F))
    return r | 1;
  if (r == 0x4C0) return 0x4CF;
  if (r >= 0x4C1 && r <= 0x4CE) return (r & 1) ? r + 1 : r;
  return r;
}

}  // namespace

// The byte length can change, as U+0130 takes two bytes and its result one, so offsets into s do
// not carry over.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c));
      i++;
      continue;
    }
    size_t len = 1;
    char32_t r = decodeRune(s, i, &len);
    if (r == 0xFFFD && len == 1) {
      out.push_back(static_cast<char>(c));  // invalid bytes stay as they are
    } else {
      appendRune(out, lowerRune(r));
    }
    i += len;
  }
  return out;
}

// Touches only the bytes A to Z, so length and multi-byte sequences are preserved.
std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// substr clamps to the length of s, so a prefix longer than s simply compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  // The size test must come first, or the subtraction would wrap around.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// With a separator there is always one piece more than there are matches: "a,,b" gives "a", "",
// "b", and empty input gives one empty string. An empty separator splits into code points, and
// then empty input gives no pieces.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t len = 1;
      decodeRune(s, i, &len);
      out.emplace_back(s.substr(i, len));
      i += len;
    }
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t k = s.find(sep, pos);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, k - pos));
    pos = k + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

namespace {

std::string signalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace

// Takes the raw status from wait, not an exit code: a program that exits with 1 is reported as
// "exit status 1", one ended by SIGKILL as "signal: killed".
std::string exitStatusText(int st) {
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    std::string out = "signal: " + signalText(WTERMSIG(st));
    if (WCOREDUMP(st)) out += " (core dumped)";
    return out;
  }
  if (WIFSTOPPED(st)) return "stop signal: " + signalText(WSTOPSIG(st));
  if (WIFCONTINUED(st)) return "continued";
  return "exit status " + std::to_string(st);
}

std::string execNotFoundText(std::string_view prog) {
  return "exec: " + goQuote(prog) + ": executable file not found in $PATH";
}

// A colon in host marks an IPv6 address, which needs brackets to set off the port: "::1" and "80"
// give "[::1]:80". Pass the host without brackets, since they are added regardless.
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string joinHostPort(std::string_view host, int port) {
  return joinHostPort(host, std::to_string(port));
}

// A socket call that runs into its send or receive time-out fails with EAGAIN, so that is worded
// like ETIMEDOUT.
std::string netErrnoText(int errnum) {
  if (errnum == ETIMEDOUT || errnum == EAGAIN) return "i/o timeout";
  return errnoText(errnum);
}

std::string dialErrorText(std::string_view net, std::string_view addr, int errnum) {
  std::string out = "dial " + std::string(net) + " " + std::string(addr) + ": ";
  // A time-out leaves out the "connect: " step that other failures carry.
  if (errnum == ETIMEDOUT || errnum == EAGAIN) return out + "i/o timeout";
  return out + "connect: " + errnoText(errnum);
}

// Gives "read tcp LOCAL->REMOTE: read: ..." for op "read" and net "tcp". An empty local drops the
// arrow, and a time-out drops the second op.
std::string opErrorText(std::string_view op, std::string_view net, std::string_view local,
                        std::string_view remote, int errnum) {
  std::string out = std::string(op) + " " + std::string(net) + " ";
  if (!local.empty()) out += std::string(local) + "->";
  out += std::string(remote) + ": ";
  if (errnum == ETIMEDOUT || errnum == EAGAIN) return out + "i/o timeout";
  return out + std::string(op) + ": " + errnoText(errnum);
}

}  // namespace zelk

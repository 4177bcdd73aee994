/*
 * Splits a link into its parts and decodes percent escapes by the rules of the part they stand in.
 * parseURL cuts the fragment first, then scheme, query, authority and path, so a delimiter inside
 * a later part cannot be mistaken for an earlier one. The pieces are views into the caller's text
 * until unescape or a string copy stores them in the URL. The first error ends the parse and is
 * wrapped with the text concerned. The query stays raw until parseQuery turns it into the sorted
 * pairs that Query searches.
 */
#include "controller/nodes/url.h"

#include <algorithm>

#include "common/gostr.h"

namespace zelk {

namespace {

// Selects the rules in unescape. Query also decodes "+", Host and Zone restrict characters and
// escapes, and the remaining modes behave alike.
enum class Mode { Path, Query, UserPassword, Host, Zone, Fragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a digit that isHex accepted; other characters give a meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether an ASCII byte may not stand unescaped in a host name.
bool hostNeedsEscape(unsigned char c) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '-': case '_': case '.': case '~':
      return false;
    default:
      return true;
  }
}

Error escapeError(std::string_view s) {
  return Error("invalid URL escape " + goQuote(s));
}

// Works in two passes: the first checks the whole text, the second decodes it without checks. An
// error therefore leaves the value empty.
Result<std::string> unescape(std::string_view s, Mode mode) {
  Result<std::string> res;
  // Most parts hold nothing to check or decode.
  if (mode != Mode::Host && mode != Mode::Zone && s.find('%') == std::string_view::npos &&
      (mode != Mode::Query || s.find('+') == std::string_view::npos)) {
    res.value = std::string(s);
    return res;
  }
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails here, because i + 2 equals the size.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        res.err = escapeError(s.substr(i, 3));
        return res;
      }
      // The shift binds tighter than "|", so "%41" gives 4 * 16 + 1 = 65, "A".
      int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      std::string_view esc = s.substr(i, 3);
      // In a host name only non-ASCII bytes (and "%25" before a zone) may be escaped.
      if (mode == Mode::Host && v < 0x80 && esc != "%25") {
        res.err = escapeError(esc);
        return res;
      }
      // A zone may also escape a blank and those ASCII characters that could stand in a host
      // unescaped; something like "%2F" is still refused.
      if (mode == Mode::Zone && esc != "%25" && v != ' ' && v < 0x80 && hostNeedsEscape(v)) {
        res.err = escapeError(esc);
        return res;
      }
      i += 3;
    } else {
      // Raw bytes from 0x80 up pass, so host names written in UTF-8 are accepted.
      if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && hostNeedsEscape(c)) {
        res.err = Error("invalid character " + goQuote(s.substr(i, 1)) + " in host name");
        return res;
      }
      ++i;
    }
  }
  std::string& out = res.value;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Reading two characters ahead relies on the first pass having verified each escape.
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::Query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return res;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the port's form but leaves it, and any brackets, in the result; URL::hostname and
// URL::port separate them later.
Result<std::string> parseHost(std::string_view host) {
  Result<std::string> res;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      res.err = Error("missing ']' in host");
      return res;
    }
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      res.err = Error("invalid port " + goQuote(colonPort) + " after host");
      return res;
    }
    // "%25" inside the brackets introduces an IPv6 zone, which may escape more.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces follow different rules. "[fe80::1%25en0]:443" is cut into "[fe80::1",
      // "%25en0" and "]:443", and joins again as "[fe80::1%en0]:443".
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (h1.err) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (h2.err) return h2;
      auto h3 = unescape(host.substr(close), Mode::Host);
      if (h3.err) return h3;
      res.value = h1.value + h2.value + h3.value;
      return res;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // A colon is also an allowed host character, so the port has to be checked here; unescape
    // would let "host:abc" through.
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      res.err = Error("invalid port " + goQuote(colonPort) + " after host");
      return res;
    }
  }
  return unescape(host, Mode::Host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The host is read before the user information, so when both are bad the host's error is reported.
Error parseAuthority(std::string_view authority, URL& u) {
  // With the last "@" as the border, "a@b@host" has the user "a@b".
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (host.err) return host.err;
  u.host = std::move(host.value);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  // Tested before decoding, which is why "%" is in the allowed set; a bad escape is found by
  // unescape below.
  if (!validUserinfo(userinfo)) return Error("invalid userinfo");
  u.hasUser = true;
  size_t colon = userinfo.find(':');
  // Splitting before decoding lets a "%3A" in the name become ":" without ending the name.
  auto user = unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (user.err) return user.err;
  u.username = std::move(user.value);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (pass.err) return pass.err;
    // "user:@host" sets this with an empty password, which keeps it distinct from "user@host".
    u.hasPassword = true;
    u.password = std::move(pass.value);
  }
  return {};
}

// The scheme ends at the first ":"; a text that does not start with a scheme
// has none.
Error splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  // Holds for each return without a scheme; rest moves past the colon once a scheme is found.
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      scheme = toLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

Error wrap(std::string_view raw, const Error& err) {
  return Error("parse " + goQuote(raw) + ": " + err.msg());
}

}  // namespace

std::string URL::hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // The digit test keeps a bare "[::1]" whole, since its last colon is followed by "1]".
  // "[::1]:443" loses ":443" here and its brackets on the next line.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

// After an error the value may still hold parts read earlier, so callers must test err before
// using it.
Result<URL> parseURL(std::string_view raw) {
  Result<URL> res;
  URL& u = res.value;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      res.err = wrap(raw, Error("invalid control character in URL"));
      return res;
    }
  }
  size_t hash = raw.find('#');
  // Without a "#", hash is npos and the body is the whole text.
  std::string_view body = raw.substr(0, hash);

  std::string_view rest;
  if (Error err = splitScheme(body, u.scheme, rest)) {
    res.err = wrap(body, err);
    return res;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // Taken off before the authority is looked for, so a "/" or "@" in a query value does not
    // affect host or user.
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
    } else if (size_t colon = rest.find(':'); colon != std::string_view::npos &&
                                              rest.substr(0, colon).find('/') == std::string_view::npos) {
      res.err = wrap(body, Error("first path segment in URL cannot contain colon"));
      return res;
    }
  }
  if (u.opaque.empty() && rest.substr(0, 2) == "//" &&
      (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    // With a scheme, "///x" means an empty authority and the path "/x"; without one, the condition
    // above keeps "///x" as a path.
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      // The path keeps its leading slash; an authority with nothing after it leaves an empty path.
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = parseAuthority(authority, u)) {
      res.err = wrap(body, err);
      return res;
    }
  }
  if (u.opaque.empty()) {
    auto path = unescape(rest, Mode::Path);
    if (path.err) {
      res.err = wrap(body, path.err);
      return res;
    }
    u.path = std::move(path.value);
  }
  if (hash != std::string_view::npos) {
    auto frag = unescape(raw.substr(hash + 1), Mode::Fragment);
    if (frag.err) {
      res.err = wrap(raw, frag.err);
      return res;
    }
    u.fragment = std::move(frag.value);
  }
  return res;
}

Result<std::string> pathUnescape(std::string_view s) { return unescape(s, Mode::Path); }
Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Mode::Query); }

namespace {

// Compares a stored pair with a bare key, the argument order std::lower_bound uses, so a lookup
// builds no temporary string.
bool keyLess(const std::pair<std::string, std::string>& kv, std::string_view key) { return kv.first < key; }

}  // namespace

// The reference points into values or to a static empty string, so it must not outlive the Query
// or a change to its pairs. Use has to tell an absent key from an empty value.
const std::string& Query::get(std::string_view key) const {
  static const std::string empty;
  // The binary search depends on the order parseQuery established; code that adds pairs must keep
  // values sorted and unique.
  auto it = std::lower_bound(values.begin(), values.end(), key, keyLess);
  return it != values.end() && it->first == key ? it->second : empty;
}

bool Query::has(std::string_view key) const {
  auto it = std::lower_bound(values.begin(), values.end(), key, keyLess);
  return it != values.end() && it->first == key;
}

Query parseQuery(std::string_view q) {
  Query out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // An empty view after the last pair ends the loop.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // "a=b=c" gives the value "b=c", and a bare "a" gives the key with an empty value.
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (key.err) continue;
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (value.err) continue;
    out.values.emplace_back(std::move(key.value), std::move(value.value));
  }
  // Sorted by key, the first value of each key kept: lookups stay cheap even
  // for links with very many pairs.
  std::stable_sort(out.values.begin(), out.values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // std::unique keeps the first of equal neighbours, and the stable sort left those in input
  // order: "b=1&a=2&b=3" becomes a=2, b=1.
  auto last = std::unique(out.values.begin(), out.values.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; });
  out.values.erase(last, out.values.end());
  return out;
}

}  // namespace zelk

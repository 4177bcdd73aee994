// A small URL reader for proxy share links. It reads links the way common
// link producers and consumers expect, which is looser than RFC 3986:
//   - a control byte (below 0x20, or 0x7f) anywhere is an error;
//   - the scheme is lower-cased; the fragment is everything after the first
//     "#" and must unescape;
//   - the user information is everything before the LAST "@" of the
//     authority, split at its first ":", both parts unescaped ("+" kept);
//   - the host may be a bracketed IPv6 literal; the port after the last ":"
//     must be digits (it may be empty);
//   - the path must unescape; the query is kept raw (see parseQuery).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace zelk {

struct URL {
  std::string scheme;        // lower-cased
  std::string opaque;        // text after "scheme:" when it does not begin with "/"
  bool hasUser = false;      // an "@" was present in the authority
  std::string username;      // unescaped
  bool hasPassword = false;  // the user information held a ":"
  std::string password;      // unescaped
  std::string host;          // host or host:port, brackets kept, unescaped
  std::string path;          // unescaped
  std::string rawQuery;      // after the first "?", undecoded
  std::string fragment;      // unescaped

  // Host without port and brackets.
  std::string hostname() const;
  // The digits after the host's last ":" ("" when there is none).
  std::string port() const;
};

Result<URL> parseURL(std::string_view raw);

// Percent-decoding. pathUnescape keeps "+" as is; queryUnescape reads "+" as
// a blank. A "%" not followed by two hexadecimal digits is an error.
Result<std::string> pathUnescape(std::string_view s);
Result<std::string> queryUnescape(std::string_view s);

// The query's first value per key: pairs are separated by "&", key and value
// by the first "="; a pair holding ";" or a bad escape is skipped; a key
// given several times keeps its first value.
struct Query {
  std::vector<std::pair<std::string, std::string>> values;  // sorted by key, keys unique
  // The first value of key, "" when absent.
  const std::string& get(std::string_view key) const;
  bool has(std::string_view key) const;
};
Query parseQuery(std::string_view rawQuery);

}  // namespace zelk

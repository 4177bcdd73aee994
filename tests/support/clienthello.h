// TLS ClientHello records as an app's first bytes, for tests that talk to
// the SNI router.
#pragma once

#include <cstddef>
#include <string>

namespace zelk::test {

// A minimal ClientHello record (one cipher suite, no compression) naming
// `name` in its server name extension (none when empty), with a padding
// extension of `pad` zero bytes when pad > 0. The name may be up to 64 KiB.
inline std::string clientHelloRecord(const std::string& name, size_t pad = 0) {
  auto be16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; };
  std::string body = "\x03\x03" + std::string(32, 'r') + std::string(1, '\0') + be16(2) + "\x13\x01" +
                     std::string("\x01\x00", 2);
  std::string exts;
  if (!name.empty()) {
    std::string entry = std::string(1, '\0') + be16(name.size()) + name;
    std::string list = be16(entry.size()) + entry;
    exts += be16(0) + be16(list.size()) + list;
  }
  if (pad) exts += be16(21) + be16(pad) + std::string(pad, '\0');
  body += be16(exts.size()) + exts;
  std::string hs =
      std::string(1, '\x01') + std::string(1, static_cast<char>(body.size() >> 16)) + be16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + be16(hs.size()) + hs;
}

}  // namespace zelk::test

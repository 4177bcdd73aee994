// libFuzzer target for the ClientHello parser: any input must parse without
// a fault, a complete result carries no error, names come out in lower case,
// and reading the same bytes in small pieces ends the same way as parsing
// them whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "controller/steering/clienthello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  zelk::HelloParse p = zelk::parseTLSClientHello(in);
  if (p.complete && p.err) std::abort();
  for (char c : p.name) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  if (size > 0) zelk::parseClientHelloBody(in.substr(1));

  // Feed the bytes in pieces of 1 to 7 bytes (chosen by the first byte).
  size_t step = size ? (data[0] % 7) + 1 : 1;
  size_t pos = 0;
  zelk::SniffResult r = zelk::sniffClientHello([&](char* dst, size_t len, zelk::Error& err) -> size_t {
    if (pos >= size) {
      err = zelk::eofError();
      return 0;
    }
    size_t n = std::min({step, len, size - pos});
    std::copy(data + pos, data + pos + n, dst);
    pos += n;
    return n;
  });
  if (!r.err && (!p.complete || r.name != p.name)) std::abort();
  if (p.complete && r.err) std::abort();
  return 0;
}

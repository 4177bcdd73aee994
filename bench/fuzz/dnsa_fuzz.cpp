// libFuzzer target for the gateway search's DNS reply reader: any input must
// read without a fault, never past its end, and addresses come out as
// dotted quads; a name skip never lands beyond the input.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "controller/steering/smartdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  for (uint16_t want : {uint16_t(0), id, static_cast<uint16_t>(id + 1)}) {
    auto [addrs, err] = zelk::parseDNSA(in, want);
    if (!err && addrs.empty()) std::abort();
    for (const auto& a : addrs) {
      in_addr out{};
      if (inet_pton(AF_INET, a.c_str(), &out) != 1) std::abort();
    }
  }
  for (size_t pos = 0; pos < size && pos < 64; pos++) {
    auto [next, err] = zelk::skipDNSName(in, pos);
    if (!err && (next > size || next <= pos)) std::abort();
  }
  return 0;
}

// The DNS messages of the gateway search: building an A query and reading
// the A records of a reply, without following compression pointers.
#include <fmt/format.h>

#include "common/gostr.h"
#include "controller/steering/smartdns.h"

namespace zelk {

namespace {

// Reads two bytes in network order; the caller must have checked that pos + 1 lies inside b. The
// casts keep a byte of 0x80 or more from being sign-extended into the high half.
uint16_t be16(std::string_view b, size_t pos) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[pos]) << 8) | static_cast<uint8_t>(b[pos + 1]));
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

std::string dnsPacket(std::string_view name, uint16_t id) {
  std::string out;
  out.reserve(512);
  put16(out, id);
  put16(out, 0x0100);  // recursion desired
  // The four counts of the header: one question, then no answer, authority or additional records.
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  std::string n = toLowerASCII(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  for (const std::string& label : split(n, ".")) {
    // An empty label would write a zero length byte and end the name early, and a length over 63
    // would set the top two bits, which do not belong to a plain label. "ai.example." is written
    // as 2, "ai", 7, "example", 0.
    if (label.empty() || label.size() > 63) continue;
    out.push_back(static_cast<char>(label.size()));
    out += label;
  }
  out.push_back(0);
  put16(out, 1);  // A
  put16(out, 1);  // IN
  return out;
}

Result<size_t> skipDNSName(std::string_view b, size_t pos) {
  while (pos < b.size()) {
    auto len = static_cast<uint8_t>(b[pos]);
    if (len == 0) return {pos + 1, {}};
    if ((len & 0xC0) == 0xC0) {
      // A pointer ends the name; its second byte must be in the reply.
      if (pos + 2 > b.size()) return {0, Error("unexpected EOF")};
      return {pos + 2, {}};
    }
    // Pointers were handled above, so this catches the reserved forms whose top bits are 01 or 10.
    if (len > 63) return {0, Error("bad DNS name")};
    // The whole label must lie inside the reply; pos may then equal the size, and the loop ends
    // with the EOF error.
    if (pos + 1 + len > b.size()) return {0, Error("bad DNS name")};
    pos += 1 + len;
  }
  return {0, Error("unexpected EOF")};
}

Result<std::vector<std::string>> parseDNSA(std::string_view b, uint16_t id) {
  // The fixed header is 12 bytes, so the reads up to offset 7 below stay in range.
  if (b.size() < 12) return {{}, Error("short DNS response")};
  uint16_t rid = be16(b, 0);
  if (id != 0 && rid != 0 && rid != id) return {{}, Error("DNS id mismatch")};
  int rcode = static_cast<uint8_t>(b[3]) & 0x0F;
  if ((static_cast<uint8_t>(b[2]) & 0x80) == 0 || rcode != 0) return {{}, errorf("DNS rcode {}", rcode)};
  uint16_t qd = be16(b, 4), an = be16(b, 6);
  size_t pos = 12;
  for (uint16_t i = 0; i < qd; i++) {
    auto [next, err] = skipDNSName(b, pos);
    // Type and class, two bytes each, follow the name.
    if (err || next + 4 > b.size()) return {{}, Error("bad DNS question")};
    pos = next + 4;
  }
  std::vector<std::string> out;
  for (uint16_t i = 0; i < an; i++) {
    auto [next, err] = skipDNSName(b, pos);
    // Ten fixed bytes follow the owner name: type 2, class 2, TTL 4 and data length 2, which is
    // why rdlen is read at offset 8.
    if (err || next + 10 > b.size()) return {{}, Error("bad DNS answer")};
    pos = next;
    uint16_t type = be16(b, pos), cls = be16(b, pos + 2), rdlen = be16(b, pos + 8);
    pos += 10;
    if (pos + rdlen > b.size()) return {{}, Error("bad DNS rdata")};
    // Other records, such as a CNAME ahead of the addresses, are stepped over by their length. The
    // owner name is not compared with the name asked for.
    if (type == 1 && cls == 1 && rdlen == 4) {
      out.push_back(fmt::format("{}.{}.{}.{}", static_cast<uint8_t>(b[pos]), static_cast<uint8_t>(b[pos + 1]),
                                static_cast<uint8_t>(b[pos + 2]), static_cast<uint8_t>(b[pos + 3])));
    }
    pos += rdlen;
  }
  if (out.empty()) return {{}, Error("нет A-записей")};
  return {out, {}};
}

}  // namespace zelk

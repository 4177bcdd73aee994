/*
 * Encodes one-question queries and decodes responses. Decoding runs through a cursor whose fail
 * flag stays set once a read goes wrong, so dnsParse can make several reads and test once
 * afterwards. The parsed records keep their raw data, which dnsAddresses later turns into text.
 */
#include "common/dnswire.h"

#include <arpa/inet.h>

#include <cctype>

#include "common/gostr.h"

namespace zelk {

namespace {

std::string_view stripDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

struct Reader {
  std::string_view msg;
  size_t pos = 0;
  bool fail = false;

  uint8_t u8() {
    if (pos + 1 > msg.size()) { fail = true; return 0; }
    return static_cast<uint8_t>(msg[pos++]);
  }
  uint16_t u16() {
    if (pos + 2 > msg.size()) { fail = true; pos = msg.size(); return 0; }
    uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(msg[pos]) << 8) |
                                       static_cast<uint8_t>(msg[pos + 1]));
    pos += 2;
    return v;
  }
  uint32_t u32() {
    // The high half is read in its own statement because the order of two calls inside one
    // expression is not fixed.
    uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  // Reads a possibly compressed name starting at pos; pos ends after the
  // name's bytes in place (not after the pointed-to bytes).
  std::string name() {
    std::string out;
    size_t p = pos;
    bool jumped = false;
    int hops = 0;
    for (;;) {
      if (p >= msg.size()) { fail = true; return out; }
      uint8_t len = static_cast<uint8_t>(msg[p]);
      // Two top bits set mark a pointer; the other 14 bits are an offset from the start of the
      // message. Bytes c0 0c give 12, the first byte after the header.
      if ((len & 0xc0) == 0xc0) {
        // The hop cap ends a chain that loops, such as a pointer to itself.
        if (p + 2 > msg.size() || ++hops > 32) { fail = true; return out; }
        size_t target = (static_cast<size_t>(len & 0x3f) << 8) | static_cast<uint8_t>(msg[p + 1]);
        // Only the first jump fixes where the caller continues; bytes read after it lie elsewhere
        // in the message.
        if (!jumped) pos = p + 2;
        jumped = true;
        if (target >= msg.size()) { fail = true; return out; }
        p = target;
        continue;
      }
      if ((len & 0xc0) != 0) { fail = true; return out; }  // reserved label types
      if (len == 0) {
        if (!jumped) pos = p + 1;
        return out;
      }
      if (p + 1 + len > msg.size()) { fail = true; return out; }
      if (!out.empty()) out.push_back('.');
      out.append(msg.substr(p + 1, len));
      if (out.size() > 255) { fail = true; return out; }
      p += 1 + len;
    }
  }
};

}  // namespace

Result<std::string> dnsQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  name = stripDot(name);
  if (name.empty() || name.size() > 253) return {"", Error("dns: invalid name " + goQuote(name))};
  std::string out;
  put16(out, id);
  put16(out, 0x0100);  // RD
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  size_t start = 0;
  // For "a.bc" this writes 1 a, then 2 b c, and stops at start 5. The <= matters for a name still
  // ending in a dot: it gives one more round with an empty label, which is refused.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return {"", Error("dns: invalid name " + goQuote(name))};
    out.push_back(static_cast<char>(len));
    out.append(name.substr(start, len));
    start = dot + 1;
  }
  out.push_back(0);
  put16(out, qtype);
  put16(out, 1);  // IN
  return {out, {}};
}

Result<DnsMessage> dnsParse(std::string_view msg) {
  DnsMessage m;
  Reader r{msg};
  m.id = r.u16();
  uint16_t flags = r.u16();
  uint16_t qd = r.u16();
  uint16_t an = r.u16();
  r.u16();
  r.u16();
  if (r.fail) return {m, Error("dns: message too short")};
  m.response = (flags & 0x8000) != 0;
  m.truncated = (flags & 0x0200) != 0;
  m.rcode = flags & 0x000f;
  for (uint16_t i = 0; i < qd; i++) {
    std::string n = r.name();
    uint16_t t = r.u16();
    r.u16();
    if (r.fail) return {m, Error("dns: malformed question")};
    if (i == 0) {
      m.qname = n;
      m.qtype = t;
    }
  }
  for (uint16_t i = 0; i < an; i++) {
    DnsRecord rec;
    rec.name = r.name();
    rec.type = r.u16();
    rec.cls = r.u16();
    rec.ttl = r.u32();
    uint16_t len = r.u16();
    // The length comes from the message, so it is checked before the data is copied.
    if (r.fail || r.pos + len > msg.size()) return {m, Error("dns: malformed answer")};
    size_t rdStart = r.pos;
    rec.data = std::string(msg.substr(rdStart, len));
    if (rec.type == kDnsCNAME) {
      // The target is read from the whole message, not from rec.data, because its pointers are
      // offsets into the message. The name must still end within the record's declared length.
      rec.target = r.name();
      if (r.fail || r.pos > rdStart + len) return {m, Error("dns: malformed answer")};
    }
    // Continuing from the declared end skips data of types not decoded here.
    r.pos = rdStart + len;
    m.answers.push_back(std::move(rec));
  }
  return {m, {}};
}

std::vector<std::string> dnsAddresses(const DnsMessage& m) {
  std::vector<std::string> out;
  char buf[INET6_ADDRSTRLEN];
  for (const auto& rec : m.answers) {
    if (rec.cls != 1) continue;
    // inet_ntop reads a fixed 4 or 16 bytes, so records of another size are passed over.
    if (rec.type == kDnsA && rec.data.size() == 4) {
      if (inet_ntop(AF_INET, rec.data.data(), buf, sizeof buf)) out.emplace_back(buf);
    } else if (rec.type == kDnsAAAA && rec.data.size() == 16) {
      if (inet_ntop(AF_INET6, rec.data.data(), buf, sizeof buf)) out.emplace_back(buf);
    }
  }
  return out;
}

bool dnsSameName(std::string_view a, std::string_view b) {
  a = stripDot(a);
  b = stripDot(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts keep bytes above 127 from reaching tolower as negative values, which it does not
    // accept.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace zelk

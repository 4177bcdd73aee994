/*
 * Extracts the server name from the start of a TLS stream. sniffClientHello reads chunks into one
 * buffer and sniffStep decides after each whether to stop; parseTLSClientHello walks the records
 * from the beginning every time, checkHandshake waits for the whole message, and
 * parseClientHelloBody finds the name. A HelloParse with neither err nor complete set means more
 * bytes are needed, while complete with an empty name means a valid hello without one.
 */
#include "controller/steering/clienthello.h"

#include "common/gostr.h"

namespace zelk {

namespace {

// The cast keeps bytes above 127 from turning negative. Neither helper checks bounds, so callers
// must test the size first.
inline size_t u8(std::string_view b, size_t i) { return static_cast<unsigned char>(b[i]); }
// Big-endian, as TLS sends it: bytes 1 and 2 give 258.
inline size_t u16(std::string_view b, size_t i) { return (u8(b, i) << 8) | u8(b, i + 1); }

HelloParse fail(const char* msg) {
  HelloParse r;
  r.err = Error(msg);
  return r;
}

HelloParse done(std::string name = {}) {
  HelloParse r;
  r.name = std::move(name);
  r.complete = true;
  return r;
}

// Checks the handshake bytes collected so far; when the message is whole,
// parses it. Returns true when a result (or error) is final.
bool checkHandshake(std::string_view hs, HelloParse& out) {
  // The handshake header is one type byte and a 24-bit length; false asks the caller for more
  // data.
  if (hs.size() < 4) return false;
  if (u8(hs, 0) != 1) {
    out = HelloParse{};
    out.err = errorf("expected ClientHello, got {}", u8(hs, 0));
    return true;
  }
  size_t len = (u8(hs, 1) << 16) | (u8(hs, 2) << 8) | u8(hs, 3);
  // Tested before the body has arrived, so an oversized message is refused from its header alone.
  if (len > kClientHelloMax) {
    out = fail("ClientHello too large");
    return true;
  }
  if (hs.size() >= 4 + len) {
    out = parseClientHelloBody(hs.substr(4, len));
    return true;
  }
  return false;
}

}  // namespace

HelloParse parseClientHelloBody(std::string_view b) {
  const size_t n = b.size();
  // Two version bytes, 32 random bytes and the session id length make 35.
  if (n < 35) return fail("short ClientHello");
  size_t s = u8(b, 34);
  // The extra two bytes are the cipher list length: with a 32-byte session id it sits at 67 and
  // 68, so n must be at least 69.
  if (n < 37 + s) return fail("bad session id");
  size_t c = u16(b, 35 + s);
  // Suites take two bytes each, hence the even length; 38 also makes room for the compression
  // length byte read next.
  if (c == 0 || c % 2 != 0 || n < 38 + s + c) return fail("bad cipher suites");
  size_t m = u8(b, 37 + s + c);
  if (n < 38 + s + c + m) return fail("bad compression list");
  // A hello may end here without extensions, which is valid and gives an empty name.
  if (n == 38 + s + c + m) return done();
  if (n < 40 + s + c + m) return fail("short extensions");
  size_t e = u16(b, 38 + s + c + m);
  size_t pos = 40 + s + c + m;
  size_t end = pos + e;
  if (n < end) return fail("bad extensions length");
  // pos never passes end, so the unsigned subtraction cannot wrap. One to three leftover bytes are
  // ignored.
  while (end - pos >= 4) {
    size_t type = u16(b, pos);
    size_t len = u16(b, pos + 2);
    pos += 4;
    if (len > end - pos) return fail("bad extension");
    // Type 0 is server_name; others are stepped over by their length.
    if (type != 0) {
      pos += len;
      continue;
    }
    std::string_view ext = b.substr(pos, len);
    if (len < 2) return fail("short SNI");
    size_t listLen = u16(ext, 0);
    if (listLen + 2 > len) return fail("bad SNI list");
    std::string_view list = ext.substr(2, listLen);
    size_t p = 0;
    while (list.size() - p >= 3) {
      size_t nameType = u8(list, p);
      size_t nameLen = u16(list, p + 1);
      p += 3;
      if (nameLen > list.size() - p) return fail("bad SNI name");
      // The first entry of type host_name wins and is lower-cased, since DNS names ignore case.
      if (nameType == 0) return done(toLowerASCII(list.substr(p, nameLen)));
      p += nameLen;
    }
    return done();
  }
  return done();
}

HelloParse parseTLSClientHello(std::string_view data) {
  // The message usually sits in one record and is parsed in place; only a
  // message split over records is gathered into `joined`.
  std::string_view first;  // content of the only handshake record so far
  std::string joined;
  int handshakeRecords = 0;
  size_t pos = 0;
  HelloParse out;
  while (true) {
    if (data.size() - pos < 5) return HelloParse{};
    size_t type = u8(data, pos);
    size_t len = u16(data, pos + 3);
    if (len == 0 || len > kTLSRecordMax) return fail("invalid TLS record length");
    if (data.size() - pos < 5 + len) return HelloParse{};
    std::string_view content = data.substr(pos + 5, len);
    if (type == 22) {
      std::string_view hs;
      if (handshakeRecords == 0) {
        first = content;
        hs = first;
      } else {
        // The first record is copied only when a second handshake record arrives, which spares the
        // usual single-record hello a copy.
        if (handshakeRecords == 1) joined.assign(first);
        joined.append(content);
        hs = joined;
      }
      handshakeRecords++;
      if (checkHandshake(hs, out)) return out;
    } else if (handshakeRecords == 0) {
      // Only a stream that opens with another record type is an error; once a handshake record has
      // been seen, other types are skipped.
      HelloParse r;
      r.err = errorf("not a TLS handshake ({})", type);
      return r;
    }
    pos += 5 + len;
    if (pos >= data.size()) return HelloParse{};
  }
}

Error eofError() { return Error("EOF"); }
bool isEOF(const Error& err) { return err && err.sys() == 0 && err.msg() == "EOF"; }

bool sniffStep(const std::string& buf, size_t n, const Error& readErr, std::string& name, Error& err) {
  // Parsing comes before the read error is looked at, so a hello completed by the last bytes
  // before EOF still succeeds.
  if (n > 0) {
    HelloParse p = parseTLSClientHello(buf);
    if (p.err) {
      name.clear();
      err = p.err;
      return true;
    }
    if (p.complete) {
      name = std::move(p.name);
      err = Error();
      return true;
    }
  }
  if (readErr) {
    name.clear();
    err = readErr;
    return true;
  }
  if (buf.size() >= kHelloReadLimit) {
    name.clear();
    err = Error("ClientHello exceeds limit");
    return true;
  }
  return false;
}

SniffResult sniffClientHello(const HelloReader& read) {
  SniffResult r;
  r.bytes.reserve(8192);
  char chunk[kHelloReadChunk];
  while (true) {
    Error rerr;
    size_t n = read(chunk, sizeof chunk, rerr);
    // Limits the count to the buffer, so a reader that reports too much cannot make append run
    // past chunk.
    if (n > sizeof chunk) n = sizeof chunk;
    // The bytes stay in the result on success and on failure, so the caller still has all that was
    // taken from the connection.
    r.bytes.append(chunk, n);
    if (sniffStep(r.bytes, n, rerr, r.name, r.err)) return r;
  }
}

}  // namespace zelk

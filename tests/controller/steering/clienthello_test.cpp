/*
 * Tests the extraction of the server name from the first bytes of a TLS connection. The helpers
 * build input from the inside out: sniExt() makes an extension, helloBody() a ClientHello around
 * it, handshake() adds the message header and record() or records() the record layer.
 * parseTLSClientHello() judges the bytes at hand, parseClientHelloBody() takes the bare body, and
 * sniffClientHello() keeps reading until the hello is complete, faulty or too long. The sniffer
 * hands back the bytes it read even on errors, so a caller can still pass them on.
 */
#include "controller/steering/clienthello.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testenv.h"

namespace zelk {
namespace {

// Big-endian, as TLS lengths are: 500 is 0x01f4 and becomes the bytes 01 f4.
std::string be16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string be24(size_t v) {
  return {static_cast<char>(v >> 16), static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

// Each entry is a type byte, a two-byte length and the name; the list gets its own length and the
// extension a type of 0 and another length. For one name "a.b" the entry is 6 bytes, the list with
// its length 8 and the whole extension 12.
std::string sniExt(const std::vector<std::pair<int, std::string>>& names) {
  std::string list;
  for (auto& [type, name] : names) list += std::string(1, static_cast<char>(type)) + be16(name.size()) + name;
  std::string body = be16(list.size()) + list;
  return be16(0) + be16(body.size()) + body;
}

// A ClientHello body with the given extensions block (nullopt-like: "-" for none).
std::string helloBody(const std::string& exts, bool withExtensions = true, std::string session = std::string(32, 's'),
                      std::string ciphers = "\x13\x01\x13\x02") {
  std::string b = "\x03\x03" + std::string(32, 'r');
  // The session id length is a single byte, so a session of more than 255 bytes would get a wrong
  // length here.
  b += static_cast<char>(session.size());
  b += session;
  b += be16(ciphers.size()) + ciphers;
  // One compression method, number 0. The explicit length keeps the zero byte, at which a plain C
  // string would end.
  b += std::string("\x01\x00", 2);
  // Without extensions even the length field is left out, which differs from an empty block that
  // has a length of 0.
  if (withExtensions) b += be16(exts.size()) + exts;
  return b;
}

std::string handshake(const std::string& body) { return std::string(1, '\x01') + be24(body.size()) + body; }

// The header is 5 bytes: type, two version bytes and the content length. Type 22 marks handshake
// data.
std::string record(int type, const std::string& content) {
  return std::string(1, static_cast<char>(type)) + "\x03\x01" + be16(content.size()) + content;
}

// Splits a handshake message over records of at most `size` bytes.
std::string records(const std::string& hs, size_t size) {
  // The last record may be shorter. size must be above 0, or the loop would not advance.
  std::string out;
  for (size_t i = 0; i < hs.size(); i += size) out += record(22, hs.substr(i, size));
  return out;
}

std::string helloWithName(const std::string& name) {
  // Another extension comes first, so the parser has to step over it by its length to reach the
  // name.
  std::string ext = std::string("\x00\x0b\x00\x02\x01\x00", 6) + sniExt({{0, name}});
  return record(22, handshake(helloBody(ext)));
}

TEST(ClientHelloParse, NamesAndCompleteness) {
  struct Case {
    std::string label;
    std::string input;
    std::string name;
    // Complete with an empty name means a finished hello that names no server. Incomplete without
    // an error asks the caller for more bytes.
    bool complete;
    std::string err;
  };
  // Type 0 is a host name. The entry of type 5 comes first to show that the search goes on past
  // it.
  std::string twoNames = sniExt({{5, "skipped.example"}, {0, "Second.Example"}});
  // A bad length is reported as soon as the 5-byte header is there: 0, or 0x4801 = 18433. The
  // record type is judged once the whole record has arrived, so the 3-byte record of type 23 fails
  // while the request line just waits. The oversized message announces 0xfffd = 65533 bytes, one
  // above the limit.
  std::vector<Case> cases = {
      {"plain name", helloWithName("chatgpt.com"), "chatgpt.com", true, ""},
      {"upper case lowered", helloWithName("API.OpenAI.COM"), "api.openai.com", true, ""},
      {"no extensions", record(22, handshake(helloBody("", false))), "", true, ""},
      {"extensions without sni", record(22, handshake(helloBody(std::string("\x00\x0b\x00\x02\x01\x00", 6)))), "",
       true, ""},
      {"other name type skipped", record(22, handshake(helloBody(twoNames))), "second.example", true, ""},
      {"only other name type", record(22, handshake(helloBody(sniExt({{7, "x"}})))), "", true, ""},
      {"split over records", records(handshake(helloBody(sniExt({{0, "claude.ai"}}))), 7), "claude.ai", true, ""},
      {"header split over records", records(handshake(helloBody(sniExt({{0, "grok.com"}}))), 2), "grok.com", true,
       ""},
      {"bytes after extensions ignored", record(22, handshake(helloBody(sniExt({{0, "a.b"}})) + "zz")), "a.b", true,
       ""},
      {"empty", "", "", false, ""},
      {"four bytes", std::string("\x16\x03\x01\x00", 4), "", false, ""},
      {"record not all there", helloWithName("x.y").substr(0, 30), "", false, ""},
      {"handshake record whole, message not", record(22, handshake(helloBody("")).substr(0, 20)), "", false, ""},
      {"application data", record(23, "abc"), "", false, "not a TLS handshake (23)"},
      {"server hello", record(22, std::string("\x02\x00\x00\x01\x00", 5)), "", false, "expected ClientHello, got 2"},
      {"zero record length", std::string("\x16\x03\x01\x00\x00", 5), "", false, "invalid TLS record length"},
      {"record too long", std::string("\x16\x03\x01\x48\x01", 5), "", false, "invalid TLS record length"},
      {"message too large", record(22, std::string("\x01\x00\xff\xfd", 4)), "", false, "ClientHello too large"},
      {"alert after handshake bytes skipped", record(22, handshake(helloBody("")).substr(0, 10)) + record(21, "xx"),
       "", false, ""},
      // A plain request line: "GET / HTTP/1.1" gives record length 0x2f20, waited for.
      {"http request line", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HelloParse p = parseTLSClientHello(c.input);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.complete, c.complete);
    EXPECT_EQ(p.err.ok() ? "" : p.err.msg(), c.err);
  }
}

TEST(ClientHelloParse, BodyErrors) {
  std::string good = helloBody(sniExt({{0, "n.example"}}));
  // The sum is 75: version, random, session length and id, cipher length and two suites, then the
  // compression length and method.
  size_t extStart = 2 + 32 + 1 + 32 + 2 + 4 + 2;  // where the extensions length sits
  struct Case {
    std::string label;
    std::string body;
    std::string err;
  };
  // Most cases cut or rebuild the good body near extStart. Cutting at 74 leaves a compression
  // length without its method, and at 76 half of the extensions length. In the last case the
  // lengths 11, 7 and 5 fit each other, but the name claims 9 bytes where 2 remain.
  std::vector<Case> cases = {
      {"short", std::string(34, 'x'), "short ClientHello"},
      {"session id past end", good.substr(0, 40), "bad session id"},
      {"odd cipher suites", helloBody("", false, "", std::string("\x13\x01\x13", 3)), "bad cipher suites"},
      {"no cipher suites", helloBody("", false, "", ""), "bad cipher suites"},
      {"compression list cut", good.substr(0, extStart - 1), "bad compression list"},
      {"one byte of extensions length", good.substr(0, extStart + 1), "short extensions"},
      {"extensions length too long", good.substr(0, extStart) + be16(500) + "abcd", "bad extensions length"},
      {"extension past end", good.substr(0, extStart) + be16(6) + be16(16) + be16(9) + "ab", "bad extension"},
      {"sni too short", good.substr(0, extStart) + be16(5) + be16(0) + be16(1) + "a", "short SNI"},
      {"sni list too long", good.substr(0, extStart) + be16(6) + be16(0) + be16(2) + be16(9), "bad SNI list"},
      {"sni name past list", good.substr(0, extStart) + be16(11) + be16(0) + be16(7) + be16(5) + std::string(1, '\0') + be16(9) + "ab",
       "bad SNI name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HelloParse p = parseClientHelloBody(c.body);
    ASSERT_TRUE(p.err);
    EXPECT_EQ(p.err.msg(), c.err);
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.name, "");
  }
  // The uncut body parses, so the failures above come from the changes made to it.
  HelloParse ok = parseClientHelloBody(good);
  EXPECT_TRUE(ok.err.ok());
  EXPECT_EQ(ok.name, "n.example");
}

// A reader that hands out the given chunks in turn, then the given end error.
struct ChunkReader {
  std::vector<std::string> chunks;
  Error end = eofError();
  size_t i = 0;
  size_t calls = 0;
  // Returns the number of bytes copied. When the chunks are used up it returns 0 and sets err,
  // which is left untouched on the calls before that.
  size_t operator()(char* dst, size_t len, Error& err) {
    calls++;
    if (i >= chunks.size()) {
      err = end;
      return 0;
    }
    // A reference, because the part that did not fit in dst must stay in the chunk for the next
    // call; i moves on once the chunk is empty.
    std::string& c = chunks[i];
    size_t n = std::min(len, c.size());
    std::copy(c.begin(), c.begin() + static_cast<long>(n), dst);
    c.erase(0, n);
    if (c.empty()) i++;
    return n;
  }
};

TEST(ClientHelloSniff, ReadsUntilComplete) {
  std::string hello = records(handshake(helloBody(sniExt({{0, "Gemini.Google.com"}}))), 40);
  // Byte by byte: the same result as in one piece.
  ChunkReader bytewise;
  for (char c : hello) bytewise.chunks.emplace_back(1, c);
  // Must stay unread: r.bytes equals hello alone, so reading stops at the byte that completes the
  // message.
  bytewise.chunks.emplace_back("trailing application bytes");
  SniffResult r = sniffClientHello(std::ref(bytewise));
  EXPECT_TRUE(r.err.ok()) << r.err.str();
  EXPECT_EQ(r.name, "gemini.google.com");
  EXPECT_EQ(r.bytes, hello);

  ChunkReader whole{{hello + "extra"}};
  // std::ref keeps the sniffer working on this very object; a copy would leave whole.calls at 0.
  r = sniffClientHello(std::ref(whole));
  EXPECT_EQ(r.name, "gemini.google.com");
  EXPECT_EQ(r.bytes, hello + "extra");  // everything read is handed back
  EXPECT_EQ(whole.calls, 1u);
}

TEST(ClientHelloSniff, ErrorsKeepTheBytes) {
  struct Case {
    std::string label;
    std::vector<std::string> chunks;
    Error end;
    std::string err;
    // Bytes handed back with the error; the last case has a 5-byte header and 6 bytes of content,
    // 11 in all.
    size_t bytes;
  };
  std::vector<Case> cases = {
      {"closed at once", {}, eofError(), "EOF", 0},
      {"closed mid hello", {helloWithName("x.y").substr(0, 20)}, eofError(), "EOF", 20},
      {"time-out passed through", {"\x16\x03"}, Error("read tcp: i/o timeout"), "read tcp: i/o timeout", 2},
      {"parse error", {record(23, "abcdef")}, eofError(), "not a TLS handshake (23)", 11},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    ChunkReader rd{c.chunks, c.end};
    SniffResult r = sniffClientHello(std::ref(rd));
    EXPECT_EQ(r.err.str(), c.err);
    EXPECT_EQ(r.bytes.size(), c.bytes);
    EXPECT_EQ(r.name, "");
  }
  EXPECT_TRUE(isEOF(eofError()));
  // The same text does not make an end of file; the error has to be the one from eofError().
  EXPECT_FALSE(isEOF(Error("EOF", 5)));
}

TEST(ClientHelloSniff, LimitOfUnfinishedHandshake) {
  // A 65532-byte message split over full-size records never completes within
  // 65536 bytes, so the reader gives up at the limit.
  std::string hs = std::string("\x01", 1) + be24(kClientHelloMax) + std::string(kClientHelloMax, 'a');
  // Header and message alone are 4 + 65532 = 65536 bytes, so the record headers push the end of
  // the message past the cut.
  std::string data = records(hs, kTLSRecordMax).substr(0, 65536);
  ChunkReader rd{{data, "never read"}};
  SniffResult r = sniffClientHello(std::ref(rd));
  EXPECT_EQ(r.err.str(), "ClientHello exceeds limit");
  EXPECT_EQ(r.bytes.size(), 65536u);
  // 65536 bytes in 16 calls is 4096 per read, and the second chunk is never asked for.
  EXPECT_EQ(rd.calls, 16u);
}

TEST(ClientHelloFixtures, RealClients) {
  struct Case {
    const char* file;
    const char* name;
  };
  for (Case c : {Case{"hello_openssl.bin", "api.openai.com"}, Case{"hello_curl.bin", "claude.ai"},
                 Case{"hello_openssl_nosni.bin", ""}}) {
    SCOPED_TRACE(c.file);
    std::string data = test::readFileOr(test::srcPath(std::string("tests/controller/steering/fixtures/") + c.file));
    // Stops here if the fixture is absent or cut short, before the parser gets blamed for it.
    ASSERT_GT(data.size(), 100u);
    HelloParse p = parseTLSClientHello(data);
    EXPECT_TRUE(p.err.ok()) << p.err.str();
    EXPECT_TRUE(p.complete);
    EXPECT_EQ(p.name, c.name);
    // Every prefix is incomplete, never an error.
    for (size_t n = 0; n < data.size(); n += 13) {
      HelloParse q = parseTLSClientHello(std::string_view(data).substr(0, n));
      ASSERT_TRUE(q.err.ok()) << n;
      ASSERT_FALSE(q.complete) << n;
    }
  }
}

}  // namespace
}  // namespace zelk

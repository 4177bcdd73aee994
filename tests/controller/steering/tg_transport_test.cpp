// The obfuscated transport against an independent implementation of the
// client and data-centre sides (tests/fakes/tgfake/tgpeer.py), plus the
// frame splitter and the relay's address tables.
#include "controller/steering/tg_transport.h"

#include <algorithm>
#include <cstring>

#include "common/gostr.h"
#include "common/jsonutil.h"
#include "controller/steering/tg.h"
#include "support/testenv.h"

namespace zelk {
namespace {

// Takes two digits at a time, "ee" giving the byte 0xee; an empty string gives an empty result and
// a last unpaired digit is ignored.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, 0xee would be negative and c >> 4 would index
  // before the table instead of at 14.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Runs a Python snippet with the stand-in peer module imported as `tp`.
json peer(const std::string& code) {
  // The snippet must print exactly one JSON document, since the whole standard output is parsed.
  // The path is quoted before it is put into the program text.
  std::string prog = "import sys, json\nsys.path.insert(0, " + goQuote(test::srcPath("tests/fakes/tgfake")) +
                     ")\nimport tgpeer as tp\n" + code;
  auto r = test::runProc({"/usr/bin/python3", "-c", prog}, {}, "", 30);
  // EXPECT and not ASSERT, because fatal assertions can only be used in functions returning void;
  // after a failure the caller still gets whatever was parsed.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto [j, err] = parseJSON(r.out);
  EXPECT_FALSE(err) << r.out << r.err;
  return j;
}

TEST(TgTransport, DecodesClientBlocksMadeByAnIndependentClient) {
  struct Case {
    // Signed as in the block: the size is the data centre and a minus sign means media, so -203
    // must decode to 203 with media true.
    int dcField;
    std::string tag;  // one byte, repeated
    std::string secret;
    int wantDC;
    bool wantMedia;
  } cases[] = {
      {2, "ee", "00112233445566778899aabbccddeeff", 2, false},
      {-2, "dd", "00112233445566778899aabbccddeeff", 2, true},
      {4, "ef", "", 4, false},
      {-203, "ee", "", 203, true},
  };
  for (const auto& c : cases) {
    // The peer builds the block and its two cipher streams, then encrypts a text and runs 40 zero
    // bytes through its receiving stream. Everything crosses as hex, since JSON strings cannot
    // hold arbitrary bytes.
    json v = peer("secret = bytes.fromhex('" + c.secret + "')\n"
                  "block, enc, dec = tp.client_block(" + std::to_string(c.dcField) + ", bytes.fromhex('" + c.tag +
                  "' * 4), secret)\n"
                  "up = enc.update(b'ping from the app')\n"
                  "ks = dec.update(bytes(40))\n"
                  "print(json.dumps({'block': block.hex(), 'up': up.hex(), 'ks': ks.hex()}))\n");
    std::string block = unhex(v["block"].get<std::string>());
    std::string secret = unhex(c.secret);
    auto cl = tgParseInit(block, secret);
    ASSERT_TRUE(cl.has_value()) << c.dcField;
    EXPECT_EQ(cl->dc, c.wantDC);
    EXPECT_EQ(cl->media, c.wantMedia);
    // The tag is one byte four times over, so "ee" has to come back as "eeeeeeee".
    EXPECT_EQ(hex(std::string(cl->tag.begin(), cl->tag.end())), c.tag + c.tag + c.tag + c.tag);
    std::string up = unhex(v["up"].get<std::string>());
    // Decrypts in place with the state left by parsing the block; a stream at the wrong position
    // would give garbage here.
    cl->dec.apply(up.data(), up.size());
    EXPECT_EQ(up, "ping from the app");
    // Encrypting zeros exposes the bare keystream, which must equal what the peer got from zeros
    // in its receiving direction. This checks the downstream key without needing a message.
    std::string ks(40, '\0');
    cl->enc.apply(ks.data(), ks.size());
    EXPECT_EQ(hex(ks), v["ks"].get<std::string>());

    // The same block with another secret (or none) decodes to a random tag.
    std::string other = c.secret.empty() ? unhex("ffeeddccbbaa99887766554433221100") : "";
    EXPECT_FALSE(tgParseInit(block, other).has_value());
  }
  // Only a block of exactly 64 bytes is accepted; one byte less or more is refused.
  EXPECT_FALSE(tgParseInit(std::string(63, 'a'), "").has_value());
  EXPECT_FALSE(tgParseInit(std::string(65, 'a'), "").has_value());
}

TEST(TgTransport, RelayBlocksDecodeOnAnIndependentDataCentre) {
  struct Case {
    int dc;
    bool media;
    tgTag tag;
    // The value the peer reads from the block: data centre 4 with media is written as -4.
    int wantField;
  } cases[] = {{2, false, kTgIntermediate, 2}, {4, true, kTgAbridged, -4}, {203, true, kTgPadded, -203}};
  for (const auto& c : cases) {
    tgRelay r = tgRelayInit(c.dc, c.media, c.tag);
    std::string block(reinterpret_cast<const char*>(r.block.data()), 64);
    std::string up = "frame for the data centre";
    // Each stream is used once and in order: our enc pairs with the peer's dec for the upward
    // text, and the peer's enc with our dec for the reply.
    r.enc.apply(up.data(), up.size());
    json v = peer("dec, enc, tag, dc = tp.server_streams(bytes.fromhex('" + hex(block) + "'))\n"
                  "up = dec.update(bytes.fromhex('" + hex(up) + "'))\n"
                  "down = enc.update(b'reply from the data centre')\n"
                  "print(json.dumps({'tag': tag.hex(), 'dc': dc, 'up': up.hex(), 'down': down.hex()}))\n");
    EXPECT_EQ(v["dc"].get<int>(), c.wantField);
    EXPECT_EQ(v["tag"].get<std::string>(), hex(std::string(c.tag.begin(), c.tag.end())));
    EXPECT_EQ(unhex(v["up"].get<std::string>()), "frame for the data centre");
    std::string down = unhex(v["down"].get<std::string>());
    r.dec.apply(down.data(), down.size());
    EXPECT_EQ(down, "reply from the data centre");
  }
}

TEST(TgTransport, RelayBlocksAvoidReservedStarts) {
  // The blocks are random, hence the many rounds: without a filter, a first byte of 0xef would
  // turn up about 12 times in 3000.
  for (int i = 0; i < 3000; i++) {
    tgRelay r = tgRelayInit(2, false, kTgIntermediate);
    const uint8_t* b = r.block.data();
    ASSERT_NE(b[0], 0xef);
    // A receiver that goes by the first bytes could take these starts for HTTP, TLS or a bare
    // transport tag.
    for (const char* bad : {"HEAD", "POST", "GET ", "\xee\xee\xee\xee", "\xdd\xdd\xdd\xdd", "\x16\x03\x01\x02"})
      ASSERT_NE(std::memcmp(b, bad, 4), 0);
    ASSERT_FALSE(b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] == 0);
  }
}

TEST(TgSplitter, FrameLengthsAndChunking) {
  auto bytes = [](std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s.push_back(static_cast<char>(x));
    return s;
  };
  struct Case {
    const char* what;
    tgTag tag;
    std::string pending;
    // Positive is the full frame length with header, 0 means the header is bad, -1 means more
    // bytes are needed. Abridged 0x10 counts 16 words of 4 bytes, so 1 + 64 = 65, and 0x90 is the
    // same with the top bit ignored. After 0x7f come three little-endian bytes: 00 01 00 is 256
    // words, so 4 + 1024 = 1028. The other two tags use a four-byte little-endian length:
    // 0x01000000 is still allowed and waits for its body, 0x01000001 is too long.
    long want;
  } cases[] = {
      {"abridged 0x10", kTgAbridged, bytes({0x10}) + std::string(64, 'x'), 65},
      {"abridged quick-ack bit", kTgAbridged, bytes({0x90}) + std::string(64, 'x'), 65},
      {"abridged short", kTgAbridged, bytes({0x10}) + std::string(63, 'x'), -1},
      {"abridged long header", kTgAbridged, bytes({0x7f, 0x00, 0x01, 0x00}) + std::string(1024, 'x'), 1028},
      {"abridged long header incomplete", kTgAbridged, bytes({0x7f, 0x00}), -1},
      {"abridged zero", kTgAbridged, bytes({0x00, 1, 2}), 0},
      {"intermediate", kTgIntermediate, bytes({8, 0, 0, 0}) + std::string(8, 'x'), 12},
      {"intermediate quick-ack bit", kTgIntermediate, bytes({8, 0, 0, 0x80}) + std::string(8, 'x'), 12},
      {"padded quick-ack bit", kTgPadded, bytes({0x10, 0x01, 0, 0x80}) + std::string(0x110, 'x'), 0x114},
      {"intermediate zero", kTgIntermediate, bytes({0, 0, 0, 0x80}), 0},
      {"intermediate too long", kTgIntermediate, bytes({1, 0, 0, 1}), 0},
      {"intermediate 16 MiB header", kTgPadded, bytes({0, 0, 0, 1}), -1},
      {"padded short header", kTgPadded, bytes({8, 0}), -1},
  };
  for (const auto& c : cases) {
    tgSplitter s(c.tag);
    // next() looks at the pending bytes; feed them through push of an
    // incomplete prefix is not possible for all cases, so check via push.
    std::string in = c.pending;
    const auto& chunks = s.push(in.data(), in.size());
    if (c.want > 0) {
      ASSERT_EQ(chunks.size(), 1u) << c.what;
      EXPECT_EQ(static_cast<long>(chunks[0].size()), c.want) << c.what;
      // Framing goes on after it: two more frames in one read are two chunks.
      EXPECT_FALSE(s.raw()) << c.what;
      // Two frames in the case's own framing: abridged counts words (1 and 2), the others bytes (4
      // and 8). The second carries the top bit, which must survive in the chunk although it does
      // not count towards the length.
      std::string f1 = (c.tag == kTgAbridged ? bytes({1}) : bytes({4, 0, 0, 0})) + "abcd";
      std::string f2 = (c.tag == kTgAbridged ? bytes({2}) : bytes({8, 0, 0, 0x80})) + "efghijkl";
      std::string more = f1 + f2;
      const auto& next = s.push(more.data(), more.size());
      ASSERT_EQ(next.size(), 2u) << c.what;
      EXPECT_EQ(next[0], f1) << c.what;
      EXPECT_EQ(next[1], f2) << c.what;
    } else if (c.want == 0) {
      // A bad header loses nothing: the splitter turns raw and hands over the pending bytes
      // unchanged, header included.
      EXPECT_TRUE(s.raw()) << c.what;
      ASSERT_EQ(chunks.size(), 1u) << c.what;
      EXPECT_EQ(chunks[0], c.pending) << c.what;
    } else {
      // An incomplete frame is held back whole, and next() keeps answering -1 while it waits.
      EXPECT_TRUE(chunks.empty()) << c.what;
      EXPECT_EQ(s.next(), -1) << c.what;
    }
  }

  // Two frames in one read; one frame over three reads; raw for good.
  tgSplitter s(kTgIntermediate);
  std::string two = bytes({4, 0, 0, 0}) + "abcd" + bytes({2, 0, 0, 0}) + "ef";
  auto got = s.push(two.data(), two.size());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], bytes({2, 0, 0, 0}) + "ef");
  std::string f = bytes({6, 0, 0, 0}) + "uvwxyz";
  // The ten bytes are cut as 3, 4 and 3: the first cut falls inside the header, the second inside
  // the body. Only the last read may produce a chunk, and it must be the whole frame.
  EXPECT_TRUE(s.push(f.data(), 3).empty());
  EXPECT_TRUE(s.push(f.data() + 3, 4).empty());
  got = s.push(f.data() + 7, 3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], f);
  // The length is zero once the top bit is ignored, so framing ends here and all six bytes come
  // out as one chunk.
  std::string bad = bytes({0, 0, 0, 0x80, 9, 9});
  got = s.push(bad.data(), bad.size());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(s.raw());
  // Raw mode is permanent: a well-formed frame is now merely passed through as one read.
  got = s.push(f.data(), f.size());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], f);
}

// Many frames of many sizes give the same frames whatever sizes the reads
// have; a bad header in the middle of a read ends framing right there.
TEST(TgSplitter, ReadsOfAnySizeGiveTheSameFrames) {
  for (tgTag tag : {kTgAbridged, kTgIntermediate}) {
    std::vector<std::string> frames;
    std::string stream;
    for (int i = 0; i < 3000; i++) {
      // Runs over 1 to 200 words, on both sides of the 0x7f limit for abridged short headers: i =
      // 1 gives 120 words and a one-byte header, i = 3 gives 158 and the four bytes 7f 9e 00 00.
      size_t words = 1 + (i * 7919) % 200;
      std::string f;
      if (tag == kTgAbridged && words < 0x7f) {
        f.push_back(static_cast<char>(words));
      } else if (tag == kTgAbridged) {
        f = {'\x7f', static_cast<char>(words), static_cast<char>(words >> 8), 0};
      } else {
        // At most 800 bytes, so two length bytes are enough; 800 is 0x320, written as 20 03 00 00.
        size_t len = words * 4;
        f = {static_cast<char>(len), static_cast<char>(len >> 8), 0, 0};
      }
      f.append(words * 4, static_cast<char>('a' + i % 26));
      frames.push_back(f);
      stream += f;
    }
    // One byte cuts at every possible place, 5 and 4093 are no multiples of the word size so the
    // cuts wander through headers and bodies, and the last size delivers everything at once.
    for (size_t read : {size_t(1), size_t(5), size_t(4093), size_t(65536), stream.size()}) {
      SCOPED_TRACE(read);
      tgSplitter s(tag);
      std::vector<std::string> got;
      // One read buffer, refilled for every read as the relay does: a frame
      // cut by a read's end must not be left pointing into it.
      std::string buf(read, '\0');
      for (size_t pos = 0; pos < stream.size(); pos += read) {
        // The last read is usually shorter than the buffer, so only the k fresh bytes are pushed.
        size_t k = std::min(read, stream.size() - pos);
        std::memcpy(buf.data(), stream.data() + pos, k);
        const auto& chunks = s.push(buf.data(), k);
        // Copies the chunks into strings of their own, which has to happen before the buffer is
        // overwritten below.
        got.insert(got.end(), chunks.begin(), chunks.end());
        // '#' occurs in no body, as those use only a to z, so a held-back piece still referring to
        // this buffer would spoil the comparison.
        std::fill(buf.begin(), buf.end(), '#');
      }
      EXPECT_FALSE(s.raw());
      // A plain truth check, so that a failure prints the frame count and not thousands of
      // strings.
      EXPECT_TRUE(got == frames) << got.size() << " frames";
    }
    tgSplitter s(tag);
    // Four zero bytes are a bad header in both framings. The two frames before it must still be
    // split off, and the rest of the read comes out as a third chunk starting with the bad header
    // itself.
    std::string bad = stream.substr(0, frames[0].size() + frames[1].size()) + std::string(4, '\0') + "rest";
    const auto& chunks = s.push(bad.data(), bad.size());
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1], frames[1]);
    EXPECT_EQ(chunks[2], std::string(4, '\0') + "rest");
    EXPECT_TRUE(s.raw());
  }
}

TEST(TgTables, DataCentreOfAddressAndEndpointNames) {
  struct Case {
    const char* ip;
    int dc;
    bool found;
  } cases[] = {
      {"149.154.167.5", 2, true},       {"149.154.167.63", 2, true},   {"149.154.167.64", 4, true},
      {"149.154.167.127", 4, true},     {"149.154.167.128", 2, true},  {"149.154.166.10", 4, true},
      {"149.154.164.1", 4, true},       {"149.154.163.255", 0, false}, {"149.154.168.1", 0, false},
      {"91.105.192.100", 203, true},    {"91.105.193.1", 203, true},   {"91.105.194.1", 0, false},
      {"::ffff:149.154.167.70", 4, true}, {"2001:db8::1", 0, false},   {"not an ip", 0, false},
  };
  for (const auto& c : cases) {
    auto [dc, found] = tgDCForIP(c.ip);
    EXPECT_EQ(found, c.found) << c.ip;
    // The number means something only when the address was found.
    if (c.found) {
      EXPECT_EQ(dc, c.dc) << c.ip;
    }
  }
  // Both names are returned either way; media merely puts the "-1" name first. The order matters
  // to a caller that takes the front one.
  EXPECT_EQ(tgWSDomains(2, false), (std::vector<std::string>{"kws2.web.telegram.org", "kws2-1.web.telegram.org"}));
  EXPECT_EQ(tgWSDomains(4, true), (std::vector<std::string>{"kws4-1.web.telegram.org", "kws4.web.telegram.org"}));
  // 203 has no name of its own and shares that of data centre 2.
  EXPECT_EQ(tgWSDomains(203, false).front(), "kws2.web.telegram.org");
  // The mark brings its own leading space and is empty otherwise, so it can be appended to a text
  // without a condition.
  EXPECT_EQ(mediaMark(true), " (медиа)");
  EXPECT_EQ(mediaMark(false), "");
  for (int dc : {2, 4, 203}) EXPECT_TRUE(tgIsWSDC(dc));
  for (int dc : {1, 3, 5, 7}) EXPECT_FALSE(tgIsWSDC(dc));
}

}  // namespace
}  // namespace zelk

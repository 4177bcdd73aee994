// The line protocol: request decoding, exact ids, bad lines, line limits.
#include <gtest/gtest.h>

#include "bridge/harness.h"
#include "bridge/protocol.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using bridge::decodeRequest;

// The id is compared as JSON text, not as a value, so 1.0 and 1e3 must keep their spelling and an
// escaped quote must stay escaped.
TEST(BridgeProtocol, DecodeRequestTable) {
  struct Case {
    const char* line;
    bool ok;
    const char* cmd;
    // std::nullopt means the request had no id key; "null" is an id that was given as null. The
    // reply builders need the difference: they leave the key out for the first and echo the
    // second.
    std::optional<std::string> id;
  };
  // Blanks inside an id but outside its strings are dropped, and of two id keys the last one wins.
  // A missing or null cmd gives an empty command without an error, while a cmd of another type or
  // text after the object is an error.
  const Case cases[] = {
      {R"({"cmd":"ping"})", true, "ping", std::nullopt},
      {R"({"cmd":"ping","id":1.0})", true, "ping", "1.0"},
      {R"({"cmd":"ping","id":1e3})", true, "ping", "1e3"},
      {R"({"cmd":"ping","id":"a\"b\u00e9"})", true, "ping", R"("a\"b\u00e9")"},
      {R"({"cmd":"ping","id":null})", true, "ping", "null"},
      {R"({"cmd":"ping","id": [1, {"a" : 2}] })", true, "ping", R"([1,{"a":2}])"},
      {R"({"cmd":"ping","id":1,"id":2})", true, "ping", "2"},
      {R"({})", true, "", std::nullopt},
      {R"(null)", true, "", std::nullopt},
      {R"({"cmd":null})", true, "", std::nullopt},
      {R"({"CMD":"ping"})", true, "", std::nullopt},  // keys are exact
      {R"({"cmd":5})", false, "", std::nullopt},
      {R"({"cmd":"ping"} x)", false, "", std::nullopt},
      {R"({"cmd":"ping"}{"cmd":"ping"})", false, "", std::nullopt},
      {R"(garbage)", false, "", std::nullopt},
      {R"([1])", false, "", std::nullopt},
      {R"("ping")", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [r, err] = decodeRequest(c.line);
    EXPECT_EQ(!err, c.ok) << c.line << " " << err.str();
    // For a rejected line the decoded request is not compared, so cmd and id in those rows are
    // mere fillers.
    if (!c.ok) continue;
    EXPECT_EQ(r.cmd, c.cmd) << c.line;
    EXPECT_EQ(r.id, c.id) << c.line;
  }
}

TEST(BridgeProtocol, ReplyAndEventBytes) {
  EXPECT_EQ(bridge::replyOK(std::string("1.0"), R"({"x":1.0})"), "{\"data\":{\"x\":1.0},\"id\":1.0,\"ok\":true}\n");
  EXPECT_EQ(bridge::replyOK(std::nullopt, "true"), "{\"data\":true,\"ok\":true}\n");
  EXPECT_EQ(bridge::replyFail(std::string("null"), "bad \xff"),
            "{\"error\":\"bad \\ufffd\",\"id\":null,\"ok\":false}\n");
  EXPECT_EQ(bridge::eventLine("state", R"({"v":1})"), "{\"ev\":\"state\",\"data\":{\"v\":1}}\n");
  EXPECT_EQ(bridge::replyB64(std::string("7"), "foob"), "{\"data\":{\"b64\":\"Zm9vYg==\"},\"id\":7,\"ok\":true}\n");
  EXPECT_EQ(bridge::replyB64(std::nullopt, ""), "{\"data\":{\"b64\":\"\"},\"ok\":true}\n");
}

// Bytes given in pieces of any size encode exactly as the whole.
TEST(BridgeProtocol, Base64ReplyInPieces) {
  std::string all;
  // 37 is odd, so the first 256 steps give every byte value once. 300 is a multiple of 3, so the
  // expected base64 has no padding, and a "=" could come only from a wrongly handled cut.
  for (int i = 0; i < 300; i++) all.push_back(char(i * 37));
  // Sizes of the leading pieces; the rest follows as one last piece. {} adds all 300 bytes at
  // once, {0, 5, 0, 1} mixes in empty pieces, and {100, 1, 199} leaves an empty rest.
  const std::vector<std::vector<size_t>> splits = {
      {}, {1}, {2}, {1, 1}, {1, 1, 1, 1}, {2, 2, 2}, {0, 5, 0, 1}, {3, 4, 5, 6, 7}, {100, 1, 199}, {299},
  };
  for (const auto& cuts : splits) {
    bridge::B64Reply r;
    size_t at = 0;
    for (size_t n : cuts) {
      r.add(std::string_view(all).substr(at, n));
      at += n;
    }
    r.add(std::string_view(all).substr(at));
    EXPECT_EQ(r.finish(std::string("1")), bridge::replyB64(std::string("1"), all)) << ::testing::PrintToString(cuts);
  }
}

TEST(BridgeProtocol, JSONStringTable) {
  struct Case {
    std::string in, want;
  };
  // The literal "a\xff" "b\xc3" is split because a hex escape takes in all hex digits that follow,
  // and the b would be read as part of it.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"я \xef\xbf\xbd", "\"я \xef\xbf\xbd\""},       // valid text, a real U+FFFD kept
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},        // each invalid byte replaced
      {"\xe2\x82", R"("\ufffd\ufffd")"},                 // a cut sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::jsonString(c.in), c.want) << c.in;
    // Parsing the result back shows that it is valid JSON even where the input was not valid
    // UTF-8.
    auto [v, err] = parseJSON(bridge::jsonString(c.in));
    EXPECT_FALSE(err) << c.in;
  }
}

TEST(BridgeProtocol, LiveLines) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.start();
    LineClient c(17830);
    ASSERT_TRUE(c.connected());
    // Empty lines are skipped; CRLF reads like LF; ids come back as written.
    c.sendRaw("\n\r\n{\"cmd\":\"ping\",\"id\":1.0}\r\n");
    // Two empty lines were sent ahead of the ping. Had either been answered, that reply would be
    // read here and the id check would fail.
    auto l = c.readLine();
    ASSERT_TRUE(l);
    EXPECT_NE(l->find("\"id\":1.0,"), std::string::npos) << *l;
    struct Case {
      const char* line;
      const char* want;  // substring of the reply line
    };
    const Case cases[] = {
        {R"({"cmd":"ping","id":1e3})", R"("id":1e3,"ok":true})"},
        {R"({"cmd":"ping","id":"x\"y"})", R"("id":"x\"y","ok":true})"},
        {R"({"cmd":"nope","id":null})", R"({"error":"unknown command: nope","id":null,"ok":false})"},
        {R"({"cmd":"Ping","id":7})", R"({"error":"unknown command: Ping","id":7,"ok":false})"},
        {R"({})", R"({"error":"unknown command: ","ok":false})"},
        {R"(garbage)", R"({"error":"bad request: )"},
        {R"({"cmd":5,"id":9})", R"({"error":"bad request: )"},
        {R"({"cmd":"ping","id":3} trailing)", R"({"error":"bad request: )"},
    };
    // One line is sent and one reply read per row, so a surplus reply would shift all later rows.
    for (const auto& k : cases) {
      c.send(k.line);
      auto r = c.readLine();
      ASSERT_TRUE(r) << k.line;
      EXPECT_NE(r->find(k.want), std::string::npos) << k.line << " -> " << *r;
      // The row with "id":9 has a readable id, yet its cmd has the wrong type, so the reply must
      // leave the id out.
      if (std::string(k.want).find("bad request") != std::string::npos) {
        EXPECT_EQ(r->find("\"id\""), std::string::npos) << "a bad request has no id: " << *r;
      }
    }
    // The connection is still open after all of that.
    EXPECT_EQ(c.request(R"({"cmd":"ping"})").value("ok", false), true);
  });
}

TEST(BridgeProtocol, LineLimit) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.start();
    // A line of exactly 8 MiB is read (and is a bad request); one byte more
    // ends the connection.
    {
      LineClient c(17830);
      // 8u << 20 is 8388608 bytes. The opening text is 13 characters long and replaces 13 blanks,
      // so the length stays the same; the blanks left before the closing brace are legal JSON
      // whitespace.
      std::string line(8u << 20, ' ');
      line.replace(0, 13, "{\"cmd\":\"ping\"");
      line.back() = '}';
      c.send(line);
      auto r = c.readLine(20s);
      ASSERT_TRUE(r);
      EXPECT_NE(r->find("\"ok\":true"), std::string::npos) << r->substr(0, 200);
    }
    {
      LineClient c(17830);
      // The same request with one more blank, so the length alone makes the difference.
      std::string line((8u << 20) + 1, ' ');
      line.replace(0, 13, "{\"cmd\":\"ping\"");
      line.back() = '}';
      c.send(line);
      EXPECT_FALSE(c.readLine(20s));
      EXPECT_TRUE(eventually([&] { return env.log().find("token too long") != std::string::npos; }));
    }
  });
}

}  // namespace
}  // namespace zelk::test

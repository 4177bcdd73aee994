#include "controller/nodes/textfuncs.h"

#include <gtest/gtest.h>

#include <climits>

namespace zelk {
namespace {

TEST(AtoiDef, ReadsSignedDecimalOrGivesDefault) {
  struct Case {
    const char* in;
    int64_t dflt;
    int64_t want;
  };
  const Case cases[] = {
      {"443", 0, 443},
      {"  443\t", 0, 443},
      {"+7", 0, 7},
      {"-12", 0, -12},
      {"0443", 0, 443},
      {"", 5, 5},
      {"+", 5, 5},
      {"-", 5, 5},
      {"12a", 5, 5},
      {"1 2", 5, 5},
      {"1_000", 5, 5},
      {"0x10", 5, 5},
      {"1.5", 5, 5},
      {"9223372036854775807", 0, INT64_MAX},
      {"-9223372036854775808", 0, INT64_MIN},
      {"9223372036854775808", 7, 7},
      {"-9223372036854775809", 7, 7},
      {"99999999999999999999999", 7, 7},
      {"\u00a0" "42\u2003", 0, 42},  // Unicode blanks are trimmed too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atoiDef(c.in, c.dflt), c.want) << '"' << c.in << '"';
  }
}

TEST(Truthy, AcceptsFourSpellingsOnly) {
  for (const char* yes : {"1", "true", "TRUE", " Yes ", "on", "On"}) EXPECT_TRUE(truthy(yes)) << yes;
  for (const char* no : {"", "0", "false", "y", "enable", "2", "tru e"}) EXPECT_FALSE(truthy(no)) << no;
}

TEST(SplitCSV, TrimsAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitCSV(""), V{});
  EXPECT_EQ(splitCSV(" , ,"), V{});
  EXPECT_EQ(splitCSV("h2, http/1.1 ,,h3"), (V{"h2", "http/1.1", "h3"}));
  EXPECT_EQ(splitCSV("one"), V{"one"});
}

TEST(B64Decode, LenientLikeProviders) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
  };
  const Case cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},
      {"aGVs\nbG8\r\n", "hello"},
      {" aGVs bG8 \t", "hello"},
      {"aGVsbG8===", "hello"},
      // Standard and URL-safe alphabets: 3f 3f 3e encodes to "Pz8+" / "Pz8-".
      {"Pz8+", "\x3f\x3f\x3e"},
      {"Pz8-", "\x3f\x3f\x3e"},
      {"Pz8_", "???"},
      {"Pz8/", "???"},
      // Leftover bits of the last character are ignored ("aGVsbG9" is "hell" + 0x6f).
      {"aGVsbG9", "hello"},
      // A length of 4n+1 characters cannot be decoded.
      {"aGVsbG8xa", nullptr},
      {"a", nullptr},
      // "=" inside the data, foreign characters, and a mix of both alphabets.
      {"aGV=sbG8", nullptr},
      {"aGVs*bG8", nullptr},
      {"Pz8+Pz8-", nullptr},
  };
  for (const auto& c : cases) {
    auto r = b64decode(c.in);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.err) << c.in;
    } else {
      EXPECT_FALSE(r.err) << c.in << ": " << r.err.msg();
      EXPECT_EQ(r.value, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace zelk

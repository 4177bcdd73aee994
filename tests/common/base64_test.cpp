#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelk {
namespace {

const std::optional<std::string> kBad;

TEST(Base64Strict, StandardWithPadding) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string("")},
      {"eyJjbWQiOiJzdGF0dXMifQ==", std::string(R"({"cmd":"status"})")},
      {"eyJjbWQi\r\nOiJzdGF0dXMifQ==\n", std::string(R"({"cmd":"status"})")},  // CR/LF skipped
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"YWI", kBad},                       // padding required
      {"YQ=", kBad},                       // length not a multiple of 4
      {"YQ==YQ==", kBad},                  // data after padding
      {"Y===", kBad},                      // one character carries no byte
      {"YWJj====", kBad},                  // a whole group of padding
      {"-_-_", kBad},                      // URL-safe alphabet refused
      {"YW I=", kBad},                     // blanks are not skipped
      {R"({"cmd":"status"})", kBad},       // plain JSON is not base64
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64DecodeStd(c.in), c.want) << "input " << c.in;
  }
}

TEST(Base64Strict, UrlSafeWithoutPadding) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string("")},
      {"YWI", std::string("ab")},
      {"-_-_", std::string("\xfb\xff\xbf")},
      {"YWI=", kBad},   // padding is refused
      {"+/+/", kBad},   // standard alphabet refused
      {"YWJjZ", kBad},  // a final group of one character
      {"YW\nI", std::string("ab")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64DecodeRawURL(c.in), c.want) << "input " << c.in;
  }
}

TEST(Base64Strict, EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= 7; ++n) {
    std::string s = all.substr(n * 30, n);
    EXPECT_EQ(b64DecodeStd(b64EncodeStd(s)), s) << n;
  }
  EXPECT_EQ(b64DecodeStd(b64EncodeStd(all)), all);
  EXPECT_EQ(b64EncodeStd("ab"), "YWI=");
  EXPECT_EQ(b64EncodeStd("a"), "YQ==");
  // Known texts across the 6-byte steps of the encoder.
  EXPECT_EQ(b64EncodeStd("foob"), "Zm9vYg==");
  EXPECT_EQ(b64EncodeStd("fooba"), "Zm9vYmE=");
  EXPECT_EQ(b64EncodeStd("foobar"), "Zm9vYmFy");
  EXPECT_EQ(b64EncodeStd("foobarfoobar1"), "Zm9vYmFyZm9vYmFyMQ==");
  EXPECT_EQ(b64EncodeStd("The quick brown fox jumps over the lazy dog"),
            "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw==");
  std::string out = "{";
  b64AppendStd(out, "foobar");
  EXPECT_EQ(out, "{Zm9vYmFy");
}

}  // namespace
}  // namespace zelk

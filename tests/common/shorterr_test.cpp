// The short error texts of compact places: time-outs and refused connections
// in one word, long texts cut in the middle on character boundaries.
#include "common/shorterr.h"

#include <gtest/gtest.h>

#include <string>

#include "common/gostr.h"

namespace zelk {
namespace {

TEST(ShortErr, OneWordOrCutInTheMiddle) {
  std::string s90(90, 'a'), s91;
  for (int i = 0; i < 91; ++i) s91 += char('a' + i % 26);
  std::string cyr;
  for (int i = 0; i < 100; ++i) cyr += "ж";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"dial tcp 1.2.3.4:443: i/o timeout", "таймаут"},
      {"context deadline exceeded", "таймаут"},
      {"timeout after refused", "таймаут"},
      {"connect: connection refused", "отказ в соединении"},
      {s90, s90},
      {s91, s91.substr(0, 40) + "…" + s91.substr(91 - 48)},
  };
  for (const auto& c : cases) EXPECT_EQ(shortErr(c.in), c.want) << c.in;
  std::string sc = shortErr(cyr);
  EXPECT_EQ(runeCount(sc), 89u);
}

}  // namespace
}  // namespace zelk

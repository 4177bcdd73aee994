// Reading the provider's headers, choosing due subscriptions and telling
// whether an update changed anything: pure decisions.
#include <gtest/gtest.h>

#include <limits>

#include "common/base64.h"
#include "controller/nodes/sub_fetch.h"
#include "controller/nodes/subs.h"

namespace zelk {
namespace {

// The limits of int64_t, at which values out of range are expected to stop instead of wrapping
// round.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SubHeaders, Userinfo) {
  // Values are read as floating-point text and cut toward zero: 1.5e3 gives 1500, 2.9 gives 2 and
  // -2.9 gives -2. Infinities and 1e400 stop at the int64_t limits, while nan and unreadable text
  // give 0. Hexadecimal needs an exponent: 0x1p4 is 1 times 2 to the 4th, so 16, but 0x10 gives 0.
  // Unknown keys, and parts without a key or a value, are ignored.
  struct Case {
    const char* header;
    int64_t up, down, total, expire;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=4", 1, 2, 3, 4},
      {"UPLOAD=10 ;Download= 20;  TOTAL =30; expire=40", 10, 20, 0, 40},  // a blank before "=" hides the key
      {"upload=1.5e3; download=+7; total=2.9; expire=-2.9", 1500, 7, 2, -2},
      {"upload=inf; download=-Infinity; total=nan; expire=1e400", kMax, kMin, 0, kMax},
      {"upload=0x1p4; download=0x10; total=1_000; expire=abc", 16, 0, 0, 0},
      {"upload; =5; other=9; total=9223372036854775807", 0, 0, kMax, 0},
      {"", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SubInfo i = parseUserinfo(c.header);
    EXPECT_EQ(i.upload, c.up) << c.header;
    EXPECT_EQ(i.download, c.down) << c.header;
    EXPECT_EQ(i.total, c.total) << c.header;
    EXPECT_EQ(i.expire, c.expire) << c.header;
  }
}

TEST(SubHeaders, Title) {
  // The blanks are inside the encoded text, so trimming has to happen after decoding.
  EXPECT_EQ(decodeTitle("base64:" + b64EncodeStd("  Мой VPN ")), "Мой VPN");
  EXPECT_EQ(decodeTitle(" Plain "), "Plain");
  // Strict: no padding, URL-safe letters or stray characters fall back to the header.
  std::string unpadded = b64EncodeStd("ab");
  // Two bytes encode to three letters and one '=', so a single pop removes all the padding.
  unpadded.pop_back();
  EXPECT_EQ(decodeTitle("base64:" + unpadded), "base64:" + unpadded);
  EXPECT_EQ(decodeTitle("base64:-_8="), "base64:-_8=");
  EXPECT_EQ(decodeTitle("base64:"), "");
}

TEST(DueSubscriptions, Decisions) {
  // The time is passed in as an argument, so the decisions do not depend on the machine's clock.
  const int64_t now = 1'800'000'000;
  auto sub = [](bool enabled, bool autoUpdate, int64_t last) {
    Subscription s;
    s.enabled = enabled;
    s.auto_update = autoUpdate;
    s.last_update = last;
    return s;
  };
  // The edge is inclusive: 24 hours are 86400 seconds, so an attempt exactly that old is due and
  // one of 86399 seconds is not. The last two rows guard the arithmetic: kMax / 1000 hours times
  // 3600 exceeds int64_t, and so does now minus kMin.
  struct Case {
    const char* name;
    Subscription s;
    int64_t hours;
    bool due;
  } cases[] = {
      {"never attempted", sub(true, true, 0), 24, true},
      {"interval passed", sub(true, true, now - 24 * 3600), 24, true},
      {"interval not passed", sub(true, true, now - 24 * 3600 + 1), 24, false},
      {"updates off", sub(true, true, 0), 0, false},
      {"negative hours", sub(true, true, 0), -1, false},
      {"disabled", sub(false, true, 0), 24, false},
      {"auto update off", sub(true, false, 0), 24, false},
      {"last update in the future (clock went back)", sub(true, true, now + 3600), 24, true},
      {"huge interval saturates instead of wrapping", sub(true, true, now - 3600), kMax / 1000, false},
      {"very old timestamp", sub(true, true, kMin), 24, true},
  };
  for (const auto& c : cases) EXPECT_EQ(subscriptionDue(c.s, c.hours, now), c.due) << c.name;
}

TEST(NodesChanged, Decisions) {
  auto n = [](const char* id, const char* sb, const char* xr, const char* name) {
    Node x;
    x.id = id;
    x.singbox = sb;
    x.xray = xr;
    x.name = name;
    return x;
  };
  using L = std::vector<Node>;
  // One node has only a sing-box fragment and the other only an xray one, so a row can move text
  // between fields.
  L stored = {n("a", "{\"s\":1}", "", "A"), n("b", "", "{\"x\":2}", "B")};
  struct Case {
    const char* name;
    L fresh;
    bool changed;
  } cases[] = {
      {"same nodes", stored, false},
      {"other order", {stored[1], stored[0]}, false},
      {"renamed", {stored[0], n("b", "", "{\"x\":2}", "B2")}, true},
      {"one less", {stored[0]}, true},
      {"one more", {stored[0], stored[1], n("c", "", "", "C")}, true},
      {"new ID in place of one", {stored[0], n("c", "", "{\"x\":2}", "B")}, true},
      {"fragment changed", {n("a", "{\"s\":2}", "", "A"), stored[1]}, true},
      // The same three texts joined, split differently between the values.
      {"text moved from sing-box to xray", {n("a", "", "{\"s\":1}", "A"), stored[1]}, true},
      {"text moved from xray to name", {stored[0], n("b", "", "", "{\"x\":2}B")}, true},
  };
  // Nodes are matched by ID and not by position, which is why the reordered row is no change.
  for (const auto& c : cases) EXPECT_EQ(nodesChanged(stored, c.fresh), c.changed) << c.name;
  // Stored repeats of one ID count once.
  EXPECT_FALSE(nodesChanged({stored[0], stored[0]}, {stored[0]}));
  // The first nodes of an empty subscription are a change.
  EXPECT_TRUE(nodesChanged({}, {stored[0]}));
  EXPECT_FALSE(nodesChanged({}, {}));
}

}  // namespace
}  // namespace zelk

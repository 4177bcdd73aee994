#include "controller/nodes/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(MakeTag, CleansNames) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"  Germany 1 ", "Germany 1"},
      {"\tNL\n", "NL"},
      {"a\x01" "b\x7f" "c", "abc"},
      {"", "node"},
      {"   ", "node"},
      {"\x01\x02", "node"},
      {"proxy", "proxy (node)"},
      {"Proxy", "Proxy (node)"},
      {"DNS-Remote", "DNS-Remote (node)"},
      {"dns-in6", "dns-in6 (node)"},
      {"proxy1", "proxy1"},
      // Non-ASCII letters that lower-case to ASCII ones: dotted capital I, Kelvin sign.
      {"D\u0130RECT", "D\u0130RECT (node)"},
      {"ai-soc\u212as", "ai-soc\u212as (node)"},
      {"\u00c0uto", "\u00c0uto"},
      {"🇩🇪 Франкфурт", "🇩🇪 Франкфурт"},
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},  // invalid byte read as U+FFFD
      {repeat("a", 70), repeat("a", 64)},
      {repeat("ж", 65), repeat("ж", 64)},  // cut by code points, not bytes
  };
  for (const auto& c : cases) {
    TagSet set;
    EXPECT_EQ(makeTag(c.name, set), c.want) << "name " << c.name;
  }
}

TEST(MakeTag, CollisionsGetNumbers) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"A", "A", "A"}, {"A", "A #2", "A #3"}},
      // The set compares case: "proxy (node)" is free after "Proxy (node)".
      {{"Proxy", "proxy (node)", "Proxy"}, {"Proxy (node)", "proxy (node)", "Proxy (node) #2"}},
      // A name that looks like a numbered tag takes that number's place.
      {{"A #2", "A", "A", "A"}, {"A #2", "A", "A #3", "A #4"}},
      {{"A", "A", "A #3", "A", "A"}, {"A", "A #2", "A #3", "A #4", "A #5"}},
      // "A #2" taken by the second name, then "A #2" itself collides.
      {{"A", "A", "A #2"}, {"A", "A #2", "A #2 #2"}},
      {{repeat("b", 70), repeat("b", 64) + "x"}, {repeat("b", 64), repeat("b", 64) + " #2"}},
      {{"", "", "node"}, {"node", "node #2", "node #3"}},
  };
  for (const auto& c : cases) {
    TagSet set;
    std::vector<std::string> got;
    for (const auto& n : c.names) got.push_back(makeTag(n, set));
    EXPECT_EQ(got, c.want);
  }
}

TEST(MakeTag, ManyEqualNamesStayUnique) {
  TagSet set;
  std::string last;
  for (int i = 0; i < 5000; i++) last = makeTag("Same", set);
  EXPECT_EQ(last, "Same #5000");
  EXPECT_EQ(set.used.size(), 5000u);
}

}  // namespace
}  // namespace zelk

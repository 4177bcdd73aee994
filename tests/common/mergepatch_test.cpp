#include "common/mergepatch.h"

#include <gtest/gtest.h>

#include "support/jsontest.h"

namespace zelk::jv {
namespace {

using test::parsed;

TEST(MergePatch, ApplyFollowsTheStandardsExamples) {
  struct Case {
    const char* target;
    const char* patch;
    const char* want;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
      // An object patch onto a scalar starts from an empty object.
      {R"({"a":1})", R"({"a":{"b":2,"c":null}})", R"({"a":{"b":2}})"},
      // Numbers keep their text through a merge.
      {R"({"n":1.0,"m":{"x":1e3}})", R"({"m":{"y":2.50}})", R"({"m":{"x":1e3,"y":2.50},"n":1.0})"},
  };
  for (const auto& c : cases) {
    Value target = parsed(c.target);
    Value before = target;
    EXPECT_EQ(encodeValue(mergeApply(target, parsed(c.patch))), c.want) << c.target << " + " << c.patch;
    EXPECT_TRUE(target == before) << "the target itself is never changed";
  }
}

TEST(MergePatch, DiffGivesBackTheSecondObject) {
  struct Case {
    const char* a;
    const char* b;
    const char* patch;  // nullptr: none
  } cases[] = {
      {R"({"a":1})", R"({"a":1})", nullptr},
      {R"({"a":1.0})", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1,"b":2})", R"({"a":1})", R"({"b":null})"},
      {R"({"a":1})", R"({"a":1,"b":[1,2]})", R"({"b":[1,2]})"},
      // Nested objects recurse; a nested key that goes away becomes null.
      {R"({"o":{"x":1,"y":2,"z":{"q":1}}})", R"({"o":{"x":1,"z":{"q":2}}})", R"({"o":{"y":null,"z":{"q":2}}})"},
      // Lists are replaced whole, even when one element changes.
      {R"({"l":[1,{"a":1}]})", R"({"l":[1,{"a":2}]})", R"({"l":[1,{"a":2}]})"},
      // An object replacing a scalar is carried whole.
      {R"({"s":"x"})", R"({"s":{"k":1}})", R"({"s":{"k":1}})"},
      {R"({"o":{"k":1}})", R"({"o":{"k":1}})", nullptr},
  };
  for (const auto& c : cases) {
    Value a = parsed(c.a), b = parsed(c.b);
    auto p = mergeDiff(a, b);
    if (!c.patch) {
      EXPECT_FALSE(p.has_value()) << c.a << " -> " << c.b;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.a << " -> " << c.b;
    EXPECT_EQ(encodeValue(*p), c.patch);
    EXPECT_TRUE(mergeApply(a, *p) == b) << c.a << " -> " << c.b;
  }
}

}  // namespace
}  // namespace zelk::jv

/*
 * Checks how JSON text is read, written back and picked apart field by field. Most tests send text
 * through parseJSON and compare what dumpJSON makes of the tree, and parseOJSON or ojson joins in
 * where key order matters. The field decoder test reads one parsed object with many keys and looks
 * at the return value and the output variable together, since a failed read has to leave the
 * caller's default alone. The reindent test goes from text to text and is compared once with the
 * library's own indented dump.
 */
#include "common/jsonutil.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

// Each text is parsed first, so 443.0 reaches the writer as a float and must still come out as
// 443. 1.5 keeps its fraction, and 1e300 stays in exponent form instead of being written out in
// digits.
TEST(DumpJSON, IntegralFloatsPrintAsIntegers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"port":443.0})", R"({"port":443})"},
      {R"([1000.0,1.5,-2.0,0.0])", R"([1000,1.5,-2,0])"},
      {R"({"a":{"b":[7.0]}})", R"({"a":{"b":[7]}})"},
      {R"({"n":12345678901})", R"({"n":12345678901})"},
      {R"({"big":1e300})", R"({"big":1e+300})"},
  };
  for (const auto& c : cases) {
    auto [v, err] = parseJSON(c.in);
    ASSERT_FALSE(err) << err.msg();
    EXPECT_EQ(dumpJSON(v), c.want);
  }
}

TEST(DumpJSON, InvalidUTF8IsReplacedNotThrown) {
  // The literal is split because a hex escape takes in every hex digit after it, and b is one:
  // unsplit, \xff and b would form a single escape too large for a char.
  json v = {{"name", std::string("a\xff" "b")}};
  EXPECT_EQ(dumpJSON(v), "{\"name\":\"a\xEF\xBF\xBD" "b\"}");
  ojson o;
  o["z"] = 1;
  // 0xC3 opens a two-byte sequence that the string never completes, so a cut-off character is
  // covered as well as a byte that is invalid anywhere.
  o["a"] = std::string("\xC3");
  EXPECT_EQ(dumpJSON(o), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

TEST(DumpJSON, IndentAndKeyOrder) {
  // json sorts its keys, so a is printed first although b was given first; ojson below keeps the
  // order of insertion.
  json m = {{"b", 1}, {"a", json::array()}};
  EXPECT_EQ(dumpJSON(m, 2), "{\n  \"a\": [],\n  \"b\": 1\n}");
  ojson o;
  o["b"] = 1;
  o["a"] = true;
  EXPECT_EQ(dumpJSON(o), R"({"b":1,"a":true})");
}

TEST(ParseJSON, ErrorsAndRepair) {
  EXPECT_TRUE(parseJSON("").err);
  EXPECT_TRUE(parseJSON("{").err);
  EXPECT_TRUE(parseJSON("{} x").err);
  auto r = parseJSON("{\"s\":\"x\xff\"}");
  ASSERT_FALSE(r.err) << r.err.msg();
  // The bad byte is already replaced in the tree, not only when it is dumped.
  EXPECT_EQ(r.value["s"], "x\xEF\xBF\xBD");
  auto o = parseOJSON(R"({"z":1,"a":2})");
  ASSERT_FALSE(o.err);
  EXPECT_EQ(o.value.begin().key(), "z");
}

TEST(ParseJSON, NestingDepthIsBounded) {
  // A hostile body nested a million levels deep is an error, not a crash in
  // whatever walks the tree afterwards; brackets inside strings do not count.
  auto nested = [](size_t n, char open, char close) {
    // nested(2, '[', ']') gives [[]], so n is exactly the depth.
    return std::string(n, open) + std::string(n, close);
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"1000 levels", nested(1000, '[', ']'), true},
      {"1001 levels", nested(1001, '[', ']'), false},
      {"a million arrays", nested(1000000, '[', ']'), false},
      {"brackets in a string", "[\"" + std::string(20000, '[') + "\\\"{\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseJSON(c.text);
    EXPECT_EQ(!r.err, c.ok) << r.err.msg();
    if (r.err) {
      EXPECT_NE(r.err.msg().find("exceeded max depth"), std::string::npos);
    } else {
      // Sizes can be compared because these texts hold no blanks and nothing the writer would
      // spell differently: 1000 levels are 2000 bytes both ways.
      EXPECT_EQ(dumpJSON(r.value).size(), c.text.size());
    }
    EXPECT_EQ(!parseOJSON(c.text).err, c.ok);
  }
}

TEST(FieldDecoders, KeepDefaultOnWrongTypeOrNull) {
  auto [obj, err] = parseJSON(R"({
    "s": "x", "snum": 5, "snull": null,
    "b": true, "bstr": "true",
    "i": 42, "ifloat": 6.0, "ifrac": 6.5, "ibig": 18446744073709551615, "ineg": -3,
    "l": ["a", "b"], "lmixed": ["a", 1], "lnull": null, "lobj": {}
  })");
  ASSERT_FALSE(err);
  std::string s = "def";
  EXPECT_TRUE(getString(obj, "s", s));
  EXPECT_EQ(s, "x");
  for (const char* k : {"snum", "snull", "missing"}) {
    // Reset for each key, so that a value stored by an earlier one cannot pass for the default.
    s = "def";
    EXPECT_FALSE(getString(obj, k, s)) << k;
    EXPECT_EQ(s, "def") << k;
  }
  bool b = false;
  EXPECT_TRUE(getBool(obj, "b", b));
  EXPECT_TRUE(b);
  b = false;
  EXPECT_FALSE(getBool(obj, "bstr", b));
  EXPECT_FALSE(b);

  struct IntCase {
    const char* key;
    bool ok;
    int64_t want;
  } ints[] = {{"i", true, 42}, {"ifloat", true, 6}, {"ifrac", false, 9},
              {"ibig", false, 9}, {"ineg", true, -3}, {"s", false, 9}};
  for (const auto& c : ints) {
    // 9 is no key's real value here, so finding it afterwards shows that nothing was stored. ibig
    // is 2^64 - 1, beyond int64_t, while 6.0 is accepted because it has no fraction.
    int64_t n = 9;
    EXPECT_EQ(getInt(obj, c.key, n), c.ok) << c.key;
    EXPECT_EQ(n, c.want) << c.key;
  }
  int small = 1;
  EXPECT_FALSE(getInt(obj, "ibig", small));
  EXPECT_EQ(small, 1);

  std::vector<std::string> l = {"d"};
  // Starts as true, so the check after the call proves that a successful read clears the flag.
  bool isNull = true;
  EXPECT_TRUE(getStrings(obj, "l", l, &isNull));
  EXPECT_FALSE(isNull);
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
  for (const char* k : {"lmixed", "lobj", "missing"}) {
    l = {"d"};
    // One wrong element fails the whole list: the valid "a" of lmixed is not stored either.
    EXPECT_FALSE(getStrings(obj, k, l, &isNull)) << k;
    EXPECT_FALSE(isNull) << k;
    EXPECT_EQ(l, std::vector<std::string>{"d"}) << k;
  }
  l = {"d"};
  EXPECT_FALSE(getStrings(obj, "lnull", l, &isNull));
  // An explicit null returns false just as a missing key does; only this flag tells the two apart.
  EXPECT_TRUE(isNull);
  EXPECT_EQ(l, std::vector<std::string>{"d"});

  // Not an object: nothing is read.
  json arr = json::array({1});
  s = "def";
  EXPECT_FALSE(getString(arr, "s", s));
  ojson oobj = ojson::parse(R"({"n": 3})");
  int64_t n = 0;
  EXPECT_TRUE(getInt(oobj, "n", n));
  EXPECT_EQ(n, 3);
}

TEST(ReindentJSON, EmbedsFragmentAtDepth) {
  struct Case {
    std::string in;
    // depth is the number of levels around the fragment. With indent 2 and depth 2 the members get
    // 2 * (2 + 1) = 6 blanks and the closing brace 4, while the first line gets none, as it
    // continues a line already begun. A negative indent gives the compact form.
    int indent, depth;
    std::string want;
  } cases[] = {
      {R"({"a":1})", 2, 0, "{\n  \"a\": 1\n}"},
      {R"({"a":1,"b":[1,2]})", 2, 2, "{\n      \"a\": 1,\n      \"b\": [\n        1,\n        2\n      ]\n    }"},
      {R"({"e":{},"f":[ ]})", 2, 0, "{\n  \"e\": {},\n  \"f\": []\n}"},
      // Strings are copied byte for byte, including escapes and structural characters.
      {R"({"s":"a,b:{c}\"d\\"})", 2, 0, "{\n  \"s\": \"a,b:{c}\\\"d\\\\\"\n}"},
      {"{ \"a\" : 1 }", -1, 0, R"({"a":1})"},
      {"\"x y\"", 2, 3, "\"x y\""},
  };
  for (const auto& c : cases) EXPECT_EQ(reindentJSON(c.in, c.indent, c.depth), c.want) << c.in;
  // Matches the library's own indented output for a nested document.
  std::string doc = R"({"type":"vless","tls":{"enabled":true,"alpn":["h2","http/1.1"]},"n":null})";
  EXPECT_EQ(reindentJSON(doc, 2, 0), ojson::parse(doc).dump(2));
  EXPECT_EQ(compactJSON("{\n  \"a\": [ 1, \"x y\" ]\n}"), R"({"a":[1,"x y"]})");
}

}  // namespace
}  // namespace zelk

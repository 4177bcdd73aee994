/*
 * Checks a JSON value type that keeps each number as its source text. Most tests parse a text and
 * encode the value again, which shows what survives, such as the spelling of numbers, and what is
 * normalised, such as blanks, key order and repeated keys. String escaping is also held against
 * dumpJSON, so the two writers have to change together. The depth tests are built from
 * kMaxJSONDepth and probe both sides of the limit for values, lists and a caller's own bound.
 */
#include "common/jsonvalue.h"

#include <gtest/gtest.h>

#include "common/jsonutil.h"
#include "support/jsontest.h"

namespace zelk::jv {
namespace {

using test::parsed;

// No number passes through a numeric type: 1.0 and 1e3 are not shortened or expanded, and an
// integer too long for 64 bits keeps all its digits.
TEST(JsonValue, CanonicalEncodingKeepsNumberTextAndSortsKeys) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"b": 1.0, "a": 1e3, "c": -0})", R"({"a":1e3,"b":1.0,"c":-0})"},
      {R"([1.50, 2E+2, 3e-1, 12345678901234567890123])", R"([1.50,2E+2,3e-1,12345678901234567890123])"},
      // Byte order: upper case before lower case, "é" (0xC3) after ASCII.
      {R"({"é":1,"b":2,"B":3,"":4})", R"({"":4,"B":3,"b":2,"é":1})"},
      // A repeated key: the last one stands.
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {R"( { "o" : { } , "l" : [ ] , "t" : true , "f" : false , "n" : null } )",
       R"({"f":false,"l":[],"n":null,"o":{},"t":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeValue(parsed(c.in)), c.want) << c.in;
}

TEST(JsonValue, StringEscapingIsFixedAndMatchesTheControllersWriter) {
  struct Case {
    // A std::string because one case begins with a NUL byte: it needs an explicit length, and as a
    // C string it would be empty.
    std::string in;  // decoded content
    std::string want;
  } cases[] = {
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f<>&\u2028", "\"\x7f<>&\u2028\""},
      {"Привет", "\"Привет\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    encodeString(c.in, out);
    EXPECT_EQ(out, c.want);
    // The controller writes its stores with the same escaping, so a node it
    // wrote re-encodes to the same bytes.
    EXPECT_EQ(out, dumpJSON(json(c.in)));
  }
}

// A surrogate pair joins into one character: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 =
// 0x1F600, four bytes in UTF-8. When a high surrogate is followed by some other escape, only the
// surrogate is replaced and the A after it survives. Invalid bytes are replaced one by one, so FF
// FE yields two replacement characters.
TEST(JsonValue, DecodingStrings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("\u0041\u00e9\u041f")", "AéП"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      // Lone surrogates and invalid bytes become U+FFFD.
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {"\"a\xff\xfe\"", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\/")", "/"},
  };
  for (const auto& c : cases) {
    Value v = parsed(c.in);
    EXPECT_EQ(v.kind, Kind::String) << c.in;
    EXPECT_EQ(v.s, c.want) << c.in;
  }
}

// Text that merely stops early is told apart from text with a wrong character: "1." ends too soon,
// "1.x" fails at the x. In "01" the 0 is already a complete number, so the 1 counts as text after
// the value. A byte order mark is not skipped.
TEST(JsonValue, SyntaxErrors) {
  struct Case {
    std::string in;
    const char* msg;  // part of the message
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,]", "looking for beginning of value"},
      {"{\"a\" 1}", "after object key"},
      {"{\"a\":1 \"b\":2}", "after object key:value pair"},
      {"{1:2}", "looking for beginning of object key string"},
      {"[1 2]", "after array element"},
      {"01", "after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.x", "after decimal point"},
      {"1e", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"+1", "looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "in literal null"},
      {"\"a\nb\"", "in string literal"},
      {R"("\x")", "in string escape code"},
      {R"("\u12g4")", "hexadecimal"},
      {"{} x", "after top-level value"},
      {"\xEF\xBB\xBF{}", "looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto [v, err] = parseValue(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_NE(err.msg().find(c.msg), std::string::npos) << c.in << " -> " << err.msg();
    // A failed parse hands back null, not the part read so far.
    EXPECT_TRUE(v.isNull());
  }
}

TEST(JsonValue, NestingDepthIsTheSharedLimit) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto nestedObj = [](size_t n) {
    // nestedObj(2) gives {"a":{"a":1}}; the innermost 1 is a scalar and adds no level, so n is the
    // exact depth here too.
    std::string s;
    for (size_t k = 0; k < n; k++) s += "{\"a\":";
    s += "1";
    return s + std::string(n, '}');
  };
  EXPECT_FALSE(parseValue(nested(kMaxJSONDepth)).err);
  EXPECT_FALSE(parseValue(nestedObj(kMaxJSONDepth)).err);
  for (const std::string& deep : {nested(kMaxJSONDepth + 1), nestedObj(kMaxJSONDepth + 1), nested(1000000)}) {
    auto [v, err] = parseValue(deep);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.msg(), "exceeded max depth");
  }
  // The list reader counts its own bracket.
  EXPECT_FALSE(parseList(nested(kMaxJSONDepth)).err);
  // An item inside a list can therefore be at most kMaxJSONDepth - 1 levels deep.
  EXPECT_TRUE(parseList(nested(kMaxJSONDepth + 1)).err);
  // Another bound where a document wraps values read under the shared one.
  EXPECT_FALSE(parseValue(nested(kMaxJSONDepth + 2), kMaxJSONDepth + 2).err);
  // The second argument is itself the deepest level allowed: kMaxJSONDepth + 2 levels pass under
  // it and one more fails.
  EXPECT_TRUE(parseValue(nested(kMaxJSONDepth + 3), kMaxJSONDepth + 2).err);
  // nestingDepth counts the same levels the parser does.
  struct Case {
    std::string text;
    int depth;
  } cases[] = {{"1", 0}, {"[]", 1}, {"{}", 1}, {R"({"a":[1,{"b":[]}],"c":2})", 4}, {nestedObj(kMaxJSONDepth), kMaxJSONDepth}};
  // The deepest branch counts, not the sum. In the fourth case the object is level 1, the list 2,
  // the object in it 3 and the empty list 4. The message is cut to 40 bytes because the last text
  // is very long.
  for (const auto& c : cases) EXPECT_EQ(nestingDepth(parseValue(c.text).value), c.depth) << c.text.substr(0, 40);
}

// 1 and 1.0 are unequal because their texts differ, so == must not be used to ask whether two
// numbers have the same value. Key order in objects is ignored, order in lists counts, and a
// member that is null differs from one that is absent.
TEST(JsonValue, EqualityComparesNumbersByText) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1e3", "1000", false},
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"([1,2])", R"([2,1])", false},
      {R"("1")", "1", false},
      {"null", "false", false},
      {R"({"x":{"y":[{"z":2.0}]}})", R"({"x":{"y":[{"z":2.0}]}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.a) == parsed(c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(JsonValue, ListItemsKeepTheirExactText) {
  // Blanks and a line break stand both inside and around the items: those inside belong to an
  // item's raw text, those next to commas and brackets do not.
  std::string text = "[\n  {\"b\": 1.0,\n   \"a\": \"x\"} ,2e0,\"s\\u0041\", null ]";
  auto [items, err] = parseList(text);
  ASSERT_FALSE(err) << err.msg();
  ASSERT_EQ(items.raw.size(), 4u);
  EXPECT_EQ(items.raw[0], "{\"b\": 1.0,\n   \"a\": \"x\"}");
  EXPECT_EQ(items.raw[1], "2e0");
  EXPECT_EQ(items.raw[2], "\"s\\u0041\"");
  EXPECT_EQ(items.raw[3], "null");
  // raw and values run in parallel: the same index gives the source text with its escape and the
  // decoded string.
  EXPECT_EQ(items.values[2].s, "sA");
  // Encoding sorts the keys and drops the blanks, so only raw can give back the bytes as they were
  // written.
  EXPECT_EQ(encodeValue(items.values[0]), R"({"a":"x","b":1.0})");

  // null is read as an empty list without an error, whereas empty text, an object or a scalar is
  // refused below.
  EXPECT_TRUE(parseList("null").value.raw.empty());
  EXPECT_FALSE(parseList("null").err);
  EXPECT_FALSE(parseList(" [ ] ").err);
  for (const char* bad : {"{}", "1", "[1,", "[1] [2]", "[1,]", ""}) EXPECT_TRUE(parseList(bad).err) << bad;
}

TEST(JsonValue, SetFindErase) {
  Value o = Value::object();
  o.set("b", Value::number("2"));
  o.set("a", Value::number("1"));
  // Setting a key again replaces its value, even with one of another kind, and adds no second
  // member.
  o.set("b", Value::string("x"));
  EXPECT_EQ(encodeValue(o), R"({"a":1,"b":"x"})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(o.find("a"), nullptr);
  // Looking up a key in something that is not an object finds nothing instead of failing.
  EXPECT_EQ(Value::string("s").find("s"), nullptr);
}

// The spelling decides, not the value: 443.0 and 4.43e2 are refused although both equal 443,
// unlike getInt, which takes 6.0. The range is that of int64_t, and its minimum passes although
// the same digits without the sign would be one too large.
TEST(JsonValue, IntLiteral) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"443", true},       {"-1", true},    {"0", true},
               {"443.0", false},    {"4.43e2", false}, {"1e3", false},
               {"9223372036854775807", true}, {"9223372036854775808", false},
               {"-9223372036854775808", true}, {"", false}, {"-", false}};
  for (const auto& c : cases) EXPECT_EQ(intLiteral(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace zelk::jv

/*
 * Runs parseURL, parseQuery and the two unescape functions on fixed inputs and compares what comes
 * back. URL rows go through parseURL, whose result carries an error or a value: good rows compare
 * the parts of the value, bad rows look for a piece of the error text. The query tests hand raw
 * text straight to parseQuery, so they don't depend on the URL reader. No state is shared between
 * the tests, so they can run in any order.
 */
#include "controller/nodes/url.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(ParseURL, Components) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* user;
    // Compared apart from the password text, because "" alone can't tell a missing password from
    // an empty one.
    bool hasPassword;
    const char* password;
    const char* hostname;
    const char* port;
    const char* path;
    const char* rawQuery;
    const char* fragment;
  };
  const Case cases[] = {
      {"VLESS://id@example.com:443?type=ws#Name", "vless", "id", false, "", "example.com", "443", "", "type=ws",
       "Name"},
      // User information ends at the LAST "@"; user and password split at the first ":".
      {"trojan://p@ss:w:rd@h.example:8443/", "trojan", "p@ss", true, "w:rd", "h.example", "8443", "/", "", ""},
      // Escapes are decoded, "+" kept outside the query.
      {"x://a%2Bb+c:p%40ss+@h:1/p%20q+r#n%20a+me", "x", "a+b+c", true, "p@ss+", "h", "1", "/p q+r", "",
       "n a+me"},
      {"x://[2001:db8::1]:8443?a=b", "x", "", false, "", "2001:db8::1", "8443", "", "a=b", ""},
      {"x://[2001:db8::1]", "x", "", false, "", "2001:db8::1", "", "", "", ""},
      // An empty port is allowed by the reader.
      {"x://u@h:", "x", "u", false, "", "h", "", "", "", ""},
      // The fragment starts at the first "#" and may hold more of them.
      {"x://h:1#a#b?c", "x", "", false, "", "h", "1", "", "", "a#b?c"},
      // "?" ends the authority; "/" ends it too.
      {"x://h:1/a/b?c=d&e", "x", "", false, "", "h", "1", "/a/b", "c=d&e", ""},
      {"x://:8080", "x", "", false, "", "", "8080", "", "", ""},
      // Non-ASCII bytes may stand in a host name, raw or escaped.
      {"x://пример.рф:80", "x", "", false, "", "пример.рф", "80", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseURL(c.in);
    // ASSERT, not EXPECT: the value below is worth reading only when there is no error. The first
    // row that fails here ends the test, so later rows don't run.
    ASSERT_FALSE(r.err) << c.in << ": " << r.err.msg();
    const URL& u = r.value;
    EXPECT_EQ(u.scheme, c.scheme) << c.in;
    EXPECT_EQ(u.username, c.user) << c.in;
    EXPECT_EQ(u.hasPassword, c.hasPassword) << c.in;
    EXPECT_EQ(u.password, c.password) << c.in;
    // hostname() leaves out the brackets of an IPv6 address and port() the colon:
    // "[2001:db8::1]:8443" reads as "2001:db8::1" and "8443".
    EXPECT_EQ(u.hostname(), c.hostname) << c.in;
    EXPECT_EQ(u.port(), c.port) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.rawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u.fragment, c.fragment) << c.in;
  }
}

TEST(ParseURL, Rejects) {
  struct Case {
    const char* in;
    const char* msgPart;
  };
  const Case cases[] = {
      {"x://h:1/\x01", "invalid control character"},
      {"x://h:1#tab\there", "invalid control character"},
      {"x://h:1\x7f", "invalid control character"},
      {"x://h:44a3", "invalid port \":44a3\" after host"},
      {"x://h:-1", "invalid port"},
      {"x://[::1]x", "invalid port \"x\" after host"},
      {"x://[::1:443", "missing ']' in host"},
      {"x://u%zz@h:1", "invalid URL escape \"%zz\""},
      {"x://u:p%2@h:1", "invalid URL escape \"%2\""},
      {"x://h:1/%g0", "invalid URL escape"},
      {"x://h:1#bad%", "invalid URL escape \"%\""},
      {"x://h:1#bad%4", "invalid URL escape \"%4\""},
      {"x://us er@h:1", "invalid userinfo"},
      {"x://u^@h:1", "invalid userinfo"},
      {"x://ho st:1", "invalid character \" \" in host name"},
      {"x://h%41:1", "invalid URL escape \"%41\""},
  };
  for (const auto& c : cases) {
    auto r = parseURL(c.in);
    ASSERT_TRUE(r.err) << c.in;
    EXPECT_NE(r.err.msg().find(c.msgPart), std::string::npos) << c.in << " -> " << r.err.msg();
    // With start position 0, rfind can match only at the very beginning, so the message has to
    // open with these words.
    EXPECT_EQ(r.err.msg().rfind("parse \"", 0), 0u) << r.err.msg();
  }
}

TEST(ParseQuery, FirstValueWinsAndBadPairsAreSkipped) {
  // A pair splits at its first "=", so g reads "a=b". The ";" check sees the raw text: e is
  // dropped whole, while "%3B" in f survives and decodes to a semicolon. A bad escape drops the
  // pair whether it stands in the value (d) or in the key (h%zz).
  Query q = parseQuery("a=1&a=2&b=x+y%2Bz&c&=v&d=%zz&e=ok;bad&f=semi%3Bok&&g=a=b&h%zz=1&i=%E2%9C%93");
  EXPECT_EQ(q.get("a"), "1");
  EXPECT_EQ(q.get("b"), "x y+z");
  // get gives "" both for a key without a value and for an absent key; only has tells them apart.
  EXPECT_TRUE(q.has("c"));
  EXPECT_EQ(q.get("c"), "");
  EXPECT_EQ(q.get(""), "v");
  EXPECT_FALSE(q.has("d"));
  EXPECT_FALSE(q.has("e"));
  EXPECT_EQ(q.get("f"), "semi;ok");
  EXPECT_EQ(q.get("g"), "a=b");
  EXPECT_FALSE(q.has("h%zz"));
  EXPECT_EQ(q.get("i"), "\u2713");
  EXPECT_EQ(q.get("absent"), "");
}

TEST(ParseQuery, ManyPairs) {
  // A subscription line may carry a huge query; every key still reads its first value.
  std::string q;
  // Each of the 5000 keys comes 20 times: k0 is given 0, 5000, 10000 and so on up to 95000, and
  // must keep the 0.
  for (int i = 0; i < 100000; i++) q += "k" + std::to_string(i % 5000) + "=" + std::to_string(i) + "&";
  Query parsed = parseQuery(q);
  // The text ends in "&"; if the empty piece after it counted as a key, the size would be 5001.
  EXPECT_EQ(parsed.values.size(), 5000u);
  EXPECT_EQ(parsed.get("k0"), "0");
  EXPECT_EQ(parsed.get("k4999"), "4999");
  EXPECT_FALSE(parsed.has("k5000"));
}

TEST(Unescape, PathKeepsPlusQueryMakesBlank) {
  EXPECT_EQ(pathUnescape("a+b%20c").value, "a+b c");
  EXPECT_EQ(queryUnescape("a+b%20c").value, "a b c");
  EXPECT_TRUE(pathUnescape("100%").err);
  EXPECT_TRUE(queryUnescape("%x1").err);
}

}  // namespace
}  // namespace zelk

/*
 * Feeds small YAML texts to ParseClashProxies and compares the entries it returns with expected
 * JSON. The table of documents fixes which part of YAML is read and where reading stops, which
 * matters because odd input shortens the result instead of raising an error. A second test calls
 * the helpers splitKV, stripComment, unquote and parseFlow directly, for edge cases that are hard
 * to see through a whole document. The last one builds very deep and very long inputs and bounds
 * the total time.
 */
#include "controller/nodes/yaml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zelk {
namespace {

// Each case: a document and the proxy entries expected, as a JSON list.
struct Case {
  const char* name;
  std::string doc;
  // Parsed before comparing, so its spacing is free. Scalars are written as strings, because the
  // reader keeps 443, true and ~ as text.
  const char* want;
};

// Starts from json::array(), since a default json is null and would not equal the "[]" expected
// for documents without entries.
json entries(const std::string& doc) {
  json out = json::array();
  for (auto& e : ParseClashProxies(doc)) out.push_back(e);
  return out;
}

TEST(ClashYaml, DocumentsOfTheSubset) {
  // Columns decide most of the block cases. After "- " at column 0 the item's keys stand at column
  // 2, so "stray" at column 6 fits nowhere and ends the reading: port and the entry b are lost
  // too. With "-   name" the keys stand at column 4; "x" at column 2 is then neither a key of the
  // item nor a new dash, and is left out. A tab adds two columns, so "\t- name" puts its keys at
  // column 4, where "\t\ttype" also lands.
  const Case cases[] = {
      {"list at column 0, reading stops at the next top-level key",
       "proxies:\n- name: a\n  type: ss\n- name: b\nproxy-groups:\n- name: g\n",
       R"([{"name":"a","type":"ss"},{"name":"b"}])"},
      {"indented list, nested maps two deep",
       "port: 7890\nproxies:\n  - name: w\n    ws-opts:\n      path: /p\n      headers:\n        Host: cdn.example\n",
       R"([{"name":"w","ws-opts":{"path":"/p","headers":{"Host":"cdn.example"}}}])"},
      {"empty flow list on the proxies line", "proxies: []\n", "[]"},
      {"flow list of entries on the proxies line", "proxies: [{name: a, port: 1}, x, {name: b}]\n",
       R"([{"name":"a","port":"1"},{"name":"b"}])"},
      {"no proxies line at column 0", "x:\n  proxies:\n  - name: a\n", "[]"},
      {"proxies followed by nothing", "proxies:\n", "[]"},
      {"braced one-line entry, quoted name holding a comma and a colon",
       "proxies:\n  - {name: \"US, 1: fast\", server: 1.2.3.4, port: 443, type: trojan, sni: 'a.b'}\n",
       R"([{"name":"US, 1: fast","server":"1.2.3.4","port":"443","type":"trojan","sni":"a.b"}])"},
      {"list written level with its key",
       "proxies:\n- name: a\n  alpn:\n  - h2\n  - http/1.1\n  type: vless\n",
       R"([{"name":"a","alpn":["h2","http/1.1"],"type":"vless"}])"},
      {"escapes in double quotes, doubled quote in single quotes",
       "proxies:\n- a: \"x\\ny\\t\\\"q\\\" \\\\ \\/ \\z\"\n  b: 'it''s'\n",
       R"([{"a":"x\ny\t\"q\" \\ / \\z","b":"it's"}])"},
      {"comments: after a blank cut, inside quotes or glued kept",
       "proxies: # list\n- name: a # note\n  p: \"x # y\"\n  q: a#b\n  r: 'c # d'\n",
       R"([{"name":"a","p":"x # y","q":"a#b","r":"c # d"}])"},
      {"an apostrophe counts as a quote for comments",
       "proxies:\n- name: it's # not a comment'\n", R"([{"name":"it's # not a comment'"}])"},
      {"block text markers, blank and comment lines vanish inside",
       "proxies:\n- name: a\n  k: |\n    one\n\n    # gone\n    two  # cut\n    three\n  m: >-\n    x\n  n: |+\n",
       R"([{"name":"a","k":"one\ntwo\nthree","m":"x","n":"|+"}])"},
      {"dash alone: deeper keys give a map, nothing deeper a null item (ignored)",
       "proxies:\n-\n  name: a\n  type: ss\n-\n- name: b\n", R"([{"name":"a","type":"ss"},{"name":"b"}])"},
      {"tabs count as two blanks", "proxies:\n\t- name: a\n\t\ttype: ss\n", R"([{"name":"a","type":"ss"}])"},
      {"flow map over two lines: first line only, the list ends there",
       "proxies:\n  - {name: a, type: ss,\n    port: 1}\n  - name: b\n", R"([{"name":"a","type":"ss"}])"},
      {"line deeper than expected ends everything, keys before it kept",
       "proxies:\n- name: a\n  type: ss\n      stray: 1\n  port: 2\n- name: b\n", R"([{"name":"a","type":"ss"}])"},
      {"scalars stay text; key order and quotes of keys",
       "proxies:\n- \"na:me\": 1\n  'k': true\n  t: ~\n  u: null\n  v: 1.50\n",
       R"([{"na:me":"1","k":"true","t":"~","u":"null","v":"1.50"}])"},
      {"repeated key keeps the last value", "proxies:\n- name: a\n  name: b\n", R"([{"name":"b"}])"},
      {"several documents read as one, CRLF lines",
       "---\r\nproxies:\r\n- name: a\r\n---\r\n- name: b\r\n", R"([{"name":"a"},{"name":"b"}])"},
      {"key without blank after colon is no pair; line passed over",
       "proxies:\n- name: a\n  url:http://x\n  type: ss\n", R"([{"name":"a","type":"ss"}])"},
      {"item key column follows the blanks after the dash",
       "proxies:\n-   name: a\n    type: ss\n  x: 1\n", R"([{"name":"a","type":"ss"}])"},
      {"flow values: nested, quoted, empty, stray closers",
       "proxies:\n- {a: [1, [2, 3]], b: {c: 'd'}, e: , f}\n- {x: ]], y: 1}\n- {z: [}, 2, : , 3]}\n",
       R"([{"a":["1",["2","3"]],"b":{"c":"d"},"e":"","f":""},{"x":"","y":"1"},{"z":["2","3"]}])"},
      {"flow key mode: colon glued to text stays in the key",
       "proxies:\n- {a:b: c, 'q': \"r\"}\n", R"([{"a:b":"c","q":"r"}])"},
      {"non-map items ignored", "proxies:\n- text\n- [1, 2]\n- {name: a}\n", R"([{"name":"a"}])"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining documents run after a mismatch; the case name says which one
    // failed.
    EXPECT_EQ(entries(c.doc), json::parse(c.want)) << c.name;
  }
}

TEST(ClashYaml, ReaderPieces) {
  struct KV {
    const char* text;
    // When false, key and value are not compared, so those rows leave them empty.
    bool pair;
    const char* key;
    const char* value;
  } kvs[] = {
      {"a: b", true, "a", "b"},         {"a:", true, "a", ""},
      {"a:b", false, "", ""},           {"\"a b\":c", true, "a b", "c"},
      {"'k\\n' : v", true, "k\\n", "v"}, {"\"open: x", false, "", ""},
      {"x \"q\": 1", false, "", ""},    {"[a]: 1", false, "", ""},
      {"", false, "", ""},              {"url: http://h:1/p", true, "url", "http://h:1/p"},
  };
  for (const auto& c : kvs) {
    std::string_view k, v;
    ASSERT_EQ(splitKV(c.text, k, v), c.pair) << c.text;
    if (c.pair) {
      EXPECT_EQ(k, c.key) << c.text;
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(stripComment("# all"), "");
  EXPECT_EQ(stripComment("a \\\" # b"), "a \\\"");  // an escaped quote opens nothing
  EXPECT_EQ(stripComment("v\t# c"), "v");
  // One character can't be both the opening and the closing quote, so the text comes back
  // unchanged.
  EXPECT_EQ(unquote("\""), "\"");
  EXPECT_EQ(unquote("'a'b'"), "a'b");  // a lone quote inside stays
  // Opens with a quote but ends in a backslash; without a closing quote nothing is removed.
  EXPECT_EQ(unquote("\"a\\"), "\"a\\");
  // Outside braces the colon still ends a plain value, and the rest of the text is not part of the
  // result.
  EXPECT_EQ(parseFlow("  plain: x  "), json("plain"));
  EXPECT_EQ(parseFlow(""), json(""));
  EXPECT_EQ(parseFlow("[\"a"), json::parse(R"(["\"a"])"));  // unterminated quote runs to the end
}

// Hostile one-liners and deep nesting end quickly and without a crash.
TEST(ClashYaml, HostileInputEnds) {
  // The entry after the brackets shows that reading stops: it must not appear in the count below.
  std::string deepFlow = "proxies:\n- {a: " + std::string(200000, '[') + "\n- name: after\n";
  std::string deepMapFlow = "proxies:\n- {a: " + std::string(5000, '{') + "\n";
  std::string deepBlock = "proxies:\n-\n";
  // Every key is one column deeper than the one before and becomes its value, 5000 levels in all.
  // The indentation alone adds up to about 12.5 million blanks.
  for (int i = 1; i <= 5000; i++) deepBlock += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  std::string stairs = "proxies:\n";  // lists level with their keys, each one deeper
  // The dash of step i stands at column 2i and its key at 2i + 2, exactly where the next dash
  // comes. Each list is therefore the value of the key above it, and the whole staircase is a
  // single entry.
  for (int i = 0; i < 5000; i++) stairs += std::string(static_cast<size_t>(2 * i), ' ') + "- k:\n";
  // Only the first item is a map, and the closers in it add no keys, so it gives {}. The other two
  // items are lists and are ignored, which leaves [{}].
  std::string strays = "proxies:\n- {" + std::string(100000, ']') + "}\n- [" + std::string(100000, '}') +
                       "]\n- [" + std::string(1, ':') + std::string(100000, ' ') + "]\n";
  std::string manyLines = "proxies:\n";
  for (int i = 0; i < 200000; i++) manyLines += "- {name: n" + std::to_string(i) + ", \"q\": 'x'}\n";

  // Started after the inputs are built, so only reading and comparing are timed. The steady clock
  // is not moved by changes to the system time.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(entries(deepFlow).size() == 1u);  // the deep entry itself; reading stops there
  EXPECT_EQ(entries(deepMapFlow).size(), 1u);
  EXPECT_EQ(entries(deepBlock).size(), 1u);
  EXPECT_EQ(entries(stairs).size(), 1u);
  EXPECT_EQ(entries(strays), json::parse(R"([{}])"));
  EXPECT_EQ(entries(manyLines).size(), 200000u);
  // A wide bound over all six documents together: it is there to catch time that grows out of
  // proportion to the input, not to measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

}  // namespace
}  // namespace zelk

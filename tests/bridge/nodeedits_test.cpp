// The node-edit command's rules and verbs, run in this process on small data
// directories.
#include "bridge/nodeedits.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include "common/gostr.h"
#include "common/jsonutil.h"
#include "support/jsontest.h"
#include "support/testenv.h"

namespace zelk::bridge {
namespace {

using jv::Value;
using test::listDir;
using test::modeOf;
using test::parsed;
using test::readFileOr;
using test::TempDir;
using test::writeFileOrDie;

// ---- pure rules ----

TEST(NodeEditRules, ArgumentParsing) {
  struct Case {
    std::vector<std::string> args;
    // A null env and an empty one both lead to kDefaultDataDir: with {"get","x"} and "" the
    // expected directory is the default, not an empty path. A leading "-data" with a value wins
    // over env.
    const char* env;
    std::string dir;
    // What is left for the verb dispatcher. An unconsumed "-data" stays in it, so {"-data"} alone
    // comes back whole and is later treated as a verb.
    std::vector<std::string> rest;
  } cases[] = {
      {{"-data", "/d", "get", "x"}, nullptr, "/d", {"get", "x"}},
      {{"-data", "/d"}, "/env", "/d", {}},
      // "-data" without a value is the verb; the directory comes from elsewhere.
      {{"-data"}, "/env", "/env", {"-data"}},
      {{"-data"}, nullptr, kDefaultDataDir, {"-data"}},
      // Only as the first argument.
      {{"list", "-data", "/d"}, nullptr, kDefaultDataDir, {"list", "-data", "/d"}},
      {{"get", "x"}, "/env", "/env", {"get", "x"}},
      {{"get", "x"}, "", kDefaultDataDir, {"get", "x"}},
      {{"-data=/d", "list"}, nullptr, kDefaultDataDir, {"-data=/d", "list"}},
      {{}, nullptr, kDefaultDataDir, {}},
  };
  for (const auto& c : cases) {
    NodesArgs a = parseNodesArgs(c.args, c.env);
    EXPECT_EQ(a.dataDir, c.dir) << join(c.args, " ");
    EXPECT_EQ(a.rest, c.rest) << join(c.args, " ");
  }
}

TEST(NodeEditRules, SyncDisplay) {
  // The object is left open on purpose: the loop appends a comma, the case's members and the
  // closing brace. Its five display fields have values no fragment uses by accident ("old", 1,
  // "t", "net", "sec"), so a field that was not synced is easy to tell from one that was.
  const char* base = R"({"id":"n","server":"old","port":1,"type":"t","network":"net","security":"sec")";
  struct Case {
    const char* name;
    std::string extra;  // members after base's
    const char* want;   // the display fields after the sync
  } cases[] = {
      {"sing-box all fields",
       R"("singbox":{"server":"s.example","server_port":443,"type":"vless","transport":{"type":"ws"},"tls":{"enabled":true}})",
       R"({"network":"ws","port":443,"security":"tls","server":"s.example","type":"vless"})"},
      {"reality wins over tls",
       R"("singbox":{"tls":{"enabled":true,"reality":{"enabled":true}}})",
       R"({"network":"net","port":1,"security":"reality","server":"old","type":"t"})"},
      {"reality off and tls off: security stays",
       R"("singbox":{"tls":{"enabled":false,"reality":{"enabled":false}}})",
       R"({"network":"net","port":1,"security":"sec","server":"old","type":"t"})"},
      {"reality without tls enabled still counts",
       R"("singbox":{"tls":{"reality":{"enabled":true}}})",
       R"({"network":"net","port":1,"security":"reality","server":"old","type":"t"})"},
      {"port only from a 64-bit integer literal: 443.0",
       R"("singbox":{"server_port":443.0})", R"({"network":"net","port":1,"security":"sec","server":"old","type":"t"})"},
      {"port: 4.43e2", R"("singbox":{"server_port":4.43e2})",
       R"({"network":"net","port":1,"security":"sec","server":"old","type":"t"})"},
      {"port: the text 443", R"("singbox":{"server_port":"443"})",
       R"({"network":"net","port":1,"security":"sec","server":"old","type":"t"})"},
      {"port: beyond 64 bits", R"("singbox":{"server_port":18446744073709551616})",
       R"({"network":"net","port":1,"security":"sec","server":"old","type":"t"})"},
      {"empty texts and wrong types never clear",
       R"("singbox":{"server":"","type":7,"transport":{"type":""},"tls":"yes"})",
       R"({"network":"net","port":1,"security":"sec","server":"old","type":"t"})"},
      {"xray vnext first",
       R"("xray":{"main":{"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":8443}],"servers":[{"address":"x","port":2}]},"streamSettings":{"network":"grpc","security":"reality"}}})",
       R"({"network":"grpc","port":8443,"security":"reality","server":"v.example","type":"vmess"})"},
      {"xray servers when vnext is empty",
       R"("xray":{"main":{"protocol":"trojan","settings":{"vnext":[],"servers":[{"address":"t.example","port":443}]}}})",
       R"({"network":"net","port":443,"security":"sec","server":"t.example","type":"trojan"})"},
      {"xray servers when vnext's first is no object",
       R"("xray":{"main":{"settings":{"vnext":["x"],"servers":[{"address":"t.example"}]}}})",
       R"({"network":"net","port":1,"security":"sec","server":"t.example","type":"t"})"},
      {"xray without main: nothing", R"("xray":{"protocol":"vless"})",
       R"({"network":"net","port":1,"security":"sec","server":"old","type":"t"})"},
      {"sing-box wins over xray",
       R"("singbox":{"type":"hysteria2"},"xray":{"main":{"protocol":"vless"}})",
       R"({"network":"net","port":1,"security":"sec","server":"old","type":"hysteria2"})"},
      {"no fragment", R"("singbox":null)", R"({"network":"net","port":1,"security":"sec","server":"old","type":"t"})"},
  };
  for (const auto& c : cases) {
    Value n = parsed(std::string(base) + "," + c.extra + "}");
    // Works in place on the node. For the first case the port goes from 1 to 443 because
    // singbox.server_port is an integer literal, while 443.0 and "443" leave the 1 standing.
    syncDisplay(n);
    Value shown = Value::object();
    // The dereference relies on base holding all five keys and on the sync not removing one. The
    // insertion order here does not matter: the encoder writes keys in byte order, which is why
    // the wanted texts start with "network".
    for (const char* k : {"server", "port", "type", "network", "security"}) shown.set(k, *n.find(k));
    EXPECT_EQ(jv::encodeValue(shown), c.want) << c.name;
  }
}

TEST(NodeEditRules, Names) {
  std::string cyr80, cyr81;
  // Each of these letters takes two bytes in UTF-8, so the accepted name is 160 bytes long. A
  // limit counted in bytes would refuse it.
  for (int k = 0; k < 80; k++) cyr80 += "Ж";
  cyr81 = cyr80 + "я";
  struct Case {
    const char* what;
    // A std::string and not a C string, because the NUL case has to carry its length of 3; a plain
    // literal would end after "a" and pass as a good name.
    std::string in;
    std::string want;  // trimmed name, or the error
    bool ok;
  } cases[] = {
      {"80 Cyrillic code points", cyr80, cyr80, true},
      {"81 Cyrillic code points", cyr81, "название длиннее 80 символов", false},
      {"counted after trimming", "\u3000 " + cyr80 + "\t\n\u00a0", cyr80, true},
      {"empty", "", "название не может быть пустым", false},
      {"white space only", " \t\u2028\u00a0", "название не может быть пустым", false},
      {"tab inside", "a\tb", "в названии есть служебные символы", false},
      {"NUL", std::string("a\0b", 3), "в названии есть служебные символы", false},
      {"DEL", "a\x7f" "b", "в названии есть служебные символы", false},
      {"U+0085 inside", "a\u0085b", "в названии есть служебные символы", false},
      {"U+009F", "a\u009f", "в названии есть служебные символы", false},
      {"U+00A0 inside is no control", "a\u00a0b", "a\u00a0b", true},
      {"emoji", "Узел 🚀", "Узел 🚀", true},
  };
  for (const auto& c : cases) {
    auto [name, err] = checkName(c.in);
    EXPECT_EQ(!err, c.ok) << c.what;
    // One column serves both outcomes: the error text when the name is refused, otherwise the
    // trimmed name. The trimming covers Unicode spaces such as U+3000 and U+00A0 at the ends, but
    // a U+00A0 inside is kept.
    EXPECT_EQ(err ? err.msg() : name, c.want) << c.what;
  }
}

TEST(NodeEditRules, HashIsStableAcrossVersions) {
  // The hash of a fixed node, computed once: keys in byte order, numbers as
  // written, the fixed escaping. A change here breaks every stored edit.
  EXPECT_EQ(nodeHash(parsed(R"({"name":"é\n","n":1.0})")), "f3c8536534cb4aa2c95686cd1f47324ad8414238");
  // The literal's text is hashed, not its value, so 1 and 1.0 count as different nodes. Code that
  // reformats numbers would make a node look altered.
  EXPECT_NE(nodeHash(parsed(R"({"n":1})")), nodeHash(parsed(R"({"n":1.0})")));
  // Member order and white space in the source do not reach the hash, so a node that is merely
  // laid out anew still matches its stored hash.
  EXPECT_EQ(nodeHash(parsed(R"({"a":1,"b":2})")), nodeHash(parsed(R"({ "b" : 2, "a" : 1 })")));
}

TEST(NodeEditRules, EditsFileDecoding) {
  struct Case {
    const char* what;
    std::string text;
    // Whether the whole file decodes. One bad entry fails all of it: nothing is salvaged from a
    // file where a single edit has, say, a fractional "at".
    bool ok;
  } cases[] = {
      {"full", R"({"v":1,"edits":{"a":{"sub_id":"s","name":"N","patch":{"x":1.0},"orig":{"id":"a"},"applied":"h","at":5,"missing":7}}})", true},
      {"nulls read as empty", R"({"v":null,"edits":{"a":{"sub_id":null,"patch":null,"orig":null},"b":null}})", true},
      {"no v", R"({"edits":{}})", true},
      {"no edits", R"({"v":1})", false},
      {"edits null", R"({"v":1,"edits":null})", false},
      {"edits a list", R"({"v":1,"edits":[]})", false},
      {"an edit is a string", R"({"edits":{"a":"x"}})", false},
      {"name a number", R"({"edits":{"a":{"name":5}}})", false},
      {"patch a list", R"({"edits":{"a":{"patch":[1]}}})", false},
      {"at a fraction", R"({"edits":{"a":{"at":1.5}}})", false},
      {"missing in exponent form", R"({"edits":{"a":{"missing":1e3}}})", false},
      {"v a text", R"({"v":"1","edits":{}})", false},
      {"not JSON", R"({"v":1,"edits":{})", false},
      {"a list", "[]", false},
  };
  for (const auto& c : cases) {
    auto [f, err] = decodeEdits(c.text);
    EXPECT_EQ(!err, c.ok) << c.what << ": " << err.msg();
  }
  // Picks the "nulls read as empty" case by its position, and cases[0] below is the "full" one, so
  // new cases must go after these two.
  auto [withNull, nerr] = decodeEdits(cases[1].text);
  ASSERT_FALSE(nerr);
  EXPECT_EQ(withNull.edits.count("b"), 0u) << "a null entry carries nothing and is skipped";
  // A JSON null for "orig" becomes an absent optional and not a Value holding null, so has_value()
  // is enough to tell whether there is an earlier node.
  EXPECT_FALSE(withNull.edits.at("a").orig.has_value());
  auto [f, err] = decodeEdits(cases[0].text);
  ASSERT_FALSE(err);
  const NodeEdit& e = f.edits.at("a");
  EXPECT_EQ(e.missing, 7);
  // The patch keeps number literals as written. Were 1.0 to come back as 1, applying the patch
  // would change the node's hash.
  EXPECT_EQ(jv::encodeValue(*e.patch), R"({"x":1.0})");
  // Written back in field order, "missing" left out when 0.
  f.edits["b"] = NodeEdit{"", "M", std::nullopt, std::nullopt, "", 9, 0};
  // The version is written back as held, not forced to 1, as the "v": 3 in the expected text
  // shows.
  f.v = 3;
  // Pins the exact layout: two-space indent, absent patch and orig as null, empty texts kept, and
  // a newline at the end. Entry "b" has missing 0, so its last member is "at" with no comma after
  // it.
  EXPECT_EQ(encodeEdits(f),
            "{\n  \"v\": 3,\n  \"edits\": {\n    \"a\": {\n      \"sub_id\": \"s\",\n      \"name\": \"N\",\n"
            "      \"patch\": {\n        \"x\": 1.0\n      },\n      \"orig\": {\n        \"id\": \"a\"\n      },\n"
            "      \"applied\": \"h\",\n      \"at\": 5,\n      \"missing\": 7\n    },\n    \"b\": {\n"
            "      \"sub_id\": \"\",\n      \"name\": \"M\",\n      \"patch\": null,\n      \"orig\": null,\n"
            "      \"applied\": \"\",\n      \"at\": 9\n    }\n  }\n}\n");
}

// ---- the store and its verbs ----

// nodes.json as the controller writes it: a sing-box node and an xray node
// with numbers such as 1.0 and 1e3 in their fragments, and a node of no
// subscription.
const char* kNodes = R"([
  {
    "id": "sb1",
    "sub_id": "s1",
    "name": "Амстердам",
    "type": "vless",
    "server": "a.example",
    "port": 443,
    "engine": "sing-box",
    "security": "tls",
    "singbox": {
      "server": "a.example",
      "server_port": 443,
      "tls": {
        "enabled": true
      },
      "type": "vless",
      "weight": 1.0
    }
  },
  {
    "id": "xr1",
    "sub_id": "s1",
    "name": "Berlin",
    "type": "vmess",
    "server": "b.example",
    "port": 80,
    "engine": "xray",
    "xray": {
      "main": {
        "protocol": "vmess",
        "settings": {
          "vnext": [
            {
              "address": "b.example",
              "port": 80
            }
          ]
        },
        "mux": 1e3
      },
      "extra": null
    }
  },
  {
    "id": "own",
    "sub_id": "",
    "name": "Manual",
    "type": "socks",
    "server": "c.example",
    "port": 1080,
    "engine": "sing-box",
    "singbox": {
      "type": "socks",
      "server": "c.example",
      "server_port": 1080
    }
  },
  {
    "id": "bare",
    "sub_id": "s1",
    "name": "No fragment",
    "type": "wireguard",
    "server": "d.example",
    "port": 51820,
    "engine": "sing-box"
  }
])";

struct StoreTest : ::testing::Test {
  TempDir dir;
  // The command's clock, in Unix seconds. It stands still unless a test moves it, which makes
  // "at", "missing" and the name of a file moved aside predictable.
  int64_t now = 1800000000;

  void SetUp() override {
    writeFileOrDie(dir.file("nodes.json"), kNodes, 0600);
    // s1 is the one known subscription. Edits for missing nodes of s1 are kept for a time, while
    // those of another subscription id are dropped at once by apply.
    writeFileOrDie(dir.file("subs.json"), R"([{"id":"s1","name":"Sub"}])", 0600);
  }
  NodesRun run(const std::vector<std::string>& verbArgs, const std::string& input = "") {
    std::vector<std::string> args{"-data", dir.path};
    args.insert(args.end(), verbArgs.begin(), verbArgs.end());
    // The null environment value keeps a setting of the machine running the test from mattering.
    // Both callbacks capture by reference, so a test that changes now is seen by the next command.
    return runNodes(args, nullptr, [&] { return input; }, [&] { return now; });
  }
  Value ok(const std::vector<std::string>& verbArgs, const std::string& input = "") {
    NodesRun r = run(verbArgs, input);
    EXPECT_EQ(r.status, 0) << r.line;
    EXPECT_EQ(r.line.back(), '\n');
    // The first newline is also the last character, so the reply is exactly one line; a message
    // with a raw line break in it would fail here.
    EXPECT_EQ(r.line.find('\n'), r.line.size() - 1);
    Value v = parsed(r.line);
    EXPECT_TRUE(v.find("ok") && v.find("ok")->b) << r.line;
    const Value* d = v.find("data");
    // A reply without "data" gives a default Value, so verbs that return nothing can share this
    // helper.
    return d ? *d : Value();
  }
  std::string error(const std::vector<std::string>& verbArgs, const std::string& input = "") {
    NodesRun r = run(verbArgs, input);
    EXPECT_EQ(r.status, 1) << r.line;
    Value v = parsed(r.line);
    EXPECT_TRUE(v.find("ok") && !v.find("ok")->b) << r.line;
    const Value* e = v.find("error");
    // The placeholder makes a reply without an error text fail the caller's comparison with
    // something readable instead of dereferencing null.
    return e && e->isString() ? e->s : std::string("<no error>");
  }
  std::string nodesFile() { return readFileOr(dir.file("nodes.json")); }
  std::string editsFile() { return readFileOr(dir.file("node_edits.json"), "<none>"); }
  Value node(const std::string& id) {
    // Parsed again on every call and returned by value, so a node held by a test does not change
    // when a later command rewrites the file. An id that is not found gives a default Value.
    auto [items, err] = jv::parseList(nodesFile());
    EXPECT_FALSE(err) << err.msg();
    for (const Value& n : items.values)
      if (n.find("id") && n.find("id")->s == id) return n;
    return Value();
  }
  // A stored edit as the file holds it.
  std::optional<NodeEdit> edit(const std::string& id) {
    std::string text = editsFile();
    // No file and no entry for the id look the same to the caller, but a file that exists has to
    // decode, or the test fails.
    if (text == "<none>") return std::nullopt;
    auto [f, err] = decodeEdits(text);
    EXPECT_FALSE(err) << err.msg();
    auto it = f.edits.find(id);
    if (it == f.edits.end()) return std::nullopt;
    return it->second;
  }
  // A sing-box fragment of the given nesting (its own level included).
  static std::string deepFragment(int levels) {
    // The object itself is one level and the arrays supply the rest: deepFragment(3) gives
    // {"type":"socks","x":[[]]}. levels must be at least 1, since a negative count would wrap to a
    // huge size here.
    size_t inner = static_cast<size_t>(levels - 1);
    return R"({"type":"socks","x":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
  }
  // The name is escaped properly, but config is pasted in as raw text. That lets tests send null,
  // lists and literals such as 1e400 or 1.0 without a parser of their own touching them first.
  static std::string setReq(const std::string& name, const std::string& config) {
    std::string out = "{\"name\":";
    jv::encodeString(name, out);
    return out + ",\"config\":" + config + "}";
  }
};

TEST_F(StoreTest, SetErrorsComeInOrderAndTouchNothing) {
  const std::string sbOK = R"({"type":"vless","server":"a.example"})";
  const std::string bad = "{not json";
  struct Case {
    const char* what;
    std::string id;
    std::string input;
    // Compared as a prefix. A text that ends in a space must be followed by the decoder's own
    // message, whose wording is not pinned.
    std::string want;
  } cases[] = {
      // The node is looked up before the request is decoded, although the
      // request was read first.
      {"unknown node, bad request", "nope", bad, "узел не найден — обновите список"},
      {"empty id", "", bad, "узел не найден — обновите список"},
      {"no fragment", "bare", bad, "у этого узла нет настроек, которые можно изменить здесь"},
      {"request not JSON", "sb1", bad, "неверный запрос: "},
      {"request a list", "sb1", "[]", "неверный запрос: "},
      {"name a number", "sb1", R"({"name":5,"config":{}})", "неверный запрос: "},
      {"empty name", "sb1", setReq(" \t", sbOK), "название не может быть пустым"},
      {"name missing", "sb1", R"({"config":{"type":"vless"}})", "название не может быть пустым"},
      {"81 characters", "sb1", setReq(std::string(81, 'x'), sbOK), "название длиннее 80 символов"},
      {"control character", "sb1", setReq("a\u0090b", sbOK), "в названии есть служебные символы"},
      // Checked before the fragment.
      {"name of another node", "sb1", setReq(" Berlin ", "null"),
       "узел с названием «Berlin» уже есть — названия должны различаться"},
      {"fragment null", "sb1", setReq("N", "null"), "настройки узла должны быть объектом JSON: не объект"},
      {"fragment a list", "sb1", setReq("N", "[1]"), "настройки узла должны быть объектом JSON: "},
      {"fragment missing", "sb1", R"({"name":"N"})", "настройки узла должны быть объектом JSON: "},
      // Decodes within the request, but the node holding it would nest
      // deeper than nodes.json may.
      {"fragment nested too deep", "sb1", setReq("N", deepFragment(kMaxJSONDepth - 1)),
       "настройки узла должны быть объектом JSON: exceeded max depth"},
      // Valid JSON, but beyond what the controller reads back.
      {"number beyond a double", "sb1", setReq("N", R"({"type":"vless","x":{"y":[1,-1e400]}})"),
       "настройки узла должны быть объектом JSON: number -1e400 out of range"},
      {"sing-box without type", "sb1", setReq("N", R"({"server":"x"})"), "в настройках sing-box нет поля \"type\""},
      {"sing-box type empty", "sb1", setReq("N", R"({"type":""})"), "в настройках sing-box нет поля \"type\""},
      {"xray without main", "xr1", setReq("N", R"({"protocol":"vmess"})"), "в настройках xray нет объекта \"main\""},
      {"xray main a list", "xr1", setReq("N", R"({"main":[]})"), "в настройках xray нет объекта \"main\""},
      {"xray without protocol", "xr1", setReq("N", R"({"main":{"tag":"x"}})"), "в \"main\" нет поля \"protocol\""},
  };
  // Taken once before the loop and compared once after it, so the check covers all cases together:
  // a single write by any of them would show.
  std::string before = nodesFile();
  for (const auto& c : cases) {
    std::string err = error({"set", c.id}, c.input);
    EXPECT_EQ(err.substr(0, c.want.size()), c.want) << c.what << ": " << err;
    if (c.want.back() == ' ') {
      EXPECT_GT(err.size(), c.want.size()) << c.what << ": the decoder's message";
    }
  }
  EXPECT_EQ(nodesFile(), before);
  EXPECT_EQ(editsFile(), "<none>");
}

TEST_F(StoreTest, SetStoresThePatchAndKeepsUntouchedEntriesByteForByte) {
  // One request that touches most rules at once: spaces around the name, a "tag" to be dropped,
  // reality over tls, a transport type, and number literals that a double cannot hold exactly or
  // at all.
  Value d = ok({"set", "sb1"},
               setReq("  Амстердам 2 ",
                      R"({"type":"vless","server":"n.example","server_port":8443,"tag":"mine","weight":1.0,)"
                      R"("tls":{"enabled":true,"reality":{"enabled":true}},"transport":{"type":"grpc"},"extra":1e3,)"
                      R"("tiny":1e-400,"wide":123456789012345678901234567890})"));
  EXPECT_EQ(jv::encodeValue(d), R"({"changed":true,"edited":true})");

  Value n = node("sb1");
  EXPECT_EQ(n.find("name")->s, "Амстердам 2");
  EXPECT_EQ(n.find("server")->s, "n.example");
  // A number's s holds its literal text. 8443 reached the display field from the fragment's
  // server_port, replacing 443.
  EXPECT_EQ(n.find("port")->s, "8443");
  EXPECT_EQ(n.find("network")->s, "grpc");
  EXPECT_EQ(n.find("security")->s, "reality");
  const Value* sb = n.find("singbox");
  EXPECT_EQ(sb->find("tag"), nullptr) << "the fragment's tag is the controller's";
  EXPECT_EQ(sb->find("weight")->s, "1.0");
  EXPECT_EQ(sb->find("extra")->s, "1e3");
  // Too small for a double, yet accepted and kept as text. The opposite case, -1e400, is refused
  // with "out of range" in the test of the errors.
  EXPECT_EQ(sb->find("tiny")->s, "1e-400");
  EXPECT_EQ(sb->find("wide")->s, "123456789012345678901234567890");
  EXPECT_FALSE(parseJSON(nodesFile()).err) << "the controller reads it back";

  // The other entries keep their exact bytes (their text appears unchanged).
  std::string file = nodesFile();
  // The text runs from the start of xr1 to the end of kNodes, so it also covers "own", "bare" and
  // the closing bracket. It can be compared as one piece because sb1, the changed entry, is the
  // first.
  std::string xr = std::string(kNodes).substr(std::string(kNodes).find("  {\n    \"id\": \"xr1\""));
  EXPECT_NE(file.find(xr), std::string::npos) << file;
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(modeOf(dir.file("nodes.json")), 0600);

  auto e = edit("sb1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->subId, "s1");
  EXPECT_EQ(e->name, "Амстердам 2");
  EXPECT_EQ(e->at, now);
  // "applied" is the hash of the node exactly as it now stands in nodes.json. Reset compares
  // against it to learn whether the node still carries the edit, so it has to be taken after the
  // display fields are synced.
  EXPECT_EQ(e->applied, nodeHash(n));
  // The ids identify the node and are no part of what an edit may change, so they must not turn up
  // in the patch.
  EXPECT_EQ(e->patch->find("id"), nullptr);
  EXPECT_EQ(e->patch->find("sub_id"), nullptr);
  EXPECT_EQ(e->orig->find("name")->s, "Амстердам");
  EXPECT_EQ(modeOf(dir.file("node_edits.json")), 0600);

  // "get" shows the edit with the node before it.
  Value g = ok({"get", "sb1"});
  EXPECT_EQ(g.find("edited")->b, true);
  EXPECT_EQ(g.find("name")->s, "Амстердам 2");
  // Names the member that holds the fragment: "singbox" here. The reply puts the fragment itself
  // under "config", both for the current node and inside "orig".
  EXPECT_EQ(g.find("key")->s, "singbox");
  EXPECT_EQ(g.find("engine")->s, "sing-box");
  EXPECT_EQ(g.find("orig")->find("name")->s, "Амстердам");
  EXPECT_EQ(g.find("orig")->find("config")->find("server")->s, "a.example");
  EXPECT_EQ(jv::encodeValue(*g.find("config")), jv::encodeValue(*sb));

  // A second edit keeps the first "orig": the patch is always from the node
  // before any edit.
  ok({"set", "sb1"}, setReq("Третий", R"({"type":"vless","server":"a.example","server_port":443})"));
  EXPECT_EQ(edit("sb1")->orig->find("name")->s, "Амстердам");
  // Setting the node back to how it was removes the edit, and with the last
  // edit the file.
  Value origFrag = *edit("sb1")->orig->find("singbox");
  d = ok({"set", "sb1"}, setReq("Амстердам", jv::encodeValue(origFrag)));
  // "changed" and "edited" are separate answers: nodes.json was rewritten, but the result equals
  // the first "orig", so no edit remains.
  EXPECT_EQ(jv::encodeValue(d), R"({"changed":true,"edited":false})");
  EXPECT_EQ(editsFile(), "<none>");
  Value back = node("sb1");
  EXPECT_EQ(back.find("singbox")->find("server")->s, "a.example");
  EXPECT_EQ(back.find("security")->s, "tls");
}

TEST_F(StoreTest, SetWithTheCurrentNameAndFragmentStoresNothing) {
  std::string before = nodesFile();
  // The members come in another order than in nodes.json (server_port first). The comparison is by
  // content, so this still counts as no change.
  Value d = ok({"set", "own"}, setReq("Manual", R"({"server_port":1080,"type":"socks","server":"c.example"})"));
  EXPECT_EQ(jv::encodeValue(d), R"({"changed":false,"edited":false})");
  EXPECT_EQ(nodesFile(), before);
  EXPECT_EQ(editsFile(), "<none>");
}

// The deepest fragment that is taken leaves both files readable: nodes.json
// within the controller's bound, node_edits.json (which holds the node three
// levels further down) for the next run.
TEST_F(StoreTest, DeepestFragmentKeepsBothFilesReadable) {
  // In nodes.json the list and the node object add two levels, so this fragment ends exactly at
  // kMaxJSONDepth. With kMaxJSONDepth - 1 the same request is refused.
  ok({"set", "sb1"}, setReq("Deep", deepFragment(kMaxJSONDepth - 2)));
  auto [doc, err] = parseJSON(nodesFile());
  EXPECT_FALSE(err) << "the controller's reader: " << err.msg();
  ASSERT_TRUE(edit("sb1"));
  // This run must first read the edits file holding the deep node. If it could not, the file would
  // be moved aside and the edit of sb1 lost, which the next line would show.
  ok({"set", "xr1"}, setReq("Other", R"({"main":{"protocol":"vmess"}})"));
  EXPECT_TRUE(edit("sb1")) << "the edit survives the next run";
  // The full listing also proves that no temporary was left behind and that no edits file was
  // moved aside as broken.
  EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"node_edits.json", "nodes.json", "run", "subs.json"}));
  // After a rewrite without the edit, apply brings it back.
  writeFileOrDie(dir.file("nodes.json"), kNodes, 0600);
  // Both edits are laid over the plain nodes again, sb1 and xr1, hence 2.
  EXPECT_EQ(jv::encodeValue(*ok({"apply"}).find("changed")), "2");
  EXPECT_FALSE(parseJSON(nodesFile()).err);
  EXPECT_EQ(jv::encodeValue(ok({"list"})),
            R"({"edits":[{"id":"sb1","missing":false,"name":"Deep","sub_id":"s1"},)"
            R"({"id":"xr1","missing":false,"name":"Other","sub_id":"s1"}]})");
}

TEST_F(StoreTest, SetXrayDropsTheMainTagAndTextPortLeavesPort) {
  ok({"set", "xr1"},
     setReq("Берлин", R"({"main":{"protocol":"vless","tag":"t","settings":{"vnext":[{"address":"v.example","port":"8080"}]},)"
                      R"("mux":1e3,"streamSettings":{"network":"ws","security":"tls"}},"extra":null})"));
  Value n = node("xr1");
  EXPECT_EQ(n.find("type")->s, "vless");
  EXPECT_EQ(n.find("server")->s, "v.example");
  // The node had port 80 before, and the fragment's "8080" in quotes does not replace it, although
  // the address beside it does update the server.
  EXPECT_EQ(n.find("port")->s, "80") << "a port given as text is no integer";
  EXPECT_EQ(n.find("network")->s, "ws");
  EXPECT_EQ(n.find("xray")->find("main")->find("tag"), nullptr);
  EXPECT_EQ(n.find("xray")->find("main")->find("mux")->s, "1e3");
}

TEST_F(StoreTest, ApplyAfterRewriteAndNameCollision) {
  ok({"set", "sb1"}, setReq("Мой узел", R"({"type":"vless","server":"n.example","server_port":443,"weight":1.0})"));
  ok({"set", "xr1"}, setReq("Берлин", R"({"main":{"protocol":"vmess"},"extra":1e3})"));
  // A subscription update brings the nodes back as downloaded, and another
  // node has meanwhile been named like the edit of xr1.
  std::string fresh = std::string(kNodes);
  // 8 is the length of "Manual" with its two quotes. Giving the node "own" the name that xr1's
  // edit wants creates the collision.
  fresh.replace(fresh.find("\"Manual\""), 8, "\"Берлин\"");
  writeFileOrDie(dir.file("nodes.json"), fresh, 0600);

  // "get" shows the edit applied to the fresh node, and the fresh node as the earlier one.
  Value g = ok({"get", "sb1"});
  EXPECT_EQ(g.find("name")->s, "Мой узел");
  EXPECT_EQ(g.find("config")->find("server")->s, "n.example");
  EXPECT_EQ(g.find("orig")->find("name")->s, "Амстердам");

  Value d = ok({"apply"});
  // xr1 counts as changed even though its name could not be used, because the rest of its patch
  // altered the fragment.
  EXPECT_EQ(jv::encodeValue(d), R"({"changed":2,"dropped":0,"edits":2,"missing":0})");
  Value n = node("sb1");
  EXPECT_EQ(n.find("name")->s, "Мой узел");
  EXPECT_EQ(n.find("server")->s, "n.example");
  EXPECT_EQ(n.find("singbox")->find("weight")->s, "1.0");
  Value x = node("xr1");
  EXPECT_EQ(x.find("name")->s, "Berlin") << "the name is taken: the downloaded one stays";
  EXPECT_EQ(x.find("xray")->find("extra")->s, "1e3") << "the rest of the patch is applied";
  // The hash is of the node as it really stands, with the downloaded name, not of what the edit
  // asked for. That is why the second apply below finds xr1 in order.
  EXPECT_EQ(edit("xr1")->applied, nodeHash(x));
  EXPECT_EQ(edit("sb1")->orig->find("name")->s, "Амстердам");

  // A second apply finds everything in place and writes nothing.
  struct stat before {};
  ::stat(dir.file("nodes.json").c_str(), &before);
  std::string edits = editsFile();
  d = ok({"apply"});
  EXPECT_EQ(jv::encodeValue(d), R"({"changed":0,"dropped":0,"edits":2,"missing":0})");
  struct stat after {};
  ::stat(dir.file("nodes.json").c_str(), &after);
  // A replacement by atomic rename would bring a new inode, so the same one shows that the file
  // was not rewritten, not merely that its content is equal.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(editsFile(), edits);
}

// An edit that only renamed its node, whose name another node has taken
// meanwhile: the node stays as downloaded, is not counted as changed and
// nodes.json is not rewritten.
TEST_F(StoreTest, ApplyWithOnlyATakenNameLeavesTheNodeAlone) {
  ok({"set", "own"}, setReq("Свой", R"({"type":"socks","server":"c.example","server_port":1080})"));
  std::string fresh = kNodes;
  // 13 is the length of "No fragment" with its quotes. The node "bare" takes the name, so the
  // rename, the edit's one change, cannot be made.
  fresh.replace(fresh.find("\"No fragment\""), 13, "\"Свой\"");
  writeFileOrDie(dir.file("nodes.json"), fresh, 0600);
  // The first pass has to move "applied" from the renamed node to the plain one; the second shows
  // that the state is then stable. Neither may touch nodes.json.
  for (int run = 0; run < 2; run++) {
    Value d = ok({"apply"});
    EXPECT_EQ(jv::encodeValue(d), R"({"changed":0,"dropped":0,"edits":1,"missing":0})") << run;
    EXPECT_EQ(nodesFile(), fresh) << run;
  }
  EXPECT_EQ(edit("own")->applied, nodeHash(node("own")));
  // The edit goes on holding the wanted name, even though the node does not carry it.
  EXPECT_EQ(edit("own")->name, "Свой");
}

TEST_F(StoreTest, ApplyMissingAndDroppedRules) {
  // Edits for nodes that are not in nodes.json, with crafted "missing" times.
  const int64_t keep = kMissingKeep;
  struct Case {
    const char* id;
    const char* subId;
    // 0 means the node was not missing so far; another value is the second at which it was first
    // found missing. The 30 days count from there.
    int64_t missing;
    bool kept;
    int64_t missingAfter;  // when kept
  } cases[] = {
      {"gone-new", "s1", 0, true, now},                         // first seen missing now
      {"gone-30d", "s1", now - keep, true, now - keep},         // exactly 30 days
      {"gone-30d1s", "s1", now - keep - 1, false, 0},           // 30 days and a second
      {"gone-sub", "s-removed", 0, false, 0},                   // its subscription is gone
      {"gone-own", "", 0, false, 0},                            // no subscription at all
      {"gone-future", "s1", now + 100, true, now + 100},
      {"gone-min", "s1", INT64_MIN, false, 0},                  // no overflow
      {"gone-max", "s1", INT64_MAX, true, INT64_MAX},
  };
  EditsFile f;
  // The edits are written straight to the file, since the commands cannot produce edits with such
  // times for nodes that never existed.
  for (const auto& c : cases) f.edits[c.id] = NodeEdit{c.subId, c.id, parsed(R"({"name":"x"})"), parsed("{}"), "h", 1, c.missing};
  // And one for a present node that was missing before: the mark is cleared.
  f.edits["own"] = NodeEdit{"", "Manual", parsed("{}"), parsed("{}"), "", 1, 5};
  writeFileOrDie(dir.file("node_edits.json"), encodeEdits(f), 0600);

  Value d = ok({"apply"});
  // Of the eight crafted edits, 30d1s, sub, own and min are dropped and the other four stay as
  // missing. With the edit of the present node "own" that leaves 5 edits. Nothing in nodes.json
  // changes.
  EXPECT_EQ(jv::encodeValue(d), R"({"changed":0,"dropped":4,"edits":5,"missing":4})");
  for (const auto& c : cases) {
    auto e = edit(c.id);
    EXPECT_EQ(e.has_value(), c.kept) << c.id;
    if (e) {
      EXPECT_EQ(e->missing, c.missingAfter) << c.id;
    }
  }
  EXPECT_EQ(edit("own")->missing, 0);
  EXPECT_EQ(edit("own")->applied, nodeHash(node("own"))) << "a patch that changes nothing moves only \"applied\"";

  // A subs.json that cannot be decoded keeps every subscription's edits.
  writeFileOrDie(dir.file("subs.json"), "{broken", 0600);
  // Far past the limit for each mark except INT64_MAX: gone-new, gone-30d and gone-future are now
  // dropped, which gives the 3 below. gone-max and "own" remain.
  now += 10 * keep;
  d = ok({"apply"});
  EXPECT_EQ(jv::encodeValue(d), R"({"changed":0,"dropped":3,"edits":2,"missing":1})");
  EXPECT_TRUE(edit("gone-max")) << "subscription unknown counts as present";
  EXPECT_FALSE(edit("gone-future")) << "the 30 days still count";

  Value l = ok({"list"});
  // Here "missing" is a yes or no, while the edits file stores the time.
  EXPECT_EQ(jv::encodeValue(l),
            R"({"edits":[{"id":"gone-max","missing":true,"name":"gone-max","sub_id":"s1"},)"
            R"({"id":"own","missing":false,"name":"Manual","sub_id":""}]})");
}

TEST_F(StoreTest, ResetBringsTheNodeBackOnlyWhileItCarriesTheEdit) {
  ok({"set", "sb1"}, setReq("Edited", R"({"type":"vless","server":"n.example"})"));
  ok({"set", "own"}, setReq("Manual 2", R"({"type":"socks","server":"c.example","server_port":1080})"));
  // The controller rewrote sb1 without the edit.
  std::string fresh = nodesFile();
  // Alters the name in the file behind the command's back, so the hash of sb1 no longer equals the
  // edit's "applied". The edit of "own" is untouched and still matches.
  fresh.replace(fresh.find("\"Edited\""), 8, "\"Downloaded\"");
  writeFileOrDie(dir.file("nodes.json"), fresh, 0600);

  Value d = ok({"reset", "sb1"});
  // "changed" speaks of the node alone. The edit is gone all the same, and restoring "orig" here
  // would have overwritten what was downloaded since.
  EXPECT_EQ(jv::encodeValue(d), R"({"changed":false})");
  EXPECT_EQ(node("sb1").find("name")->s, "Downloaded");
  EXPECT_FALSE(edit("sb1"));
  EXPECT_TRUE(edit("own"));

  d = ok({"reset", "own"});
  EXPECT_EQ(jv::encodeValue(d), R"({"changed":true})");
  // The hash still matched, so the stored "orig" was put back in place of the edited node.
  EXPECT_EQ(node("own").find("name")->s, "Manual");
  EXPECT_EQ(editsFile(), "<none>") << "the last edit goes with its file";

  // No edit: nothing written, nothing changed.
  d = ok({"reset", "own"});
  EXPECT_EQ(jv::encodeValue(d), R"({"changed":false})");
  EXPECT_EQ(jv::encodeValue(ok({"list"})), R"({"edits":[]})");
}

TEST_F(StoreTest, CommandErrors) {
  // Has to be the first command of the test: the check after it relies on run/ not having been
  // created yet.
  EXPECT_EQ(error({}), "usage: zelkbridge nodes get|set|reset <id> | apply | list");
  EXPECT_FALSE(::access(dir.file("run").c_str(), F_OK) == 0) << "nothing is opened for the usage error";
  EXPECT_EQ(error({"Get"}), "неизвестная команда \"Get\"");
  // The verb is quoted and escaped, so a line break typed by the user cannot split the reply into
  // two lines.
  EXPECT_EQ(error({"a\"b\n"}), "неизвестная команда \"a\\\"b\\n\"");
  // An unknown verb is found out after the store was opened, unlike a missing one, so by now the
  // run directory and the lock exist with owner-only modes.
  EXPECT_EQ(modeOf(dir.file("run")), 0700);
  EXPECT_EQ(modeOf(dir.file("run/store.lock")), 0600);
  EXPECT_EQ(error({"get", "nope"}), "узел не найден — обновите список");
  // A missing id is not a usage error; it is answered like an id that no node has.
  EXPECT_EQ(error({"get"}), "узел не найден — обновите список");
  EXPECT_EQ(error({"get", "bare"}), "у этого узла нет настроек, которые можно изменить здесь");

  struct Case {
    const char* what;
    std::string nodes;
    std::string want;
  } bad[] = {
      {"not JSON", "[{]", "nodes.json: invalid character"},
      {"an object", "{}", "nodes.json: "},
      {"a null entry", "[null]", "nodes.json: не объект"},
      {"a number entry", "[{}, 5]", "nodes.json: "},
  };
  // "list" shows edits alone, yet it fails too: nodes.json is read and checked for every verb that
  // opens the store here.
  for (const auto& c : bad) {
    writeFileOrDie(dir.file("nodes.json"), c.nodes, 0600);
    std::string err = error({"list"});
    EXPECT_EQ(err.substr(0, c.want.size()), c.want) << c.what << ": " << err;
  }
  // Blank or missing: no nodes.
  writeFileOrDie(dir.file("nodes.json"), " \n\t", 0600);
  EXPECT_EQ(jv::encodeValue(ok({"list"})), R"({"edits":[]})");
  ::unlink(dir.file("nodes.json").c_str());
  EXPECT_EQ(error({"get", "sb1"}), "узел не найден — обновите список");
  // Not a regular file: the read's error.
  ASSERT_EQ(::mkfifo(dir.file("nodes.json").c_str(), 0600), 0);
  EXPECT_NE(error({"list"}).find("not a regular file"), std::string::npos);
}

// The edits file is written through the shared atomic write: a fresh
// temporary created exclusively and never through a link, mode 0600.
TEST_F(StoreTest, WritesAreAtomicAndNeverFollowAPlantedLink) {
  writeFileOrDie(dir.file("victim"), "keep", 0644);
  for (const char* name : {"nodes.json", "node_edits.json"}) {
    // The temporary's name ends in the process id. Since the command runs inside the test's
    // process, getpid() gives the very name that the write will want.
    std::string tmp = dir.file(std::string(name) + ".tmp." + std::to_string(::getpid()));
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), tmp.c_str()), 0);
  }
  ok({"set", "own"}, setReq("Manual 2", R"({"type":"socks"})"));
  // Had the write followed the link, this file would now hold nodes or edits in place of "keep".
  EXPECT_EQ(readFileOr(dir.file("victim")), "keep");
  EXPECT_EQ(node("own").find("name")->s, "Manual 2");
  EXPECT_TRUE(edit("own"));
  EXPECT_EQ(modeOf(dir.file("nodes.json")), 0600);
  EXPECT_EQ(modeOf(dir.file("node_edits.json")), 0600);
  // The two planted links are absent from the listing as well, so a leftover under the temporary's
  // name neither blocks the write nor survives it.
  EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"node_edits.json", "nodes.json", "run", "subs.json", "victim"}));
}

// An edits file that exists, is not blank and cannot be used is moved aside
// before the first write that would replace it, and never written over.
TEST_F(StoreTest, UnusableEditsFileIsMovedAsideBeforeItIsReplaced) {
  struct Case {
    const char* what;
    std::string content;
    // False for the blank file: there is nothing in it worth keeping, so it is simply replaced.
    bool movedAside;
  } cases[] = {
      {"undecodable", "{\"v\":1,\"edits\":{\"a\":", true},
      {"without edits", R"({"v":1})", true},
      {"wrong type inside", R"({"edits":{"a":{"at":"x"}}})", true},
      {"blank", "  \n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFileOrDie(dir.file("nodes.json"), kNodes, 0600);
    writeFileOrDie(dir.file("node_edits.json"), c.content, 0600);
    // Reading verbs leave it where it is.
    ok({"list"});
    ok({"get", "sb1"});
    ok({"apply"});
    // The three verbs above succeeded as if there were no edits and left the file's bytes alone.
    // Moving it aside waits for a verb that has something to write.
    EXPECT_EQ(readFileOr(dir.file("node_edits.json")), c.content);

    ok({"set", "own"}, setReq("Other " + std::string(c.what), R"({"type":"socks"})"));
    // Built from the path and the clock. now does not move in this test, so each round uses the
    // same name, and the file has to be unlinked before the next round.
    std::string aside = brokenName(dir.file("node_edits.json"), now);
    EXPECT_EQ(readFileOr(aside, "<none>"), c.movedAside ? c.content : "<none>");
    EXPECT_TRUE(edit("own"));
    ::unlink(aside.c_str());
    // Removes the round's edit, and the edits file with it. After the last round this also leaves
    // "own" as it was in kNodes, which the steps after the loop count on.
    ok({"reset", "own"});
  }
  // A reset that removes the last edit does not remove a broken file either.
  writeFileOrDie(dir.file("node_edits.json"), "[]", 0600);
  ok({"reset", "own"});  // no edit known: nothing written
  EXPECT_EQ(readFileOr(dir.file("node_edits.json")), "[]");
  // Name and fragment equal the node as it stands, so there is no edit to store and no new edits
  // file appears. The unusable one is still kept under its aside name.
  ok({"set", "own"}, setReq("Manual", R"({"type":"socks","server":"c.example","server_port":1080})"));
  EXPECT_EQ(editsFile(), "<none>");
  EXPECT_EQ(readFileOr(brokenName(dir.file("node_edits.json"), now)), "[]");
}

// "set" reads its request before it takes store.lock.
TEST_F(StoreTest, SetReadsItsRequestBeforeTakingTheLock) {
  bool lockFreeWhileReading = false;
  std::string lock = dir.file("run/store.lock");
  // Called by runNodes at the moment it reads the request. The store is not open yet, so the
  // callback makes the run directory itself; it does not matter if that already exists.
  auto readInput = [&] {
    ::mkdir(dir.file("run").c_str(), 0700);
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock locks belong to the open file description, so this attempt would fail if the command
    // held the lock through its own descriptor, even within one process. LOCK_NB turns that into a
    // failure instead of a deadlock.
    lockFreeWhileReading = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Closing also releases the lock. Left open, it would keep the command from taking the lock
    // when it goes on.
    if (fd >= 0) ::close(fd);
    return setReq("Manual 3", R"({"type":"socks"})");
  };
  // Calls runNodes directly because the fixture's run() supplies a fixed text and has no place for
  // a callback of one's own.
  NodesRun r = runNodes({"-data", dir.path, "set", "own"}, nullptr, readInput, [&] { return now; });
  EXPECT_EQ(r.status, 0) << r.line;
  EXPECT_TRUE(lockFreeWhileReading);
  // Other verbs never read it.
  bool read = false;
  r = runNodes({"-data", dir.path, "get", "own"}, nullptr, [&] { read = true; return std::string(); }, [&] { return now; });
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(read);
}

TEST_F(StoreTest, LockHeldElsewhereIsWaitedFor) {
  // The lock is taken here before any command has run, so its directory must be made by hand.
  ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0700), 0);
  auto [held, err] = lockPath(dir.file("run/store.lock"), std::chrono::milliseconds(0), "busy");
  ASSERT_FALSE(err) << err.msg();
  ASSERT_TRUE(held.held());
  NodeStore st;
  st.now = [&] { return now; };
  // The wait is bounded: with the lock still held after 300 ms, openStore gives up with its own
  // message for the user, not the "busy" text given to the holder's lockPath.
  Error e = openStore(st, dir.path, std::chrono::milliseconds(300));
  EXPECT_EQ(e.msg(), "хранилище узлов занято ядром — попробуйте ещё раз");
  held.Unlock();
  // A new store, so the second attempt does not depend on what the failed opening left in st. With
  // the lock released it succeeds, and an Error that tests false means no error.
  NodeStore st2;
  st2.now = st.now;
  EXPECT_FALSE(openStore(st2, dir.path, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace zelk::bridge

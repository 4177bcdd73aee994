/*
 * Exercises the controller's stores on real files: settings.json, subs.json, nodes.json and hwid
 * in a temporary data directory. A typical test writes a file by hand, runs the load function,
 * checks the record and then checks the bytes left on disk, because whether a load or a save
 * touches the file matters as much as what it returns. The load and save functions take no
 * directory; they use the one given to setPaths, so a test that makes its own directory calls
 * setPaths again before using them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <set>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::listDir;
using test::modeOf;
using test::readFileOr;
using test::TempDir;
using test::writeFileOrDie;

// The unnamed namespace keeps this helper local to its source file, so another test file can
// define the same name without a clash at link time.
bool isHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct StoreFixture : ::testing::Test {
  TempDir mod, data;
  // Full path of settings.json in the fixture's own directory. It does not follow a later setPaths
  // call, so tests that switch to another directory build their paths from that one.
  std::string settings;
  void SetUp() override {
    setPaths(mod.path, data.path);
    settings = data.file("settings.json");
  }
};

TEST_F(StoreFixture, FirstLoadCreatesSettings) {
  Settings s = loadSettings();
  EXPECT_EQ(s.settings_version, 6);
  EXPECT_TRUE(isHex(s.clash_secret, 32));
  EXPECT_TRUE(isHex(s.hwid, 16));
  EXPECT_EQ(readFileOr(data.file("hwid")), s.hwid + "\n");
  // The file holds the secret, so just the owner may read or write it.
  EXPECT_EQ(modeOf(settings), 0600);
  std::string text = readFileOr(settings);
  // The text on disk must equal the returned record, which shows that the generated secret and
  // identifier were saved and not merely handed to the caller.
  EXPECT_EQ(text, dumpJSON(settingsToJSON(s), 2));
  EXPECT_NE(text.back(), '\n');
  // No temporary file is left behind.
  EXPECT_EQ(listDir(data.path), (std::vector<std::string>{"hwid", "settings.json"}));
  // The next load reads the same record and does not write.
  struct stat before, after;
  ::stat(settings.c_str(), &before);
  Settings again = loadSettings();
  ::stat(settings.c_str(), &after);
  EXPECT_EQ(again.clash_secret, s.clash_secret);
  // Equal contents could also come from a rewrite with the same values. A save that puts a new
  // file in place would change the inode number, so an equal number rules that out.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(StoreFixture, LoadUpgradesAndSaveRules) {
  struct Case {
    const char* name;
    std::string stored;
    // Whether the load writes the record back. An older version or a newly made secret causes a
    // write, while the bogus app_mode in a version 6 record is corrected in memory alone.
    // Unreadable content also stays as it is, although the caller gets usable settings.
    bool rewritten;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {"v3 upgrade", R"({"settings_version":3,"sub_update_hours":12,"ai_route":"proxy","ipv6":"proxy","clash_secret":"s1"})",
       true, [](const Settings& s) {
         // From version 3 the stored 12 hours become 24 and the route "proxy" becomes "gateway",
         // while ipv6 is kept; it is forced to "block" in the version 1 case.
         EXPECT_EQ(s.sub_update_hours, 24);
         EXPECT_EQ(s.ai_route, "gateway");
         EXPECT_EQ(s.ipv6, "proxy");
         EXPECT_EQ(s.settings_version, 6);
         EXPECT_EQ(s.clash_secret, "s1");
       }},
      {"v1 forces block", R"({"settings_version":1,"ipv6":"proxy","clash_secret":"s1"})", true,
       [](const Settings& s) { EXPECT_EQ(s.ipv6, "block"); }},
      {"v5 keeps 12 hours", R"({"settings_version":5,"sub_update_hours":12,"ai_route":"proxy","clash_secret":"s1"})", true,
       [](const Settings& s) {
         // The same two values as in the version 3 case survive here: a version 5 record counts
         // them as the user's choice, and upgrading it must not change them.
         EXPECT_EQ(s.sub_update_hours, 12);
         EXPECT_EQ(s.ai_route, "proxy");
       }},
      {"old https test url", std::string(R"({"settings_version":5,"clash_secret":"s1","test_url":")") + kOldTestURL + "\"}", true,
       [](const Settings& s) { EXPECT_EQ(s.test_url, kDefaultTestURL); }},
      {"other https url stays", R"({"settings_version":5,"clash_secret":"s1","test_url":"https://x.test/204"})", true,
       [](const Settings& s) { EXPECT_EQ(s.test_url, "https://x.test/204"); }},
      {"v6 untouched", R"({"settings_version":6,"app_mode":"bogus","clash_secret":"s1"})", false,
       [](const Settings& s) { EXPECT_EQ(s.app_mode, "whitelist"); }},
      {"v6 empty secret", R"({"settings_version":6,"clash_secret":""})", true,
       [](const Settings& s) { EXPECT_TRUE(isHex(s.clash_secret, 32)); }},
      {"wrong types keep defaults", R"({"settings_version":"6","logging":1,"apps":"com.a.b","clash_secret":"s1","tunnel_on":false})", true,
       [](const Settings& s) {
         // A number is no boolean and a string is no list, so both fields keep their defaults,
         // while the correctly typed tunnel_on is read. The version given as text does not count
         // as version 6, and the record is written back.
         EXPECT_FALSE(s.logging);
         EXPECT_TRUE(s.apps.empty());
         EXPECT_FALSE(s.tunnel_on);
       }},
      {"not json", "{\"settings_version\":", false,
       [](const Settings& s) { EXPECT_TRUE(isHex(s.clash_secret, 32)); }},
      {"not an object", "[1,2]", false, [](const Settings& s) { EXPECT_EQ(s.settings_version, 6); }},
      {"empty file", "", false, [](const Settings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFileOrDie(settings, c.stored, 0600);
    Settings s = loadSettings();
    c.check(s);
    std::string now = readFileOr(settings);
    if (c.rewritten) {
      // The expected text is built from the returned record, so memory and disk have to agree even
      // where the secret was generated during the load.
      EXPECT_EQ(now, dumpJSON(settingsToJSON(s), 2));
    } else {
      EXPECT_EQ(now, c.stored);
    }
  }
}

// A load turns an unreadable file into defaults or an empty list. If a save then simply wrote that
// back, the old content would be lost, so the save first renames the file and leaves its bytes
// intact.
TEST_F(StoreFixture, BrokenStoresAreMovedAsideBeforeASave) {
  struct Case {
    const char* file;
    std::string content;
    // Runs the usual pair of load and save, so what gets saved is whatever the load made of the
    // broken file.
    std::function<Error()> save;
  } cases[] = {
      {"settings.json", "{oops", [] {
         Settings s = loadSettings();
         return saveSettings(s);
       }},
      {"subs.json", "not json", [] { return saveSubs(loadSubs()); }},
      {"nodes.json", "{\"an\":\"object\"}", [] { return saveNodes(loadNodes()); }},
      // Valid syntax, but nested too deep for the loads to take it.
      {"subs.json", std::string(2000, '[') + std::string(2000, ']'), [] { return saveSubs(loadSubs()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A directory for each case keeps the count of moved files exact; subs.json appears in the
    // table twice.
    TempDir d;
    setPaths(mod.path, d.path);
    ::mkdir((d.path + "/logs").c_str(), 0700);
    // Logging goes on after the logs directory exists, because the test later looks for the new
    // file name in zelkctl.log.
    setLogging(true);
    writeFileOrDie(d.file(c.file), c.content, 0600);
    ASSERT_FALSE(c.save());
    setLogging(false);
    std::string aside;
    for (const auto& name : listDir(d.path))
      if (hasPrefix(name, std::string(c.file) + ".broken.")) aside = name;
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(readFileOr(d.file(aside)), c.content);
    // ".broken." has 8 characters. For subs.json, 9 + 8 = 17 characters are cut and the rest must
    // be the time in seconds.
    std::string secs = aside.substr(std::string(c.file).size() + 8);
    EXPECT_NEAR(std::stoll(secs), static_cast<long long>(::time(nullptr)), 5);
    EXPECT_NE(readFileOr(d.file("logs/zelkctl.log")).find(aside), std::string::npos);
    // A second save of a now-good file moves nothing.
    ASSERT_FALSE(c.save());
    int asides = 0;
    for (const auto& name : listDir(d.path))
      if (name.find(".broken.") != std::string::npos) asides++;
    EXPECT_EQ(asides, 1);
  }
}

TEST_F(StoreFixture, DecodableStoresAreNotMovedAside) {
  // Whatever the loads read as a document of the right kind is no broken file.
  struct Case {
    const char* file;
    // The kind of document the file must hold: an object for the settings, a list for the other
    // two stores.
    bool wantObject;
    // A byte order mark, surrounding white space and a null in place of a list are all readable to
    // the loads, so moving such a file aside would throw away good data.
    std::string content;
  } cases[] = {
      {"settings.json", true, "\xEF\xBB\xBF{\"logging\": true}"},
      {"settings.json", true, " \n{}"},
      {"subs.json", false, "\xEF\xBB\xBF[]"},
      {"subs.json", false, "null"},
      {"nodes.json", false, "\t[ ]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.content);
    TempDir d;
    writeFileOrDie(d.file(c.file), c.content, 0600);
    EXPECT_FALSE(moveAsideIfBroken(d.file(c.file), c.wantObject));
    // The same bytes at the same path show that the file was neither renamed nor rewritten.
    EXPECT_EQ(readFileOr(d.file(c.file)), c.content);
  }
}

// Several processes can find no settings file at the same moment, and each would make its own
// secret. They must all return the one that ends up on disk, or some would go on with a secret
// nobody else knows.
TEST_F(StoreFixture, ConcurrentFirstLoadsAgreeOnOneSecret) {
  // Which process wins depends on timing, so the race is run several times, each in a new
  // directory where the load is again a first load.
  for (int round = 0; round < 5; round++) {
    TempDir d;
    setPaths(mod.path, d.path);
    constexpr int kProcs = 8;
    int pipes[kProcs][2];
    pid_t pids[kProcs];
    // A starting gate: nobody writes to this pipe, and the children wake when its last write end
    // closes. Each child therefore has to close its inherited copy before reading, or the read
    // would never return.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    for (int i = 0; i < kProcs; i++) {
      ASSERT_EQ(::pipe(pipes[i]), 0);
      pids[i] = ::fork();
      if (pids[i] == 0) {
        ::close(go[1]);
        char b;
        (void)::read(go[0], &b, 1);  // all start together
        // Runs in the child, which afterwards leaves through _exit, so that destructors and the
        // rest of the gtest run happen in the parent alone.
        Settings s = loadSettings();
        (void)::write(pipes[i][1], s.clash_secret.data(), s.clash_secret.size());
        ::_exit(0);
      }
      ::close(pipes[i][1]);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::set<std::string> secrets;
    for (int i = 0; i < kProcs; i++) {
      char buf[64];
      // The parent has closed its write end, so a child that died without writing gives end of
      // file and n is 0 instead of blocking the test. The 32-character secret fits the buffer and
      // arrives in one read.
      ssize_t n = ::read(pipes[i][0], buf, sizeof buf);
      ::close(pipes[i][0]);
      int st;
      ::waitpid(pids[i], &st, 0);
      ASSERT_GT(n, 0);
      secrets.insert(std::string(buf, static_cast<size_t>(n)));
    }
    ASSERT_EQ(secrets.size(), 1u) << "round " << round;
    json stored;
    ASSERT_FALSE(readJSON(d.file("settings.json"), stored));
    // Agreement among the processes is not enough: the shared value must also be the stored one,
    // which later loads will read.
    EXPECT_EQ(stored["clash_secret"], *secrets.begin());
  }
}

// saveSettings changes its argument. The caller thereby learns the secret made during the save;
// with a copy left empty, the next save would make a different one.
TEST_F(StoreFixture, SaveSettingsNormalisesTheCallersCopy) {
  Settings s = defaultSettings();
  s.app_mode = "nonsense";
  s.clash_secret = "";
  ASSERT_FALSE(saveSettings(s));
  EXPECT_EQ(s.app_mode, "whitelist");
  EXPECT_TRUE(isHex(s.clash_secret, 32));
  std::string first = s.clash_secret;
  ASSERT_FALSE(saveSettings(s));
  EXPECT_EQ(s.clash_secret, first);
  EXPECT_EQ(loadSettings().clash_secret, first);
  // A failed write is reported.
  setPaths(mod.path, data.path + "/missing");
  EXPECT_TRUE(saveSettings(s));
}

TEST_F(StoreFixture, SubscriptionsRoundTrip) {
  EXPECT_TRUE(loadSubs().empty());
  ASSERT_FALSE(saveSubs({}));
  EXPECT_EQ(readFileOr(data.file("subs.json")), "[]");

  Subscription a;
  a.id = "0a1b2c3d";
  a.name = "Мой";
  a.url = "https://x.test/sub";
  a.enabled = true;
  a.last_update = 1700000000;
  // Four different numbers, so swapped fields would show up; the last one is expire.
  a.info = SubInfo{1, 2, 3, 4};
  a.excluded = {ExcludedNode{"abc", "gone"}};
  Subscription b;
  b.id = "b";
  b.web_page = "https://p";
  ASSERT_FALSE(saveSubs({a, b}));
  std::string text = readFileOr(data.file("subs.json"));
  auto [doc, err] = parseOJSON(text);
  ASSERT_FALSE(err);
  std::vector<std::string> keys;
  for (auto it = doc[0].begin(); it != doc[0].end(); ++it) keys.push_back(it.key());
  // Parsing into ojson keeps the order of the file, which this compares. web_page is missing
  // because it is empty in the first record, and it appears in the second, where it is set.
  EXPECT_EQ(join(keys, ","),
            "id,name,url,user_agent,enabled,auto_update,via_proxy,insecure,last_update,last_error,format,"
            "node_count,info,excluded");
  EXPECT_FALSE(doc[1].contains("info"));
  EXPECT_FALSE(doc[1].contains("excluded"));
  EXPECT_EQ(doc[1]["web_page"], "https://p");

  auto subs = loadSubs();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].name, "Мой");
  ASSERT_TRUE(subs[0].info.has_value());
  EXPECT_EQ(subs[0].info->expire, 4);
  ASSERT_EQ(subs[0].excluded.size(), 1u);
  EXPECT_EQ(subs[0].excluded[0].name, "gone");
  EXPECT_FALSE(subs[1].info.has_value());

  // Wrong-typed values keep their zero value, the rest is read.
  writeFileOrDie(data.file("subs.json"), R"([{"id":"x","enabled":"yes","node_count":3,"info":null}, 5])");
  subs = loadSubs();
  // The number 5 is not skipped but becomes an empty record, so positions in the list still match
  // the file.
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].id, "x");
  EXPECT_FALSE(subs[0].enabled);
  EXPECT_EQ(subs[0].node_count, 3);
  EXPECT_FALSE(subs[0].info.has_value());
  EXPECT_EQ(subs[1].id, "");
}

// Fragments are carried as text and not as parsed values, so that number spellings and key order
// survive a load and a save.
TEST_F(StoreFixture, NodesKeepRawFragmentsAsText) {
  // A stored file as another writer left it: indented fragments, a float port
  // inside a fragment, keys out of order, escapes in strings.
  std::string stored = R"([
  {
    "id": "aaaaaaaaaaaa",
    "sub_id": "",
    "name": "A \"q\" <&>",
    "type": "vless",
    "server": "h.test",
    "port": 443,
    "engine": "sing-box",
    "singbox": {
      "type": "vless",
      "server_port": 443.0,
      "z": "a b",   
      "a": [ ]
    },
    "sb_kind": "outbound"
  },
  {"id":"bbbbbbbbbbbb","sub_id":"s","name":"B","type":"vmess","server":"x","port":80,"engine":"xray",
   "network":"ws","security":"tls","xray":{"main":{"protocol":"vmess"},"extra":null},"warn":"внимание"},
  {"id":"c","singbox":null,"port":"bad"}
])";
  writeFileOrDie(data.file("nodes.json"), stored);
  auto nodes = loadNodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].name, "A \"q\" <&>");
  // Only the white space outside strings goes. The port stays 443.0 and "type" stays before
  // "server_port", where a sorted object would reorder them.
  EXPECT_EQ(nodes[0].singbox, R"({"type":"vless","server_port":443.0,"z":"a b","a":[]})");
  EXPECT_EQ(nodes[0].sb_kind, "outbound");
  EXPECT_EQ(nodes[1].xray, R"({"main":{"protocol":"vmess"},"extra":null})");
  EXPECT_EQ(nodes[1].network, "ws");
  EXPECT_EQ(nodes[1].security, "tls");
  // A null fragment counts as no fragment, and the text "bad" leaves the port at zero, without the
  // record being refused.
  EXPECT_EQ(nodes[2].singbox, "");
  EXPECT_EQ(nodes[2].port, 0);

  ASSERT_FALSE(saveNodes(nodes));
  std::string text = readFileOr(data.file("nodes.json"));
  // The beginning is enough to show the layout: compact fragments are indented again to fit the
  // surrounding text, and "[ ]" comes out as "[]".
  EXPECT_EQ(text.substr(0, 200), std::string(R"([
  {
    "id": "aaaaaaaaaaaa",
    "sub_id": "",
    "name": "A \"q\" <&>",
    "type": "vless",
    "server": "h.test",
    "port": 443,
    "engine": "sing-box",
    "singbox": {
      "type": "vless",
      "server_port": 443.0,
      "z": "a b",
      "a": []
    },
    "sb_kind": "outbound"
  },
)").substr(0, 200));
  // The written text is valid JSON and loads back to the same records.
  auto [doc, err] = parseJSON(text);
  ASSERT_FALSE(err) << err.msg();
  auto again = loadNodes();
  ASSERT_EQ(again.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(again[i].singbox, nodes[i].singbox);
    EXPECT_EQ(again[i].xray, nodes[i].xray);
    EXPECT_EQ(dumpJSON(nodeToJSON(again[i])), dumpJSON(nodeToJSON(nodes[i])));
  }
  // Empty optional fields are left out instead of being written as null or an empty string.
  EXPECT_FALSE(doc[2].contains("singbox"));
  EXPECT_FALSE(doc[2].contains("network"));

  // Missing, broken and non-list files load as an empty list; saving it writes "[]".
  for (const char* content : {"", "[", "{}", "null"}) {
    writeFileOrDie(data.file("nodes.json"), content);
    EXPECT_TRUE(loadNodes().empty()) << content;
  }
  ::unlink(data.file("nodes.json").c_str());
  EXPECT_TRUE(loadNodes().empty());
  ASSERT_FALSE(saveNodes({}));
  EXPECT_EQ(readFileOr(data.file("nodes.json")), "[]");
}

TEST_F(StoreFixture, NodesWithAnUnreadableFragmentAreNotSaved) {
  const std::string good = R"([{"id":"a"}])";
  struct Case {
    const char* name;
    // The fragment left empty counts as absent, so the other one alone causes the refusal. In the
    // last case a complete object is followed by more text, which must not be cut off silently.
    std::string singbox, xray;
  } cases[] = {
      {"cut singbox", R"({"type":"vless")", ""},
      {"xray not json", "", "main: x"},
      {"trailing text", R"({"a":1} x)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFileOrDie(data.file("nodes.json"), good);
    Node n;
    n.id = "zzzzzzzzzzzz";
    n.singbox = c.singbox;
    n.xray = c.xray;
    // A valid node stands before the bad one, so a save that wrote nodes until it met an error
    // would be caught by the file comparison.
    Node ok;
    ok.id = "b";
    ok.singbox = R"({"type":"direct"})";
    Error err = saveNodes({ok, n});
    ASSERT_TRUE(err);
    // The message has to name the node, since the caller passed a whole list.
    EXPECT_NE(err.msg().find("zzzzzzzzzzzz"), std::string::npos) << err.msg();
    EXPECT_EQ(readFileOr(data.file("nodes.json")), good);
  }
}

TEST_F(StoreFixture, DeviceIdentifierAndRandomHex) {
  struct Case {
    const char* content;  // nullptr: no file
    // Whether the stored identifier is used. "abc" is too short, while "has space inside!" is long
    // enough at 17 characters but contains blanks.
    bool kept;
  } cases[] = {{nullptr, false}, {"abc", false}, {"abcdefghij0123456789", true},
               {" abcdefghij0123456789\n\n", true}, {"has space inside!", false}};
  for (const auto& c : cases) {
    std::string p = data.file("hwid");
    ::unlink(p.c_str());
    if (c.content) writeFileOrDie(p, c.content);
    std::string id = autoHWID();
    if (c.kept) {
      EXPECT_EQ(id, "abcdefghij0123456789");
      // Surrounding white space is trimmed from the returned value only; the file keeps its exact
      // bytes.
      EXPECT_EQ(readFileOr(p), c.content);
    } else {
      EXPECT_TRUE(isHex(id, 16)) << id;
      EXPECT_EQ(readFileOr(p), id + "\n");
      // The mode is checked just where autoHWID created the file, since otherwise it comes from
      // the test's own write.
      if (!c.content) {
        EXPECT_EQ(modeOf(p), 0600);
      }
    }
  }
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    std::string h = randHex(4);
    EXPECT_TRUE(isHex(h, 8)) << h;
    seen.insert(h);
  }
  // Four random bytes allow about 4.3 billion values, so 50 draws should hardly ever repeat. The
  // margin tolerates chance and still catches a generator that returns the same few values.
  EXPECT_GT(seen.size(), 45u);
  EXPECT_EQ(randHex(0), "");
  // Each byte gives two digits, so 16 bytes make 32 characters, the length of the secret.
  EXPECT_TRUE(isHex(randHex(16), 32));
}

}  // namespace
}  // namespace zelk

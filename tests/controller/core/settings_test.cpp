/*
 * Checks the controller's settings record: its defaults, its JSON form in both directions, the
 * normalize pass that turns arbitrary values into usable ones, and the predicates for package
 * names, domains and device identifiers. A test starts from defaultSettings, lets settingsFromJSON
 * or a case's own function change the record, and then compares fields or the output of
 * settingsToJSON. setPaths has to run before normalize, because that pass can write the hwid file
 * in the data directory.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::TempDir;
using V = std::vector<std::string>;

// gtest builds a new fixture object for each test, so every test gets its own directory pair. The
// paths are set through a free function and outlive the object, which is why SetUp points them at
// the new directories before the test body runs.
struct SettingsFixture : ::testing::Test {
  TempDir mod, data;
  void SetUp() override { setPaths(mod.path, data.path); }
};

// Generated values are random, so only their shape can be tested: exactly n characters, all digits
// or lower-case a to f. An upper-case digit fails.
bool isHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(SettingsFixture, DefaultsAndKeyOrder) {
  Settings d = defaultSettings();
  EXPECT_EQ(d.app_mode, "whitelist");
  EXPECT_EQ(d.sub_update_hours, 24);
  EXPECT_TRUE(d.ai_enabled && d.vpn_pause && d.tunnel_on && d.sub_update_on_fail);
  EXPECT_EQ(d.ai_apps.size(), 9u);
  EXPECT_EQ(d.tg_apps.size(), 15u);
  EXPECT_EQ(d.ai_services, (V{"chatgpt", "claude", "gemini", "notebook", "grok", "copilot"}));
  // Fresh copies: changing one record never changes the next defaults.
  d.tg_apps.clear();
  EXPECT_EQ(defaultSettings().tg_apps.size(), 15u);

  // The order matters as well as the names: ojson iterates in insertion order, so this list pins
  // the order in which settingsToJSON adds the fields. A new setting needs an entry here at the
  // matching place and a higher count below.
  const char* keys[] = {"autostart", "app_mode", "apps", "proxy_mode", "ipv6", "block_quic", "kill_switch",
                        "dns_remote", "dns_direct", "dns_strategy", "bypass_ru", "direct_domains",
                        "proxy_domains", "test_url", "log_level", "sub_update_hours", "selected_node",
                        "clash_secret", "settings_version", "ai_enabled", "ai_apps", "ai_route", "ai_node",
                        "ai_services", "ai_domains", "ai_fail_block", "ai_gateways", "groups", "logging",
                        "vpn_pause", "tunnel_on", "sub_update_on_fail", "favorites", "ai_hidden", "tg_ws",
                        "tg_transparent", "tg_apps", "tunnel_net", "lan_proxy", "direct_cidrs", "dns_capture",
                        "hwid", "no_hwid", "auto_all"};
  ojson j = settingsToJSON(defaultSettings());
  // This must be an ASSERT: the loop below indexes keys with k, and a longer object would read
  // past the 44 entries.
  ASSERT_EQ(j.size(), 44u);
  size_t k = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++k) EXPECT_EQ(it.key(), keys[k]);
}

TEST_F(SettingsFixture, DecodeOverDefaults) {
  Settings s = defaultSettings();
  auto [obj, err] = parseJSON(R"({
    "app_mode": 5, "apps": ["com.a.b"], "tg_apps": null, "ai_apps": [], "ai_services": null,
    "sub_update_hours": "12", "logging": true, "unknown": 1, "direct_domains": null,
    "groups": [{"id": "g1", "name": "Work", "apps": ["com.w.x"], "nodes": ["n1"], "main": true}, 7]
  })");
  ASSERT_FALSE(err);
  // These lists differ from the defaults on purpose, so the effect of null can be seen: tg_apps
  // returns to its 15 entries and ai_services to its 6, while direct_domains becomes empty.
  s.tg_apps = {"x.y"};
  s.ai_services = {"grok"};
  s.direct_domains = {"a.com"};
  settingsFromJSON(obj, s);
  EXPECT_EQ(s.app_mode, "whitelist");       // wrong type keeps the default
  EXPECT_EQ(s.apps, V{"com.a.b"});
  EXPECT_EQ(s.tg_apps.size(), 15u);         // null -> defaults
  EXPECT_TRUE(s.ai_apps.empty());           // [] stays empty
  EXPECT_EQ(s.ai_services.size(), 6u);
  EXPECT_TRUE(s.direct_domains.empty());
  // The text "12" is not converted to a number, so the default of 24 hours stays.
  EXPECT_EQ(s.sub_update_hours, 24);
  EXPECT_TRUE(s.logging);
  ASSERT_EQ(s.groups.size(), 2u);
  EXPECT_EQ(s.groups[0].name, "Work");
  EXPECT_TRUE(s.groups[0].main);
  EXPECT_EQ(s.groups[0].nodes, V{"n1"});
  EXPECT_EQ(s.groups[1].id, "");            // a non-object element decodes as an empty group
}

// One normalisation case: a change to the defaults and the expected result.
struct NormCase {
  const char* name;
  // Receives a record fresh from defaultSettings, so it sets only the fields the case is about.
  std::function<void(Settings&)> set;
  // Returns void, as the gtest ASSERT macros require. A failed ASSERT leaves just this function,
  // and the loop goes on with the next case.
  std::function<void(const Settings&)> check;
};

TEST_F(SettingsFixture, NormalizeTable) {
  // Needed before the table, since one of the checks captures the path by copy.
  std::string hwidFile = data.file("hwid");
  std::vector<NormCase> cases = {
      {"fixed-set values", [](Settings& s) {
         // Accepted values such as "as_is", "wifi" and the ipv6 mode "proxy" come through
         // unchanged. The empty proxy_mode becomes "auto", and "tproxy " with its trailing blank
         // is not trimmed into a match but ends as "redirect".
         s.app_mode = "Whitelist"; s.proxy_mode = ""; s.ipv6 = "proxy"; s.dns_strategy = "as_is";
         s.log_level = "WARN"; s.tunnel_net = "wifi"; s.dns_capture = "tproxy "; s.ai_route = "auto";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.app_mode, "whitelist"); EXPECT_EQ(s.proxy_mode, "auto"); EXPECT_EQ(s.ipv6, "proxy");
         EXPECT_EQ(s.dns_strategy, "as_is"); EXPECT_EQ(s.log_level, "warn"); EXPECT_EQ(s.tunnel_net, "wifi");
         EXPECT_EQ(s.dns_capture, "redirect"); EXPECT_EQ(s.ai_route, "auto");
       }},
      {"dns servers", [](Settings& s) { s.dns_remote = "   "; s.dns_direct = " 9.9.9.9 "; },
       [](const Settings& s) { EXPECT_EQ(s.dns_remote, kDefaultDNSRemote); EXPECT_EQ(s.dns_direct, " 9.9.9.9 "); }},
      {"test url ftp", [](Settings& s) { s.test_url = "ftp://x/"; },
       [](const Settings& s) { EXPECT_EQ(s.test_url, kDefaultTestURL); }},
      {"test url https", [](Settings& s) { s.test_url = "https://anything here"; },
       [](const Settings& s) { EXPECT_EQ(s.test_url, "https://anything here"); }},
      {"test url case", [](Settings& s) { s.test_url = "HTTP://x/"; },
       [](const Settings& s) { EXPECT_EQ(s.test_url, kDefaultTestURL); }},
      {"hours negative", [](Settings& s) { s.sub_update_hours = -5; },
       [](const Settings& s) { EXPECT_EQ(s.sub_update_hours, 0); }},
      {"hours large", [](Settings& s) { s.sub_update_hours = 10000; },
       [](const Settings& s) { EXPECT_EQ(s.sub_update_hours, 10000); }},
      {"selected node", [](Settings& s) { s.selected_node = ""; },
       [](const Settings& s) { EXPECT_EQ(s.selected_node, "auto"); }},
      {"apps", [](Settings& s) { s.apps = {"com.a.b", " com.a.b ", "com.a b", "nodot", "com.x.y"}; },
       [](const Settings& s) { EXPECT_EQ(s.apps, (V{"com.a.b", "com.x.y"})); }},
      {"direct domains", [](Settings& s) { s.direct_domains = {"*.Example.COM", ".example.com", "a b.com", "x;y.com"}; },
       [](const Settings& s) { EXPECT_EQ(s.direct_domains, V{"example.com"}); }},
      {"proxy domains cyrillic", [](Settings& s) { s.proxy_domains = {"ПРИМЕР.РФ", "ok.com", "a(b).com", ""}; },
       [](const Settings& s) { EXPECT_EQ(s.proxy_domains, (V{"пример.рф", "ok.com"})); }},
      {"ai domains", [](Settings& s) { s.ai_domains = {"*.X.COM", "\tAI.dev\n", ".x.com"}; },
       [](const Settings& s) { EXPECT_EQ(s.ai_domains, (V{"x.com", "ai.dev"})); }},
      {"tg apps empty stays", [](Settings& s) { s.tg_apps = {}; },
       [](const Settings& s) { EXPECT_TRUE(s.tg_apps.empty()); }},
      {"ai services", [](Settings& s) { s.ai_services = {"grok", "chatgpt", "grok", "nope"}; },
       [](const Settings& s) { EXPECT_EQ(s.ai_services, (V{"grok", "chatgpt"})); }},
      {"ai gateways", [](Settings& s) { s.ai_gateways = {" 1.2.3.4", "::ffff:1.2.3.4", "2001:db8::1", "word", "5.6.7.8"}; },
       [](const Settings& s) { EXPECT_EQ(s.ai_gateways, (V{"1.2.3.4", "5.6.7.8"})); }},
      {"direct cidrs", [](Settings& s) { s.direct_cidrs = {"192.168.1.7", "192.168.0.0/16", "10.1.2.3/8", "fd00::1", " ", "x/8", "1.2.3.4/33", "10.9.9.9/8"}; },
       [](const Settings& s) {
         EXPECT_EQ(s.direct_cidrs, (V{"192.168.1.7/32", "192.168.0.0/16", "10.0.0.0/8", "fd00::1/128"}));
       }},
      {"direct cidrs ipv6 prefix", [](Settings& s) { s.direct_cidrs = {"2001:db8:1:2::5/32", "::ffff:10.0.0.1"}; },
       [](const Settings& s) { EXPECT_EQ(s.direct_cidrs, (V{"2001:db8::/32", "10.0.0.1/32"})); }},
      {"direct cidrs mapped prefix clearing the v4 part", [](Settings& s) {
         // In a mapped address the ffff group fills bits 80 to 95 and the IPv4 part follows. A /80
         // mask clears both and leaves "::/80", while /104 is 96 + 8 and keeps ffff and the first
         // IPv4 byte, 10.
         s.direct_cidrs = {"::ffff:10.1.2.3/80", "::ffff:10.1.2.3/104"};
       },
       [](const Settings& s) { EXPECT_EQ(s.direct_cidrs, (V{"::/80", "::ffff:10.0.0.0/104"})); }},
      {"direct cidrs limit", [](Settings& s) {
         // The 70 networks are all different, so only the limit can shorten the list. It keeps the
         // first 64, numbers 0 to 63.
         for (int i = 0; i < 70; i++) s.direct_cidrs.push_back(fmt::format("10.0.{}.0/24", i));
       },
       [](const Settings& s) {
         ASSERT_EQ(s.direct_cidrs.size(), 64u);
         EXPECT_EQ(s.direct_cidrs.back(), "10.0.63.0/24");
       }},
      {"favorites", [](Settings& s) { s.favorites = {" a ", "auto", "", "b", "a", "b "}; },
       [](const Settings& s) { EXPECT_EQ(s.favorites, (V{"a", "b"})); }},
      {"hwid valid kept", [](Settings& s) { s.hwid = " Ab=-123456z "; },
       [](const Settings& s) { EXPECT_EQ(s.hwid, "Ab=-123456z"); }},
      {"hwid short replaced", [](Settings& s) { s.hwid = "abc"; },
       [hwidFile](const Settings& s) {
         // "abc" is too short to be valid. The replacement must also reach the hwid file, followed
         // by a newline, so that later loads find the same identifier.
         EXPECT_TRUE(isHex(s.hwid, 16)) << s.hwid;
         EXPECT_EQ(test::readFileOr(hwidFile), s.hwid + "\n");
       }},
      {"secret kept", [](Settings& s) { s.clash_secret = "given"; },
       [](const Settings& s) { EXPECT_EQ(s.clash_secret, "given"); }},
      {"secret made", [](Settings&) {},
       [](const Settings& s) { EXPECT_TRUE(isHex(s.clash_secret, 32)) << s.clash_secret; }},
      {"eight groups", [](Settings& s) {
         // Eight distinct valid ids, g0 to g7, leave the cap as the sole reason to drop a group.
         // The last one goes.
         for (int i = 0; i < 8; i++) s.groups.push_back(AppGroup{fmt::format("g{}", i), "n", {}, {}, false});
       },
       [](const Settings& s) {
         ASSERT_EQ(s.groups.size(), 7u);
         EXPECT_EQ(s.groups[6].id, "g6");
       }},
      {"group ids and names", [](Settings& s) {
         // The initialisers run id, name, apps, nodes, main. The ids cover a repeat, a blank
         // inside, an empty one and a valid one with an underscore and a dot.
         s.groups = {AppGroup{"same", " A ", {}, {}, true}, AppGroup{"same", "B", {}, {}, false},
                     AppGroup{"has blank", "", {}, {}, false}, AppGroup{"", "D", {}, {}, false},
                     AppGroup{"ok_id.2", "E", {}, {}, false}};
       },
       [](const Settings& s) {
         ASSERT_EQ(s.groups.size(), 5u);
         EXPECT_EQ(s.groups[0].id, "same");
         EXPECT_EQ(s.groups[0].name, "A");
         EXPECT_TRUE(s.groups[0].main);
         // The first holder of a repeated id keeps it and the later one gets a new id, so no group
         // is lost over a bad id.
         EXPECT_TRUE(isHex(s.groups[1].id, 8)) << s.groups[1].id;
         EXPECT_TRUE(isHex(s.groups[2].id, 8)) << s.groups[2].id;
         // An empty name is filled from the group's position counted from one: index 2 gives
         // number 3.
         EXPECT_EQ(s.groups[2].name, "Группа 3");
         EXPECT_TRUE(isHex(s.groups[3].id, 8));
         EXPECT_EQ(s.groups[4].id, "ok_id.2");
       }},
      {"group apps", [](Settings& s) {
         s.apps = {"com.a.b", "com.keep.me"};
         // com.a.b is listed in the general apps and in both groups, to show who keeps it. "bad"
         // has no dot and is no package name, and the two node names lie on either side of the
         // length limit, 99 and 100.
         s.groups = {AppGroup{"g1", "A", {"com.a.b", "bad"}, {std::string(99, 'n'), std::string(100, 'm')}, false},
                     AppGroup{"g2", "B", {"com.a.b", "com.c.d"}, {}, false}};
       },
       [](const Settings& s) {
         EXPECT_EQ(s.groups[0].apps, V{"com.a.b"});
         EXPECT_EQ(s.groups[0].nodes, V{std::string(99, 'n')});
         // An app belongs to one place: the first group keeps com.a.b, and the second group and
         // the general list lose it. com.keep.me is in no group and stays.
         EXPECT_EQ(s.groups[1].apps, V{"com.c.d"});
         EXPECT_EQ(s.apps, V{"com.keep.me"});
       }},
      {"groups without apps leave apps", [](Settings& s) {
         s.apps = {"com.a.b"};
         s.groups = {AppGroup{"g1", "A", {}, {}, false}};
       },
       [](const Settings& s) { EXPECT_EQ(s.apps, V{"com.a.b"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(hwidFile.c_str());
    // Every case starts from new defaults and without an hwid file, so nothing an earlier case set
    // or generated can reach it.
    Settings s = defaultSettings();
    c.set(s);
    s.normalize();
    c.check(s);
    // Normalising again changes nothing.
    Settings again = s;
    again.normalize();
    // Comparing the JSON text covers all stored fields at once. A generated secret or group id
    // must itself pass the rules, or the second pass would draw another one and the texts would
    // differ.
    EXPECT_EQ(dumpJSON(settingsToJSON(again)), dumpJSON(settingsToJSON(s)));
  }
}

TEST(SettingsTests, ValueTests) {
  struct Case {
    const char* in;
    // The expected answers of isPackageName, isDomainish and validHWID. A package name needs a dot
    // and takes no hyphen; a domain may lack the dot and may be Cyrillic. For the identifier,
    // "short-id" fails at 8 characters and "ab=cd-efgh1" passes at 11.
    bool pkg, dom, hwid;
  } cases[] = {
      {"com.a.b", true, true, false},
      {"nodot", false, true, false},
      {"a_b.c9", true, true, false},
      {"a-b.c", false, true, false},
      {"ab=cd-efgh1", false, true, true},
      {"short-id", false, true, false},
      {"x.y`z", false, false, false},
      {"a.b$", false, false, false},
      {"домен.рф", false, true, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPackageName(c.in), c.pkg) << c.in;
    EXPECT_EQ(isDomainish(c.in), c.dom) << c.in;
    EXPECT_EQ(validHWID(c.in), c.hwid) << c.in;
  }
  // The length limits are tested on both sides: 255 characters pass and 256 fail for a package
  // name (the "a." counts as two), 253 and 254 for a domain, 64 and 65 for an identifier.
  EXPECT_FALSE(isPackageName("a." + std::string(254, 'b')));
  EXPECT_TRUE(isPackageName("a." + std::string(253, 'b')));
  EXPECT_TRUE(isDomainish(std::string(253, 'd')));
  EXPECT_FALSE(isDomainish(std::string(254, 'd')));
  EXPECT_FALSE(validHWID(std::string(65, 'a')));
  EXPECT_TRUE(validHWID(std::string(64, 'a')));
  // Going through a std::string leaves out the terminating zero, which a loop over the literal
  // itself would also visit. Each character is placed between two valid letters, so it alone can
  // cause the refusal.
  for (char c : std::string("/\\\"'`;$|&<>(){}[]")) EXPECT_FALSE(isDomainish(std::string("a") + c + "b")) << c;
  EXPECT_TRUE(oneOf("b", {"a", "b"}));
  EXPECT_FALSE(oneOf("B", {"a", "b"}));
  EXPECT_TRUE(contains({"x", "y"}, "y"));
}

}  // namespace
}  // namespace zelk

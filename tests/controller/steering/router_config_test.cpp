/*
 * Checks the path from settings to a working router configuration: which AI groups are enabled,
 * how buildRouterConfig turns them and a map of gateway addresses into routes and modes, and how
 * lookup() then picks a group for a host name. The built-in group table is pinned as well, because
 * the route expectations further down rest on its hosts and order. Most cases are rows of a table
 * with the expected result beside the input. The last test saves a built configuration and loads
 * it back; it sets the program's paths first, since the run directory follows them.
 */
#include "controller/steering/router_config.h"

#include <gtest/gtest.h>

#include <set>

#include "controller/core/paths.h"
#include "controller/steering/ai.h"
#include "support/testenv.h"

namespace zelk {
namespace {

// Baseline for the build tests: all six services on, route "gateway". Tests narrow ai_services
// before building, so their group counts follow from their own lists and not from this one.
Settings aiSettings() {
  Settings s;
  s.ai_enabled = true;
  s.ai_route = "gateway";
  s.ai_services = {"chatgpt", "claude", "gemini", "notebook", "grok", "copilot"};
  s.app_mode = "whitelist";
  return s;
}

// Compares the table with the rows index by index, so order matters as much as content. A new
// service needs a row here and an entry in the ID list below.
TEST(AIGroups, TableShape) {
  struct Row {
    const char* id;
    size_t probe, probeMin, exact, wild;
  };
  std::vector<Row> rows = {{"chatgpt", 1, 0, 2, 2}, {"claude", 1, 0, 3, 3}, {"gemini", 3, 1, 37, 0},
                           {"notebook", 1, 0, 3, 0}, {"grok", 1, 0, 2, 2},  {"copilot", 1, 0, 1, 1}};
  // Stops the test on a mismatch, because the loop indexes aiGroups() by row number.
  ASSERT_EQ(aiGroups().size(), rows.size());
  std::set<std::string_view> allExact;
  for (size_t i = 0; i < rows.size(); i++) {
    const AIGroup& g = aiGroups()[i];
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(g.ID, rows[i].id);
    EXPECT_EQ(g.Probe.size(), rows[i].probe);
    EXPECT_EQ(g.ProbeMin.size(), rows[i].probeMin);
    EXPECT_EQ(g.Exact.size(), rows[i].exact);
    EXPECT_EQ(g.Wild.size(), rows[i].wild);
    EXPECT_EQ(g.Probe[0], g.Exact[0]);
    if (!g.ProbeMin.empty()) {
      EXPECT_EQ(g.ProbeMin[0], g.Probe[0]);
    }
    // Wild holds plain host names, the same as Exact; the "*." prefix appears when routes are
    // built, so "chatgpt.com" yields both "chatgpt.com" and "*.chatgpt.com".
    if (!g.Wild.empty()) {
      EXPECT_EQ(g.Wild, g.Exact);
    }
    for (auto h : g.Exact) {
      // The set spans all groups: a route key maps to one group, so a host listed in two groups
      // would be ambiguous.
      EXPECT_TRUE(allExact.insert(h).second) << "repeated host " << h;
      // Lookups ignore the case of the asked name by matching lower-case keys, so an upper-case
      // letter in the table would make its host unreachable. The check also keeps "*" out of the
      // table.
      for (char c : h) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') << h;
    }
  }
  EXPECT_EQ(aiGroups()[2].Title, "Gemini и AI Studio");
  EXPECT_EQ(aiGroupIDs(), (std::vector<std::string>{"chatgpt", "claude", "gemini", "notebook", "grok", "copilot"}));
  ASSERT_NE(aiGroupByID("grok"), nullptr);
  EXPECT_EQ(aiGroupByID("grok")->Title, "Grok");
  EXPECT_EQ(aiGroupByID("bard"), nullptr);
}

TEST(AIGroups, ActiveAndRoute) {
  struct Case {
    const char* label;
    bool enabled, hidden;
    std::vector<std::string> services, domains;
    bool active;
    size_t enabledGroups;
  };
  // The group count follows ai_services alone: "hidden wins" and "switched off" still count one
  // group while aiActive is false. A domain of the user's own is enough to be active without any
  // service.
  std::vector<Case> cases = {
      {"one domain, no service", true, false, {}, {"perplexity.ai"}, true, 0},
      {"hidden wins", true, true, {"claude"}, {"x.ai"}, false, 1},
      {"switched off", false, false, {"claude"}, {}, false, 1},
      {"nothing chosen", true, false, {}, {}, false, 0},
      {"two services", true, false, {"grok", "chatgpt"}, {}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s;
    s.ai_enabled = c.enabled;
    s.ai_hidden = c.hidden;
    s.ai_services = c.services;
    s.ai_domains = c.domains;
    EXPECT_EQ(aiActive(s), c.active);
    EXPECT_EQ(aiEnabledGroups(s).size(), c.enabledGroups);
  }
  Settings s;
  s.ai_services = {"grok", "chatgpt"};
  auto en = aiEnabledGroups(s);
  ASSERT_EQ(en.size(), 2u);
  EXPECT_EQ(en[0]->ID, "chatgpt");  // table order, not settings order
  // "proxy" needs a usable node and otherwise becomes "gateway". "auto" becomes "gateway" even
  // with a node; the node then serves groups without an address, as BuildModes shows.
  for (auto [route, usable, want] : std::vector<std::tuple<const char*, bool, const char*>>{
           {"proxy", true, "proxy"}, {"proxy", false, "gateway"}, {"auto", true, "gateway"}, {"gateway", true, "gateway"}}) {
    s.ai_route = route;
    EXPECT_EQ(aiRouteFor(s, usable), want) << route << usable;
  }
}

TEST(RouterConfig, LookupOrder) {
  RouterConfig c;
  c.Routes = {{"chatgpt.com", "chatgpt"},
              {"*.chatgpt.com", "chatgpt"},
              {"*.google.com", "custom-google"},
              {"gemini.google.com", "gemini"},
              {"*.deep.example.org", "deep"},
              {"*.example.org", "shallow"}};
  struct Case {
    const char* name;
    const char* want;
  };
  // An exact key beats a wildcard, and the longest wildcard suffix beats a shorter one.
  // "x.gemini.google.com" has no key of its own and "gemini.google.com" is exact, so it falls to
  // "*.google.com". One trailing dot is dropped, but "chatgpt.com.." matches nothing.
  for (Case t : std::vector<Case>{{"chatgpt.com", "chatgpt"},
                                  {"CHATGPT.COM.", "chatgpt"},
                                  {"cdn.ChatGPT.com", "chatgpt"},
                                  {"gemini.google.com", "gemini"},
                                  {"x.gemini.google.com", "custom-google"},
                                  {"google.com", ""},  // a "*." key never matches its own suffix
                                  {"a.b.deep.example.org", "deep"},
                                  {"a.other.example.org", "shallow"},
                                  {"example.org", ""},
                                  {"", ""},
                                  {".", ""},
                                  {"chatgpt.com..", ""},
                                  {"unrelated.net", ""}}) {
    EXPECT_EQ(c.lookup(t.name), t.want) << t.name;
  }
}

TEST(RouterConfig, BuildModes) {
  std::map<std::string, std::string> gws = {{"chatgpt", "203.0.113.5"}};
  struct Case {
    const char* label;
    const char* route;
    bool usable;
    bool failBlock;
    const char* socks;
    const char* chatgpt;  // mode of the group with a gateway
    const char* claude;   // mode of a group without one
  };
  std::vector<Case> cases = {
      {"auto with node", "auto", true, false, "127.0.0.1:17897", "gateway", "proxy"},
      {"auto without node", "auto", false, false, "", "gateway", "direct"},
      {"auto without node, fail block", "auto", false, true, "", "gateway", "block"},
      {"proxy with node", "proxy", true, false, "127.0.0.1:17897", "proxy", "proxy"},
      {"proxy without node", "proxy", false, true, "", "gateway", "block"},
      {"gateway with node", "gateway", true, false, "", "gateway", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s = aiSettings();
    s.ai_services = {"chatgpt", "claude"};
    s.ai_route = c.route;
    s.ai_fail_block = c.failBlock;
    RouterConfig rc = buildRouterConfig(gws, c.usable, s);
    EXPECT_EQ(rc.Socks, c.socks);
    // Checked before the lookups below, since operator[] adds an empty entry for a missing key and
    // would hide a lost group.
    ASSERT_EQ(rc.Groups.size(), 2u);
    EXPECT_EQ(rc.Groups["chatgpt"].Mode, c.chatgpt);
    // The address is written in gateway mode only: "proxy with node" leaves it empty although gws
    // has one for chatgpt.
    EXPECT_EQ(rc.Groups["chatgpt"].Gateway, std::string(c.chatgpt) == "gateway" ? "203.0.113.5" : "");
    EXPECT_EQ(rc.Groups["claude"].Mode, c.claude);
    EXPECT_EQ(rc.Groups["claude"].Gateway, "");
  }
}

TEST(RouterConfig, BuildRoutesAndOwnDomains) {
  Settings s = aiSettings();
  s.ai_services = {"chatgpt", "notebook"};
  // One name repeats a built-in host, two belong to the Google family and two to neither, so the
  // list exercises each way an own domain is assigned.
  s.ai_domains = {"chatgpt.com", "labs.google.com", "perplexity.ai", "youtube.com", "mistral.ai"};
  s.logging = true;
  // gemini is not enabled, but its gateway still serves the Google-family domains.
  std::map<std::string, std::string> gws = {{"gemini", "198.51.100.7"}, {"grok", "198.51.100.9"}};
  RouterConfig rc = buildRouterConfig(gws, false, s);
  EXPECT_TRUE(rc.Log);
  EXPECT_EQ(rc.Routes["chatgpt.com"], "chatgpt");  // a built-in name keeps its group
  EXPECT_EQ(rc.Routes["*.chatgpt.com"], "chatgpt");
  EXPECT_EQ(rc.Routes["*.openai.com"], "chatgpt");
  EXPECT_EQ(rc.Routes["notebooklm.google.com"], "notebook");
  EXPECT_EQ(rc.Routes.count("*.notebooklm.google.com"), 0u);  // no wildcards for this group
  EXPECT_EQ(rc.Routes["labs.google.com"], "custom-google");
  EXPECT_EQ(rc.Routes["*.labs.google.com"], "custom-google");
  EXPECT_EQ(rc.Routes["youtube.com"], "custom-google");
  EXPECT_EQ(rc.Routes["perplexity.ai"], "custom");
  EXPECT_EQ(rc.Routes["*.mistral.ai"], "custom");
  // Lending its gateway to custom-google does not enable the gemini group, so its hosts get no
  // routes.
  EXPECT_EQ(rc.Routes.count("gemini.google.com"), 0u);
  // chatgpt, notebook, custom-google and custom.
  ASSERT_EQ(rc.Groups.size(), 4u);
  EXPECT_EQ(rc.Groups["custom-google"].Mode, "gateway");
  EXPECT_EQ(rc.Groups["custom-google"].Gateway, "198.51.100.7");
  EXPECT_EQ(rc.Groups["custom"].Gateway, "198.51.100.9");  // first candidate with an address: grok
  // It has no address in gws, no node is usable and ai_fail_block is not set.
  EXPECT_EQ(rc.Groups["chatgpt"].Mode, "direct");

  // Notebook's gateway when gemini has none; only own domains: only custom groups.
  Settings own = aiSettings();
  own.ai_services = {};
  own.ai_domains = {"x.googleapis.com"};
  rc = buildRouterConfig({{"notebook", "192.0.2.1"}}, false, own);
  ASSERT_EQ(rc.Groups.size(), 1u);
  EXPECT_EQ(rc.Groups["custom-google"].Gateway, "192.0.2.1");
  EXPECT_EQ(rc.lookup("X.GoogleApis.com."), "custom-google");
  // An own domain also gets a wildcard key, here "*.x.googleapis.com".
  EXPECT_EQ(rc.lookup("deeper.x.googleapis.com"), "custom-google");
}

TEST(RouterConfig, GoogleFamily) {
  // The family is matched on whole labels from the right: "notgoogle.com" merely ends in the same
  // letters, and "google.evil.net" has the label in the wrong place. The top-level name "google"
  // counts, alone or as a suffix.
  for (auto [name, want] : std::vector<std::pair<const char*, bool>>{{"google.com", true},
                                                                     {"labs.google.com", true},
                                                                     {"fonts.gstatic.com", true},
                                                                     {"notgoogle.com", false},
                                                                     {"ai.google", true},
                                                                     {"google", true},
                                                                     {"google.evil.net", false},
                                                                     {"perplexity.ai", false}}) {
    EXPECT_EQ(isGoogleFamily(name), want) << name;
  }
}

TEST(RouterConfig, FileRoundTrip) {
  test::TempDir data, mod;
  // Must precede runDir() and runFile(), which take their location from these paths.
  setPaths(mod.path, data.path);
  ASSERT_EQ(::mkdir(runDir().c_str(), 0700), 0);
  Settings s = aiSettings();
  s.ai_services = {"grok"};
  // With "auto" and a usable node, grok keeps its gateway and the SOCKS address is still written,
  // which lets the router turn to the core after a gateway failure.
  s.ai_route = "auto";
  RouterConfig rc = buildRouterConfig({{"grok", "192.0.2.44"}}, true, s);
  ASSERT_TRUE(writeRouterConfig(rc).ok());
  std::string text = test::readFileOr(runFile("router.json"));
  // Pins the exact bytes: two-space indent, route keys in byte order ("*" sorts before letters),
  // fixed field order and no final newline.
  EXPECT_EQ(text,
            "{\n"
            "  \"routes\": {\n"
            "    \"*.grok.com\": \"grok\",\n"
            "    \"*.x.ai\": \"grok\",\n"
            "    \"grok.com\": \"grok\",\n"
            "    \"x.ai\": \"grok\"\n"
            "  },\n"
            "  \"groups\": {\n"
            "    \"grok\": {\n"
            "      \"mode\": \"gateway\",\n"
            "      \"gateway\": \"192.0.2.44\"\n"
            "    }\n"
            "  },\n"
            "  \"socks\": \"127.0.0.1:17897\",\n"
            "  \"log\": false\n"
            "}");
  auto [back, err] = loadRouterConfig(runFile("router.json"));
  ASSERT_TRUE(err.ok()) << err.str();
  EXPECT_EQ(back.Routes, rc.Routes);
  EXPECT_EQ(back.Groups.at("grok").Gateway, "192.0.2.44");
  EXPECT_EQ(back.Socks, rc.Socks);

  struct Case {
    const char* label;
    const char* text;
    bool ok;
    size_t routes;
  };
  // Absent and null maps load as empty ones, while a wrong type or broken JSON is an error.
  // Unknown keys are skipped, so a file with extra fields still loads.
  for (Case c : std::vector<Case>{{"missing maps", "{\"log\":true}", true, 0},
                                  {"null maps", "{\"routes\":null,\"groups\":null}", true, 0},
                                  {"routes of wrong type", "{\"routes\":[1]}", false, 0},
                                  {"not json", "{routes", false, 0},
                                  {"unknown keys ignored", "{\"routes\":{\"a\":\"b\"},\"x\":1}", true, 1}}) {
    SCOPED_TRACE(c.label);
    test::writeFileOrDie(data.file("r.json"), c.text);
    auto r = loadRouterConfig(data.file("r.json"));
    EXPECT_EQ(r.err.ok(), c.ok) << r.err.str();
    if (c.ok) {
      EXPECT_EQ(r.value.Routes.size(), c.routes);
    }
  }
  // A missing file is an error, not an empty configuration; the error object is true when it holds
  // one.
  EXPECT_TRUE(loadRouterConfig(data.file("missing.json")).err);
}

}  // namespace
}  // namespace zelk

// Whole documents for each interception mode and app mode, compared as
// parsed JSON with reviewed copies in golden/. ZELK_UPDATE_GOLDEN=1 rewrites
// the copies (review every change before committing it).
#include <gtest/gtest.h>

#include <cstdlib>

#include "controller/nodes/gen_check.h"
#include "controller/nodes/gen_fixtures.h"
#include "controller/steering/uids.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::genSettings;
using test::group;
using test::sbNode;
using test::wgNode;
using test::xrayNode;

// Package name and uid are the first two columns. com.not.installed is absent on purpose of the
// "Ghost" group below, which therefore resolves to no uid.
constexpr const char* kPackages =
    "com.sel.app 10500 0 /data/user/0/com.sel.app default none\n"
    "com.work.mail 10100 0 /data/user/0/com.work.mail default none\n"
    "com.kids.game 10200 0 /data/user/0/com.kids.game default none\n";

// The name serves twice, as the trace label and as the file name of the golden copy, so renaming a
// scenario means renaming its file.
struct Scenario {
  std::string name;
  std::string mode;
  bool ai;
  std::vector<Node> nodes;
  Settings s;
};

// Each block fills its settings through a reference into the local scenario, so the move into the
// result has to be the last statement of the block.
std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  {
    Scenario sc{"tproxy-whitelist", "tproxy", true, {}, genSettings()};
    // The display name differs from the selector's own tag "proxy" in letter case alone.
    Node named = sbNode("n4", "Proxy", "c.example", 8443);
    sc.nodes = {sbNode("n1", "🇩🇪 Frankfurt"), wgNode("n2", "WG home"), xrayNode("n3", "XHTTP", true), named};
    Settings& s = sc.s;
    s.app_mode = "whitelist";
    s.apps = {"com.sel.app"};
    s.groups = {group("ga", "Work", {"com.work.mail"}, {"n1", "n3"}),
                group("gb", "Kids", {"com.kids.game"}, {}, true)};
    s.ai_node = "n3";
    // Favorites are listed in reverse node order, which makes the member order of the "auto"
    // outbound visible in the golden copy.
    s.favorites = {"n2", "n1"};
    s.selected_node = "n1";
    s.bypass_ru = true;
    s.direct_domains = {"corp.example"};
    s.proxy_domains = {"blocked.example"};
    s.direct_cidrs = {"203.0.113.0/24"};
    s.dns_remote = "https://dns.example/dns-query";
    s.dns_direct = "77.88.8.8";
    out.push_back(std::move(sc));
  }
  {
    Scenario sc{"redirect-blacklist", "redirect", false, {}, genSettings()};
    sc.nodes = {sbNode("n1", "A"), xrayNode("n2", "X")};
    Settings& s = sc.s;
    s.app_mode = "blacklist";
    s.apps = {"com.sel.app"};
    s.groups = {group("ga", "Media", {"com.kids.game"}, {"n2"})};
    s.lan_proxy = true;
    s.dns_direct = "tls://dns.direct.example";
    s.dns_strategy = "as_is";
    out.push_back(std::move(sc));
  }
  {
    Scenario sc{"tun-whitelist", "tun", true, {}, genSettings()};
    sc.nodes = {sbNode("n1", "A"), wgNode("n2", "WG"), xrayNode("n3", "X", true)};
    Settings& s = sc.s;
    s.app_mode = "whitelist";
    s.apps = {"com.sel.app"};
    s.groups = {group("ga", "Work", {"com.work.mail"}, {"n2"}), group("gb", "Ghost", {"com.not.installed"}, {})};
    s.proxy_domains = {"blocked.example"};
    out.push_back(std::move(sc));
  }
  {
    Scenario sc{"tun-blacklist", "tun", false, {}, genSettings()};
    sc.nodes = {sbNode("n1", "A"), xrayNode("n2", "X")};
    Settings& s = sc.s;
    s.app_mode = "blacklist";
    s.apps = {"com.sel.app"};
    s.groups = {group("ga", "Work", {"com.work.mail"}, {"n1", "n2"})};
    out.push_back(std::move(sc));
  }
  {
    Scenario sc{"tun-global", "tun", false, {}, genSettings()};
    sc.nodes = {sbNode("n1", "A")};
    Settings& s = sc.s;
    s.app_mode = "global";
    s.groups = {group("ga", "Kids", {"com.kids.game"}, {})};
    out.push_back(std::move(sc));
  }
  {
    // No nodes at all: AI has to be on for generation to succeed, and the group's reference to n1
    // finds nothing.
    Scenario sc{"tproxy-ai-only", "tproxy", true, {}, genSettings()};
    Settings& s = sc.s;
    s.app_mode = "whitelist";
    s.apps = {"com.sel.app"};
    s.proxy_domains = {"blocked.example"};
    s.groups = {group("ga", "Work", {"com.work.mail"}, {"n1"})};
    out.push_back(std::move(sc));
  }
  return out;
}

// The tags and groups texts are parsed again before being embedded, so the golden comparison
// covers their content but not their layout.
json render(const test::Generated& g) {
  json tags = json::parse(tagsJSONText(g.r));
  json groups = json::parse(groupsJSONText(g.r));
  return json{{"sing-box", g.sb}, {"xray", g.x}, {"tags", tags}, {"groups", groups}, {"xray_nodes", g.r.XrayN}};
}

// Root is needed for the private network namespace and for writing its sysctl. In rewrite mode
// nothing is compared, so a passing run then says nothing about correctness.
TEST(GoldenDocuments, PerModeAndAppMode) {
  ZELK_REQUIRE_ROOT();
  test::TempDir dir;
  std::string pkg = dir.file("packages.list");
  test::writeFileOrDie(pkg, kPackages);
  const char* update = std::getenv("ZELK_UPDATE_GOLDEN");
  bool rewrite = update && std::string(update) == "1";
  // A namespace of our own: ::1 usable on loopback, and an empty /data (user 0 only).
  test::inNetns(
      [&] {
        // The generator adds a DNS inbound on ::1 when loopback IPv6 works. Forcing it on keeps
        // the documents the same on every machine.
        test::writeFileOrDie("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "0");
        ::setenv("ZELK_PKGLIST", pkg.c_str(), 1);
        for (const auto& sc : scenarios()) {
          SCOPED_TRACE(sc.name);
          // The uid table is loaded per scenario after ZELK_PKGLIST is set, and the app and group
          // uids are both looked up in it. The TUN spec is built for the other modes too.
          UIDTable table = loadUIDTable(sc.s);
          TunSpec tun = tunSpecFor(resolveUIDs(table, sc.s.apps), sc.s, table);
          auto g = test::generateChecked(sc.nodes, sc.mode, sc.ai, sc.s, tun);
          json got = render(g);
          std::string path = test::srcPath("tests/controller/nodes/golden/" + sc.name + ".json");
          if (rewrite) {
            test::writeFileOrDie(path, got.dump(2) + "\n");
            continue;
          }
          auto [want, err] = parseJSON(test::readFileOr(path));
          // A fatal failure inside the lambda returns from the lambda, so the scenarios after this
          // one are not run.
          ASSERT_FALSE(err) << path << ": " << err.msg();
          EXPECT_EQ(got, want) << "differs from " << path << "; now:\n" << got.dump(2);
        }
      },
      /*tmpfsData=*/true);
}

}  // namespace
}  // namespace zelk

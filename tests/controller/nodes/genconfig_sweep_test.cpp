// Every interception mode, app mode, group count (0..7), AI state and node
// mix must give documents the cores would accept.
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

// Builds one document set per combination and hands it to test::generateChecked. All the settings
// are rebuilt inside the innermost loop, so no run inherits groups or nodes from the one before.
TEST(GenSweep, AllModesAppModesAndGroupCounts) {
  test::TempDir dir;
  std::string pkgs;
  // Packages com.group0 to com.group6 get uids 10100 to 10106, enough for the largest run of seven
  // groups, so each group has an app that resolves.
  for (int i = 0; i < 7; i++) pkgs += "com.group" + std::to_string(i) + " " + std::to_string(10100 + i) + " 0 /x default none\n";
  pkgs += "com.sel 10500 0 /x default none\n";
  test::writeFileOrDie(dir.file("packages.list"), pkgs);
  ::setenv("ZELK_PKGLIST", dir.file("packages.list").c_str(), 1);

  // The last mix repeats "Same" and has an empty name, so generation cannot rely on names being
  // unique or present.
  const std::vector<std::vector<Node>> mixes = {
      {},
      {sbNode("n1", "Same")},
      {sbNode("n1", "Same"), sbNode("n2", "Same"), wgNode("n3", "proxy"), xrayNode("n4", "Same", true),
       xrayNode("n5", "auto"), xrayNode("n6", "", true)},
  };
  int runs = 0;
  for (const char* mode : {"tproxy", "redirect", "tun"}) {
    for (const char* appMode : {"whitelist", "blacklist", "global"}) {
      for (int groups = 0; groups <= 7; groups++) {
        for (bool ai : {false, true}) {
          for (size_t m = 0; m < mixes.size(); m++) {
            if (mixes[m].empty() && !ai) continue;  // refused: no nodes
            SCOPED_TRACE(fmt::format("{} {} groups={} ai={} mix={}", mode, appMode, groups, ai, m));
            Settings s = genSettings();
            s.app_mode = appMode;
            s.apps = {"com.sel"};
            s.proxy_domains = {"blocked.example"};
            s.direct_domains = {"corp.example"};
            // The remainders mix the flags: 0 groups sets neither, 1 sets both, 3 only bypass_ru
            // and 4 only lan_proxy.
            s.bypass_ru = groups % 2 == 1;
            s.lan_proxy = groups % 3 == 1;
            s.dns_direct = groups % 2 ? "tls://dns.example" : "8.8.8.8";
            s.dns_remote = groups % 2 ? "https://dns.example/q" : "1.1.1.1";
            // IDs n4 and n2 exist only in the largest mix, so the smaller ones also cover dangling
            // AI and selected nodes.
            s.ai_node = "n4";
            s.selected_node = "n2";
            for (int g = 0; g < groups; g++) {
              // Alternate: several nodes, one node, none (main or not), unknown IDs.
              std::vector<std::string> nodes;
              if (g % 4 == 0) nodes = {"n1", "n4", "n6"};
              if (g % 4 == 1) nodes = {"n3"};
              if (g % 4 == 3) nodes = {"gone"};
              s.groups.push_back(group("g" + std::to_string(g), "Group", {"com.group" + std::to_string(g)},
                                       nodes, g % 4 == 2));
            }
            UIDTable table = loadUIDTable(s);
            TunSpec tun = tunSpecFor(resolveUIDs(table, s.apps), s, table);
            auto gen = test::generateChecked(mixes[m], mode, ai, s, tun);
            EXPECT_EQ(gen.r.GroupOut.size(), static_cast<size_t>(groups));
            runs++;
          }
        }
      }
    }
  }
  ::unsetenv("ZELK_PKGLIST");
  // Guards against a sweep that skips everything. With two usable mixes without AI and three with
  // it, the loops give 3 * 3 * 8 * 5 = 360 runs.
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace zelk

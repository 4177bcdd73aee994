// Rule set generator: golden restore texts for representative plans, and the
// ordering rules that a golden text alone does not make obvious.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/gostr.h"
#include "controller/steering/netfilter.h"
#include "golden_plans.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace golden;

// getline drops the line ends and yields no extra empty line after a final newline, so back() is
// the last real line of a rule text. The tests below rely on that when they look for COMMIT.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Index of the first line equal to want, -1 when absent.
int indexOf(const std::vector<std::string>& lines, const std::string& want) {
  auto it = std::find(lines.begin(), lines.end(), want);
  return it == lines.end() ? -1 : int(it - lines.begin());
}

int countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  // rfind with position 0 can only match at the very start, which makes it a starts-with test that
  // does not search the rest of the line.
  return int(std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// ZELK_UPDATE_GOLDEN=1 rewrites the golden files from the generator; every
// changed line must then be reviewed by hand before it is committed.
TEST(GenRules, GoldenTexts) {
  // Only the presence of the variable counts, so even ZELK_UPDATE_GOLDEN=0 rewrites the files.
  bool update = std::getenv("ZELK_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : goldenCases()) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, so renaming a case means renaming its golden file
    // too.
    std::string path = test::srcPath("tests/controller/steering/golden/" + c.name + ".rules");
    std::string got = GenRules(c.v6, c.plan);
    if (update) {
      test::writeFileOrDie(path, got);
      // Nothing is compared in an update run, so its passing says nothing about the rules.
      continue;
    }
    // A missing file yields the placeholder, so the comparison fails and prints the generated text
    // instead of passing silently.
    std::string want = test::readFileOr(path, "<missing golden file>");
    EXPECT_EQ(got, want) << "golden " << path;
  }
}

// Two calls in one process must agree, which would catch output that depends on state left by an
// earlier call.
TEST(GenRules, SameTextForSamePlan) {
  for (const auto& c : goldenCases()) {
    EXPECT_EQ(GenRules(c.v6, c.plan), GenRules(c.v6, c.plan)) << c.name;
  }
}

TEST(GenRules, HookOrderOfSections) {
  // Every restore text inserts its hooks at position 1: the section order
  // decides which hook ends up first in each built-in chain.
  struct Case {
    std::string name;
    RulePlan plan;
    std::vector<std::string> natHooks;  // in the order the text writes them
  };
  RulePlan tp = tproxyFull();
  RulePlan rd = redirectPlan();
  RulePlan tn = tunWhitelist();
  std::vector<Case> cases = {
      {"tproxy", tp, {"ZELK_NSH", "ZELK_DNS", "ZELK_AI", "ZELK_TG"}},
      {"redirect", rd, {"ZELK_NAT", "ZELK_AI", "ZELK_TG"}},
      {"tun", tn, {"ZELK_NSH", "ZELK_AI", "ZELK_TG"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = linesOf(GenRules(false, c.plan));
    std::vector<std::string> nat;
    for (const auto& l : lines) {
      if (l.rfind("-I OUTPUT 1 -j ", 0) == 0) {
        // 15 is the length of "-I OUTPUT 1 -j ", so the rest of the line is the chain name.
        std::string ch = l.substr(15);
        // OUTPUT exists in several tables and an insert line does not say which one it belongs to,
        // so hooks outside nat are excluded by name. A new OUTPUT hook in another table has to be
        // added here, or it would be counted as a nat hook.
        if (ch != "ZELK_OUT" && ch != "ZELK_TSH" && ch != "ZELK_FLT") nat.push_back(ch);
      }
    }
    EXPECT_EQ(nat, c.natHooks);
    // The filter hooks close the text.
    ASSERT_GE(lines.size(), 3u);
    // The fixed offsets from the end need at least three lines; with fewer, the unsigned
    // subtraction would wrap around, which the assertion above prevents.
    EXPECT_EQ(lines[lines.size() - 3], "-I OUTPUT 1 -j ZELK_FLT");
    EXPECT_EQ(lines[lines.size() - 2], "-I INPUT 1 -j ZELK_IN");
    EXPECT_EQ(lines.back(), "COMMIT");
  }
}

// An empty whitelist selects nobody and produces no rule. In a blacklist the RETURN lines must
// come before the range rule, since the first match decides and a listed app would otherwise be
// captured. Global mode ignores the uid list. The range starts at 1, so uid 0 is not matched.
TEST(GenRules, AppSelection) {
  struct Case {
    std::string appMode;
    std::vector<int> uids;
    std::vector<std::string> want;  // ZELK_OUT jump lines of the selection
  };
  std::vector<Case> cases = {
      {"whitelist", {}, {}},
      {"whitelist", {10001, 10002},
       {"-A ZELK_OUT -m owner --uid-owner 10001 -j ZELK_APP",
        "-A ZELK_OUT -m owner --uid-owner 10002 -j ZELK_APP"}},
      {"blacklist", {10001, 10002},
       {"-A ZELK_OUT -m owner --uid-owner 10001 -j RETURN",
        "-A ZELK_OUT -m owner --uid-owner 10002 -j RETURN",
        "-A ZELK_OUT -m owner --uid-owner 1-2147483647 -j ZELK_APP"}},
      {"global", {10001}, {"-A ZELK_OUT -m owner --uid-owner 1-2147483647 -j ZELK_APP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appMode + " " + std::to_string(c.uids.size()));
    RulePlan p;
    p.mode = "tproxy";
    p.appMode = c.appMode;
    p.uids = c.uids;
    std::vector<std::string> got;
    for (const auto& l : linesOf(GenRules(false, p))) {
      if (l.rfind("-A ZELK_OUT -m owner --uid-owner ", 0) == 0) got.push_back(l);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(GenRules, DirectNets) {
  struct Case {
    std::string name;
    bool v6;
    bool lanProxy;
    std::vector<std::string> direct;
    std::vector<std::string> want;
  };
  std::vector<std::string> all4 = {"0.0.0.0/8",      "10.0.0.0/8",    "100.64.0.0/10",
                                   "127.0.0.0/8",    "169.254.0.0/16", "172.16.0.0/12",
                                   "192.0.0.0/24",   "192.168.0.0/16", "198.18.0.0/15",
                                   "224.0.0.0/4",    "240.0.0.0/4"};
  std::vector<std::string> lan4 = {"0.0.0.0/8",    "127.0.0.0/8",  "169.254.0.0/16",
                                   "192.0.0.0/24", "198.18.0.0/15", "224.0.0.0/4",
                                   "240.0.0.0/4"};
  std::vector<std::string> lan6 = {"::/128",     "::1/128",   "::ffff:0:0/96",
                                   "64:ff9b:1::/48", "fe80::/10", "ff00::/8"};
  // Takes its lists by value, so all4, lan4 and lan6 stay unchanged for the other cases.
  auto plus = [](std::vector<std::string> v, std::vector<std::string> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  std::vector<Case> cases = {
      {"v4 plain", false, false, {}, all4},
      {"v4 lan proxy", false, true, {}, lan4},
      {"v4 duplicate reserved", false, false, {"10.0.0.0/8", "203.0.113.0/24"},
       plus(all4, {"203.0.113.0/24"})},
      {"v4 lan entry comes back last", false, true, {"10.0.0.0/8"}, plus(lan4, {"10.0.0.0/8"})},
      {"families kept apart v4", false, false, {"2001:db8::/32", "203.0.113.0/24"},
       plus(all4, {"203.0.113.0/24"})},
      {"families kept apart v6", true, true, {"2001:db8::/32", "203.0.113.0/24", "2001:db8::/32"},
       plus(lan6, {"2001:db8::/32"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RulePlan p;
    p.lanProxy = c.lanProxy;
    p.directCIDRs = c.direct;
    EXPECT_EQ(directNets(c.v6, p), c.want);
  }
}

// Ports derive from the plan: three xray instances give 17900 to 17902, and groups 0 and 6 give
// 17880 and 17886, that is 17880 plus the group number. 17892 and the pair 17897 and 17898 are
// expected for TCP only. The comparison is order-sensitive.
TEST(GenRules, GuardPorts) {
  struct Case {
    std::string name;
    RulePlan plan;
    std::vector<int> tcp, udp;
  };
  RulePlan none;
  none.mode = "redirect";
  RulePlan xray3 = none;
  xray3.xrayCount = 3;
  RulePlan tp;
  tp.mode = "tproxy";
  // Groups 0 and 6 have no uids here, yet their ports are still expected in both lists.
  tp.groups = {{0, {}}, {6, {}}};
  tp.aiUIDs = {10300};
  std::vector<Case> cases = {
      {"no xray", none, {17891, 17892}, {17891}},
      {"three xray", xray3, {17891, 17892, 17900, 17901, 17902}, {17891, 17900, 17901, 17902}},
      {"tproxy groups ai", tp, {17891, 17892, 17890, 17880, 17886, 17897, 17898},
       {17891, 17890, 17880, 17886}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardPorts g = guardPorts(c.plan);
    EXPECT_EQ(g.tcp, c.tcp);
    EXPECT_EQ(g.udp, c.udp);
  }
}

TEST(GenRules, GroupMarks) {
  // The marks are odd multiples of 0x1000000, (2 * i + 3) of them for group i: group 0 gives 3 and
  // group 6 gives 15, or 0xf. Being odd keeps the lowest of these bits set, so a rule testing
  // 0x1000000/0x1000000 matches them as well.
  const std::vector<std::string> want = {"0x3000000", "0x5000000", "0x7000000", "0x9000000",
                                         "0xb000000", "0xd000000", "0xf000000"};
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ(markText(groupMark(i)), want[i]);
    EXPECT_TRUE(groupMark(i) & mainMark) << i;
  }
  // Group 6 has all four mark bits set, so its mark equals the mask covering the bits of the seven
  // marks. Following the same pattern, an eighth group would need 0x11000000, which lies outside
  // that mask.
  EXPECT_EQ(groupMark(6), coreClearMask);
}

TEST(GenRules, SevenGroupsTProxyOrder) {
  RulePlan p;
  p.mode = "tproxy";
  p.appMode = "whitelist";
  p.uids = {10123};
  for (int i = 0; i < 7; i++) p.groups.push_back({i, {10400 + i}});
  auto lines = linesOf(GenRules(false, p));
  // Two chains are declared for each group, hence 14 for seven groups.
  EXPECT_EQ(countPrefix(lines, ":ZELK_G"), 14);
  std::vector<std::string> pre;
  for (const auto& l : lines) {
    if (l.rfind("-A ZELK_PRE ", 0) == 0) pre.push_back(l);
  }
  // Seven groups plus the main port make eight rules per protocol, 16 in total. This has to be an
  // assertion, since the code below indexes up to 15.
  ASSERT_EQ(pre.size(), 16u);
  // The first half holds the TCP rules and the second half the UDP rules, so k and k + 8 are the
  // same position in the two blocks.
  for (size_t k = 0; k < 8; k++) {
    EXPECT_NE(pre[k].find("-p tcp"), std::string::npos) << pre[k];
    EXPECT_NE(pre[k + 8].find("-p udp"), std::string::npos) << pre[k + 8];
  }
  // The main rule closes each block, right after group 6. No mask is given after --mark, so the
  // whole mark is compared and a group mark such as 0xf000000 does not match 0x1000000 even though
  // it contains that bit.
  EXPECT_EQ(pre[7],
            "-A ZELK_PRE -i lo -p tcp -m mark --mark 0x1000000 -j TPROXY --on-port 17890 "
            "--tproxy-mark 0x1000000/0xffffffff");
  EXPECT_EQ(pre[6],
            "-A ZELK_PRE -i lo -p tcp -m mark --mark 0xf000000 -j TPROXY --on-port 17886 "
            "--tproxy-mark 0xf000000/0xffffffff");
  EXPECT_EQ(pre[15],
            "-A ZELK_PRE -i lo -p udp -m mark --mark 0x1000000 -j TPROXY --on-port 17890 "
            "--tproxy-mark 0x1000000/0xffffffff");
}

TEST(GenRules, MarkingChainEdges) {
  // DNS-only IPv6 carries only DNS, even with QUIC blocking on; a broken UDP
  // path returns UDP DNS unmarked (it goes through the nat capture instead).
  struct Case {
    std::string name;
    bool v6;
    RulePlan plan;
    std::vector<std::string> app;  // the ZELK_APP rules
  };
  RulePlan dnsonly;
  dnsonly.mode = "tproxy";
  dnsonly.appMode = "global";
  dnsonly.ipv6 = "dnsonly";
  dnsonly.blockQUIC = true;
  RulePlan broken;
  broken.mode = "tproxy";
  broken.appMode = "global";
  broken.udpBroken = true;
  broken.lanProxy = true;
  // DNS rules have to precede the direct networks, otherwise a query to a resolver inside one of
  // them would be returned before reaching its DNS rule.
  std::vector<std::string> brokenApp = {"-A ZELK_APP -p udp --dport 53 -j RETURN",
                                        "-A ZELK_APP -p tcp --dport 53 -j ZELK_MARK"};
  // Taken from directNets, whose content has its own test, so this case checks only placement.
  // With lanProxy on it adds seven networks, which makes 11 rules in total.
  for (auto n : directNets(false, broken)) brokenApp.push_back("-A ZELK_APP -d " + n + " -j RETURN");
  brokenApp.push_back("-A ZELK_APP -p tcp -j ZELK_MARK");
  brokenApp.push_back("-A ZELK_APP -p udp -j ZELK_MARK");
  std::vector<Case> cases = {
      {"dnsonly", true, dnsonly,
       {"-A ZELK_APP -p udp --dport 53 -j ZELK_MARK", "-A ZELK_APP -p tcp --dport 53 -j ZELK_MARK"}},
      {"udp broken", false, broken, brokenApp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& l : linesOf(GenRules(c.v6, c.plan))) {
      if (l.rfind("-A ZELK_APP ", 0) == 0) got.push_back(l);
    }
    EXPECT_EQ(got, c.app);
  }
}

TEST(GenRules, SectionsPerFamilyAndState) {
  // Which tables/hooks a text holds, as a compact signature.
  auto signature = [](const std::string& text) {
    std::string sig;
    for (const auto& l : linesOf(text)) {
      // Keeps the word after the last blank, so "-I OUTPUT 1 -j ZELK_OUT" contributes ZELK_OUT.
      // The text's order is preserved, so a moved section fails as well as a missing one.
      if (l.rfind("-I ", 0) == 0) sig += l.substr(l.rfind(' ') + 1) + " ";
    }
    return trimSpace(sig);
  };
  RulePlan tp;
  tp.mode = "tproxy";
  tp.appMode = "whitelist";
  tp.uids = {10123};
  tp.aiUIDs = {10300};
  tp.tgUIDs = {10500};
  tp.dnsViaNAT = true;
  RulePlan tpNoNat6 = tp;
  tpNoNat6.noNat6 = true;
  RulePlan rd = tp;
  rd.mode = "redirect";
  RulePlan tn = tp;
  tn.mode = "tun";
  RulePlan tnBlack = tn;
  tnBlack.appMode = "blacklist";
  struct Case {
    std::string name;
    bool v6;
    RulePlan plan;
    // Replaces the plan's own ipv6 value, which lets one plan serve several rows.
    std::string ipv6;
    std::string want;
  };
  // The v6 texts never hook ZELK_AI or ZELK_TG, although the plans list uids for both. Blocked
  // IPv6 keeps only the filter hooks, noNat6 drops ZELK_NSH and ZELK_DNS, and a blacklist in tun
  // mode has no ZELK_TSH.
  std::vector<Case> cases = {
      {"tproxy v4", false, tp, "block",
       "ZELK_OUT ZELK_PRE ZELK_NSH ZELK_DNS ZELK_AI ZELK_TG ZELK_FLT ZELK_IN"},
      {"tproxy v6 proxy", true, tp, "proxy", "ZELK_OUT ZELK_PRE ZELK_NSH ZELK_DNS ZELK_FLT ZELK_IN"},
      {"tproxy v6 proxy no nat6", true, tpNoNat6, "proxy", "ZELK_OUT ZELK_PRE ZELK_FLT ZELK_IN"},
      {"tproxy v6 dnsonly", true, tp, "dnsonly",
       "ZELK_OUT ZELK_PRE ZELK_NSH ZELK_DNS ZELK_FLT ZELK_IN"},
      {"tproxy v6 block", true, tp, "block", "ZELK_FLT ZELK_IN"},
      {"redirect v4", false, rd, "proxy", "ZELK_NAT ZELK_AI ZELK_TG ZELK_FLT ZELK_IN"},
      {"redirect v6 proxy", true, rd, "proxy", "ZELK_NAT ZELK_FLT ZELK_IN"},
      {"redirect v6 block", true, rd, "block", "ZELK_FLT ZELK_IN"},
      {"tun v4", false, tn, "proxy", "ZELK_TSH ZELK_NSH ZELK_AI ZELK_TG ZELK_FLT ZELK_IN"},
      {"tun v6 proxy", true, tn, "proxy", "ZELK_TSH ZELK_NSH ZELK_FLT ZELK_IN"},
      {"tun v6 proxy no nat6", true,
       [&] { RulePlan p = tn; p.noNat6 = true; return p; }(), "proxy", "ZELK_TSH ZELK_FLT ZELK_IN"},
      {"tun blacklist v4", false, tnBlack, "proxy", "ZELK_NSH ZELK_AI ZELK_TG ZELK_FLT ZELK_IN"},
  };
  // Copied on purpose, because the loop body changes the plan.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.plan.ipv6 = c.ipv6;
    EXPECT_EQ(signature(GenRules(c.v6, c.plan)), c.want);
  }
}

TEST(GenRules, FilterSelectionList) {
  // The ZELK_FSEL rules and whether anything jumps to them.
  struct Case {
    std::string name;
    bool v6;
    RulePlan plan;
    std::vector<std::string> fsel;
    // One jump is expected per selected uid: 10123 from the whitelist plus 10400 and 10401 from
    // group 3 give 3. Global mode needs a single jump, and an empty list none.
    int jumps;
  };
  RulePlan tunGlobal;
  tunGlobal.mode = "tun";
  tunGlobal.appMode = "global";
  RulePlan tunQUIC = tunGlobal;
  tunQUIC.blockQUIC = true;
  RulePlan rd;
  rd.mode = "redirect";
  rd.appMode = "whitelist";
  rd.uids = {10123};
  rd.ipv6 = "proxy";
  rd.directCIDRs = {"2001:db8::/32"};
  rd.groups = {{3, {10400, 10401}}};
  RulePlan rdBlock = rd;
  rdBlock.ipv6 = "block";
  std::vector<std::string> rdV6;
  // DNS and the direct networks must return before the final reject, which would otherwise catch
  // their UDP too. The blocked variant below has no DNS exception.
  rdV6.push_back("-A ZELK_FSEL -p udp --dport 53 -j RETURN");
  for (auto n : directNets(true, rd)) rdV6.push_back("-A ZELK_FSEL -d " + n + " -p udp -j RETURN");
  rdV6.push_back("-A ZELK_FSEL -p udp -j REJECT");
  std::vector<std::string> rdBlockV6;
  for (auto n : directNets(true, rd)) rdBlockV6.push_back("-A ZELK_FSEL -d " + n + " -j RETURN");
  // tcp-reset is valid only for TCP, so it needs its own rule, and that rule must come first:
  // after the general REJECT it would never be reached.
  rdBlockV6.push_back("-A ZELK_FSEL -p tcp -j REJECT --reject-with tcp-reset");
  rdBlockV6.push_back("-A ZELK_FSEL -j REJECT");
  std::vector<Case> cases = {
      {"tun global empty", false, tunGlobal, {}, 0},
      {"tun global quic", false, tunQUIC, {"-A ZELK_FSEL -p udp --dport 443 -j REJECT"}, 1},
      {"redirect v6 proxy", true, rd, rdV6, 3},
      {"redirect v6 block", true, rdBlock, rdBlockV6, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = linesOf(GenRules(c.v6, c.plan));
    std::vector<std::string> fsel;
    int jumps = 0;
    for (const auto& l : lines) {
      if (l.rfind("-A ZELK_FSEL ", 0) == 0) fsel.push_back(l);
      if (l.rfind("-A ZELK_FLT ", 0) == 0 && hasSuffix(l, "-j ZELK_FSEL")) jumps++;
    }
    EXPECT_EQ(fsel, c.fsel);
    EXPECT_EQ(jumps, c.jumps);
    // The chain must be declared even when it has no rules. iptables-restore empties a declared
    // user chain, so rules from an earlier text do not linger in it.
    EXPECT_NE(indexOf(lines, ":ZELK_FSEL - [0:0]"), -1);
  }
}

}  // namespace
}  // namespace zelk

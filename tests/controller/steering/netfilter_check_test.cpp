// Rule checks, counters, listings and the foreign-rule cleaners against real
// tables inside network namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/gostr.h"
#include "controller/steering/netfilter.h"
#include "controller/steering/netfilter_apply.h"
#include "controller/steering/netfilter_check.h"
#include "nftest.h"

namespace zelk {
namespace {

using namespace nftest;

// Pins how a saved rule line is cut into words: blanks outside quotes separate words and runs of
// them collapse, quotes group text and are dropped, and a backslash keeps the next character
// literally. An empty quoted string must survive as an empty word, or the option before it would
// lose its argument.
TEST(SplitRuleWords, HonoursQuotesAndEscapes) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"-A OUTPUT -o lo -j REJECT", {"-A", "OUTPUT", "-o", "lo", "-j", "REJECT"}},
      {"-A OUTPUT -m comment --comment \"foo bar\" -j X",
       {"-A", "OUTPUT", "-m", "comment", "--comment", "foo bar", "-j", "X"}},
      {"-A OUTPUT -m comment --comment \"say \\\"hi\\\" \\\\ now\" -j X",
       {"-A", "OUTPUT", "-m", "comment", "--comment", "say \"hi\" \\ now", "-j", "X"}},
      {"-A OUTPUT -m comment --comment \"it\\'s\"", {"-A", "OUTPUT", "-m", "comment", "--comment", "it's"}},
      {"  -A   X  ", {"-A", "X"}},
      {"--comment \"\" -j X", {"--comment", "", "-j", "X"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitRuleWords(c.line), c.want) << c.line;
}

// Base plan with AI, Telegram and DNS capture switched on together, so that a test can take any of
// their hooks away afterwards. Tests overwrite uids or appMode where they need another selection.
RulePlan checkPlan(const std::string& mode) {
  RulePlan p;
  p.mode = mode;
  p.appMode = "whitelist";
  p.uids = {10123};
  p.ipv6 = "proxy";
  p.aiUIDs = {10300};
  p.tgUIDs = {10500};
  p.tgRelay = true;
  p.dnsViaNAT = true;
  return p;
}

struct PresentCase {
  std::string name;
  std::string mode;
  std::string between;     // shell commands after the apply
  std::string ipScript;    // replacement of the ip tool; "" keeps it
  std::string iptScript;   // replacement of iptables; "" keeps it
  // Passed to RulesPresent only; checkPlan installs the three features regardless. That is why the
  // same flushed nat table is a loss when one flag is set and acceptable when none is.
  bool ai, tg, dns;
  bool want;
};

// gtest finds this by argument lookup and prints the case name on failure instead of a dump of the
// struct's bytes.
void PrintTo(const PresentCase& c, std::ostream* os) { *os << c.name; }

// Besides plain removals, two cases pin what happens when a check cannot be made: with the ip tool
// exiting 127, or iptables exiting 4 on -C, the rule really has been deleted, yet the expected
// answer is still true. A failed query must not be taken for a missing rule.
std::vector<PresentCase> presentCases() {
  // Flushing OUTPUT removes the jumps but leaves the ZELK chains themselves in the nat table, so
  // looking for the chains alone would not notice the loss.
  const std::string flushNat = "iptables -t nat -F OUTPUT";
  return {
      {"all installed", "tproxy", "", "", "", true, true, true, true},
      {"nat flushed with AI", "tproxy", flushNat, "", "", true, false, false, false},
      {"nat flushed with Telegram", "tproxy", flushNat, "", "", false, true, false, false},
      {"nat flushed with DNS", "tproxy", flushNat, "", "", false, false, true, false},
      {"nat flushed, mangle hooks remain", "tproxy", flushNat, "", "", false, false, false, true},
      {"mangle OUTPUT hook gone", "tproxy", "iptables -t mangle -D OUTPUT -j ZELK_OUT", "", "",
       false, false, false, false},
      {"PREROUTING hook gone", "tproxy", "iptables -t mangle -F PREROUTING", "", "", false, false,
       false, false},
      {"fwmark rule gone", "tproxy", "ip rule del fwmark 0x1000000/0x1000000 lookup 20250", "", "",
       false, false, false, false},
      {"ip tool missing", "tproxy", "ip rule del fwmark 0x1000000/0x1000000 lookup 20250",
       "exit 127", "", false, false, false, true},
      {"filter hook gone", "tproxy", "iptables -D OUTPUT -j ZELK_FLT", "", "", false, false, false,
       false},
      {"iptables busy", "tproxy", "iptables -D OUTPUT -j ZELK_FLT", "",
       "case \"$*\" in *-C*) echo 'lock busy'; exit 4;; esac; exec /usr/sbin/iptables-nft \"$@\"",
       false, false, false, true},
      {"redirect installed", "redirect", "", "", "", true, true, false, true},
      {"redirect nat hook gone", "redirect", "iptables -t nat -D OUTPUT -j ZELK_NAT", "", "", false,
       false, false, false},
      {"tun checks only the filter hook", "tun",
       "iptables -t mangle -F OUTPUT; iptables -t nat -D OUTPUT -j ZELK_NSH", "", "", false, false,
       false, true},
      {"tun filter hook gone", "tun", "iptables -D OUTPUT -j ZELK_FLT", "", "", false, false, false,
       false},
  };
}

class RulesPresentCheck : public ::testing::TestWithParam<PresentCase> {};

TEST_P(RulesPresentCheck, Detects) {
  ZELK_REQUIRE_ROOT();
  const auto& c = GetParam();
  test::inNetns([&] {
    RunDir rd;
    RulePlan p = checkPlan(c.mode);
    if (c.mode == "tun") p.tunnelNet = "";
    ASSERT_FALSE(ApplyRules(fullCaps(), false, p).err);
    // The order matters: the apply and these commands need the real tools, so the replacements go
    // in last and affect only the RulesPresent call.
    if (!c.between.empty()) sh(c.between);
    if (!c.ipScript.empty()) overrideFile("/usr/bin/ip", c.ipScript);
    if (!c.iptScript.empty()) overrideAlternative("iptables", c.iptScript);
    EXPECT_EQ(RulesPresent(c.mode, c.ai, c.tg, c.dns), c.want);
  });
}

// gtest accepts only letters, digits and underscores in parameter names, and they must be unique
// within the suite. Here "nat flushed with AI" becomes "nat_flushed_with_AI"; case names that
// differ only in punctuation would collide.
std::string caseName(std::string name) {
  for (auto& ch : name) {
    // The cast is needed because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Hooks, RulesPresentCheck, ::testing::ValuesIn(presentCases()),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(RuleCounters, OwnerCountersAndListings) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    setupUplink();
    // Before the apply no rule exists, which is reported as -1. It has to stay distinct from 0,
    // the value of an installed rule that has seen no packets.
    EXPECT_EQ(ownerCounter("iptables", "mangle", "ZELK_OUT", 10123), -1);
    EXPECT_EQ(ownerCounterNeedle("iptables", "mangle", "ZELK_OUT", "x"), -1);
    EXPECT_EQ(aiCounter(), -1);
    EXPECT_EQ(hookOrder("iptables", "mangle", "NO_SUCH_CHAIN"), "");
    RulePlan p = checkPlan("tproxy");
    // 11012 would also match the listing text of 110123 without a boundary.
    p.uids = {11012, 110123};
    ASSERT_FALSE(ApplyRules(fullCaps(), false, p).err);
    EXPECT_EQ(aiCounter(), 0);
    // These four datagrams give the count of 4 expected below for 110123, while 11012 has to stay
    // at 0 although its digits begin the longer uid.
    EXPECT_EQ(runAs(110123, 110123, [] { return udpSend("203.0.113.5", 5000, 4); }), kReplied);
    EXPECT_EQ(runAs(10300, 10300, [] { return tcpPing("203.0.113.5", 443, 300); }), kRefused);
    EXPECT_EQ(ownerCounter("iptables", "mangle", "ZELK_OUT", 110123), 4);
    EXPECT_EQ(ownerCounter("iptables", "mangle", "ZELK_OUT", 11012), 0);
    EXPECT_EQ(ownerCounterNeedle("iptables", "mangle", "ZELK_OUT", "owner UID match 110123"), 4);
    EXPECT_EQ(aiCounter(), 1);  // the AI app's SYN, redirected to the (closed) router port
    EXPECT_TRUE(ownerRuleExists("iptables", "mangle", "ZELK_OUT", 110123));
    EXPECT_TRUE(ownerRuleExists("iptables", "mangle", "ZELK_OUT", 11012));
    // The uid must match as a whole number on both sides: 1101 is the start of both installed
    // uids, and 1012 is the end of 11012 and the middle of 110123.
    EXPECT_FALSE(ownerRuleExists("iptables", "mangle", "ZELK_OUT", 1101));
    EXPECT_FALSE(ownerRuleExists("iptables", "mangle", "ZELK_OUT", 1012));
    EXPECT_FALSE(ownerRuleExists("iptables", "mangle", "NO_SUCH_CHAIN", 11012));
    EXPECT_EQ(hookOrder("iptables", "mangle", "PREROUTING"), "-A PREROUTING -j ZELK_PRE");
    // The order is the reverse of the restore text: each hook is inserted at position 1, so
    // ZELK_NSH, written first, ends up last and ZELK_TG first.
    EXPECT_EQ(hookOrder("iptables", "nat", "OUTPUT"),
              "-A OUTPUT -j ZELK_TG\n-A OUTPUT -j ZELK_AI\n-A OUTPUT -j ZELK_DNS\n"
              "-A OUTPUT -j ZELK_NSH");
    EXPECT_NE(routeTable(false).find("local"), std::string::npos);
    EXPECT_NE(routeTable(true).find("local"), std::string::npos);
  });
}

TEST(RuleCounters, CatchAllNeedleInGlobalMode) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    setupUplink();
    RulePlan p = checkPlan("redirect");
    p.appMode = "global";
    ASSERT_FALSE(ApplyRules(fullCaps(), false, p).err);
    // Uid 10777 is in none of the plan's lists, so only the range rule can account for its
    // connection. The nat table sees just the first packet of a connection, hence a count of 1.
    EXPECT_EQ(runAs(10777, 10777, [] { return tcpPing("203.0.113.5", 80, 300); }), kRefused);
    EXPECT_EQ(ownerCounterNeedle("iptables", "nat", "ZELK_NAT", "owner UID match 1-2147483647"),
              1);
  });
}

TEST(ForeignHooks, NamesOtherProgramsInterception) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    ASSERT_FALSE(ApplyRules(fullCaps(), false, checkPlan("tproxy")).err);
    // The hooks just installed by ApplyRules must not be reported as foreign.
    EXPECT_TRUE(foreignHooks().empty());
    sh("iptables -t mangle -N other_chain; iptables -t mangle -A OUTPUT -j other_chain;"
       "iptables -t mangle -N bw_OUTPUT; iptables -t mangle -A OUTPUT -j bw_OUTPUT;"
       "iptables -t nat -A OUTPUT -p tcp -m comment --comment \"foo bar\" -j REDIRECT --to-ports 1234;"
       "iptables -t nat -N oem_nat; iptables -t nat -A PREROUTING -p tcp -j oem_nat;"
       "iptables -t nat -A PREROUTING -p tcp -d 10.1.1.1 -j DNAT --to-destination 10.2.2.2;"
       "iptables -t mangle -A PREROUTING -j other_chain");
    // Expected naming: a jump gives its chain, a rule with a comment gives the comment's first
    // word (foo from "foo bar"), and a bare target gives the target name. The second jump to
    // other_chain adds no duplicate, and bw_OUTPUT and oem_nat are left out.
    EXPECT_EQ(foreignHooks(), (std::vector<std::string>{"other_chain", "foo", "DNAT"}));
  });
}

TEST(CleanLoopbackRejects, DeletesOnlyForeignBlocksOfGivenUids) {
  ZELK_REQUIRE_ROOT();
  struct Rule {
    std::string tool;
    std::string chain;
    std::string matches;  // after "-A <chain>"
    bool byUids;       // deleted by cleanLoopbackRejects({10123, 10200})
    bool byExcept;     // deleted by cleanLoopbackRejectsExcept({10123, 10200}) afterwards
  };
  // Each row that neither call deletes differs from a deletable one in a single respect: an ACCEPT
  // target, a uid range, uid 1000, an interface other than lo, or a ZELK chain. Uid 10124 sits
  // next to a listed uid to catch loose matching.
  std::vector<Rule> rules = {
      {"iptables", "OUTPUT",
       "-o lo -p tcp -m owner --uid-owner 10123 -m comment --comment \"blocks local\" -j REJECT", true,
       false},
      {"iptables", "OUTPUT", "-d 127.0.0.1/32 -m owner --uid-owner 10200 -j DROP", true, false},
      {"iptables", "OUTPUT", "-d 127.0.0.1/32 -m owner --uid-owner 10124 -j DROP", false, true},
      {"iptables", "OUTPUT", "-o lo -m owner --uid-owner 10123 -j ACCEPT", false, false},
      {"iptables", "OUTPUT", "-o lo -m owner --uid-owner 10000-19999 -j REJECT", false, false},
      {"iptables", "OUTPUT", "-o lo -m owner --uid-owner 1000 -j REJECT", false, false},
      {"iptables", "OUTPUT", "-o eth0 -m owner --uid-owner 10123 -j REJECT", false, false},
      {"iptables", "ZELK_FLT", "-o lo -p tcp -m owner --uid-owner 10123 -j REJECT", false, false},
      {"iptables", "fw_blocks", "-o lo -m owner --uid-owner 10555 -j DROP", false, true},
      {"ip6tables", "OUTPUT", "-d ::1/128 -p tcp -m owner --uid-owner 10123 -j REJECT", true, false},
  };
  test::inNetns([&] {
    RunDir rd;
    // ApplyRules is not run here, so both chains must be created by hand before rules can be
    // appended to them.
    sh("iptables -N ZELK_FLT; iptables -N fw_blocks");
    for (const auto& r : rules) {
      int rc = 0;
      std::string out = sh(r.tool + " -A " + r.chain + " " + r.matches, &rc);
      ASSERT_EQ(rc, 0) << out;
    }
    // Compares by parts because the save text can differ from what was typed, for instance by
    // adding a reject type after -j REJECT.
    auto present = [&](const Rule& r) {
      std::string saved = sh(r.tool + "-save -t filter");
      // 12 is the length of "--uid-owner " with its trailing blank.
      std::string uidText = r.matches.substr(r.matches.find("--uid-owner ") + 12);
      uidText = uidText.substr(0, uidText.find(' '));
      for (const auto& l : split(saved, "\n")) {
        // The loopback comparison keeps two similar rows apart: uid 10123 is rejected in OUTPUT on
        // lo and also on eth0. Without it the surviving eth0 rule would make the deleted lo rule
        // look present.
        if (hasPrefix(l, "-A " + r.chain + " ") && l.find("--uid-owner " + uidText + " ") != std::string::npos &&
            l.find(r.matches.substr(r.matches.rfind("-j "))) != std::string::npos &&
            (l.find(" -o lo ") != std::string::npos) == (r.matches.find("-o lo ") != std::string::npos)) {
          return true;
        }
      }
      return false;
    };
    EXPECT_EQ(cleanLoopbackRejects({}), 0);
    int want = 0;
    // Summing the flags gives the number of deletions expected, 3 here and 2 for the second call,
    // so the table stays the only place to edit.
    for (const auto& r : rules) want += r.byUids;
    EXPECT_EQ(cleanLoopbackRejects({10123, 10200}), want);
    for (const auto& r : rules) EXPECT_EQ(present(r), !r.byUids) << r.chain << " " << r.matches;
    want = 0;
    for (const auto& r : rules) want += r.byExcept;
    // Works on what the first call left, so the blocks of the two listed uids are already gone and
    // only those of 10124 and 10555 remain to be deleted.
    EXPECT_EQ(cleanLoopbackRejectsExcept({10123, 10200}), want);
    for (const auto& r : rules) {
      EXPECT_EQ(present(r), !r.byUids && !r.byExcept) << r.chain << " " << r.matches;
    }
    // This rule's comment contains a blank, so the log line also shows that the quoted text came
    // through in one piece.
    EXPECT_NE(rd.log().find("removed a foreign rule blocking localhost for uid 10123: -A OUTPUT -o "
                            "lo -p tcp -m owner --uid-owner 10123 -m comment --comment \"blocks "
                            "local\" -j REJECT"),
              std::string::npos)
        << rd.log();
  });
}

TEST(RouterSockets, SummarisesTheRouterPort) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    EXPECT_EQ(routerSockets(), "нет соединений");
    Listener router(17896, false);
    // The client runs in the background because serveOne waits for its connection on this thread.
    AsyncClient client(10123, 10123, [] { return tcpTwoRounds("127.0.0.1", 17896, 5000); });
    int conn = -1;
    ASSERT_EQ(router.serveOne(10000, &conn), "127.0.0.1:17896");
    // A loopback connection appears in the socket table twice, once from each end: the client's
    // row carries uid 10123, the other is the router's. With the listening socket that makes three
    // lines. The connection has to stay open until this check is done.
    EXPECT_EQ(routerSockets(),
              "клиент uid 10123: установлено — 1\nроутер: LISTEN — 1\nроутер: установлено — 1");
    EXPECT_TRUE(serveSecondRound(conn));
    ::close(conn);
    EXPECT_EQ(client.wait(), kReplied);
  });
}

TEST(RouterSockets, StateNamesAndCounts) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n";
  // Builds a row in the layout of /proc/net/tcp, where ports and states are hexadecimal: 45E8 is
  // the router port 17896 and 1F90 is 8080.
  auto row = [](const std::string& local, const std::string& remote, const std::string& st,
                const std::string& uid) {
    return "   0: " + local + " " + remote + " " + st + " 00000000:00000000 00:00000000 00000000 " +
           uid + " 0 1 1 0000000000000000 100 0 0 10 0\n";
  };
  struct Case {
    std::string name;
    std::string table;
    std::string want;
  };
  // The last case also fixes the output order: 0C comes before TIME_WAIT although its row is last
  // in the table, and the two TIME_WAIT rows merge into one count. A state without a known name is
  // shown as its raw code.
  std::vector<Case> cases = {
      {"empty", header, "нет соединений"},
      {"other port only", header + row("0100007F:1F90", "00000000:0000", "0A", "0"),
       "нет соединений"},
      {"states and counts",
       header + row("0100007F:45E8", "0100007F:9C40", "06", "0") +
           row("0100007F:45E8", "0100007F:9C41", "06", "0") +
           row("0100007F:9C42", "0100007F:45E8", "03", "10123") +
           row("0100007F:45E8", "0100007F:9C43", "0C", "0"),
       "клиент uid 10123: SYN_RECV (не завершено) — 1\nроутер: 0C — 1\nроутер: TIME_WAIT — 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeRouterSockets(c.table), c.want) << c.name;
}

}  // namespace
}  // namespace zelk

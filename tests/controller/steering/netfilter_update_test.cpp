// In-place update of installed rules, for real inside network namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/steering/netfilter.h"
#include "controller/steering/netfilter_apply.h"
#include "controller/steering/netfilter_check.h"
#include "nftest.h"

namespace zelk {
namespace {

using namespace nftest;

// Gives the cases one common starting plan, so each changes only what it tests. The ids 0, 1 and 2
// in groups reappear in chain names: a group with id 5 gives ZELK_G5 in the live connection test
// below.
RulePlan basePlan(const std::string& mode) {
  RulePlan p;
  p.mode = mode;
  p.appMode = "whitelist";
  p.uids = {10123};
  p.ipv6 = "proxy";
  p.aiUIDs = {10300};
  p.groups = {{0, {10400}}, {1, {10401}}, {2, {10402}}};
  p.dnsViaNAT = true;
  return p;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : split(text, "\n")) {
    // Drops the empty piece after a final line feed, which would otherwise count as a rule line.
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// The first rule lines of a built-in chain.
std::vector<std::string> head(const std::string& tool, const std::string& table,
                              const std::string& chain, size_t n) {
  auto all = lines(hookOrder(tool, table, chain));
  // A chain shorter than n comes back as it is, so the comparison fails and prints what is really
  // there.
  if (all.size() > n) all.resize(n);
  return all;
}

// Only the beginning of the chain is compared; rules after the listed ones are ignored.
struct HookWant {
  std::string tool, table, chain;
  std::vector<std::string> first;  // the chain's first rule lines, in order
};

// One before-and-after scenario. The plan in before is applied with full capabilities, then
// between runs, then after is applied with capsAfter, and the remaining fields are checked against
// the result. Empty lists add no checks.
struct UpdateCase {
  std::string name;
  RulePlan before;
  RulePlan after;
  Caps capsAfter;
  std::string between;                 // shell commands run between the two applies
  std::vector<HookWant> hooks;
  // Plain substrings of the whole dump: "ZELK_AI" also forbids ZELK_AISEL and ZELK_AIF, and a
  // chain name covers its declaration, its rules and the jumps to it.
  std::vector<std::string> gone4, gone6;      // texts absent from iptables-save / ip6tables-save
  std::vector<std::string> present4, present6;
  bool route6 = true;                  // IPv6 policy routing afterwards
  std::string wantV6 = "proxy";
  std::string firstV6 = "proxy";       // IPv6 state of the first apply
  std::string wantLog;                 // "" none
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

// Position 1 puts these jumps ahead of the hooks that the first apply has already installed.
const std::string kForeign =
    "iptables -t mangle -N OTHER_M; iptables -t mangle -I OUTPUT 1 -j OTHER_M;"
    "iptables -t nat -N OTHER_N; iptables -t nat -I OUTPUT 1 -j OTHER_N;"
    "iptables -N OTHER_F; iptables -I OUTPUT 1 -j OTHER_F";

std::vector<UpdateCase> updateCases() {
  Caps full = fullCaps();
  Caps noTP6 = full;
  noTP6.TProxy6 = false;
  std::vector<UpdateCase> cs;
  {
    UpdateCase c;
    c.name = "same plan keeps foreign rules first";
    c.before = c.after = basePlan("tproxy");
    c.capsAfter = full;
    c.between = kForeign;
    // The foreign jumps must stay in front. An update that deleted its hooks and inserted them
    // again at the top would put ZELK_OUT before OTHER_M and fail here.
    c.hooks = {{"iptables", "mangle", "OUTPUT", {"-A OUTPUT -j OTHER_M", "-A OUTPUT -j ZELK_OUT"}},
               {"iptables", "nat", "OUTPUT",
                {"-A OUTPUT -j OTHER_N", "-A OUTPUT -j ZELK_AI", "-A OUTPUT -j ZELK_DNS",
                 "-A OUTPUT -j ZELK_NSH"}},
               {"iptables", "filter", "OUTPUT", {"-A OUTPUT -j OTHER_F", "-A OUTPUT -j ZELK_FLT"}},
               {"iptables", "mangle", "PREROUTING", {"-A PREROUTING -j ZELK_PRE"}}};
    cs.push_back(c);
  }
  {
    UpdateCase c;
    c.name = "AI uids become empty";
    c.before = basePlan("tproxy");
    c.after = c.before;
    c.after.aiUIDs.clear();
    c.capsAfter = full;
    c.gone4 = {"ZELK_AI", "ZELK_AISEL", "ZELK_AIF", "17897"};
    c.gone6 = {"ZELK_AIF"};
    c.present4 = {"-A OUTPUT -j ZELK_FLT", "-A OUTPUT -j ZELK_DNS", "-A ZELK_OUT"};
    cs.push_back(c);
  }
  {
    UpdateCase c;
    c.name = "three groups become two tproxy";
    c.before = basePlan("tproxy");
    c.after = c.before;
    // Drops the last group, id 2 with uid 10402, so the chains ending in 2 must vanish while those
    // of 0 and 1 stay.
    c.after.groups.pop_back();
    c.capsAfter = full;
    c.gone4 = {"ZELK_G2", "ZELK_GM2", "17882"};
    c.gone6 = {"ZELK_G2", "ZELK_GM2"};
    // The leading colon matches the line that declares a chain in the dump, not a rule that jumps
    // to it.
    c.present4 = {":ZELK_G1", ":ZELK_GM1", ":ZELK_G0"};
    cs.push_back(c);
  }
  {
    UpdateCase c;
    c.name = "three groups become two redirect";
    c.before = basePlan("redirect");
    c.after = c.before;
    c.after.groups.pop_back();
    c.capsAfter = full;
    c.gone4 = {"ZELK_NG2", "17872"};
    c.gone6 = {"ZELK_NG2"};
    c.present4 = {":ZELK_NG1", ":ZELK_NG0", "-A OUTPUT -j ZELK_NAT"};
    c.route6 = false;
    cs.push_back(c);
  }
  {
    UpdateCase c;
    c.name = "flushed nat OUTPUT gets its hooks back";
    c.before = c.after = basePlan("tproxy");
    c.capsAfter = full;
    // The flush takes the hooks and the late rule with it and leaves a lone UDP RETURN. The hooks
    // must come back ahead of that rule, or UDP packets would leave the chain before reaching
    // ZELK_DNS.
    c.between = "iptables -t nat -A OUTPUT -j RETURN -m comment --comment \"late rule\";"
                "iptables -t nat -F OUTPUT; iptables -t nat -A OUTPUT -p udp -j RETURN";
    c.hooks = {{"iptables", "nat", "OUTPUT",
                {"-A OUTPUT -j ZELK_AI", "-A OUTPUT -j ZELK_DNS", "-A OUTPUT -j ZELK_NSH",
                 "-A OUTPUT -p udp -j RETURN"}}};
    cs.push_back(c);
  }
  {
    UpdateCase c;
    c.name = "IPv6 proxy becomes block";
    c.before = c.after = basePlan("tproxy");
    // The plan stays the same and only the capability changes, so the switch to block comes from
    // the missing TProxy6 alone.
    c.capsAfter = noTP6;
    c.gone6 = {"ZELK_OUT", "ZELK_PRE", "ZELK_NSH", "ZELK_DNS", "ZELK_G0"};
    c.present6 = {"-A OUTPUT -j ZELK_FLT", "-A ZELK_FSEL -j REJECT"};
    c.present4 = {"-A OUTPUT -j ZELK_OUT"};
    c.route6 = false;
    c.wantV6 = "block";
    cs.push_back(c);
  }
  {
    UpdateCase c;
    c.name = "UDP found broken turns IPv6 dnsonly into block";
    c.before = basePlan("tproxy");
    c.before.ipv6 = "block";
    c.after = c.before;
    c.after.udpBroken = true;
    c.capsAfter = full;
    // With UDP working, a plan that asks for "block" is reported as "dnsonly"; only udpBroken
    // turns that into "block" in the second apply.
    c.firstV6 = "dnsonly";
    c.wantV6 = "block";
    c.route6 = false;
    cs.push_back(c);
  }
  {
    UpdateCase c;
    c.name = "stale hook inserted three times goes every time";
    c.before = basePlan("tproxy");
    c.after = c.before;
    c.after.aiUIDs.clear();
    c.capsAfter = full;
    // Together with the hook from the first apply this makes three equal jumps. Deleting a rule by
    // its text removes one match at a time, and a chain cannot be deleted while a jump to it
    // remains.
    c.between = "iptables -t nat -I OUTPUT -j ZELK_AI; iptables -t nat -I OUTPUT -j ZELK_AI";
    c.gone4 = {"ZELK_AI"};
    cs.push_back(c);
  }
  {
    UpdateCase c;
    c.name = "rejected restore falls back to a fresh apply";
    c.before = c.after = basePlan("tproxy");
    c.capsAfter = full;
    // The restore tool now takes only texts that insert hooks, which the
    // in-place text of an unchanged plan never does.
    c.between = "@override-restore@";
    c.present4 = {"-A OUTPUT -j ZELK_OUT", "-A OUTPUT -j ZELK_FLT"};
    c.wantLog =
        "in-place rules update failed (iptables-restore: exit status 1: refused), reapplying from "
        "scratch";
    cs.push_back(c);
  }
  return cs;
}

class InPlace : public ::testing::TestWithParam<UpdateCase> {};

// Runs both applies of a case and compares return state, hook order, saved rules, policy routing,
// log and record file. A failed ASSERT leaves only the lambda, and nothing after it in the test
// depends on the result.
TEST_P(InPlace, Update) {
  ZELK_REQUIRE_ROOT();
  const auto& c = GetParam();
  test::inNetns([&] {
    RunDir rd;
    auto first = ApplyRules(fullCaps(), true, c.before);  // nothing installed: in-place succeeds too
    ASSERT_FALSE(first.err) << first.err.msg();
    ASSERT_EQ(first.value, c.firstV6);
    // This marker is no shell command. The tool is replaced only after the first apply, which
    // therefore still uses the real one.
    if (c.between == "@override-restore@") {
      overrideAlternative("iptables-restore",
                          "in=$(cat); case \"$in\" in *\"-I OUTPUT\"*) printf '%s\\n' \"$in\" | "
                          "exec /usr/sbin/iptables-nft-restore \"$@\";; esac; echo refused; exit 1");
    } else if (!c.between.empty()) {
      sh(c.between);
    }
    auto [state, err] = ApplyRules(c.capsAfter, true, c.after);
    ASSERT_FALSE(err) << err.msg();
    EXPECT_EQ(state, c.wantV6);
    for (const auto& h : c.hooks) {
      EXPECT_EQ(head(h.tool, h.table, h.chain, h.first.size()), h.first)
          << h.tool << " " << h.table << " " << h.chain;
    }
    // Without a table argument the save tools dump every table in use, so a text in gone4 must be
    // absent from mangle, nat and filter alike.
    std::string save4 = sh("iptables-save"), save6 = sh("ip6tables-save");
    for (const auto& t : c.gone4) EXPECT_EQ(save4.find(t), std::string::npos) << t << "\n" << save4;
    for (const auto& t : c.gone6) EXPECT_EQ(save6.find(t), std::string::npos) << t << "\n" << save6;
    for (const auto& t : c.present4) EXPECT_NE(save4.find(t), std::string::npos) << t << "\n" << save4;
    for (const auto& t : c.present6) EXPECT_NE(save6.find(t), std::string::npos) << t << "\n" << save6;
    // Never a doubled hook.
    for (const auto* save : {&save4, &save6}) {
      for (const auto& l : lines(*save)) {
        if (hasPrefix(l, "-A OUTPUT -j ZELK_") || hasPrefix(l, "-A PREROUTING -j ZELK_") ||
            hasPrefix(l, "-A INPUT -j ZELK_")) {
          EXPECT_EQ(split(*save, "\n" + l + "\n").size(), 2u) << l;
        }
      }
    }
    // The IPv4 expectation follows from the mode, so the redirect case also proves that no policy
    // routing is present.
    EXPECT_EQ(policyRoutingPresent(false), c.after.mode == "tproxy");
    EXPECT_EQ(policyRoutingPresent(true), c.route6);
    if (!c.wantLog.empty()) {
      EXPECT_NE(rd.log().find(c.wantLog), std::string::npos) << rd.log();
    }
    // The records follow the new plan.
    EXPECT_EQ(test::readFileOr(rd.file("iptables.rules")), GenRules(false, c.after));
  });
}

// GoogleTest accepts only letters, digits and underscores here: "AI uids become empty" turns into
// "AI_uids_become_empty". Names must still differ after this replacement.
std::string caseName(std::string name) {
  for (auto& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// The list is built before any test body runs, so updateCases() may only assemble data and must
// not touch the network.
INSTANTIATE_TEST_SUITE_P(Plans, InPlace, ::testing::ValuesIn(updateCases()),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(InPlaceUpdate, SamePlanRestoresOnlyChainContents) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    RulePlan p = basePlan("tproxy");
    // Installed before the tool is replaced, so the record holds only the text of the in-place
    // restore.
    ASSERT_FALSE(ApplyRules(fullCaps(), false, p).err);
    // The restore tool records what it is given.
    overrideAlternative("iptables-restore",
                        "tee -a " + rd.file("restored.txt") +
                            " | exec /usr/sbin/iptables-nft-restore \"$@\"");
    ASSERT_FALSE(restoreInPlace("iptables", GenRules(false, p)));
    std::string restored = test::readFileOr(rd.file("restored.txt"));
    // An insert would mean a hook was added again although it is already in place.
    EXPECT_EQ(restored.find("-I "), std::string::npos) << restored;
    EXPECT_NE(restored.find(":ZELK_OUT - [0:0]"), std::string::npos);
    EXPECT_NE(restored.find("-A ZELK_OUT "), std::string::npos);
  });
}

// Keeps one proxied connection open across a change of plan and then exchanges data on it again.
TEST(InPlaceUpdate, LiveConnectionOfAnAppSurvives) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    setupUplink();
    // Transparent, so it can accept connections addressed to a foreign IP.
    Listener l(17890, true);
    RulePlan p = basePlan("tproxy");
    ASSERT_FALSE(ApplyRules(fullCaps(), false, p).err);
    // The uid is the one listed in the plan, so its traffic is steered. The long wait has to
    // outlast the second apply.
    AsyncClient client(10123, 10123, [] { return tcpTwoRounds("203.0.113.5", 80, 20000); });
    int conn = -1;
    // Passing conn keeps the connection open for the second round; without it serveOne would close
    // it.
    ASSERT_EQ(l.serveOne(10000, &conn), "203.0.113.5:80");
    // A changed plan: another group, no AI, QUIC blocked.
    RulePlan q = p;
    q.groups.push_back({5, {10405}});
    q.aiUIDs.clear();
    q.blockQUIC = true;
    auto [state, err] = ApplyRules(fullCaps(), true, q);
    ASSERT_FALSE(err) << err.msg();
    EXPECT_TRUE(savedContains(false, ":ZELK_G5"));
    // Runs before the close and the wait, since the client returns kReplied only after both
    // rounds.
    EXPECT_TRUE(serveSecondRound(conn));
    ::close(conn);
    EXPECT_EQ(client.wait(), kReplied);
  });
}

}  // namespace
}  // namespace zelk

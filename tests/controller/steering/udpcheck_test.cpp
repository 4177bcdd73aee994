// UDP-through-TPROXY, fake-IP and network checks: listing arithmetic on
// fixtures, and the counters read back from real tables after real packets.
#include "controller/steering/udpcheck.h"

#include <gtest/gtest.h>

#include "controller/steering/netfilter_apply.h"
#include "nftest.h"

namespace zelk {
namespace {

using namespace nftest;

// A "-nvxL" listing as iptables 1.8 (nft) prints it, with the protocol once
// as a number and once as a name.
const std::string kAppListing = R"(Chain ZELK_APP (1 references)
    pkts      bytes target     prot opt in     out     source               destination
       7      420 RETURN     17   --  *      *       0.0.0.0/0            0.0.0.0/0            udp dpt:53
       3      180 ZELK_MARK  6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:53
       2      120 RETURN     0    --  *      *       0.0.0.0/0            198.18.0.0/15
      11      660 ZELK_MARK  6    --  *      *       0.0.0.0/0            0.0.0.0/0
      40     2400 ZELK_MARK  17   --  *      *       0.0.0.0/0            0.0.0.0/0
       5      300 ZELK_MARK  udp  --  *      *       0.0.0.0/0            0.0.0.0/0            udp dpt:53
)";
// Rows cover both protocols and both redirect ports. UDP to 17890 appears once, with protocol
// "udp" and 12 packets. The row of 8 is UDP too but goes to 17880, and the row of 4 goes to 17890
// but is TCP, so a filter that drops either condition gives a different sum.
const std::string kPreListing = R"(Chain ZELK_PRE (1 references)
    pkts      bytes target     prot opt in     out     source               destination
       9      540 TPROXY     6    --  lo     *       0.0.0.0/0            0.0.0.0/0            mark match 0x3000000 TPROXY redirect 0.0.0.0:17880 mark 0x3000000/0xffffffff
       4      240 TPROXY     6    --  lo     *       0.0.0.0/0            0.0.0.0/0            mark match 0x1000000 TPROXY redirect 0.0.0.0:17890 mark 0x1000000/0xffffffff
       8      480 TPROXY     17   --  lo     *       0.0.0.0/0            0.0.0.0/0            mark match 0x3000000 TPROXY redirect 0.0.0.0:17880 mark 0x3000000/0xffffffff
      12      720 TPROXY     udp  --  lo     *       0.0.0.0/0            0.0.0.0/0            mark match 0x1000000 TPROXY redirect 0.0.0.0:17890 mark 0x1000000/0xffffffff
)";

// Each case sums the packet column over the rows that pass the test and contain the texts, so the
// expected value can be added up by hand from the fixtures.
TEST(SumCounter, Listings) {
  struct Case {
    std::string name;
    const std::string* listing;
    RowTest test;
    // All of these must occur in a row for it to count; an empty list adds no condition.
    std::vector<std::string> texts;
    int64_t want;
  };
  // A row arrives split into words: w[0] is the packet count, w[1] the bytes and w[2] the target.
  // For ZELK_MARK this picks the rows of 40 and 5, which make 45; the UDP row of 7 is left out
  // because its target is RETURN.
  auto udpTo = [](const std::string& target) {
    return [target](const std::vector<std::string>& w) { return isUDP(w) && w[2] == target; };
  };
  // Accepts every row, so that the texts alone decide. With "0x1000000" and "17880" no row has
  // both, hence 0; matching either one would give 9 + 4 + 8 + 12 = 33.
  auto any = [](const std::vector<std::string>&) { return true; };
  std::vector<Case> cases = {
      {"UDP marked, number and name", &kAppListing, udpTo("ZELK_MARK"), {}, 45},
      {"main TPROXY delivered, not the group's", &kPreListing, udpTo("TPROXY"), {":17890"}, 12},
      {"fake-IP return rule", &kAppListing,
       [](const std::vector<std::string>& w) { return w[2] == "RETURN"; }, {"198.18.0.0/15"}, 2},
      {"every text must appear", &kPreListing, any, {"0x1000000", "17880"}, 0},
      {"header lines add nothing", &kAppListing, any, {"pkts"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sumCounter(*c.listing, c.test, c.texts), c.want) << c.name;
}

// Idle means that the tunnel is limited to one network type while the device in use belongs to the
// other. An empty name or "lo" says nothing about the network and is not idle, and "all" is not
// idle on either type.
TEST(NetIdle, NetworkTypes) {
  struct Case {
    std::string tunnelNet, dev;
    bool want;
  };
  std::vector<Case> cases = {
      {"wifi", "rmnet_data0", true}, {"wifi", "wlan1", false},  {"wifi", "", false},
      {"wifi", "lo", false},         {"mobile", "wlan0", true}, {"mobile", "eth0", true},
      {"mobile", "rmnet0", false},   {"mobile", "lo", false},   {"all", "rmnet0", false},
      {"all", "wlan0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(netIdle(c.tunnelNet, c.dev), c.want) << c.tunnelNet << " " << c.dev;
}

// One app for the main listener (10123) and one for the group (10400), so that the tests can tell
// their packets apart.
RulePlan udpPlan() {
  RulePlan p;
  p.mode = "tproxy";
  p.appMode = "whitelist";
  p.uids = {10123};
  p.ipv6 = "proxy";
  p.groups = {{0, {10400}}};
  return p;
}

TEST(UDPTproxyCounters, CountMarkedAndDeliveredPackets) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    setupUplink();
    // Without rules there is nothing to read: ok is false and the count stays 0.
    UDPCounters before = udpTproxyCounters();
    EXPECT_FALSE(before.ok);
    EXPECT_EQ(before.marked, 0);
    ASSERT_FALSE(ApplyRules(fullCaps(), false, udpPlan()).err);
    // 17890 takes the main traffic and 17880 the group's, the same ports as in kPreListing.
    Listener main(17890, true, true), group(17880, true, true);
    EXPECT_EQ(runAs(10123, 10123, [] { return udpSend("203.0.113.5", 5000, 5); }), kReplied);
    // The address is the one the app sent to, not the listener's own port, which shows that the
    // original destination survives the redirect.
    EXPECT_EQ(main.serveOne(), "203.0.113.5:5000");
    EXPECT_EQ(runAs(10400, 10400, [] { return udpSend("203.0.113.6", 5001, 3); }), kReplied);
    EXPECT_EQ(group.serveOne(), "203.0.113.6:5001");
    UDPCounters c = udpTproxyCounters();
    EXPECT_TRUE(c.ok);
    // The group's 3 packets are in neither number; counting them would give 8.
    EXPECT_EQ(c.marked, 5);
    EXPECT_EQ(c.delivered, 5);
    // Re-applying from scratch starts the counters again.
    ASSERT_FALSE(ApplyRules(fullCaps(), false, udpPlan()).err);
    c = udpTproxyCounters();
    // ok stays true at zero packets, which separates "rules present, no traffic yet" from "no
    // rules" as at the start.
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.marked, 0);
    EXPECT_EQ(c.delivered, 0);
  });
}

TEST(FakeIPPackets, CountsPacketsToTheFakeRange) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    setupUplink();
    EXPECT_FALSE(fakeIPPackets().ok);
    ASSERT_FALSE(ApplyRules(fullCaps(), false, udpPlan()).err);
    EXPECT_EQ(runAs(10123, 10123, [] { return udpSend("198.18.0.7", 443, 2); }), kReplied);
    // Uid 10999 is not in the plan, so its 3 packets to the same address must not add to the 2 of
    // the selected app.
    EXPECT_EQ(runAs(10999, 10999, [] { return udpSend("198.18.0.7", 443, 3); }), kReplied);
    FakeIPCount f = fakeIPPackets();
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.packets, 2);
  });
}

TEST(CurrentNetDev, FollowsTheRouteOfTheUid) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    EXPECT_EQ(currentNetDev(10123), "");  // no route at all
    setupUplink("rmnet_data0");
    EXPECT_EQ(currentNetDev(10123), "rmnet_data0");
    // A uid routing rule sends this app elsewhere.
    sh("ip link add wlan0 type veth peer name wlan0p && ip link set wlan0 up && ip link set wlan0p up"
       " && ip addr add 198.51.100.1/24 dev wlan0 && ip route add default via 198.51.100.254 dev wlan0"
       " table 77 && ip rule add uidrange 10500-10500 lookup 77");
    // The rule covers uid 10500 alone, so the lookup has to be made for the given uid: 10123 still
    // leaves through the main table's device.
    EXPECT_EQ(currentNetDev(10500), "wlan0");
    EXPECT_EQ(currentNetDev(10123), "rmnet_data0");
  });
}

}  // namespace
}  // namespace zelk

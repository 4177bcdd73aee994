// Applying, updating and removing the rule set for real inside private
// network namespaces, with packets of app uids proving where they land.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/steering/netfilter.h"
#include "controller/steering/netfilter_apply.h"
#include "controller/steering/netfilter_check.h"
#include "golden_plans.h"
#include "nftest.h"

namespace zelk {
namespace {

using namespace nftest;

// Neither constant can be a listening port, so in checkProbe `want > 0` is enough to mean that a
// listener should take the connection.
constexpr int kLandDirect = 0;    // left alone: the SYN leaves through the uplink and nobody answers
constexpr int kLandRefused = -1;  // reset by a reject rule

// Listeners on every port a rule may send a connection to.
struct Ports {
  // The family is part of the key because IPv4 and IPv6 have separate listeners on the same port
  // number.
  std::map<std::pair<int, bool>, std::unique_ptr<Listener>> tcp;  // (port, v6)
  Ports() {
    for (bool v6 : {false, true}) {
      // These two are where tproxy mode delivers app traffic with its original destination kept,
      // so their listeners are opened with the first flag set. The ports below are reached by
      // address rewriting or directly.
      for (int port : {17890, 17880}) tcp[{port, v6}] = std::make_unique<Listener>(port, true, false, v6);
      for (int port : {17894, 17870, 17891, 17896, 17899})
        tcp[{port, v6}] = std::make_unique<Listener>(port, false, false, v6);
    }
  }
};

// One connection attempt and where it should end. The gid differs from the uid only in rows about
// the core's group, which is exempt whatever the uid.
struct Probe {
  std::string name;
  int uid;
  int gid;
  std::string ip;
  int port;
  int want;               // listener port, kLandDirect or kLandRefused
  std::string wantLocal;  // local address of the accepted connection, when checked
};

// Connects as uid/gid and reports which listener took the connection. A
// connection that nobody takes within the wait is taken to have left
// through the uplink unanswered.
void checkProbe(Ports& ports, const Probe& p) {
  SCOPED_TRACE(p.name);
  // The client's 5 seconds outlast the 1.2 second poll and the 200 ms wait after it, so a
  // connection nobody answers is still pending when its state is read.
  AsyncClient client(p.uid, p.gid, [&] { return tcpPing(p.ip, p.port, 5000); });
  // Both vectors are filled in the same pass, so index i in `fds` and in `keys` means the same
  // listener.
  std::vector<pollfd> fds;
  std::vector<std::pair<int, bool>> keys;
  for (auto& [key, l] : ports.tcp) {
    fds.push_back({l->fd, POLLIN, 0});
    keys.push_back(key);
  }
  int landed = kLandDirect;
  std::string local;
  // A refused connection wakes no listener either, so it also runs out this wait and is told apart
  // afterwards by the client's own result.
  if (::poll(fds.data(), fds.size(), 1200) > 0) {
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents & POLLIN) {
        landed = keys[i].first;
        // Serving the connection sends the reply the client waits for. Without it the client
        // couldn't finish with kReplied.
        local = ports.tcp[keys[i]]->serveOne();
        break;
      }
    }
  }
  // When a listener took the connection the client ends by itself. Otherwise it may still hang on
  // its unanswered SYN, so it gets 200 ms more and is then killed, which the check below sees as
  // -1.
  int rc = landed == kLandDirect ? client.waitOrKill(200) : client.wait();
  // From the listeners' side a reset looks the same as a packet that left through the uplink. Only
  // the client saw the refusal.
  if (landed == kLandDirect && rc == nftest::kRefused) landed = kLandRefused;
  EXPECT_EQ(landed, p.want) << "client result " << rc;
  if (p.want > 0) {
    EXPECT_EQ(rc, kReplied);
    if (!p.wantLocal.empty()) {
      EXPECT_EQ(local, p.wantLocal);
    }
  } else if (p.want == kLandDirect) {
    // Without this, a client that failed early for another reason, such as a missing route, would
    // pass as traffic left alone.
    EXPECT_EQ(rc, -1) << "the client should still be waiting for an answer";
  }
}

// Addresses from the ranges reserved for documentation, standing for any ordinary site.
const std::string kWeb = "203.0.113.5";
const std::string kWeb6 = "2001:db8:1::5";
// Lies in a range the rules recognise as Telegram's: the same app goes to 17899 for this address
// and to 17890 for kWeb.
const std::string kTelegram = "149.154.167.51";
const std::string kTelegram6 = "2001:b28:f23d::5";

// Test names from case names: letters and digits only.
std::string caseName(std::string name) {
  // Test names must be unique within a suite, so two case names that differ only in punctuation
  // would clash. The cast is needed because isalnum is undefined for negative char values.
  for (auto& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

class GoldenInstall : public ::testing::TestWithParam<golden::GoldenCase> {};

// Installs every golden text both ways and counts the rules that arrive, so a line the real tool
// drops or rejects shows up. The chains are removed at the end of each pass, which gives the
// second way empty tables and tests the removal as well.
TEST_P(GoldenInstall, WithRestoreAndLineByLine) {
  ZELK_REQUIRE_ROOT();
  const auto& c = GetParam();
  test::inNetns([&] {
    RunDir rd;
    std::string tool = c.v6 ? "ip6tables" : "iptables";
    std::string text = GenRules(c.v6, c.plan);
    int rules = 0;
    // Inserted rules count too, because the save tool prints every rule as "-A" however it was
    // added.
    for (const auto& l : split(text, "\n")) rules += hasPrefix(l, "-A ") || hasPrefix(l, "-I ");
    std::string restore = "restore", lines = "line by line";
    for (const std::string& how : {restore, lines}) {
      SCOPED_TRACE(how);
      Error err = how == restore ? iptRestore(tool, text, true) : iptLines(tool, text);
      ASSERT_FALSE(err) << err.msg();
      std::string saved = sh(tool + "-save");
      int installed = 0;
      for (const auto& l : split(saved, "\n")) installed += hasPrefix(l, "-A ");
      EXPECT_EQ(installed, rules) << saved;
      removeChains(tool);
      EXPECT_FALSE(savedContains(c.v6, "ZELK_")) << sh(tool + "-save");
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Plans, GoldenInstall, ::testing::ValuesIn(golden::goldenCases()),
                         [](const auto& info) { return caseName(info.param.name); });

// One plan, installed once, and the connections sent through it one after another.
struct PacketCase {
  std::string name;
  RulePlan plan;
  std::string wantV6;
  std::vector<Probe> probes;
  // Comes last with a default so that a row names capabilities only when it lacks some.
  Caps caps = fullCaps();
};

std::vector<PacketCase> packetCases() {
  // Without TPROXY for IPv6 the plan still asks for "proxy", and the row expects the "block"
  // state: IPv6 of selected apps is reset while IPv4 is carried as before.
  Caps noTProxy6 = fullCaps();
  noTProxy6.TProxy6 = false;
  RulePlan tproxy;
  tproxy.mode = "tproxy";
  tproxy.appMode = "whitelist";
  // 10500 is also in tgUIDs below, which makes it both a selected app and a Telegram app. Its
  // traffic to Telegram goes to the relay port and the rest to the ordinary one.
  tproxy.uids = {10123, 10500};
  tproxy.ipv6 = "proxy";
  tproxy.groups = {{0, {10400}}};
  tproxy.aiUIDs = {10300};
  tproxy.tgUIDs = {10500};
  tproxy.tgRelay = true;
  tproxy.tunnelNet = "all";
  tproxy.dnsViaNAT = true;

  RulePlan redirect = tproxy;
  redirect.mode = "redirect";
  // Under the blacklist the list means the opposite: 10999 is let through, and 10123 is carried
  // because it isn't listed.
  redirect.appMode = "blacklist";
  redirect.uids = {10999};

  // The tun rows hold no probe for ordinary app traffic. They check what the rule set still does
  // there: the AI and Telegram captures, the core group's exemption and the closed mixed port.
  RulePlan tun = tproxy;
  tun.mode = "tun";
  tun.tunnelNet = "";

  // The test uplink is wlan0, which counts as wifi. The same app is therefore carried under this
  // plan and left alone under the mobile one below.
  RulePlan wifiOnly = tproxy;
  wifiOnly.tunnelNet = "wifi";
  RulePlan mobileOnly = tproxy;
  mobileOnly.tunnelNet = "mobile";

  return {
      {"tproxy", tproxy, "proxy",
       {
           {"app to the web", 10123, 10123, kWeb, 80, 17890, kWeb + ":80"},
           {"app over IPv6", 10123, 10123, kWeb6, 80, 17890, "[" + kWeb6 + "]:80"},
           {"core group passes", 10123, coreGID, kWeb, 80, kLandDirect, ""},
           {"unselected app passes", 10999, 10999, kWeb, 80, kLandDirect, ""},
           {"root passes", 0, 0, kWeb, 80, kLandDirect, ""},
           {"group app", 10400, 10400, kWeb, 80, 17880, kWeb + ":80"},
           {"AI app on 443", 10300, 10300, kWeb, 443, 17896, ""},
           {"Telegram app to Telegram", 10500, 10500, kTelegram, 443, 17899, ""},
           {"Telegram app elsewhere", 10500, 10500, kWeb, 80, 17890, kWeb + ":80"},
           {"app to mixed port", 10123, 10123, "127.0.0.1", 17891, kLandRefused, ""},
           {"root to mixed port", 0, 0, "127.0.0.1", 17891, 17891, ""},
           {"AI app over IPv6 is reset", 10300, 10300, kWeb6, 443, kLandRefused, ""},
           {"Telegram app over IPv6 is reset", 10500, 10500, kTelegram6, 443, kLandRefused, ""},
       }},
      {"tproxy with IPv6 blocked", tproxy, "block",
       {
           {"app over IPv6 is reset", 10123, 10123, kWeb6, 80, kLandRefused, ""},
           {"app over IPv6 to a LAN range passes", 10123, 10123, "fd00::5", 80, kLandDirect, ""},
           {"app over IPv4 still carried", 10123, 10123, kWeb, 80, 17890, ""},
           {"unselected app over IPv6 passes", 10999, 10999, kWeb6, 80, kLandDirect, ""},
       },
       noTProxy6},
      {"redirect", redirect, "proxy",
       {
           {"app to the web", 10123, 10123, kWeb, 80, 17894, "127.0.0.1:17894"},
           {"app over IPv6", 10123, 10123, kWeb6, 80, 17894, "[::1]:17894"},
           {"core group passes", 10123, coreGID, kWeb, 80, kLandDirect, ""},
           {"blacklisted app passes", 10999, 10999, kWeb, 80, kLandDirect, ""},
           {"root passes", 0, 0, kWeb, 80, kLandDirect, ""},
           {"group app", 10400, 10400, kWeb, 80, 17870, ""},
           {"AI app on 443", 10300, 10300, kWeb, 443, 17896, ""},
           {"Telegram app to Telegram", 10500, 10500, kTelegram, 443, 17899, ""},
           {"app to mixed port", 10123, 10123, "127.0.0.1", 17891, kLandRefused, ""},
       }},
      {"tun", tun, "proxy",
       {
           {"AI app on 443", 10300, 10300, kWeb, 443, 17896, ""},
           {"Telegram app to Telegram", 10500, 10500, kTelegram, 443, 17899, ""},
           {"core group passes", 10500, coreGID, kTelegram, 443, kLandDirect, ""},
           {"app to mixed port", 10123, 10123, "127.0.0.1", 17891, kLandRefused, ""},
       }},
      {"tproxy serving wifi", wifiOnly, "proxy",
       {{"app on wlan0", 10123, 10123, kWeb, 80, 17890, ""}}},
      {"tproxy serving mobile", mobileOnly, "proxy",
       {{"app on wlan0 passes", 10123, 10123, kWeb, 80, kLandDirect, ""},
        {"AI ignores the network type", 10300, 10300, kWeb, 443, 17896, ""}}},
  };
}

// Makes the test framework print the case name. Its default for such a struct is a dump of raw
// bytes.
void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class Packets : public ::testing::TestWithParam<PacketCase> {};

// Each case has its own namespace, so no rule or route of one plan can influence the next. The
// uplink and the listeners are set up before the rules, and the reported IPv6 state is checked
// before any packet is sent.
TEST_P(Packets, LandWhereThePlanSends) {
  ZELK_REQUIRE_ROOT();
  const auto& c = GetParam();
  test::inNetns([&] {
    RunDir rd;
    setupUplink();
    Ports ports;
    auto [state, err] = ApplyRules(c.caps, false, c.plan);
    ASSERT_FALSE(err) << err.msg();
    EXPECT_EQ(state, c.wantV6);
    for (const auto& p : c.probes) checkProbe(ports, p);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, Packets, ::testing::ValuesIn(packetCases()),
                         [](const auto& info) { return caseName(info.param.name); });

struct UDPCase {
  std::string name;
  RulePlan plan;
  std::string ip;
  int port;
  int want;  // listener port, kLandDirect or kLandRefused
};

void PrintTo(const UDPCase& c, std::ostream* os) { *os << c.name; }

std::vector<UDPCase> udpCases() {
  RulePlan tproxy;
  tproxy.mode = "tproxy";
  tproxy.appMode = "whitelist";
  tproxy.uids = {10123};
  tproxy.ipv6 = "proxy";
  tproxy.tunnelNet = "all";
  RulePlan natDNS = tproxy;
  natDNS.dnsViaNAT = true;
  RulePlan quic = tproxy;
  quic.blockQUIC = true;
  RulePlan broken = tproxy;
  broken.udpBroken = true;
  // Redirect mode has no UDP path here: DNS is captured by nat and other UDP from the app is
  // rejected.
  RulePlan redirect = tproxy;
  redirect.mode = "redirect";
  return {
      {"tproxy carries UDP", tproxy, kWeb, 5000, 17890},
      {"tproxy carries DNS", tproxy, kWeb, 53, 17890},
      {"DNS captured by nat", natDNS, kWeb, 53, 17893},
      {"QUIC rejected when blocked", quic, kWeb, 443, kLandRefused},
      {"QUIC carried otherwise", tproxy, kWeb, 443, 17890},
      {"broken UDP path rejects UDP", broken, kWeb, 5000, kLandRefused},
      {"broken UDP path captures DNS", broken, kWeb, 53, 17893},
      {"broken UDP path lets LAN UDP pass", broken, "192.168.1.5", 5000, kLandDirect},
      {"redirect rejects UDP", redirect, kWeb, 5000, kLandRefused},
      {"redirect captures DNS", redirect, kWeb, 53, 17893},
  };
}

class UDPPackets : public ::testing::TestWithParam<UDPCase> {};

TEST_P(UDPPackets, LandWhereThePlanSends) {
  ZELK_REQUIRE_ROOT();
  const auto& c = GetParam();
  test::inNetns([&] {
    RunDir rd;
    setupUplink();
    // Two UDP listeners are enough, since a carried packet ends at either the tproxy port or the
    // DNS port.
    Listener tp(17890, true, true), dns(17893, false, true);
    ASSERT_FALSE(ApplyRules(fullCaps(), false, c.plan).err);
    // The client gives up after 600 ms, within the 1 second poll, so a packet that reached no
    // listener leaves a finished client whose result tells rejected from unanswered.
    AsyncClient client(10123, 10123, [&] { return udpProbe(c.ip, c.port, 600); });
    pollfd fds[2] = {{tp.fd, POLLIN, 0}, {dns.fd, POLLIN, 0}};
    int landed = kLandDirect;
    // A readable socket is proof enough that the packet arrived, so nothing is read and no reply
    // is sent.
    if (::poll(fds, 2, 1000) > 0) landed = (fds[0].revents & POLLIN) ? 17890 : 17893;
    int rc = client.wait();
    if (landed == kLandDirect && rc == nftest::kRefused) landed = kLandRefused;
    EXPECT_EQ(landed, c.want) << "client result " << rc;
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, UDPPackets, ::testing::ValuesIn(udpCases()),
                         [](const auto& info) { return caseName(info.param.name); });

// The device's own addresses besides loopback: the uplink's IPv4 and global
// IPv6 address, a unique-local and a link-local IPv6 address. A connection
// to any of them leaves on "lo" like one to loopback.
void addLocalAddresses() {
  int rc = 0;
  // "nodad" skips duplicate address detection. Without it the new addresses would stay tentative
  // for a while, and connections to them could fail for that reason and not because of a rule.
  std::string out = sh("ip -6 addr add fd00:9::1/64 dev wlan0 nodad && "
                       "ip -6 addr add fe80::9/64 dev wlan0 nodad", &rc);
  ASSERT_EQ(rc, 0) << out;
}
// The link-local address needs its interface appended, because the same address may exist on every
// link.
const std::vector<std::string> kLocalAddrs = {"127.0.0.1", "192.0.2.1", "::1",
                                              "2001:db8::1", "fd00:9::1", "fe80::9%wlan0"};

// Puts a selected app, a group app and an AI app into one plan together with the relay and DNS
// capture, so the port list drawn from it reflects these features at once. 10999 is in none of the
// lists and plays the ordinary app.
RulePlan guardPlan(const std::string& mode) {
  RulePlan p;
  p.mode = mode;
  p.appMode = "whitelist";
  p.uids = {10123};
  p.ipv6 = "proxy";
  p.xrayCount = 2;
  p.groups = {{0, {10400}}};
  p.aiUIDs = {10300};
  p.tgRelay = true;
  // As in the packet cases, the tun plan leaves the network type empty.
  p.tunnelNet = mode == "tun" ? "" : "all";
  p.dnsViaNAT = true;
  return p;
}

class GuardedPorts : public ::testing::TestWithParam<std::string> {};

// No uid but root and the core's group reaches a guarded port, through any
// address of the device, over TCP or UDP; steered app traffic still reaches
// the core.
TEST_P(GuardedPorts, NoAppReachesThemThroughAnyLocalAddress) {
  // Tries every combination of caller, local address and guarded port. The listeners are real and
  // open, so a refusal can only come from the rules, and the callers that may pass prove that the
  // ports do answer.
  ZELK_REQUIRE_ROOT();
  test::inNetns([&] {
    RunDir rd;
    setupUplink();
    addLocalAddresses();
    RulePlan plan = guardPlan(GetParam());
    // The ports come from the same function for the plan under test, so a port added there is
    // covered here without touching the test.
    GuardPorts gp = guardPorts(plan);
    std::map<std::pair<int, bool>, std::unique_ptr<Listener>> tcp, udp;
    for (bool v6 : {false, true}) {
      for (int port : gp.tcp) tcp[{port, v6}] = std::make_unique<Listener>(port, true, false, v6);
      for (int port : gp.udp) udp[{port, v6}] = std::make_unique<Listener>(port, true, true, v6);
    }
    auto [state, err] = ApplyRules(fullCaps(), false, plan);
    ASSERT_FALSE(err) << err.msg();
    ASSERT_EQ(state, "proxy");
    struct Who {
      std::string name;
      int uid, gid;
      bool reaches;
    };
    // "core group" has the same uid as "ordinary app" and differs only in its gid, so the gid
    // alone must open the ports.
    const std::vector<Who> who = {{"ordinary app", 10999, 10999, false},
                                  {"steered app", 10123, 10123, false},
                                  {"AI app", 10300, 10300, false},
                                  {"core group", 10999, coreGID, true},
                                  {"root", 0, 0, true}};
    for (const auto& w : who) {
      for (const auto& ip : kLocalAddrs) {
        bool v6 = ip.find(':') != std::string::npos;
        for (int port : gp.tcp) {
          SCOPED_TRACE(w.name + " TCP " + ip + " port " + std::to_string(port));
          AsyncClient c(w.uid, w.gid, [&] { return tcpPing(ip, port, 1000); });
          // The listener is asked only when a connection is expected. For the others the refusal
          // seen by the client is the evidence, and waiting here would cost 10 seconds each time.
          std::string got = w.reaches ? tcp[{port, v6}]->serveOne(10000) : "";
          int rc = c.wait();
          EXPECT_EQ(rc, w.reaches ? kReplied : kRefused);
          EXPECT_EQ(got.empty(), !w.reaches) << got;
        }
        for (int port : gp.udp) {
          SCOPED_TRACE(w.name + " UDP " + ip + " port " + std::to_string(port));
          // UDP has no handshake, so the reject rule shows up as a failing send. Any failure is
          // mapped to kRefused to give both protocols the same check.
          int rc = runAs(w.uid, w.gid, [&] { return udpSend(ip, port, 1) == 0 ? 0 : kRefused; });
          // An expected datagram gets up to a second. An unexpected one gets a short 100 ms look,
          // which keeps the many refused combinations quick.
          std::string got = udp[{port, v6}]->serveOne(w.reaches ? 1000 : 100);
          EXPECT_EQ(rc, w.reaches ? 0 : kRefused);
          EXPECT_EQ(got.empty(), !w.reaches) << got;
        }
      }
    }
    // The steered app's own traffic still reaches the core in every mode.
    if (plan.mode == "tproxy") {
      // This reaches 17890, one of the guarded ports, through the listener opened above. The same
      // uid was refused when it addressed the port directly, so the guard has to tell steered
      // traffic from direct access.
      AsyncClient c(10123, 10123, [&] { return tcpPing(kWeb, 80, 3000); });
      EXPECT_EQ((tcp[{17890, false}]->serveOne(10000)), kWeb + ":80");
      EXPECT_EQ(c.wait(), kReplied);
      AsyncClient c6(10123, 10123, [&] { return tcpPing(kWeb6, 80, 3000); });
      EXPECT_EQ((tcp[{17890, true}]->serveOne(10000)), "[" + kWeb6 + "]:80");
      EXPECT_EQ(c6.wait(), kReplied);
      int rc = runAs(10123, 10123, [&] { return udpSend(kWeb, 5000, 1) == 0 ? 0 : kRefused; });
      EXPECT_EQ(rc, 0);
      EXPECT_EQ((udp[{17890, false}]->serveOne(1000)), kWeb + ":5000");
    } else if (plan.mode == "redirect") {
      // The rewritten destination is loopback, so the address matches what a direct connection
      // would show. What sets it apart is that the client dialled kWeb.
      Listener redir(17894, false);
      AsyncClient c(10123, 10123, [&] { return tcpPing(kWeb, 80, 3000); });
      EXPECT_EQ(redir.serveOne(10000), "127.0.0.1:17894");
      EXPECT_EQ(c.wait(), kReplied);
    }
    // Runs in all three modes, tun included, because AI traffic on 443 is captured by nat and
    // doesn't depend on how the other apps are carried.
    Listener router(17896, false);
    AsyncClient ai(10300, 10300, [&] { return tcpPing(kWeb, 443, 3000); });
    EXPECT_EQ(router.serveOne(10000), "127.0.0.1:17896");
    EXPECT_EQ(ai.wait(), kReplied);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, GuardedPorts, ::testing::Values("tproxy", "redirect", "tun"),
                         [](const auto& info) { return info.param; });

// Without the addrtype match the guard falls back to loopback destinations,
// with one warning; the rest of the rule set is unchanged.
TEST(ApplyRules, GuardWithoutAddrtypeFallsBackToLoopback) {
  ZELK_REQUIRE_ROOT();
  // Both ways of installing must notice the missing match, since each gets its refusal from a
  // different tool.
  for (bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "restore" : "line by line");
    test::inNetns([&] {
      RunDir rd;
      for (std::string tool : {"iptables", "ip6tables"}) {
        overrideAlternative(tool + "-restore",
                            "t=$(cat); case \"$t\" in *addrtype*) echo 'no such match'; exit 1;; esac\nprintf '%s\\n' \"$t\" | exec /usr/sbin/" +
                                tool + "-nft-restore \"$@\"");
        overrideAlternative(tool, "case \"$*\" in *addrtype*) echo 'no such match'; exit 2;; esac\nexec /usr/sbin/" +
                                      tool + "-nft \"$@\"");
      }
      Caps caps = fullCaps();
      caps.Restore = restore;
      RulePlan plan = guardPlan("tproxy");
      auto [state, err] = ApplyRules(caps, false, plan);
      ASSERT_FALSE(err) << err.msg();
      EXPECT_EQ(state, "proxy");
      // The fallback should equal the same plan with this one flag set. Comparing whole files
      // shows that nothing else in the rule set changed.
      RulePlan lo = plan;
      lo.loopbackGuard = true;
      EXPECT_EQ(test::readFileOr(rd.file("iptables.rules")), GenRules(false, lo));
      EXPECT_TRUE(savedContains(false, "-A ZELK_FLT -d 127.0.0.0/8 -o lo -p tcp -m tcp --dport "
                                       "17891 -m owner ! --uid-owner 0 -j REJECT"))
          << sh("iptables-save");
      EXPECT_TRUE(savedContains(true, "-A ZELK_FLT -d ::1/128 -o lo -p udp -m udp --dport 17891"))
          << sh("ip6tables-save");
      // A refused guard must not be taken for a failure of the IPv6 rules as a whole, which would
      // have turned "proxy" into "block".
      EXPECT_TRUE(savedContains(true, "-A ZELK_OUT")) << "IPv6 marking stays installed";
      std::string log = rd.log();
      // Two pieces mean the text occurs exactly once, although both the IPv4 and the IPv6 tool
      // refused the match.
      EXPECT_EQ(split(log, "no addrtype match").size(), 2u) << log;
      EXPECT_EQ(runAs(10999, 10999, [] { return tcpPing("127.0.0.1", 17891, 1000); }), kRefused);
      // The in-place update keeps to the loopback guard as well.
      auto [state2, err2] = ApplyRules(caps, true, plan);
      ASSERT_FALSE(err2) << err2.msg();
      EXPECT_TRUE(savedContains(false, "-d 127.0.0.0/8 -o lo -p tcp -m tcp --dport 17891"));
      EXPECT_EQ(test::readFileOr(rd.file("iptables.rules")), GenRules(false, lo));
    });
  }
}

// The decision depends only on the capabilities and the plan, so no root or namespace is needed. A
// "block" setting gives "dnsonly" in tproxy and redirect mode but plain "block" in tun, and a
// missing nat6 matters for redirect but not for tun.
TEST(ApplyRules, IPv6StateBeforeInstall) {
  struct Case {
    std::string name;
    std::string mode, ipv6;
    Caps caps;
    std::string want;
  };
  Caps full = fullCaps();
  Caps noIP6 = full;
  noIP6.IP6 = false;
  Caps noTP6 = full;
  noTP6.TProxy6 = false;
  Caps noNat6 = full;
  noNat6.Nat6 = false;
  std::vector<Case> cases = {
      {"no ip6tables", "tproxy", "proxy", noIP6, "off"},
      {"tproxy without TPROXY6", "tproxy", "proxy", noTP6, "block"},
      {"redirect without nat6", "redirect", "proxy", noNat6, "block"},
      {"tproxy setting block", "tproxy", "block", full, "dnsonly"},
      {"redirect setting block", "redirect", "block", full, "dnsonly"},
      {"tun setting block", "tun", "block", full, "block"},
      {"tun setting proxy", "tun", "proxy", noNat6, "proxy"},
      {"tproxy proxy", "tproxy", "proxy", full, "proxy"},
  };
  for (const auto& c : cases) {
    RulePlan p;
    p.mode = c.mode;
    p.ipv6 = c.ipv6;
    EXPECT_EQ(v6State(c.caps, p), c.want) << c.name;
  }
}

// A plan that uses every family feature the fall-backs must handle.
RulePlan ladderPlan() {
  RulePlan p;
  p.mode = "tproxy";
  p.appMode = "whitelist";
  p.uids = {10123};
  p.ipv6 = "proxy";
  p.dnsViaNAT = true;
  return p;
}

// ip6tables-restore is made to fail so every IPv6 text goes line by line
// through an ip6tables wrapper that rejects the lines named in `fail`.
struct LadderCase {
    std::string name;
    std::string ipv6;
    // With full capabilities the "block" setting gives "dnsonly". This flag lowers it to "block",
    // as one row shows.
    bool udpBroken;
    std::string fail;       // shell case pattern of rejected ip6tables arguments; "" none
    std::string ipFail;     // shell case pattern of rejected ip arguments; "" none
    std::string want;
    bool wantMangle6;       // an own IPv6 mangle chain remains
    bool wantFilter6;       // an own IPv6 filter chain remains
    bool wantRoute6;        // IPv6 policy routing remains
    std::string wantLog;    // a warning the log must hold; "" none
};

// The rows go down in steps. Rejecting the marking chain or the IPv6 fwmark rule costs the mangle
// part and the routing but leaves the blocking filter. Rejecting the filter chain, which the
// blocking set needs too, leaves nothing and gives "unprotected". The pattern for ip includes
// "-6", so IPv4 policy routing goes through in every row.
std::vector<LadderCase> ladderCases() {
  return {
      {"proxy installs", "proxy", false, "", "", "proxy", true, true, true, ""},
      {"dnsonly installs", "block", false, "", "", "dnsonly", true, true, true, ""},
      // No IPv6 mark would use routing installed for "dnsonly": none is.
      {"udp broken turns dnsonly into block", "block", true, "", "", "block", false, true, false,
       ""},
      {"marking rejected falls back to block", "proxy", false, "*ZELK_APP*", "", "block", false,
       true, false, "IPv6 rules failed (ip6tables -A ZELK_OUT"},
      {"filter rejected too leaves IPv6 unprotected", "proxy", false, "*ZELK_FLT*", "",
       "unprotected", false, false, false,
       "IPv6 rules could not be applied: ip6tables -A ZELK_FLT -m owner --gid-owner 23333 -j "
       "RETURN: rule refused"},
      {"IPv6 fwmark rule fails", "proxy", false, "", "*-6*rule*add*", "block", false, true, false,
       "IPv6 policy routing failed (ip rule: ip refused), IPv6 of selected apps will be blocked"},
  };
}

void PrintTo(const LadderCase& c, std::ostream* os) { *os << c.name; }

class IPv6Ladder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(IPv6Ladder, Degrades) {
  ZELK_REQUIRE_ROOT();
  const auto& c = GetParam();
  test::inNetns([&] {
    RunDir rd;
    // The input is read to the end before failing, so the caller doesn't hit a closed pipe and the
    // message it sees is the one printed here.
    overrideAlternative("ip6tables-restore", "cat >/dev/null; echo 'restore refused'; exit 1");
    std::string wrapper = "exec /usr/sbin/ip6tables-nft \"$@\"";
    if (!c.fail.empty()) {
      // The check goes in front of the final exec, because nothing after an exec would run.
      wrapper = "case \"$*\" in " + c.fail + ") echo 'rule refused'; exit 1;; esac\n" + wrapper;
    }
    overrideAlternative("ip6tables", wrapper);
    if (!c.ipFail.empty()) {
      overrideFile("/usr/bin/ip", "case \"$*\" in " + c.ipFail +
                                      ") echo 'ip refused'; exit 2;; esac\nexec @ORIG@ \"$@\"");
    }
    RulePlan p = ladderPlan();
    p.ipv6 = c.ipv6;
    p.udpBroken = c.udpBroken;
    auto [state, err] = ApplyRules(fullCaps(), false, p);
    // Whatever happens to IPv6, the call succeeds and reports the loss through the state and the
    // log. Only IPv4 trouble is an error, as the IPv4 failure cases show.
    ASSERT_FALSE(err) << err.msg();
    EXPECT_EQ(state, c.want);
    EXPECT_TRUE(savedContains(false, "-A ZELK_APP")) << "IPv4 rules stay installed";
    EXPECT_TRUE(policyRoutingPresent(false));
    // The leading colon matches the chain's declaration in the save format, so an empty chain left
    // behind is noticed as well.
    EXPECT_EQ(savedContains(true, ":ZELK_OUT"), c.wantMangle6) << sh("ip6tables-save");
    EXPECT_EQ(savedContains(true, ":ZELK_FLT"), c.wantFilter6) << sh("ip6tables-save");
    EXPECT_EQ(policyRoutingPresent(true), c.wantRoute6) << sh("ip -6 rule show");
    // The marker is written even for "unprotected", since it records that the IPv4 rules are in
    // force.
    EXPECT_TRUE(fileExists(rd.file("rules.applied")));
    if (!c.wantLog.empty()) {
      EXPECT_NE(rd.log().find(c.wantLog), std::string::npos) << rd.log();
    }
  });
}

INSTANTIATE_TEST_SUITE_P(States, IPv6Ladder, ::testing::ValuesIn(ladderCases()),
                         [](const auto& info) { return caseName(info.param.name); });

struct FailCase {
    std::string name;
    std::string restoreScript;  // iptables-restore replacement; "" keeps the real one
    std::string iptFail;        // pattern of rejected iptables arguments; "" none
    std::string ipFail;         // pattern of rejected ip arguments
    std::string wantErr;        // "" for success
};

std::vector<FailCase> failCases() {
  return {
      {"restore fails, single rules succeed", "cat >/dev/null; echo 'no restore'; exit 1", "", "",
       ""},
      {"single rule rejected", "cat >/dev/null; exit 1", "*ZELK_IN*17893*",
       "",
       "iptables -A ZELK_IN ! -i lo -p udp --dport 17893 -j DROP: rule refused"},
      {"IPv4 fwmark rule fails", "", "", "rule*add*", "ip rule: ip refused"},
  };
}

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class IPv4Failures : public ::testing::TestWithParam<FailCase> {};

TEST_P(IPv4Failures, FallBackOrRemoveEverything) {
  ZELK_REQUIRE_ROOT();
  const auto& c = GetParam();
  test::inNetns([&] {
    RunDir rd;
    if (!c.restoreScript.empty()) overrideAlternative("iptables-restore", c.restoreScript);
    if (!c.iptFail.empty()) {
      overrideAlternative("iptables", "case \"$*\" in " + c.iptFail +
                                          ") echo 'rule refused'; exit 1;; esac\n"
                                          "exec /usr/sbin/iptables-nft \"$@\"");
    }
    if (!c.ipFail.empty()) {
      overrideFile("/usr/bin/ip", "case \"$*\" in " + c.ipFail +
                                      ") echo 'ip refused'; exit 2;; esac\nexec @ORIG@ \"$@\"");
    }
    RulePlan p = ladderPlan();
    auto [state, err] = ApplyRules(fullCaps(), false, p);
    // Losing the restore tool alone is no failure: the rules arrive one by one and the log says
    // so. The remaining rows end in an error.
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << err.msg();
      EXPECT_TRUE(RulesPresent("tproxy", false, false, true));
      EXPECT_TRUE(fileExists(rd.file("rules.applied")));
      EXPECT_NE(rd.log().find("restore failed, falling back to single rules: iptables-restore: "
                              "exit status 1: no restore"),
                std::string::npos)
          << rd.log();
      return;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.msg(), c.wantErr);
    // An error must leave neither half of the rule set behind. A partly installed set could
    // capture traffic without the routing that delivers it.
    EXPECT_FALSE(savedContains(false, "ZELK_")) << sh("iptables-save");
    EXPECT_FALSE(savedContains(true, "ZELK_")) << sh("ip6tables-save");
    // 20250 is the IPv4 routing table, so no rule may still point to it.
    EXPECT_EQ(sh("ip rule show").find("20250"), std::string::npos);
    EXPECT_FALSE(fileExists(rd.file("rules.applied")));
  });
}

INSTANTIATE_TEST_SUITE_P(Paths, IPv4Failures, ::testing::ValuesIn(failCases()),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(ApplyRules, RuleFilesRecordWhatWasGenerated) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    RulePlan p = ladderPlan();
    auto [state, err] = ApplyRules(fullCaps(), false, p);
    ASSERT_FALSE(err) << err.msg();
    EXPECT_EQ(test::readFileOr(rd.file("iptables.rules")), GenRules(false, p));
    RulePlan p6 = p;
    // The IPv6 file is generated for the state actually reached, not the one asked for, so the
    // expected text must use the returned state. Here both are "proxy".
    p6.ipv6 = state;
    EXPECT_EQ(test::readFileOr(rd.file("ip6tables.rules")), GenRules(true, p6));
    for (const char* f : {"iptables.rules", "ip6tables.rules", "rules.applied"}) {
      struct stat st {};
      ASSERT_EQ(::stat(rd.file(f).c_str(), &st), 0) << f;
      // Readable and writable by the owner only, whatever the umask of the process.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // RFC 3339 with seconds and zone: 2026-12-17T20:24:05Z or ...+03:00
    std::string stamp = test::readFileOr(rd.file("rules.applied"));
    // The shortest form, with a "Z" for the zone, has 20 characters. The date takes the first ten,
    // so the "T" is at index 10.
    EXPECT_GE(stamp.size(), 20u) << stamp;
    EXPECT_EQ(stamp[10], 'T') << stamp;
  });
}

TEST(ApplyRules, LineByLineEmptiesChainsThatExist) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    // The icmp rules serve as markers: the plan generates none, so one that survives shows that an
    // existing chain was added to without being emptied first.
    sh("iptables -t mangle -N ZELK_APP; iptables -t mangle -A ZELK_APP -p icmp -j RETURN;"
       "iptables -N ZELK_FSEL; iptables -A ZELK_FSEL -p icmp -j DROP");
    RulePlan p = ladderPlan();
    ASSERT_FALSE(iptLines("iptables", GenRules(false, p)));
    EXPECT_FALSE(savedContains(false, "icmp")) << sh("iptables-save");
    EXPECT_TRUE(savedContains(false, "-A ZELK_APP -p tcp -j ZELK_MARK"));
    // Hooks go to the front in the order the restore tool would put them.
    EXPECT_EQ(hookOrder("iptables", "nat", "OUTPUT"), "-A OUTPUT -j ZELK_DNS\n-A OUTPUT -j ZELK_NSH");
  });
}

// What the removal takes from a table's listing: own chains by exact name
// and only the bare hooks its -D can remove, counted.
TEST(RemoveAllRules, ReadsOwnChainsAndHooksFromAListing) {
  // Turns a hook's names into its index, since the counts are kept in the order of `ruleHooks`. An
  // unknown name marks the test as failed and yields 0, so the remaining checks still run.
  auto hookAt = [](std::string_view table, std::string_view builtin, std::string_view chain) {
    for (size_t i = 0; i < ruleHooks.size(); i++)
      if (ruleHooks[i].table == table && ruleHooks[i].builtin == builtin && ruleHooks[i].chain == chain) return i;
    ADD_FAILURE() << chain;
    return size_t(0);
  };
  // ZELK_OUTX tests that names are matched whole and not by prefix. The "-p tcp" line isn't a bare
  // hook, so only two of the three jumps from OUTPUT to ZELK_OUT count. The PREROUTING hook has no
  // "-N" line for its chain and must be found all the same.
  const std::string mangle =
      "-P PREROUTING ACCEPT\n-P OUTPUT ACCEPT\n-N ZELK_OUT\n-N ZELK_G3\n-N ZELK_OUTX\n-N OTHER\n"
      "-A OUTPUT -j ZELK_OUT\n-A OUTPUT -j OTHER\n-A OUTPUT -j ZELK_OUT\n-A OUTPUT -p tcp -j ZELK_OUT\n"
      "-A PREROUTING -j ZELK_PRE\n-A ZELK_OUT -j ZELK_G3\n";
  OwnInTable m = ownInListing("mangle", mangle);
  EXPECT_EQ(m.chains, (std::set<std::string>{"ZELK_OUT", "ZELK_G3"}));
  EXPECT_EQ(m.hooks[hookAt("mangle", "OUTPUT", "ZELK_OUT")], 2);
  EXPECT_EQ(m.hooks[hookAt("mangle", "PREROUTING", "ZELK_PRE")], 1);  // a hook to a chain already gone
  EXPECT_EQ(m.hooks[hookAt("mangle", "OUTPUT", "ZELK_TSH")], 0);
  EXPECT_EQ(m.hooks[hookAt("nat", "OUTPUT", "ZELK_NAT")], 0);

  // Another table's names count only in their own table.
  OwnInTable n = ownInListing("nat", "-N ZELK_OUT\n-N ZELK_AI\n-A OUTPUT -j ZELK_OUT\n-A OUTPUT -j ZELK_AI\n");
  // ZELK_OUT is a mangle chain, so one of that name in nat belongs to someone else and must not be
  // touched.
  EXPECT_EQ(n.chains, (std::set<std::string>{"ZELK_AI"}));
  EXPECT_EQ(n.hooks[hookAt("nat", "OUTPUT", "ZELK_AI")], 1);
  EXPECT_EQ(n.hooks[hookAt("mangle", "OUTPUT", "ZELK_OUT")], 0);

  OwnInTable empty = ownInListing("filter", "-P INPUT ACCEPT\n-P OUTPUT ACCEPT\n");
  EXPECT_TRUE(empty.chains.empty());
  for (int h : empty.hooks) EXPECT_EQ(h, 0);

  // The restore text: hooks first, every chain flushed before any goes.
  EXPECT_EQ(removalText("mangle", m),
            "*mangle\n-D OUTPUT -j ZELK_OUT\n-D OUTPUT -j ZELK_OUT\n-D PREROUTING -j ZELK_PRE\n"
            "-F ZELK_OUT\n-F ZELK_G3\n-X ZELK_OUT\n-X ZELK_G3\nCOMMIT\n");
  // With nothing to remove the text is empty, without even the table header and COMMIT.
  EXPECT_EQ(removalText("filter", empty), "");
}

// A table whose one-call removal is refused (another program's rule still
// jumps into an own chain) is cleaned call by call: everything else goes.
TEST(RemoveAllRules, RefusedTableIsCleanedCallByCall) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    auto [state, err] = ApplyRules(fullCaps(), false, golden::tproxyFull());
    ASSERT_FALSE(err) << err.msg();
    // The extra match makes this a different rule from the bare hook, so deleting the hook leaves
    // it in place. The kernel won't delete a chain that is still jumped to, and a restore applies
    // a table as a whole or not at all, so this one rule makes the entire removal text for filter
    // fail.
    sh("iptables -t filter -A OUTPUT -p tcp -j ZELK_FLT");
    RemoveAllRules();
    std::string saved = sh("iptables-save");
    for (const auto& l : split(saved, "\n")) {
      if (l.find("ZELK_") != std::string::npos) {
        // The two lines allowed are the chain that is still in use and the foreign jump holding
        // it. Anything else of ours should be gone from every table.
        EXPECT_TRUE(l == ":ZELK_FLT - [0:0]" || l == "-A OUTPUT -p tcp -j ZELK_FLT") << l;
      }
    }
    EXPECT_EQ(sh("iptables -t filter -S ZELK_FLT"), "-N ZELK_FLT\n");  // flushed
    EXPECT_FALSE(savedContains(true, "ZELK_")) << sh("ip6tables-save");
  });
}

TEST(RemoveAllRules, LeavesNothingOwnAndKeepsForeign) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    RulePlan p = golden::tproxyFull();
    auto [state, err] = ApplyRules(fullCaps(), false, p);
    ASSERT_FALSE(err) << err.msg();
    ASSERT_EQ(state, "proxy");
    // Another tool's restore inserted some hooks a second time; another
    // program has its own chain and hook.
    sh("iptables -t mangle -I OUTPUT 1 -j ZELK_OUT; iptables -t nat -I OUTPUT 1 -j ZELK_AI;"
       "iptables -t nat -A OUTPUT -j ZELK_AI; ip6tables -t filter -I OUTPUT 1 -j ZELK_FLT;"
       "iptables -N OTHER_BRG; iptables -I OUTPUT -j OTHER_BRG");
    // Each duplicate needs its own "-D", because one deletion removes a single matching rule. A
    // hook left over would also keep its chain from being deleted.
    RemoveAllRules();
    for (bool v6 : {false, true}) {
      EXPECT_FALSE(savedContains(v6, "ZELK_")) << sh(v6 ? "ip6tables-save" : "iptables-save");
    }
    EXPECT_TRUE(savedContains(false, "-A OUTPUT -j OTHER_BRG"));
    EXPECT_EQ(sh("ip rule show").find("lookup 20250"), std::string::npos);
    EXPECT_EQ(sh("ip -6 rule show").find("lookup 20251"), std::string::npos);
    // The routes are checked apart from the rules: deleting a rule doesn't empty the table it
    // points to.
    EXPECT_EQ(trimSpace(sh("ip route show table 20250")), "");
    EXPECT_EQ(trimSpace(sh("ip -6 route show table 20251")), "");
    EXPECT_FALSE(fileExists(rd.file("rules.applied")));
    // Removing again is quiet.
    RemoveAllRules();
  });
}

TEST(ApplyRules, PolicyRouting) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    RunDir rd;
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
      // Shows that the namespace starts without the rule, so the later check can only see what the
      // setup added.
      EXPECT_FALSE(policyRoutingPresent(v6));
      ASSERT_FALSE(setupPolicyRouting(v6));
      ASSERT_FALSE(setupPolicyRouting(v6));  // idempotent: still one rule
      std::string rules = sh(v6 ? "ip -6 rule show" : "ip rule show");
      std::string table = v6 ? "20251" : "20250";
      EXPECT_NE(rules.find("9000:\tfrom all fwmark 0x1000000/0x1000000 lookup " + table),
                std::string::npos)
          << rules;
      // Two pieces mean a single rule after two setups. A second copy would stay behind if a
      // removal deleted only one.
      EXPECT_EQ(split(rules, "lookup " + table).size(), 2u) << rules;
      // A local default route on lo makes the kernel treat a marked packet for any address as its
      // own. Outgoing packets thereby come back in through lo, where TPROXY can hand them to the
      // listener.
      EXPECT_NE(routeTable(v6).find("local default dev lo"), std::string::npos) << routeTable(v6);
      EXPECT_TRUE(policyRoutingPresent(v6));
      // A bare fwmark rule left by an older version goes too.
      sh(std::string(v6 ? "ip -6" : "ip") + " rule add fwmark 0x1000000 lookup " + table);
      removePolicyRouting(v6);
      EXPECT_FALSE(policyRoutingPresent(v6)) << sh(v6 ? "ip -6 rule show" : "ip rule show");
      EXPECT_EQ(trimSpace(routeTable(v6)), "");
    }
  });
}

}  // namespace
}  // namespace zelk

// Who may connect: root, the manager app's uids, allow-uid; the socket
// owner look-up; the client limit.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include "bridge/admission.h"
#include "bridge/harness.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

in_addr ip(const char* s) {
  in_addr a{};
  ::inet_pton(AF_INET, s, &a);
  return a;
}

TEST(BridgeAdmission, TableForms) {
  EXPECT_EQ(bridge::tableAddr(ip("127.0.0.1"), 17830, false), "0100007F:45A6");
  EXPECT_EQ(bridge::tableAddr(ip("127.0.0.2"), 80, false), "0200007F:0050");
  EXPECT_EQ(bridge::tableAddr(ip("127.0.0.1"), 17830, true), "0000000000000000FFFF00000100007F:45A6");
}

TEST(BridgeAdmission, OwnerInTable) {
  // The bridge's own end (uid 0), the peer's end (uid 10123), a TIME_WAIT
  // line of an earlier client on the same ports (uid 0), and a look-alike on
  // another loopback address with the same port.
  const char* table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:45A6 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
      "   1: 0100007F:45A6 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 2\n"
      "   2: 0100007F:D431 0100007F:45A6 06 00000000:00000000 00:00000000 00000000     0        0 0\n"
      "   3: 0200007F:D431 0100007F:45A6 01 00000000:00000000 00:00000000 00000000  2000        0 3\n"
      "   4: 0100007F:D431 0100007F:45A6 01 00000000:00000000 00:00000000 00000000 10123        0 4\n"
      "   5: 0100007F:D432 0200007F:45A6 01 00000000:00000000 00:00000000 00000000     0        0 5\n";
  struct Case {
    const char* local;
    const char* remote;
    int64_t want;
  };
  const Case cases[] = {
      {"0100007F:D431", "0100007F:45A6", 10123},
      {"0200007F:D431", "0100007F:45A6", 2000},
      {"0100007F:D432", "0100007F:45A6", -1},  // only a connection to another address
      {"0100007F:0001", "0100007F:45A6", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::ownerInTable(table, c.local, c.remote), c.want) << c.local;
}

TEST(BridgeAdmission, WhoIsAdmitted) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    writeFileOrDie(env.aux.file("packages.list"), "com.other 10050 0 /x\ncom.zelkarn.manager 10123 0 /data/user/0/x\n");
    ::mkdir(env.aux.file("users/0").c_str(), 0755);
    ::mkdir(env.aux.file("users/0/com.zelkarn.manager").c_str(), 0755);
    env.start({"-allow-uid", "2000, 3000,x"});
    struct Case {
      int uid;
      bool admitted;
    };
    const Case cases[] = {
        {0, true},        {10123, true},  {1010123, true},  // user 10 although only user 0 is listed
        {2000, true},     {3000, true},   {10050, false},  {4000, false},
        {9999, false},
    };
    for (const auto& c : cases) {
      LineClient cl(17830, c.uid);
      ASSERT_TRUE(cl.connected()) << c.uid;
      if (c.admitted) {
        auto r = cl.request(R"({"cmd":"hello"})", 5s);
        EXPECT_EQ(r.value("ok", false), true) << c.uid << " " << r.dump();
        EXPECT_EQ(r["data"].value("uid", -1), c.uid);
      } else {
        cl.send(R"({"cmd":"ping"})");
        EXPECT_TRUE(cl.closedWithoutData()) << c.uid;
        EXPECT_TRUE(eventually([&] {
          return env.log().find("refused a connection from uid " + std::to_string(c.uid)) != std::string::npos;
        })) << c.uid;
      }
    }
    // An IPv6 socket on the mapped address is found in the IPv6 table.
    LineClient v6(17830, 10123, "", true);
    ASSERT_TRUE(v6.connected());
    EXPECT_EQ(v6.request(R"({"cmd":"ping"})", 5s).value("ok", false), true);
  });
}

TEST(BridgeAdmission, AppIdBelow10000AndReinstall) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    writeFileOrDie(env.aux.file("packages.list"), "com.zelkarn.manager 9999 0 /x\n");
    env.start();
    {
      LineClient cl(17830, 9999);
      cl.send(R"({"cmd":"ping"})");
      EXPECT_TRUE(cl.closedWithoutData()) << "a uid under 10000 is never the app";
    }
    // A reinstall with a new app id is admitted at once (the miss re-reads
    // the changed list).
    writeFileOrDie(env.aux.file("packages.list"), "com.zelkarn.manager 10200 0 /x\n");
    LineClient cl(17830, 10200);
    EXPECT_EQ(cl.request(R"({"cmd":"ping"})", 5s).value("ok", false), true);
    auto info = cl.request(R"({"cmd":"info"})");
    EXPECT_EQ(info["data"]["app_uids"], json::array({10200}));
  });
}

TEST(BridgeAdmission, BorrowedPortsAreNotMistaken) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.start({"-allow-uid", "2000"});
    // An admitted root client on 127.0.0.1:P and a foreign uid on
    // 127.0.0.2:P (same source port): the foreign one is refused.
    LineClient root(17830, 0, "127.0.0.1", false, 40001);
    ASSERT_TRUE(root.connected());
    EXPECT_EQ(root.request(R"({"cmd":"ping"})", 5s).value("ok", false), true);
    LineClient foreign(17830, 4000, "127.0.0.2", false, 40001);
    ASSERT_TRUE(foreign.connected());
    foreign.send(R"({"cmd":"ping"})");
    EXPECT_TRUE(foreign.closedWithoutData());
    // A foreign socket listening on another loopback address with the
    // bridge's port and connected elsewhere does not lend its uid either.
    LineClient f2(17830, 4001, "127.0.0.3", false, 40002);
    f2.send(R"({"cmd":"ping"})");
    EXPECT_TRUE(f2.closedWithoutData());
  });
}

TEST(BridgeAdmission, SeventeenthClientRefusedUntilOneLeaves) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.start();
    std::vector<std::unique_ptr<LineClient>> cs;
    for (int i = 0; i < 16; i++) {
      cs.push_back(std::make_unique<LineClient>(17830));
      ASSERT_EQ(cs.back()->request(R"({"cmd":"ping"})", 5s).value("ok", false), true) << i;
    }
    {
      LineClient extra(17830);
      EXPECT_TRUE(extra.closedWithoutData());
      EXPECT_TRUE(eventually([&] { return env.log().find("refused uid 0: too many connections") != std::string::npos; }));
    }
    cs.pop_back();
    EXPECT_TRUE(eventually([&] { return env.log().find("(15 open,") != std::string::npos; }));
    LineClient again(17830);
    EXPECT_EQ(again.request(R"({"cmd":"ping"})", 5s).value("ok", false), true);
  });
}

}  // namespace
}  // namespace zelk::test

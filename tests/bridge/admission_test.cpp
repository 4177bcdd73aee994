// Who may connect: root, the manager app's uids, allow-uid; the socket
// owner look-up; the client limit.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "bridge/admission.h"
#include "bridge/harness.h"
#include "common/fsutil.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

in_addr ip(const char* s) {
  in_addr a{};
  ::inet_pton(AF_INET, s, &a);
  return a;
}

sockaddr_in endpoint(const char* addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr = ip(addr);
  return a;
}

// Runs body in a child process under uid (and gid) and waits for it; true
// when it ended with status 0.
bool runAs(int uid, const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(gid_t(uid), gid_t(uid), gid_t(uid)) != 0 || ::setresuid(uid_t(uid), uid_t(uid), uid_t(uid)) != 0)
      ::_exit(1);
    ::_exit(body() ? 0 : 2);
  }
  int st = 0;
  return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The lines of the namespace's IPv4 socket table whose local end is
// 127.0.0.1:port and whose state is one of states (hex, as the table shows).
int tableLines(int port, const std::vector<std::string>& states) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(port));
  std::istringstream in(readFileOr("/proc/net/tcp"));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string sl, l, r, st;
    f >> sl >> l >> r >> st;
    if (l == local && std::find(states.begin(), states.end(), st) != states.end()) n++;
  }
  return n;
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

// When the kernel cannot be asked, the socket tables are read instead, whole
// and with the same rule; the log says so once.
TEST(BridgeAdmission, TablesWhenTheKernelCannotBeAsked) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.env["ZELK_FAILPOINT"] = "fail:sock-diag";
    env.start({"-allow-uid", "2000"});
    struct Case {
      int uid;
      bool v6;
      bool admitted;
    };
    const Case cases[] = {{0, false, true}, {2000, false, true}, {2000, true, true}, {4000, false, false}};
    for (const auto& c : cases) {
      LineClient cl(17830, c.uid, "", c.v6);
      ASSERT_TRUE(cl.connected()) << c.uid;
      if (c.admitted) {
        EXPECT_EQ(cl.request(R"({"cmd":"hello"})", 5s)["data"].value("uid", -1), c.uid) << c.v6;
      } else {
        cl.send(R"({"cmd":"ping"})");
        EXPECT_TRUE(cl.closedWithoutData()) << c.uid;
      }
    }
    std::string log = env.log();
    const std::string said = "socket owner lookup: sock_diag: socket: protocol not supported; reading /proc/net/tcp instead";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
  });
}

// The owner rule, pinned by the rows of a table file given with -proc-tcp:
// a socket counts only while a process holds it (inode not 0), whatever its
// state. The rows lie behind more than 8 MiB of other sockets: a given file
// is read whole.
TEST(BridgeAdmission, OrphanedSocketsHaveNoOwner) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    struct Case {
      int port;
      const char* state;
      int uid;
      int inode;
      bool admitted;
    };
    const Case cases[] = {
        {40211, "01", 2000, 5001, true},   // ESTABLISHED
        {40212, "05", 2000, 5002, true},   // FIN_WAIT2 after a half-close: still held
        {40213, "04", 0, 0, false},        // FIN_WAIT1, orphaned
        {40214, "05", 0, 0, false},        // FIN_WAIT2, orphaned
        {40215, "0B", 0, 0, false},        // CLOSING, orphaned
        {40216, "09", 0, 0, false},        // LAST_ACK, orphaned
        {40217, "06", 0, 0, false},        // TIME_WAIT
    };
    std::string table = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    char line[256];
    for (int i = 0; i < 80000; i++) {
      std::snprintf(line, sizeof line,
                    "%6d: 0900007F:%04X 0900007F:0050 06 00000000:00000000 03:00000ED0 00000000     0        0 0 3 "
                    "0000000000000000\n",
                    i, unsigned(1024 + i % 60000));
      table += line;
    }
    for (const auto& c : cases) {
      std::snprintf(line, sizeof line,
                    "%6d: 0100007F:%04X 0100007F:45A6 %s 00000000:00000000 00:00000000 00000000 %5d        0 %d 1 "
                    "0000000000000000 20 4 30 10 -1\n",
                    80000, unsigned(c.port), c.state, c.uid, c.inode);
      table += line;
    }
    ASSERT_GT(table.size(), size_t(8u << 20));
    writeFileOrDie(env.aux.file("tcp"), table);
    env.start({"-allow-uid", "2000", "-proc-tcp", env.aux.file("tcp")});
    for (const auto& c : cases) {
      LineClient cl(17830, std::nullopt, "127.0.0.1", false, c.port);
      ASSERT_TRUE(cl.connected()) << c.port;
      if (c.admitted) {
        auto r = cl.request(R"({"cmd":"hello"})", 20s);
        EXPECT_EQ(r["data"].value("uid", -1), c.uid) << c.port << " " << r.dump();
      } else {
        cl.send(R"({"cmd":"ping"})");
        EXPECT_TRUE(cl.closedWithoutData(20s)) << c.port;
      }
    }
    EXPECT_NE(env.log().find("refused a connection from uid -1"), std::string::npos) << env.log();
  });
}

// A foreign app that sends a request and closes at once is never admitted,
// however the race with the look-up turns out, and its request never runs; a
// client that only half-closes keeps its owner and gets its answer.
TEST(BridgeAdmission, ClientThatClosesAtOnceIsNeverAdmitted) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.start();
    const std::string req = R"({"cmd":"call","args":{"payload":{"cmd":"stop"}}})" "\n";
    ASSERT_TRUE(runAs(4000, [&] {
      for (int i = 0; i < 300; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto a = endpoint("127.0.0.1", 17830);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        ::close(fd);
      }
      return true;
    }));
    // Every one of them accepted and closed by the bridge.
    EXPECT_TRUE(eventually([] { return tableLines(17830, {"01", "08"}) == 0; }, 60s));
    LineClient root(17830);
    root.send(R"({"cmd":"ping"})");
    ::shutdown(root.fd(), SHUT_WR);
    auto pong = root.readLine(10s);
    ASSERT_TRUE(pong.has_value());
    EXPECT_NE(pong->find(R"("ok":true)"), std::string::npos) << *pong;
    std::string log = env.log();
    EXPECT_EQ(log.find("connected (uid 4000"), std::string::npos) << log;
    EXPECT_EQ(log.find("connected (uid 0"), log.rfind("connected (uid 0")) << "only the half-closing root client\n" << log;
    EXPECT_FALSE(fileExists(env.fake + "/api.req")) << "a foreign request ran";
  });
}

// Root and the manager app are admitted while another uid's own loopback
// connections fill the namespace's socket table with TIME_WAIT entries far
// past 8 MiB of text.
TEST(BridgeAdmission, AdmittedBesideAFullTable) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    // No early reuse of closed pairs, and ports enough for the entries.
    writeFileOrDie("/proc/sys/net/ipv4/tcp_tw_reuse", "0");
    writeFileOrDie("/proc/sys/net/ipv4/ip_local_port_range", "1024 65000");
    writeFileOrDie("/proc/sys/net/ipv4/tcp_max_tw_buckets", "200000");
    BridgeEnv env;
    writeFileOrDie(env.aux.file("packages.list"), "com.zelkarn.manager 10123 0 /x\n");
    env.start();
    ASSERT_TRUE(runAs(4000, [] {
      // Two listeners of its own; each connection is closed by the client
      // first, which leaves the client's end in TIME_WAIT.
      std::vector<int> lns;
      for (int p : {20001, 20002}) {
        int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto a = endpoint("127.0.0.5", p);
        if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 64) != 0) return false;
        lns.push_back(ln);
      }
      for (int i = 0; i < 65000; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto a = endpoint("127.0.0.5", 20001 + i % 2);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        int s = ::accept(lns[size_t(i % 2)], nullptr, nullptr);
        ::close(fd);
        ::close(s);
      }
      return true;
    }));
    EXPECT_TRUE(eventually([] { return readFileOr("/proc/net/tcp").size() > (9u << 20); }, 30s))
        << readFileOr("/proc/net/tcp").size();
    for (int i = 0; i < 20; i++) {
      for (int uid : {0, 10123}) {
        LineClient cl(17830, uid);
        auto r = cl.request(R"({"cmd":"hello"})", 10s);
        EXPECT_EQ(r["data"].value("uid", -1), uid) << i << " " << r.dump();
      }
    }
  });
}

}  // namespace
}  // namespace zelk::test

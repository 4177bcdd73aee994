#include "controller/steering/router.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "common/gostr.h"
#include "common/sockdiag.h"
#include "controller/core/paths.h"
#include "controller/steering/clienthello.h"
#include "fakes/standin_servers.h"
#include "support/clienthello.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::clientHelloRecord;

// ---------------------------------------------------------------------------
// Helpers

int connectTo(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends data, half-closes, and reads until the end of the stream.
std::string exchange(const std::string& ip, int port, const std::string& data, int waitMs = 4000) {
  int fd = connectTo(ip, port);
  if (fd < 0) return "<connect failed>";
  test::writeAllFd(fd, data);
  ::shutdown(fd, SHUT_WR);
  std::string got = test::readFor(fd, waitMs);
  ::close(fd);
  return got;
}

void sh(const std::vector<std::string>& argv) {
  auto r = test::runProc(argv, {}, "", 20);
  ASSERT_EQ(r.exitCode, 0) << argv[0] << " " << argv[1] << ": " << r.out << r.err;
}

// Redirects TCP 443 to the test net 203.0.113.0/24 (local addresses) to the router.
void redirectTestNet() {
  sh({"/usr/sbin/ip", "route", "add", "local", "203.0.113.0/24", "dev", "lo"});
  sh({"/usr/sbin/iptables", "-w", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-d", "203.0.113.0/24", "--dport", "443", "-j",
      "REDIRECT", "--to-ports", "17896"});
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return p();
}

RouterConfig baseConfig() {
  RouterConfig c;
  c.Routes = {{"gw.test", "g1"},          {"api.openai.com", "chatgpt"}, {"claude.ai", "claude"},
              {"blocked.test", "blk"},    {"*.dead.test", "dead"},       {"zero.test", "zero"},
              {"nogw.test", "ng"},        {"*.blk.test", "blk"},         {"lost.test", "missing-group"}};
  c.Groups = {{"g1", {"gateway", "127.0.0.2"}},   {"chatgpt", {"gateway", "127.0.0.2"}},
              {"claude", {"proxy", ""}},          {"blk", {"block", ""}},
              {"dead", {"gateway", "127.0.0.3"}}, {"zero", {"gateway", "127.0.0.4"}},
              {"ng", {"direct", ""}}};
  c.Socks = "127.0.0.1:17897";
  c.Log = true;
  return c;
}

// A router on the standard ports with its files in a temporary directory.
struct RouterRun {
  test::TempDir dir;
  std::string cfgPath = dir.file("router.json");
  std::string hostsPath = dir.file("ai_hosts.json");
  std::string logPath = dir.file("router.log");
  FILE* log = nullptr;
  std::unique_ptr<SniRouter> r;

  explicit RouterRun(const RouterConfig& c, const std::function<void(RouterOptions&)>& tweak = nullptr) {
    writeConfig(c);
    log = std::fopen(logPath.c_str(), "w");
    RouterOptions o;
    o.configPath = cfgPath;
    o.hostsPath = hostsPath;
    o.logOut = log;
    o.reloadEvery = 100ms;
    if (tweak) tweak(o);
    auto [router, err] = SniRouter::start(o);
    EXPECT_TRUE(err.ok()) << err.str();
    r = std::move(router);
  }
  ~RouterRun() {
    r.reset();
    if (log) std::fclose(log);
  }
  void writeConfig(const RouterConfig& c) {
    test::writeFileOrDie(cfgPath, dumpJSON(routerConfigToJSON(c), 2));
  }
  std::string logText() { return test::readFileOr(logPath); }
  size_t logCount(const std::string& needle) {
    std::string t = logText();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) n++;
    return n;
  }
  AIHost host(const std::string& name) {
    auto snap = r->stats().snapshot();
    auto it = snap.find(name);
    return it == snap.end() ? AIHost{} : it->second;
  }
  // Waits until the host has at least n recorded connections.
  AIHost hostAfter(const std::string& name, int64_t n) {
    eventually([&] { return host(name).Count >= n; });
    return host(name);
  }
};

// ---------------------------------------------------------------------------
// Pure pieces

TEST(RouterPieces, TextHelpers) {
  in_addr a{};
  ::inet_pton(AF_INET, "127.0.0.1", &a);
  EXPECT_EQ(procTCPKey(a, 17896), "0100007F:45E8");
  ::inet_pton(AF_INET, "10.1.2.3", &a);
  EXPECT_EQ(procTCPKey(a, 443), "0302010A:01BB");

  EXPECT_EQ(escapeControls("ok.example"), "ok.example");
  EXPECT_EQ(escapeControls(std::string("a\nb\x1b[31m\x7f\tÿ", 12)), "a\\x0ab\\x1b[31m\\x7f\\x09ÿ");

  EXPECT_EQ(hexPrefix(std::string("\x16\x03\x01", 3)), "16 03 01");
  std::string want = "41";
  for (int i = 1; i < 24; i++) want += " 41";
  EXPECT_EQ(hexPrefix(std::string(30, 'A')), want);  // at most 24 bytes
  EXPECT_EQ(hexPrefix(""), "");
}

TEST(RouterPieces, SocksRequest) {
  struct Case {
    std::string host;
    bool ok;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"claude.ai", true, std::string("\x05\x01\x00\x03\x09", 5) + "claude.ai" + std::string("\x01\xbb", 2)},
      {std::string(255, 'a'), true, std::string("\x05\x01\x00\x03\xff", 5) + std::string(255, 'a') + "\x01\xbb"},
      {std::string(256, 'a'), false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.size());
    auto [req, err] = socksConnectRequest(c.host, 443);
    EXPECT_EQ(err.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(req, c.bytes);
    } else {
      EXPECT_NE(err.msg().find("socks: "), std::string::npos);
    }
  }
}

TEST(RouterPieces, PeerUIDFromTable) {
  test::TempDir d;
  test::writeFileOrDie(d.file("tcp"),
                       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                       "   0: 0100007F:45E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
                       "   1: 0100007F:9C40 0100007F:45E8 01 00000000:00000000 00:00000000 00000000 10123        0 2\n"
                       "   2: short line\n");
  auto v4 = [](const char* ip, uint16_t port) {
    sockaddr_storage ss{};
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sin.sin_addr);
    return ss;
  };
  EXPECT_EQ(peerUID(v4("127.0.0.1", 40000), d.file("tcp")), "10123");
  EXPECT_EQ(peerUID(v4("127.0.0.1", 40001), d.file("tcp")), "?");
  EXPECT_EQ(peerUID(v4("127.0.0.1", 40000), d.file("missing")), "?");
  sockaddr_storage mapped{};
  auto& s6 = reinterpret_cast<sockaddr_in6&>(mapped);
  s6.sin6_family = AF_INET6;
  s6.sin6_port = htons(40000);
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &s6.sin6_addr);
  EXPECT_EQ(peerUID(mapped, d.file("tcp")), "10123");
  ::inet_pton(AF_INET6, "::1", &s6.sin6_addr);
  EXPECT_EQ(peerUID(mapped, d.file("tcp")), "?");
}

TEST(RouterPieces, GatewayFailureMemory) {
  using C = GwFailMemory::Clock;
  C::time_point t0 = C::now();
  GwFailMemory m(4);
  m.mark("a", t0);
  EXPECT_TRUE(m.recent("a", t0 + std::chrono::minutes(29)));
  EXPECT_FALSE(m.recent("a", t0 + std::chrono::minutes(30)));
  EXPECT_FALSE(m.recent("b", t0));
  // Past the cap, stale entries go first...
  m.mark("b", t0 + std::chrono::minutes(20));
  m.mark("c", t0 + std::chrono::minutes(21));
  m.mark("d", t0 + std::chrono::minutes(22));
  m.mark("e", t0 + std::chrono::minutes(31));
  EXPECT_EQ(m.size(), 4u);
  EXPECT_FALSE(m.recent("a", t0 + std::chrono::minutes(31)));
  EXPECT_TRUE(m.recent("b", t0 + std::chrono::minutes(31)));
  // ...then the oldest, so a flood of names cannot grow it.
  for (int i = 0; i < 100; i++) m.mark("flood" + std::to_string(i), t0 + std::chrono::minutes(32) + std::chrono::seconds(i));
  EXPECT_EQ(m.size(), 4u);
  EXPECT_FALSE(m.recent("e", t0 + std::chrono::minutes(32)));
  EXPECT_TRUE(m.recent("flood99", t0 + std::chrono::minutes(33)));
  EXPECT_FALSE(m.recent("flood95", t0 + std::chrono::minutes(33)));
}

// ---------------------------------------------------------------------------
// Relaying through a real router inside a private namespace

TEST(RouterRelay, RoutesByName) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    test::UpstreamStandIn gw("127.0.0.2", 443, "from-gateway");
    test::Socks5StandIn socks;
    ASSERT_TRUE(gw.ok() && socks.ok());
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);

    struct Case {
      const char* label;
      std::string name;
      std::string wantReply;  // what the app reads back before the echo
      const char* route;
      bool failed;
    };
    std::vector<Case> cases = {
        {"gateway", "gw.test", "from-gateway", "gateway 127.0.0.2", false},
        {"upper case and trailing dot", "GW.Test.", "from-gateway", "gateway 127.0.0.2", false},
        {"proxy through socks", "claude.ai", "via-socks", "node", false},
        {"block", "blocked.test", "", "blocked", true},
        {"block below a wildcard", "x.blk.test", "", "blocked", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      std::string h = clientHelloRecord(c.name);
      std::string got = exchange("203.0.113.10", 443, h + "tail-bytes");
      EXPECT_EQ(got.substr(0, c.wantReply.size()), c.wantReply);
      std::string key;  // recorded as the app sent it, in lower case
      for (char ch : c.name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      AIHost rec = run.hostAfter(key, 1);
      EXPECT_EQ(rec.Route, c.route);
      EXPECT_EQ(rec.Fail > 0, c.failed);
    }
    // The gateway saw the app's own bytes, ClientHello first, then the rest echoed back.
    ASSERT_TRUE(eventually([&] { return gw.rest().size() == 2; }));
    auto firsts = gw.firsts();
    auto rest = gw.rest();
    ASSERT_EQ(firsts.size(), 2u);
    EXPECT_EQ(firsts[0] + rest[0], clientHelloRecord("gw.test") + "tail-bytes");
    EXPECT_EQ(firsts[1] + rest[1], clientHelloRecord("GW.Test.") + "tail-bytes");
    // Exact SOCKS bytes: greeting, then CONNECT by name to port 443.
    auto reqs = socks.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], std::string("\x05\x01\x00\x05\x01\x00\x03\x09", 8) + "claude.ai" + std::string("\x01\xbb", 2));
    AIHost g = run.host("gw.test");
    EXPECT_EQ(g.Up, static_cast<int64_t>(clientHelloRecord("gw.test").size() + 10));
    EXPECT_EQ(g.Down, static_cast<int64_t>(std::string("from-gateway").size() + 10));
    // Blocked names log once per host, but every attempt is recorded.
    exchange("203.0.113.10", 443, clientHelloRecord("blocked.test"));
    EXPECT_EQ(run.hostAfter("blocked.test", 2).Fail, 2);
    EXPECT_EQ(run.logCount("blocked (нет шлюза для blk): blocked.test"), 1u);
    EXPECT_EQ(run.logCount("gateway 127.0.0.2: gw.test (g1)"), 1u);
    EXPECT_EQ(run.logCount("node: claude.ai (claude)"), 1u);
  });
}

TEST(RouterRelay, ClientGoneWhileUpstreamStreams) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    test::UpstreamStandIn gw("127.0.0.2", 443, std::string(8 << 20, 'x'));
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    // The app reads a little and goes away while the gateway still sends:
    // the relay ends, the router lives on.
    int fd = connectTo("203.0.113.10", 443);
    ASSERT_GE(fd, 0);
    test::writeAllFd(fd, clientHelloRecord("gw.test"));
    EXPECT_GT(test::readFor(fd, 2000, [](const std::string& b) { return b.size() > 100000; }).size(), 100000u);
    struct linger lg {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
    AIHost rec = run.hostAfter("gw.test", 1);
    EXPECT_EQ(rec.Fail, 0);
    EXPECT_GT(rec.Down, 100000);
    EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord("blocked.test")), "");
    EXPECT_EQ(run.hostAfter("blocked.test", 1).Route, "blocked");
  });
}

TEST(RouterRelay, LargeAnswerToASlowAppArrivesIntact) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    std::string big(6 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i % 251);
    test::UpstreamStandIn gw("127.0.0.2", 443, big);
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    int fd = connectTo("203.0.113.10", 443);
    ASSERT_GE(fd, 0);
    test::writeAllFd(fd, clientHelloRecord("gw.test"));
    ::shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(300ms);  // every buffer on the way fills up
    std::string got = test::readFor(fd, 20000);
    ::close(fd);
    ASSERT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    EXPECT_EQ(run.hostAfter("gw.test", 1).Down, static_cast<int64_t>(big.size()));
    EXPECT_EQ(routerLive().down, static_cast<int64_t>(big.size()));
  });
}

TEST(RouterRelay, RealTLSClients) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    test::UpstreamStandIn gw("127.0.0.2", 443, "not really tls");
    test::Socks5StandIn socks;
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    test::runProc({"/usr/bin/openssl", "s_client", "-connect", "203.0.113.10:443", "-servername", "api.openai.com"}, {}, "",
                  10);
    test::runProc({"/usr/bin/curl", "-sk", "--max-time", "5", "--resolve", "claude.ai:443:203.0.113.10", "https://claude.ai/"},
                  {}, "", 10);
    auto firsts = gw.firsts();
    ASSERT_EQ(firsts.size(), 1u);
    HelloParse p = parseTLSClientHello(firsts[0]);
    EXPECT_TRUE(p.complete);
    EXPECT_EQ(p.name, "api.openai.com");
    auto reqs = socks.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], std::string("\x05\x01\x00\x05\x01\x00\x03\x09", 8) + "claude.ai" + std::string("\x01\xbb", 2));
    ASSERT_EQ(socks.firsts().size(), 1u);
    EXPECT_EQ(parseTLSClientHello(socks.firsts()[0]).name, "claude.ai");
    EXPECT_EQ(run.hostAfter("api.openai.com", 1).Route, "gateway 127.0.0.2");
    EXPECT_EQ(run.hostAfter("claude.ai", 1).Route, "node");
  });
}

TEST(RouterRelay, GatewayFailureFallsBackToSocks) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    test::UpstreamStandIn zero("127.0.0.4", 443, "");  // accepts and closes without a byte
    test::Socks5StandIn socks;
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    // Nothing listens on 127.0.0.3: the dial fails, the host is marked.
    EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord("a.dead.test")), "");
    AIHost rec = run.hostAfter("a.dead.test", 1);
    EXPECT_EQ(rec.Route, "gateway 127.0.0.3");
    EXPECT_EQ(rec.Fail, 1);
    EXPECT_EQ(run.logCount("a.dead.test -> gateway 127.0.0.3: dial tcp 127.0.0.3:443: connect: connection refused"), 1u);
    // Within 30 minutes the host goes through the core first.
    EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord("a.dead.test")), "via-socks");
    EXPECT_EQ(run.hostAfter("a.dead.test", 2).Route, "node");
    EXPECT_EQ(run.logCount("node (шлюз не ответил): a.dead.test (dead)"), 1u);

    // A gateway that answers nothing: failed, logged once, then via the core.
    EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord("zero.test")), "");
    rec = run.hostAfter("zero.test", 1);
    EXPECT_EQ(rec.Fail, 1);
    EXPECT_EQ(rec.Down, 0);
    EXPECT_EQ(run.logCount("zero.test -> gateway 127.0.0.4: ответ 0 байт (шлюз не обслуживает домен?)"), 1u);
    EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord("zero.test")), "via-socks");
    EXPECT_EQ(socks.requests().size(), 2u);
  });
}

TEST(RouterRelay, FailedGatewayWithoutSocksIsRetried) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    test::Socks5StandIn socks;  // present but not configured
    RouterConfig c = baseConfig();
    c.Socks.clear();
    RouterRun run(c);
    ASSERT_TRUE(run.r);
    for (int i = 0; i < 2; i++) exchange("203.0.113.10", 443, clientHelloRecord("b.dead.test"));
    AIHost rec = run.hostAfter("b.dead.test", 2);
    EXPECT_EQ(rec.Route, "gateway 127.0.0.3");
    EXPECT_EQ(rec.Fail, 2);
    EXPECT_EQ(socks.accepted(), 0);
    // Proxy groups without a SOCKS address close silently.
    EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord("claude.ai")), "");
    EXPECT_EQ(run.logCount("claude.ai"), 0u);
  });
}

TEST(RouterRelay, SocksFailures) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    test::Socks5StandIn socks(17897, "x", 5);  // connection refused by the node
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord("claude.ai")), "");
    AIHost rec = run.hostAfter("claude.ai", 1);
    EXPECT_EQ(rec.Route, "node");
    EXPECT_EQ(rec.Fail, 1);
    EXPECT_EQ(run.logCount("node claude.ai: socks: узел ответил кодом 5"), 1u);
    // A name one length byte cannot carry never reaches the SOCKS server.
    RouterConfig c = baseConfig();
    std::string longName = std::string(250, 'a') + ".claude.ai";
    c.Routes["*.claude.ai"] = "claude";
    run.writeConfig(c);
    struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
    ::utimensat(AT_FDCWD, run.cfgPath.c_str(), later, 0);
    ASSERT_TRUE(eventually([&] { return run.logCount("router: config reloaded") == 1; }));
    int before = socks.accepted();
    EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord(longName)), "");
    EXPECT_EQ(run.hostAfter(longName, 1).Fail, 1);
    EXPECT_EQ(socks.accepted(), before);
    // Log lines show at most 256 bytes of a name.
    EXPECT_EQ(run.logCount("node " + longName.substr(0, 256) + "…: socks: имя узла не помещается в запрос (260 байт)"),
              1u);
    // An inbound that is not there fails the dial, named as such.
    c.Socks = "127.0.0.1:1";
    run.writeConfig(c);
    struct timespec later2[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 10, 0}};
    ::utimensat(AT_FDCWD, run.cfgPath.c_str(), later2, 0);
    ASSERT_TRUE(eventually([&] { return run.logCount("router: config reloaded") == 2; }));
    EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord("claude.ai")), "");
    EXPECT_EQ(run.hostAfter("claude.ai", 2).Fail, 2);
    EXPECT_EQ(run.logCount("node claude.ai: dial tcp 127.0.0.1:1: connect: connection refused"), 1u) << run.logText();
  });
}

// The core's reply names its bound address as IPv4, a domain name or IPv6:
// the router reads exactly that reply, so the app gets the upstream's bytes
// and nothing of the handshake.
TEST(RouterRelay, SocksReplyAddressForms) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    const std::string port("\x01\xbb", 2);
    struct Case {
      const char* label;
      std::string bound;
    };
    std::vector<Case> cases = {
        {"IPv4", std::string("\x01\x7f\x00\x00\x01", 5) + port},
        {"domain", std::string("\x03\x0b", 2) + "example.com" + port},
        {"IPv6", std::string("\x04", 1) + std::string(15, '\0') + "\x01" + port},
    };
    const std::string hello = clientHelloRecord("claude.ai");
    int64_t n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      test::Socks5StandIn socks(17897, "via-socks", 0, c.bound);
      ASSERT_TRUE(socks.ok());
      EXPECT_EQ(exchange("203.0.113.10", 443, hello), "via-socks");
      ASSERT_EQ(socks.firsts().size(), 1u);
      EXPECT_EQ(socks.firsts()[0], hello);  // and the upstream gets the app's bytes only
      AIHost rec = run.hostAfter("claude.ai", ++n);
      EXPECT_EQ(rec.Route, "node");
      EXPECT_EQ(rec.Fail, 0);
    }
  });
}

// A host whose gateway failed goes through the core first; when the core
// cannot be reached or refuses, the connection still goes to the gateway,
// and nothing is logged or recorded for the core.
TEST(RouterRelay, FailedSocksDialFallsBackToTheGateway) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    // Nothing listens on 127.0.0.3 yet: the gateway fails and marks the hosts.
    for (const char* name : {"x.dead.test", "y.dead.test"}) {
      EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord(name)), "");
      EXPECT_EQ(run.hostAfter(name, 1).Fail, 1);
    }
    test::UpstreamStandIn gw("127.0.0.3", 443, "from-gateway");
    ASSERT_TRUE(gw.ok());
    struct Case {
      const char* label;
      std::string name;
      int socksCode;  // -1: no SOCKS inbound at all
    };
    std::vector<Case> cases = {
        {"no SOCKS inbound", "x.dead.test", -1},
        {"the node refuses", "y.dead.test", 5},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      std::unique_ptr<test::Socks5StandIn> socks;
      if (c.socksCode >= 0) socks = std::make_unique<test::Socks5StandIn>(17897, "via-socks", c.socksCode);
      EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord(c.name)), "from-gateway");
      AIHost rec = run.hostAfter(c.name, 2);
      EXPECT_EQ(rec.Route, "gateway 127.0.0.3");
      EXPECT_EQ(rec.Fail, 1);  // the first, failed attempt only
      EXPECT_EQ(rec.Count, 2);
      if (socks) {
        EXPECT_EQ(socks->requests().size(), 1u) << "the core is asked first";
      }
      EXPECT_EQ(run.logCount("node (шлюз не ответил): " + c.name + " (dead)"), 1u);
      EXPECT_EQ(run.logCount("node " + c.name), 0u) << run.logText();
    }
    EXPECT_EQ(gw.firsts().size(), 2u);
  });
}

// ---------------------------------------------------------------------------
// ClientHello trouble

TEST(RouterHello, MalformedAndSilent) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    RouterRun run(baseConfig(), [](RouterOptions& o) { o.helloTimeout = 400ms; });
    ASSERT_TRUE(run.r);
    // Connect and close: nothing at all.
    EXPECT_EQ(exchange("203.0.113.10", 443, ""), "");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run.r->stats().snapshot().size(), 0u);
    EXPECT_EQ(run.logCount("ClientHello"), 0u);

    struct Case {
      const char* label;
      std::string bytes;
      bool halfClose;
      std::string logTail;
    };
    std::vector<Case> cases = {
        {"plain http", "GET / HTTP/1.1\r\n\r\n", true,
         "получено 18 Б [47 45 54 20 2f 20 48 54 54 50 2f 31 2e 31 0d 0a 0d 0a]: EOF"},
        {"application data", std::string("\x17\x03\x03\x00\x02hi", 7), true,
         "получено 7 Б [17 03 03 00 02 68 69]: not a TLS handshake (23)"},
        {"stalls", std::string("\x16\x03", 2), false, "получено 2 Б [16 03]: read tcp "},
    };
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      int fd = connectTo("203.0.113.10", 443);
      ASSERT_GE(fd, 0);
      test::writeAllFd(fd, c.bytes);
      if (c.halfClose) ::shutdown(fd, SHUT_WR);
      EXPECT_EQ(test::readFor(fd, 3000), "");
      ::close(fd);
      n++;
      ASSERT_TRUE(eventually([&] { return run.host("(203.0.113.10:443)").Count == n; }));
      EXPECT_EQ(run.logCount("ClientHello не прочитан: uid 0 -> 203.0.113.10:443, " + c.logTail), 1u) << run.logText();
    }
    EXPECT_EQ(run.logCount("i/o timeout"), 1u);
    AIHost rec = run.host("(203.0.113.10:443)");
    EXPECT_EQ(rec.Route, "error");
    EXPECT_EQ(rec.Fail, 3);
  });
}

// ---------------------------------------------------------------------------
// Safety of what apps send

// Connects as an app (uid and gid) in a forked child that holds the
// connection until the parent's pipe closes; returns the child's pid.
pid_t holdAs(int uid, const std::string& ip, int port, const std::string& send, int* release) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(3);
    int fd = connectTo(ip, port);
    if (fd < 0) _exit(2);
    if (!send.empty()) test::writeAllFd(fd, send);
    char b;
    (void)!::read(p[0], &b, 1);
    _exit(0);
  }
  ::close(p[0]);
  *release = p[1];
  return pid;
}

TEST(RouterSafety, UnredirectedConnectionsAreClosedAtOnce) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    test::UpstreamStandIn gw("127.0.0.2", 443, "from-gateway");
    test::Socks5StandIn socks;
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    // Whatever name it would send, a connection the rules did not redirect
    // is closed before any ClientHello is awaited.
    for (const std::string& name : std::vector<std::string>{"gw.test", "claude.ai", "blocked.test", "unknown.test"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(exchange("127.0.0.1", 17896, clientHelloRecord(name)), "");
    }
    int fd = connectTo("127.0.0.1", 17896);
    ASSERT_GE(fd, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(test::readFor(fd, 5000), "");  // nothing sent, closed anyway
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ::close(fd);
    EXPECT_EQ(gw.accepted(), 0);
    EXPECT_EQ(socks.accepted(), 0);
    EXPECT_TRUE(run.r->stats().snapshot().empty());
    ASSERT_TRUE(eventually([&] { return run.logCount("исходный адрес недоступен") == 5; })) << run.logText();
    // The socket's own address counts as its destination once connection
    // tracking runs: loopback either way.
    EXPECT_EQ(run.logCount("uid 0: исходный адрес недоступен (<nil>), соединение закрыто"), 5u) << run.logText();
    // An ordinary app is named by its uid, as the socket table knows it.
    int release = -1;
    pid_t app = holdAs(10999, "127.0.0.1", 17896, "", &release);
    ASSERT_TRUE(eventually([&] { return run.logCount("uid 10999: исходный адрес недоступен") == 1; }))
        << run.logText();
    ::close(release);
    ::waitpid(app, nullptr, 0);
  });
}

// An app that fills every slot with connections it never speaks on: without
// a redirection they cost nothing, so the AI app's requests are served.
TEST(RouterSafety, HostileIdleConnectionsDoNotStarveAIApps) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    test::UpstreamStandIn gw("127.0.0.2", 443, "from-gateway");
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    std::vector<int> fds;
    for (int i = 0; i < 2100; i++) {
      int fd = connectTo("127.0.0.1", portRouter);
      if (fd >= 0) fds.push_back(fd);
    }
    EXPECT_TRUE(eventually([&] { return run.r->activeConns() == 0; }, 3000ms)) << run.r->activeConns();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord("gw.test")).substr(0, 12), "from-gateway");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    for (int fd : fds) ::close(fd);
  });
}

// The uid of a client's socket, by an exact kernel lookup, agrees with the
// socket table.
TEST(RouterSafety, SocketUIDMatchesTheSocketTable) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::StandInServer srv("127.0.0.1", 18000, [](int fd) { test::readFor(fd, 3000); });
    ASSERT_TRUE(srv.ok());
    int release = -1;
    pid_t app = holdAs(10123, "127.0.0.1", 18000, "x", &release);
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return srv.accepted() == 1; }));
    // The app's endpoint, from the server's side of the table.
    std::string table = test::readFileOr("/proc/net/tcp");
    sockaddr_in src{}, dst{};
    dst.sin_family = src.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &src.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(18000);
    bool found = false;
    for (const auto& line : split(table, "\n")) {
      std::istringstream in(line);
      std::vector<std::string> f;
      for (std::string w; in >> w;) f.push_back(w);
      // The app's socket: remote 127.0.0.1:18000, owned by 10123.
      if (f.size() >= 8 && f[2] == "0100007F:4650" && f[7] == "10123") {
        src.sin_port = htons(static_cast<uint16_t>(std::stoi(f[1].substr(9), nullptr, 16)));
        found = true;
      }
    }
    ASSERT_TRUE(found) << table;
    sockaddr_storage ss{};
    std::memcpy(&ss, &src, sizeof src);
    auto r = findTcpSocket(src, dst);
    ASSERT_EQ(r.what, TcpLookup::Found) << r.err.str();
    EXPECT_EQ(socketOwnerUID(r.info), 10123);
    EXPECT_EQ(std::to_string(socketOwnerUID(r.info)), peerUID(ss));
    sockaddr_in other = dst;
    other.sin_port = htons(18001);
    EXPECT_EQ(findTcpSocket(src, other).what, TcpLookup::None);
    ::close(release);
    ::waitpid(app, nullptr, 0);
  });
}

// Names are cut to 256 bytes at a character boundary in every line, and a
// flood of lines stops at the budget, with one line saying how many were left out.
TEST(RouterSafety, LogLinesAreBounded) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    RouterRun run(baseConfig(), [](RouterOptions& o) {
      o.logLines = 5;
      o.logWindow = 1500ms;
    });
    ASSERT_TRUE(run.r);
    std::string big = "a";
    for (int i = 0; i < 2000; i++) big += "я";
    exchange("203.0.113.10", 443, clientHelloRecord(big + ".blk.test"));
    std::string shown = "a";
    for (int i = 0; i < 127; i++) shown += "я";  // 255 bytes: the next letter would pass 256
    ASSERT_TRUE(eventually([&] { return run.logCount("blocked (нет шлюза для blk): " + shown + "…\n") == 1; }))
        << run.logText();
    // 1 line so far ("router ready"), 2 with the blocked one; 10 more tries.
    for (int i = 0; i < 10; i++) exchange("127.0.0.1", portRouter, "");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.logCount("исходный адрес недоступен"), 3u) << run.logText();
    ASSERT_TRUE(eventually([&] { return run.logCount("журнал: пропущено строк: 7 ") == 1; }, 5000ms))
        << run.logText();
    for (const auto& line : split(run.logText(), "\n")) EXPECT_LE(line.size(), 700u);
  });
}

TEST(RouterSafety, OnceOnlyLinesStopAtTheCap) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    // The log budget is not what this is about.
    RouterRun run(baseConfig(), [](RouterOptions& o) { o.logLines = 1 << 20; });
    ASSERT_TRUE(run.r);
    for (int i = 0; i < 1003; i++) exchange("203.0.113.10", 443, clientHelloRecord(fmt::format("h{}.blk.test", i)), 1000);
    // Only 400 hosts get records; the log is what counts here. Which 400 is
    // not fixed: each worker hands its records over in batches, so a later
    // host of one worker can take a place before an earlier one of the other.
    ASSERT_TRUE(eventually(
        [&] { return run.r->activeConns() == 0 && run.r->stats().snapshot().size() == kMaxAIHosts; }));
    EXPECT_EQ(run.logCount("blocked (нет шлюза для blk)"), 1000u);
    EXPECT_EQ(run.logCount("h1000.blk.test"), 0u);
    // Lines that are not once-only still appear.
    exchange("127.0.0.1", 17896, clientHelloRecord("late.test"));
    ASSERT_TRUE(eventually([&] { return run.logCount("uid 0: исходный адрес недоступен") == 1; }));
    // A reload starts afresh.
    struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
    ::utimensat(AT_FDCWD, run.cfgPath.c_str(), later, 0);
    ASSERT_TRUE(eventually([&] { return run.logCount("router: config reloaded (9 routes)") == 1; }));
    exchange("203.0.113.10", 443, clientHelloRecord("h1001.blk.test"));
    EXPECT_TRUE(eventually([&] { return run.logCount("h1001.blk.test") == 1; }));
  });
}

// ---------------------------------------------------------------------------
// Configuration reloads, totals and host records

TEST(RouterState, ReloadTotalsAndHostFile) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    test::UpstreamStandIn gw("127.0.0.2", 443, "0123456789");
    test::UpstreamStandIn gw5("127.0.0.5", 443, "fifth");
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    EXPECT_EQ(run.logCount("router ready: 9 routes, 7 groups"), 1u);

    std::string h = clientHelloRecord("gw.test");
    EXPECT_EQ(exchange("203.0.113.10", 443, h), "0123456789");
    ASSERT_TRUE(eventually([&] { return run.host("gw.test").Count == 1; }));
    RouterLive live = routerLive();
    EXPECT_TRUE(live.ok);
    EXPECT_EQ(live.up, static_cast<int64_t>(h.size()));
    EXPECT_EQ(live.down, 10);
    EXPECT_EQ(live.conns, 0);
    // The totals port answers one line and closes.
    int fd = connectTo("127.0.0.1", portRouterStats);
    EXPECT_EQ(test::readFor(fd, 2000), fmt::format("{{\"up\":{},\"down\":10,\"conns\":0}}\n", h.size()));
    ::close(fd);

    // The host file appears at the next tick, without zero fields.
    ASSERT_TRUE(eventually([&] { return test::readFileOr(run.hostsPath).find("gw.test") != std::string::npos; }));
    auto stored = loadAIHostsFrom(run.hostsPath);
    ASSERT_EQ(stored.count("gw.test"), 1u);
    EXPECT_EQ(stored["gw.test"].Count, 1);
    EXPECT_EQ(test::readFileOr(run.hostsPath).find("\"fail\""), std::string::npos);

    // Clearing the file clears the records: only newer connections come back.
    ::unlink(run.hostsPath.c_str());
    std::this_thread::sleep_for(300ms);
    exchange("203.0.113.10", 443, clientHelloRecord("blocked.test"));
    ASSERT_TRUE(eventually([&] { return test::readFileOr(run.hostsPath).find("blocked.test") != std::string::npos; }));
    stored = loadAIHostsFrom(run.hostsPath);
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.count("gw.test"), 0u);

    // A new modification time reloads the file; the new routes apply to new connections.
    RouterConfig c = baseConfig();
    c.Groups["g1"].Gateway = "127.0.0.5";
    run.writeConfig(c);
    struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
    ::utimensat(AT_FDCWD, run.cfgPath.c_str(), later, 0);
    ASSERT_TRUE(eventually([&] { return run.logCount("router: config reloaded (9 routes)") == 1; }));
    EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord("gw.test")), "fifth");
    // A broken file keeps the old configuration and logs nothing.
    test::writeFileOrDie(run.cfgPath, "{broken");
    struct timespec later2[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 10, 0}};
    ::utimensat(AT_FDCWD, run.cfgPath.c_str(), later2, 0);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(exchange("203.0.113.10", 443, clientHelloRecord("gw.test")), "fifth");
    EXPECT_EQ(run.logCount("router: config reloaded"), 1u);
  });
}

TEST(RouterState, LogOffWritesNothing) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    RouterConfig c = baseConfig();
    c.Log = false;
    RouterRun run(c, [](RouterOptions& o) { o.reloadEvery = 50ms; });
    ASSERT_TRUE(run.r);
    test::writeFileOrDie(run.hostsPath, "{\"old.test\":{\"host\":\"old.test\",\"route\":\"direct\",\"count\":7,\"last\":1}}");
    exchange("203.0.113.10", 443, clientHelloRecord("blocked.test"));
    ASSERT_TRUE(eventually([&] { return run.host("blocked.test").Count == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.logText(), "");
    EXPECT_EQ(loadAIHostsFrom(run.hostsPath).count("blocked.test"), 0u);
  });
}

TEST(RouterState, SeededFromStoredRecords) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    std::string stored =
        "{\"blocked.test\":{\"host\":\"blocked.test\",\"route\":\"blocked\",\"count\":5,\"fail\":5,\"last\":1}}";
    RouterRun run(baseConfig(), [&](RouterOptions& o) { test::writeFileOrDie(o.hostsPath, stored); });
    ASSERT_TRUE(run.r);
    exchange("203.0.113.10", 443, clientHelloRecord("blocked.test"));
    EXPECT_EQ(run.hostAfter("blocked.test", 6).Count, 6);
    EXPECT_EQ(run.host("blocked.test").Fail, 6);
  });
}

// ---------------------------------------------------------------------------
// Relay ends

// A relay with no data either way past the idle deadline ends and frees its slot.
TEST(RouterRelay, IdleRelayEndsAndFreesItsSlot) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    test::UpstreamStandIn gw("127.0.0.2", 443, "", true);  // takes the hello, then says nothing
    RouterRun run(baseConfig(), [](RouterOptions& o) { o.idleTimeout = 400ms; });
    ASSERT_TRUE(run.r);
    int fd = connectTo("203.0.113.10", 443);
    ASSERT_GE(fd, 0);
    test::writeAllFd(fd, clientHelloRecord("gw.test"));
    ASSERT_TRUE(eventually([&] { return gw.firsts().size() == 1; }));
    EXPECT_EQ(run.r->activeConns(), 1u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(test::readFor(fd, 5000), "");  // ends with the end of the stream
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(eventually([&] { return run.r->activeConns() == 0; }));
    ::close(fd);
  });
}

// Each direction's idle deadline counts from its own last read: data that
// keeps coming one way is never cut, and once it stops that direction ends
// one idle time after its last bytes, and the relay frees its slot.
TEST(RouterRelay, IdleDeadlineMovesOnWithEveryRead) {
  ZELK_REQUIRE_ROOT();
  using Clock = std::chrono::steady_clock;
  constexpr auto idle = 2000ms, gap = 100ms;
  constexpr int ticks = 60;  // three idle times of steady data
  const std::string tick = "tick";
  // Writes the ticks and returns the time just before the last one went out.
  auto sendTicks = [&](int fd) {
    Clock::time_point last{};
    for (int i = 0; i < ticks; i++) {
      if (i > 0) std::this_thread::sleep_for(gap);
      last = Clock::now();
      if (!test::writeAllFd(fd, tick)) break;
    }
    return last;
  };
  // Reads until the end of the stream: the bytes, and when the end came.
  struct Drained {
    std::string bytes;
    std::optional<Clock::time_point> end;
  };
  auto drain = [](int fd) {
    Drained d;
    auto limit = Clock::now() + 30s;  // only a hang bound
    char b[4096];
    while (Clock::now() < limit) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) {
        d.end = Clock::now();
        break;
      }
      d.bytes.append(b, static_cast<size_t>(n));
    }
    return d;
  };
  test::inNetns([&] {
    redirectTestNet();
    // "up.test": the app sends the ticks. "down.test": the upstream does.
    // The sender stays connected until the far side has seen the end.
    struct Side {
      Drained got;
      std::atomic<Clock::time_point> lastSent{};
      std::atomic<bool> seen{false};
    };
    Side up, down;
    test::StandInServer gw("127.0.0.2", 443, [&](int fd) {
      std::string first = test::readFor(fd, 5000, test::haveRecord);
      std::string name = parseTLSClientHello(first).name;
      if (name == "up.test") {
        test::writeAllFd(fd, "ok");
        Drained d = drain(fd);
        // Ticks that came with the ClientHello.
        d.bytes.insert(0, first.substr(std::min(first.size(), clientHelloRecord(name).size())));
        up.got = std::move(d);
        up.seen = true;
      } else if (name == "down.test") {
        down.lastSent = sendTicks(fd);
        eventually([&] { return down.seen.load(); }, 30s);
      }
    });
    ASSERT_TRUE(gw.ok());
    RouterConfig c = baseConfig();
    c.Routes["up.test"] = "g1";
    c.Routes["down.test"] = "g1";
    RouterRun run(c, [&](RouterOptions& o) { o.idleTimeout = idle; });
    ASSERT_TRUE(run.r);
    std::thread app([&] {
      int fd = connectTo("203.0.113.10", 443);
      test::writeAllFd(fd, clientHelloRecord("up.test"));
      up.lastSent = sendTicks(fd);
      eventually([&] { return up.seen.load(); }, 30s);
      ::close(fd);
    });
    int fd = connectTo("203.0.113.10", 443);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      test::writeAllFd(fd, clientHelloRecord("down.test"));
      down.got = drain(fd);
      ::close(fd);
    }
    down.seen = true;
    app.join();

    std::string all;
    for (int i = 0; i < ticks; i++) all += tick;
    for (auto [label, side] : {std::pair{"app to upstream", &up}, std::pair{"upstream to app", &down}}) {
      SCOPED_TRACE(label);
      EXPECT_EQ(side->got.bytes, all) << "cut while data flowed";
      ASSERT_TRUE(side->got.end) << "never ended";
      // Measured from the last bytes sent; the deadline scan may be late.
      EXPECT_GE(*side->got.end - side->lastSent.load(), idle - 250ms);
    }
    EXPECT_TRUE(eventually([&] { return run.r->activeConns() == 0; }));
    EXPECT_EQ(run.hostAfter("up.test", 1).Up, static_cast<int64_t>(clientHelloRecord("up.test").size() + all.size()));
    EXPECT_EQ(run.hostAfter("down.test", 1).Down, static_cast<int64_t>(all.size()));
  });
}

// The app's half-close reaches the upstream as the end of its stream at
// once, while the other direction stays open.
TEST(RouterRelay, HalfCloseReachesTheUpstreamAtOnce) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    std::atomic<int64_t> eofAfterMs{-1};
    test::StandInServer gw("127.0.0.2", 443, [&](int fd) {
      std::string first = test::readFor(fd, 3000, test::haveRecord);
      auto t0 = std::chrono::steady_clock::now();
      char b[512];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 8000) == 1 && ::read(fd, b, sizeof b) > 0) {
      }
      eofAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      test::writeAllFd(fd, "after-eof");
    });
    ASSERT_TRUE(gw.ok());
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    int fd = connectTo("203.0.113.10", 443);
    ASSERT_GE(fd, 0);
    test::writeAllFd(fd, clientHelloRecord("gw.test"));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(test::readFor(fd, 10000), "after-eof");  // the answer still comes back
    ::close(fd);
    ASSERT_GE(eofAfterMs.load(), 0);
    EXPECT_LT(eofAfterMs.load(), 1000);
  });
}

// Large transfers go through pipes that are reused: a pipe that still held
// bytes when its connection failed must not carry them into the next one,
// and a destination that takes bytes slowly loses none of them.
TEST(RouterRelay, ReusedPipesCarryOnlyTheirOwnBytes) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 23);
    test::UpstreamStandIn gw("127.0.0.2", 443, big);
    ASSERT_TRUE(gw.ok());
    // One worker, so that every connection shares its pipes.
    RouterRun run(baseConfig(), [](RouterOptions& o) { o.threads = 1; });
    ASSERT_TRUE(run.r);
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      // The app reads past the copying start and resets the connection
      // while the gateway still streams.
      int fd = connectTo("203.0.113.10", 443);
      ASSERT_GE(fd, 0);
      test::writeAllFd(fd, clientHelloRecord("gw.test"));
      EXPECT_GT(test::readFor(fd, 5000, [](const std::string& b) { return b.size() > (1u << 20); }).size(), 1u << 20);
      struct linger lg {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(fd);
    }
    ASSERT_TRUE(eventually([&] { return run.r->activeConns() == 0; }));

    // An app with a small receive buffer uploads while it reads slowly.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(443);
    ::inet_pton(AF_INET, "203.0.113.10", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string upload(3 << 20, '\0');
    for (size_t i = 0; i < upload.size(); i++) upload[i] = static_cast<char>('A' + i % 19);
    std::string h = clientHelloRecord("api.openai.com");
    std::thread sender([&] {
      test::writeAllFd(fd, h + upload);
      ::shutdown(fd, SHUT_WR);
    });
    std::string got;
    char b[4096];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    sender.join();
    ::close(fd);
    ASSERT_EQ(got.size(), big.size() + upload.size());
    EXPECT_TRUE(got == big + upload);
    AIHost rec = run.hostAfter("api.openai.com", 1);
    EXPECT_EQ(rec.Up, static_cast<int64_t>(h.size() + upload.size()));
    EXPECT_EQ(rec.Down, static_cast<int64_t>(big.size() + upload.size()));
    EXPECT_EQ(rec.Fail, 0);
  });
}

// Both sockets of a relay that lasts have TCP keep-alive with a 30 s period:
// the app's side has it from the listening socket, the upstream side gets
// it once the relay outlives its first second.
TEST(RouterRelay, LastingRelaysKeepAliveBothSides) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    test::UpstreamStandIn gw("127.0.0.2", 443, "", true);
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    int fd = connectTo("203.0.113.10", 443);
    ASSERT_GE(fd, 0);
    test::writeAllFd(fd, clientHelloRecord("gw.test"));
    ASSERT_TRUE(eventually([&] { return gw.firsts().size() == 1; }));
    auto keepAlive = [](const std::string& filter) {
      auto r = test::runProc({"/usr/bin/ss", "-Htno", "state", "established", filter}, {}, "", 10);
      return r.out;
    };
    std::string app, up;
    EXPECT_TRUE(eventually(
        [&] {
          app = keepAlive("sport = :17896");
          up = keepAlive("dst 127.0.0.2:443");
          return app.find("timer:(keepalive") != std::string::npos && up.find("timer:(keepalive") != std::string::npos;
        },
        4000ms))
        << "app side: " << app << "\nupstream: " << up;
    // The first probe is due 30 s after the last data (not the system's 2 h).
    for (const std::string* side : {&app, &up}) {
      auto at = side->find("timer:(keepalive,");
      ASSERT_NE(at, std::string::npos) << *side;
      int secs = std::atoi(side->c_str() + at + 17);
      EXPECT_GE(secs, 20) << *side;
      EXPECT_LE(secs, 30) << *side;
    }
    ::close(fd);
  });
}

// ---------------------------------------------------------------------------
// Limits

TEST(RouterLimits, SlotCap) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    redirectTestNet();
    RouterRun run(baseConfig(), [](RouterOptions& o) { o.helloTimeout = 60s; });
    ASSERT_TRUE(run.r);
    std::vector<int> fds;
    for (int i = 0; i < 2048; i++) {
      int fd = connectTo("203.0.113.10", 443);
      ASSERT_GE(fd, 0) << i;
      fds.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return run.r->activeConns() == 2048; }, 10000ms)) << run.r->activeConns();
    int extra = connectTo("203.0.113.10", 443);
    ASSERT_GE(extra, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(test::readFor(extra, 5000), "");  // closed at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ::close(extra);
    // A freed slot is taken again.
    ::close(fds.back());
    fds.pop_back();
    ASSERT_TRUE(eventually([&] { return run.r->activeConns() == 2047; }));
    int again = connectTo("203.0.113.10", 443);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(run.r->activeConns(), 2048u);
    ::close(again);
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(eventually([&] { return run.r->activeConns() == 0; }));
  });
}

// ---------------------------------------------------------------------------
// The process word

TEST(RouterProcess, StartFailuresEndWithStatusOne) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::TempDir data, mod;
    auto env = test::ctlEnv(data, mod);
    std::string ctl = test::binPath("zelkctl");
    // An unreadable configuration is printed even though logging is unknown.
    auto r = test::runProc({ctl, "router", "-c", data.file("missing.json")}, env, "", 20);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(" router: config: open " + data.file("missing.json") + ": no such file or directory"),
              std::string::npos)
        << r.err;
    // A taken port: with logging on, the listen error is logged.
    test::StandInServer squatter("127.0.0.1", portRouter, [](int) {});
    ASSERT_TRUE(squatter.ok());
    RouterConfig c = baseConfig();
    test::writeFileOrDie(data.file("router.json"), dumpJSON(routerConfigToJSON(c)));
    r = test::runProc({ctl, "router", "-c", data.file("router.json")}, env, "", 20);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("router: listen: listen tcp 127.0.0.1:17896: bind: address already in use"), std::string::npos)
        << r.err;
    c.Log = false;
    test::writeFileOrDie(data.file("router.json"), dumpJSON(routerConfigToJSON(c)));
    r = test::runProc({ctl, "router", "-c", data.file("router.json")}, env, "", 20);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "");
  });
}

// ---------------------------------------------------------------------------
// Direct route: an app uid's connection redirected by nat to a server in a
// peer namespace over veth, so the original destination is real.

TEST(RouterDirect, RedirectedAppToPeerNamespace) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::TempDir d;
    std::string seen = d.file("peer-seen");
    int toPeer[2], fromPeer[2];
    ASSERT_EQ(::pipe(toPeer), 0);
    ASSERT_EQ(::pipe(fromPeer), 0);
    pid_t peer = ::fork();
    if (peer == 0) {
      ::unshare(CLONE_NEWNET);
      char b = 'r';
      if (::write(fromPeer[1], &b, 1) != 1) _exit(1);
      if (::read(toPeer[0], &b, 1) != 1) _exit(1);
      if (std::system("ip link set lo up && ip addr add 198.51.100.2/24 dev vpeer && ip link set vpeer up") != 0) _exit(2);
      {
        test::StandInServer srv("198.51.100.2", 443, [&](int fd) {
          std::string first = test::readFor(fd, 3000, test::haveRecord);
          test::writeFileOrDie(seen, first);
          test::writeAllFd(fd, "peer-answer");
        });
        b = srv.ok() ? 'l' : 'x';
        if (::write(fromPeer[1], &b, 1) != 1) _exit(1);
        ::read(toPeer[0], &b, 1);  // until the test is done
      }
      _exit(0);
    }
    char b;
    ASSERT_EQ(::read(fromPeer[0], &b, 1), 1);
    sh({"/usr/sbin/ip", "link", "add", "vhost", "type", "veth", "peer", "name", "vpeer"});
    sh({"/usr/sbin/ip", "link", "set", "vpeer", "netns", std::to_string(peer)});
    sh({"/usr/sbin/ip", "addr", "add", "198.51.100.1/24", "dev", "vhost"});
    sh({"/usr/sbin/ip", "link", "set", "vhost", "up"});
    ASSERT_EQ(::write(toPeer[1], "g", 1), 1);
    ASSERT_EQ(::read(fromPeer[0], &b, 1), 1);
    ASSERT_EQ(b, 'l');
    sh({"/usr/sbin/iptables", "-w", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-m", "owner", "--uid-owner", "10123", "--dport",
        "443", "-j", "REDIRECT", "--to-ports", "17896"});
    RouterRun run(baseConfig());
    ASSERT_TRUE(run.r);
    auto r = test::runProc({"/usr/bin/setpriv", "--reuid", "10123", "--regid", "10123", "--clear-groups", "/usr/bin/curl", "-sk",
                            "--max-time", "5", "--resolve", "direct.test:443:198.51.100.2", "https://direct.test/"},
                           {}, "", 15);
    HelloParse p = parseTLSClientHello(test::readFileOr(seen));
    EXPECT_EQ(p.name, "direct.test");
    AIHost rec = run.hostAfter("direct.test", 1);
    EXPECT_EQ(rec.Route, "direct");
    EXPECT_EQ(rec.Down, 11);
    EXPECT_EQ(rec.Fail, 0);
    EXPECT_EQ(run.logCount("direct: direct.test"), 1u);
    // A name routed to a group in mode "direct" goes the same way.
    test::runProc({"/usr/bin/setpriv", "--reuid", "10123", "--regid", "10123", "--clear-groups", "/usr/bin/curl", "-sk", "--max-time",
                   "5", "--resolve", "nogw.test:443:198.51.100.2", "https://nogw.test/"},
                  {}, "", 15);
    EXPECT_EQ(run.hostAfter("nogw.test", 1).Route, "direct");
    EXPECT_EQ(run.logCount("direct (нет шлюза для ng): nogw.test"), 1u);
    ASSERT_EQ(::write(toPeer[1], "q", 1), 1);
    int st = 0;
    ::waitpid(peer, &st, 0);
    (void)r;
  });
}

}  // namespace
}  // namespace zelk

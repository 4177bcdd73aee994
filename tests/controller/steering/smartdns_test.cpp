// The gateway search's DNS client: query bytes and reply reading as tables,
// then UDP, parallel and DNS-over-HTTPS queries against the stand-ins inside
// a private network namespace.
#include "controller/steering/smartdns.h"

#include <chrono>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "fakes/gw_standins.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Checks DNS name lookup from raw bytes up to the final choice of source. Small builders assemble
// messages byte by byte, and the packet, reply and name-skipping tests compare the parsers'
// results with them, offline. Later tests start DnsFake servers on separate loopback addresses and
// run the real queries: one server, several in parallel, HTTPS, and the fallback from HTTPS to
// plain DNS. The fakes must be up before the first query. Expected errors are compared as text, so
// rewording a message in the client breaks these tables.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(DnsPacket, LayoutAndNameForms) {
  // Header fields in order: id 0xabcd, flags 0x0100 (recursion desired), one question, no other
  // records. The tail closes the name with a zero length byte, then gives type A and class IN,
  // both 1. An empty name therefore yields the header followed directly by the tail.
  const std::string head = bytes({0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
  const std::string tail = bytes({0, 0, 1, 0, 1});
  struct Case {
    std::string name, labels;
  } cases[] = {
      {"chatgpt.com", "\x07" "chatgpt\x03" "com"},
      {"ChatGPT.COM.", "\x07" "chatgpt\x03" "com"},  // lower case, one trailing dot dropped
      {"a..b", "\x01" "a\x01" "b"},                  // empty labels left out
      {std::string(64, 'x') + ".ok", "\x02" "ok"},   // over-long labels left out
      {std::string(63, 'y') + ".ok", "\x3f" + std::string(63, 'y') + "\x02" "ok"},
      {"", ""},
  };
  // The whole packet is compared, so a stray or missing byte fails as surely as a wrong label.
  for (const auto& c : cases) EXPECT_EQ(dnsPacket(c.name, 0xabcd), head + c.labels + tail) << c.name;
}

// Reply for "ab" A: header with id, flags and counts, the question, then answers.
std::string reply(int id, int flags, int an, const std::string& answers, int qd = 1) {
  // Only the low byte of each count is filled, so qd and an must stay below 256. The count an is
  // not checked against the answers given, which lets a case announce a record that is cut short.
  std::string m = bytes({id >> 8, id & 0xff, flags >> 8, flags & 0xff, 0, qd, 0, an, 0, 0, 0, 0});
  // Each question takes 8 bytes, so with one question the answers begin at offset 20.
  for (int i = 0; i < qd; i++) m += bytes({2, 'a', 'b', 0, 0, 1, 0, 1});
  return m + answers;
}
std::string answer(int type, const std::string& rdata) {
  // The name is a compression pointer to offset 12, where the question's name starts right after
  // the header. The fixed part is 12 bytes long and the data length fits one byte, so rdata may
  // hold at most 255.
  return bytes({0xc0, 0x0c, 0, type, 0, 1, 0, 0, 0, 60, 0, static_cast<int>(rdata.size())}) + rdata;
}

TEST(ParseDNSA, RepliesAndTheirFaults) {
  // The first case puts a2 before a1: a parser that sorted the addresses would fail it.
  const std::string a1 = answer(1, bytes({10, 0, 0, 1})), a2 = answer(1, bytes({10, 0, 0, 2}));
  // The cuts are counted from the layouts above. Keeping 17 bytes of a reply leaves the 12-byte
  // header, the 4-byte name and one of the four type and class bytes. Keeping 14 bytes of an
  // answer leaves its fixed part and 2 of the 4 address bytes it announces.
  struct Case {
    const char* what;
    std::string msg;
    uint16_t id;
    std::string want;  // addresses joined by blanks, or the error
  } cases[] = {
      {"two A in answer order", reply(7, 0x8180, 2, a2 + a1), 7, "10.0.0.2 10.0.0.1"},
      {"short reply", bytes({0, 7, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0}), 7, "short DNS response"},
      {"id mismatch", reply(8, 0x8180, 1, a1), 7, "DNS id mismatch"},
      {"reply id 0 accepted", reply(0, 0x8180, 1, a1), 7, "10.0.0.1"},
      {"query id 0 skips the check", reply(9, 0x8180, 1, a1), 0, "10.0.0.1"},
      {"response bit clear, code 0", reply(7, 0x0180, 1, a1), 7, "DNS rcode 0"},
      {"rcode", reply(7, 0x8183, 0, ""), 7, "DNS rcode 3"},
      {"question cut", reply(7, 0x8180, 0, "").substr(0, 17), 7, "bad DNS question"},
      {"question name past the end", bytes({0, 7, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a', 'b'}), 7,
       "bad DNS question"},
      {"label length above 63", bytes({0, 7, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 'a', 0, 0, 1, 0, 1}), 7,
       "bad DNS question"},
      {"pointer at the last byte", reply(7, 0x8180, 1, bytes({0xc0})), 7, "bad DNS answer"},
      {"answer header past the end", reply(7, 0x8180, 1, bytes({0xc0, 0x0c, 0, 1, 0, 1, 0, 0})), 7,
       "bad DNS answer"},
      {"rdata past the end", reply(7, 0x8180, 1, answer(1, bytes({1, 2, 3, 4})).substr(0, 14)), 7, "bad DNS rdata"},
      {"CNAME only", reply(7, 0x8180, 1, answer(5, bytes({1, 'c', 0xc0, 0x0c}))), 7, "нет A-записей"},
      {"A with length 16 skipped", reply(7, 0x8180, 2, answer(1, std::string(16, '\x01')) + a1), 7, "10.0.0.1"},
      {"no answers", reply(7, 0x8180, 0, ""), 7, "нет A-записей"},
  };
  for (const auto& c : cases) {
    auto [addrs, err] = parseDNSA(c.msg, c.id);
    // Error text and joined addresses share one string, so a case that should fail but returns
    // addresses shows them in the mismatch.
    std::string got = err ? err.msg() : join(addrs, " ");
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(SkipDNSName, EndsAtZeroOrPointerAndStaysInside) {
  // Three names in a row: a label closed by zero at 0 to 4, a pointer at 5 and 6, and at 7 a label
  // that claims two bytes but has one. The value returned is the offset just after the name, hence
  // 5 and 7.
  std::string m = bytes({3, 'a', 'b', 'c', 0, 0xc0, 0x0c, 2, 'x'});
  EXPECT_EQ(skipDNSName(m, 0).value, 5u);
  EXPECT_EQ(skipDNSName(m, 5).value, 7u);
  EXPECT_TRUE(skipDNSName(m, 7).err);                  // label without terminator
  EXPECT_TRUE(skipDNSName(m.substr(0, 6), 5).err);     // pointer's second byte missing
  EXPECT_TRUE(skipDNSName(m, m.size()).err);           // nothing left
}

TEST(DohQuery, RefusesURLsThatAreNotHTTPSWithoutNetwork) {
  // In turn: wrong scheme, no host, no scheme, and a broken percent escape.
  for (const std::string u : {"http://127.0.0.1/dns-query", "https:///dns-query", "dns.example", "%zz"}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dohQuery(u, "chatgpt.com", 5s).err.msg(), "неверный адрес DoH") << u;
    // Far below the 5 s limit passed in, so a refusal that came only after a network time-out
    // would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  EXPECT_EQ(firstA({}, "chatgpt.com", 1s).err.msg(), "нет DNS-серверов");
}

// ---------------------------------------------------------------------------
// Inside a namespace: the stand-ins on 127.0.0.x.

TEST(DnsQueryA, ReplyFormsFromTheStandIn) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    TempDir dir;
    std::vector<std::string> table = {"--a", "chatgpt.com=10.0.0.1,10.0.0.2"};
    // Every mode has its own address, so all the fakes can hold port 53 at the same time.
    struct Case {
      std::string ip, mode, want;
    } cases[] = {
        {"127.0.0.21", "answer", "10.0.0.1 10.0.0.2"},
        {"127.0.0.22", "wrongid", "DNS id mismatch"},
        {"127.0.0.23", "id0", "10.0.0.1 10.0.0.2"},
        {"127.0.0.24", "noqr", "DNS rcode 0"},
        {"127.0.0.25", "cname", "нет A-записей"},
        {"127.0.0.26", "servfail", "DNS rcode 2"},
    };
    std::vector<std::unique_ptr<DnsFake>> fakes;
    for (const auto& c : cases) {
      // A fresh copy for each fake; appending to the shared table would pile up the modes of
      // earlier cases.
      auto args = table;
      args.insert(args.end(), {"--mode", c.mode});
      fakes.push_back(std::make_unique<DnsFake>(dir, c.ip + ":53", args));
    }
    for (const auto& c : cases) {
      // Asked in mixed case while the table holds lower case, which also exercises the lowering
      // done when the packet is built.
      auto [addrs, err] = dnsQueryA(c.ip, "ChatGPT.com", 3s);
      EXPECT_EQ(err ? err.msg() : join(addrs, " "), c.want) << c.mode;
    }
    // Nobody on port 53: the refusal, worded with both ends.
    auto [none, rerr] = dnsQueryA("127.0.0.29", "chatgpt.com", 3s);
    // The local port is picked by the system, so only the text before and after it can be
    // compared.
    EXPECT_TRUE(hasPrefix(rerr.msg(), "read udp4 127.0.0.1:")) << rerr.msg();
    EXPECT_TRUE(hasSuffix(rerr.msg(), "->127.0.0.29:53: read: connection refused")) << rerr.msg();
    // An address outside the namespace's networks.
    EXPECT_EQ(dnsQueryA("192.0.2.1", "chatgpt.com", 1s).err.msg(),
              "dial udp4 192.0.2.1:53: connect: network is unreachable");
  });
}

TEST(FirstA, FirstAnswerWinsWithoutWaitingForSilentServers) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    TempDir dir;
    DnsFake silent(dir, "127.0.0.31:53", {"--mode", "drop"});
    DnsFake slow(dir, "127.0.0.32:53", {"--a", "x.test=10.0.0.32", "--delay", "0.3"});
    DnsFake wrong(dir, "127.0.0.33:53", {"--mode", "servfail"});
    auto t0 = std::chrono::steady_clock::now();
    // The silent server stands first and the only good one last. Asking in sequence would spend
    // the 5 s limit on the first; in parallel the answer comes after about 0.3 s, and the early
    // SERVFAIL must not end the search.
    auto [addrs, err] = firstA({"127.0.0.31", "127.0.0.33", "127.0.0.32"}, "x.test", 5s);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(err) << err.msg();
    EXPECT_EQ(addrs, std::vector<std::string>{"10.0.0.32"});
    EXPECT_LT(took, 2s);
    // All failing: the last error received (the silent server's time-out).
    auto [none, lerr] = firstA({"127.0.0.33", "127.0.0.31"}, "x.test", 800ms);
    // The SERVFAIL arrives almost at once and the time-out after 800 ms, so the time-out is the
    // last error although its server is listed second.
    EXPECT_TRUE(hasSuffix(lerr.msg(), "->127.0.0.31:53: i/o timeout")) << lerr.msg();
  });
}

TEST(DohQuery, OverHTTPSByAddressAndByBootstrappedName) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.tmpfsData = true;
  inNamespaces(
      [] {
        TempDir dir;
        testCert(dir, "doh", {"127.0.0.41", "127.0.0.42", "127.0.0.43", "doh.test"}, "dohca", true);
        std::string cert = dir.file("doh.pem"), key = dir.file("doh.key");
        std::vector<std::string> table = {"--a", "chatgpt.com=10.0.0.7"};
        // Puts the shared address table in front of each fake's own options, so the HTTPS fakes
        // all know the same answer and differ only in behaviour.
        auto with = [&](std::vector<std::string> more) {
          more.insert(more.begin(), table.begin(), table.end());
          return more;
        };
        DnsFake ok(dir, "127.0.0.41:53", with({"--doh", "127.0.0.41:443", cert, key}));
        DnsFake busy(dir, "127.0.0.42:53", with({"--doh", "127.0.0.42:443", cert, key, "--doh-status", "503"}));
        // 70000 bytes of padding push the body over the 65536-byte limit.
        DnsFake big(dir, "127.0.0.43:53", with({"--doh", "127.0.0.43:443", cert, key, "--doh-pad", "70000"}));
        DnsFake stranger(dir, "127.0.0.44:53", with({"--doh", "127.0.0.44:443", cert, key}));
        // Knows doh.test alone, which is why the lookup of nope.test further down ends in rcode 3.
        DnsFake boot(dir, "127.0.0.54:53", {"--a", "doh.test=127.0.0.41"});
        ScopedEnv ep("ZELK_ENDPOINTS", endpointsFile(dir, loopbackEndpoints()).c_str());

        auto [a1, e1] = dohQuery("https://127.0.0.41/dns-query", "ChatGPT.com", 5s);
        ASSERT_FALSE(e1) << e1.msg();
        EXPECT_EQ(a1, std::vector<std::string>{"10.0.0.7"});
        // The fake also listens for plain DNS on the same address, so its log is what proves the
        // query came over HTTPS.
        EXPECT_NE(queriesOf(ok).find("doh chatgpt.com 1"), std::string::npos) << queriesOf(ok);

        // By name: the bootstrap resolver gives the address, the name is verified.
        auto [a2, e2] = dohQuery("https://doh.test/dns-query", "chatgpt.com", 5s);
        ASSERT_FALSE(e2) << e2.msg();
        EXPECT_EQ(a2, std::vector<std::string>{"10.0.0.7"});
        EXPECT_NE(queriesOf(boot).find("udp doh.test 1"), std::string::npos);

        EXPECT_EQ(dohQuery("https://127.0.0.42/dns-query", "chatgpt.com", 5s).err.msg(), "HTTP 503");
        // A body past 64 KiB is cut, not refused: the answer at its start still reads.
        EXPECT_EQ(dohQuery("https://127.0.0.43/dns-query", "chatgpt.com", 5s).value,
                  std::vector<std::string>{"10.0.0.7"});
        auto [a3, e3] = dohQuery("https://nope.test/dns-query", "chatgpt.com", 2s);
        // The prefix shows that the lookup of the server's own name failed, before any HTTPS
        // request.
        EXPECT_EQ(e3.msg(), "bootstrap nope.test: DNS rcode 3");
        // The certificate does not cover the address asked for.
        auto [a4, e4] = dohQuery("https://127.0.0.44/dns-query", "chatgpt.com", 5s);
        EXPECT_NE(e4.msg().find("tls: failed to verify certificate"), std::string::npos) << e4.msg();
        // An empty log means that the name looked up was not sent once verification had failed.
        EXPECT_EQ(queriesOf(stranger), "");
      },
      o);
}

TEST(SmartDNS, DoHFirstThenThePlainResolversThenNothing) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.tmpfsData = true;
  inNamespaces(
      [] {
        TempDir dir;
        testCert(dir, "doh", {"127.0.0.53"}, "dohca", true);
        // Paths and logging are set up before the first lookup because a later check reads
        // zelkctl.log.
        setPaths(dir.file("mod"), dir.file("data"));
        initPaths();
        setLogging(true);
        // The two fakes know different names, so each lookup shows which step supplied its answer.
        DnsFake plain(dir, "127.0.0.54:53", {"--a", "plain.test=10.0.0.54"});
        DnsFake doh(dir, "127.0.0.53:53",
                       {"--a", "doh.test=10.0.0.53", "--doh", "127.0.0.53:443", dir.file("doh.pem"), dir.file("doh.key")});
        ScopedEnv ep("ZELK_ENDPOINTS", endpointsFile(dir, loopbackEndpoints()).c_str());

        SmartDNSAnswer a = smartDNS("doh.test");
        EXPECT_EQ(a.addrs, std::vector<std::string>{"10.0.0.53"});
        EXPECT_EQ(a.source, "https://127.0.0.53/dns-query");
        EXPECT_EQ(queriesOf(plain).find("plain"), std::string::npos);

        // DoH knows nothing: logged, then the plain resolvers answer.
        SmartDNSAnswer b = smartDNS("plain.test");
        EXPECT_EQ(b.addrs, std::vector<std::string>{"10.0.0.54"});
        // Plain resolvers are reported under this fixed word, while an HTTPS answer carries the
        // server's URL.
        EXPECT_EQ(b.source, "dns");
        EXPECT_NE(readFileOr(logFile("zelkctl.log")).find("ai: DoH https://127.0.0.53/dns-query для plain.test: DNS rcode 3"),
                  std::string::npos)
            << readFileOr(logFile("zelkctl.log"));

        // Neither fake knows this name, so both steps fail and the caller must recognise that by
        // the empty address list and source.
        SmartDNSAnswer c = smartDNS("none.test");
        EXPECT_TRUE(c.addrs.empty());
        EXPECT_EQ(c.source, "");
      },
      o);
}

}  // namespace
}  // namespace zelk

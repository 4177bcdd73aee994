// HTTP client, resolver, root pool and the outside address table, against
// stand-in DNS and HTTP(S) servers inside private network namespaces.
#include "controller/nodes/net_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/dnswire.h"
#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/nodes/endpoints.h"
#include "support/bgproc.h"
#include "support/netfakes.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::BgProc;
using test::DnsFake;
using test::HttpFake;


TEST(ResolverServers, UserServerFirstOnlyWhenItIsAnIPLiteral) {
  const auto fallback = endpoints().dnsFallback;
  ASSERT_EQ(fallback.size(), 4u);
  struct Case {
    std::string direct;
    std::string first;  // "" = fallback list only
  } cases[] = {
      {"1.2.3.4", "1.2.3.4:53"},
      {"udp://8.8.4.4", "8.8.4.4:53"},
      {"tcp://9.9.9.10", "9.9.9.10:53"},
      {"udp://2001:db8::1", "[2001:db8::1]:53"},
      {"tcp://2001:db8::2", "[2001:db8::2]:53"},
      // Read as the core configuration reads it.
      {"UDP://8.8.4.4", "8.8.4.4:53"},
      {"  udp://8.8.4.4  ", "8.8.4.4:53"},
      {"1.2.3.4:5353", "1.2.3.4:5353"},
      {"udp://[2001:db8::1]:5353", "[2001:db8::1]:5353"},
      {"[2001:db8::3]", "[2001:db8::3]:53"},
      {"udp://tcp://1.1.1.2", ""},
      {"local", ""},
      {"dns.example.org", ""},
      {"https://1.1.1.1/dns-query", ""},  // no DNS-over-HTTPS in these lookups
      {"tls://1.1.1.1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Settings s = defaultSettings();
    s.dns_direct = c.direct;
    auto got = resolverServers(s);
    // The user's server is added in front and replaces nothing: the whole fallback list must
    // follow in its own order.
    std::vector<std::string> want;
    if (!c.first.empty()) want.push_back(c.first);
    want.insert(want.end(), fallback.begin(), fallback.end());
    EXPECT_EQ(got, want) << c.direct;
  }
}

TEST(DnsWire, QueryLayoutAndNameLimits) {
  auto [q, err] = dnsQuery(0x1234, "a.bc.", kDnsAAAA);
  ASSERT_FALSE(err);
  // Twelve header bytes (ID 0x1234, recursion desired, one question), then the labels 1 "a" and 2
  // "bc", a zero byte, type 28 and class 1: 12 + 6 + 4 = 22. The trailing dot of the name adds no
  // label. The length is explicit because the text contains zero bytes, and the literal is split
  // because "\x01a" would be read as one hex escape.
  const std::string want("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01"
                         "a\x02"
                         "bc\x00\x00\x1c\x00\x01",
                         22);
  EXPECT_EQ(q, want);
  // In turn: no name at all, an empty label, a label of 64 bytes where DNS allows 63, and a name
  // of 254 bytes where the text form allows 253.
  for (const std::string& bad : {std::string(""), std::string("a..b"), std::string(64, 'x') + ".com",
                                std::string(254, 'a')}) {
    EXPECT_TRUE(dnsQuery(1, bad, kDnsA).err) << bad.size();
  }
}

// A response header + question for "ab" type A, built by hand.
std::string respHead(int ancount) {
  // The first seven bytes end with the high byte of the answer count, and ancount supplies the low
  // one. The question name then starts at offset 12 (0x0c) and the first answer at offset 20
  // (0x14); the compression pointers in the tests below depend on these offsets.
  std::string m("\x00\x07\x81\x80\x00\x01\x00", 7);
  m.push_back(static_cast<char>(ancount));
  m += std::string("\x00\x00\x00\x00\x02" "ab" "\x00\x00\x01\x00\x01", 12);
  return m;
}

TEST(DnsWire, ParsesCompressedAnswersAndRejectsBadPointers) {
  // Two answers: a CNAME to "c.ab" (compressed) and an A record for it.
  std::string ok = respHead(2);
  // The owner name is a pointer to offset 12, "ab". The target is the label "c" followed by the
  // same pointer. It starts after 12 bytes of record header, at 20 + 12 = 32 (0x20).
  ok += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x04\x01"
                    "c\xc0\x0c",
                    16);
  // Its owner name points to 0x20, inside the CNAME's data, which itself ends in a pointer.
  // Reading it as "c.ab" therefore takes two jumps.
  ok += std::string("\xc0\x20\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x00\x00\x01", 16);
  auto [m, err] = dnsParse(ok);
  ASSERT_FALSE(err) << err.msg();
  EXPECT_EQ(m.id, 7);
  EXPECT_TRUE(m.response);
  EXPECT_EQ(m.qname, "ab");
  ASSERT_EQ(m.answers.size(), 2u);
  EXPECT_EQ(m.answers[0].target, "c.ab");
  EXPECT_EQ(m.answers[1].name, "c.ab");
  // Only the A record yields an address; the CNAME in the same answer adds nothing to the list.
  EXPECT_EQ(dnsAddresses(m), std::vector<std::string>{"10.0.0.1"});

  // Each message breaks one bound. Pointer 0xff asks for offset 255 in a message of 36 bytes, the
  // data length says 16 where 2 bytes follow, the label says 9 where 2 follow, and the short
  // header has 3 of its 12 bytes. The pointer loop must end in an error, not in endless jumps.
  struct Bad {
    const char* what;
    std::string msg;
  } bad[] = {
      // A name at offset 20 pointing to itself.
      {"pointer loop", respHead(1) + std::string("\xc0\x14\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x01\x02\x03\x04", 16)},
      {"pointer past end", respHead(1) + std::string("\xc0\xff\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x01\x02\x03\x04", 16)},
      {"rdata past end", respHead(1) + std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x10\x01\x02", 14)},
      {"label past end", std::string("\x00\x07\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00\x09" "ab", 15)},
      {"short header", std::string("\x00\x07\x81", 3)},
  };
  for (const auto& b : bad) EXPECT_TRUE(dnsParse(b.msg).err) << b.what;
}

TEST(HttpClient, ErrorTextsNameOnlySchemeHostAndPort) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://user:pw@sub.example:8443/api/v1/sub?token=SECRET#x", "https://sub.example:8443"},
      {"http://Example.org/path/SECRET", "http://Example.org"},
      {"https://[2001:db8::1]:444/SECRET", "https://[2001:db8::1]:444"},
      {"file:///etc/SECRET", "file://"},
      {"file://files.example/etc/SECRET", "file://files.example"},
      {"ftp://files.example/SECRET", "ftp://files.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.url), c.want);

  // Nothing listens on port 9 of loopback: the error must not leak the token.
  HttpClient cl = httpClient(false, false, 3s, defaultSettings());
  auto [resp, err] = cl.send({"GET", "http://127.0.0.1:9/sub/SECRET?token=SECRET", {}, "", 0});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.msg().find("SECRET"), std::string::npos) << err.msg();
  EXPECT_NE(err.msg().find("Get \"http://127.0.0.1:9\""), std::string::npos) << err.msg();
  EXPECT_NE(err.msg().find("connection refused"), std::string::npos) << err.msg();

  // A scheme the client does not speak is named as such, also without a host.
  auto [r2, e2] = cl.send({"GET", "file:///etc/SECRET", {}, "", 0});
  EXPECT_EQ(e2.msg(), "Get \"file://\": unsupported protocol scheme \"file\"");
}

TEST(HttpClient, LocalAddressesAreLoopbackLinkLocalAndPrivate) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},     {"127.255.0.9", true},  {"0.0.0.0", true},        {"10.1.2.3", true},
      {"172.16.0.1", true},    {"172.31.255.1", true}, {"172.32.0.1", false},    {"172.15.0.1", false},
      {"192.168.1.1", true},   {"192.169.0.1", false}, {"169.254.169.254", true}, {"100.64.0.1", false},
      {"192.0.2.1", false},    {"8.8.8.8", false},     {"::1", true},            {"::", true},
      {"fe80::1", true},       {"fd00::5", true},      {"fc00::1", true},        {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true}, {"::ffff:192.0.2.1", false}, {"localhost", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalAddress(c.ip), c.local) << c.ip;
}

TEST(HttpClient, RefusesHeaderValuesThatWouldInjectHeaders) {
  HttpClient cl = httpClient(false, false, 3s, defaultSettings());
  // CR LF, a lone LF and a zero byte are each refused. The last string needs its explicit length,
  // as it would otherwise end at the zero byte.
  for (const std::string& v : {std::string("v2rayNG\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto [resp, err] = cl.send({"GET", "http://127.0.0.1:9/", {{"User-Agent", v}}, "", 0});
    ASSERT_TRUE(err);
    // The exact text shows that the check comes before the dial, since port 9 would otherwise give
    // a connection error. It names the header but does not repeat the value.
    EXPECT_EQ(err.msg(), "net/http: invalid header field value for \"User-Agent\"");
  }
}

TEST(Endpoints, OverrideFileHonouredOnlyWhenRootOwnedAndNotWritableByOthers) {
  ZELK_REQUIRE_ROOT();
  test::TempDir dir;
  std::string f = dir.file("endpoints.json");
  test::writeFileOrDie(f, R"({"dns_fallback":["127.0.0.9:53"],"tg_front":"127.0.0.8","tg_port":8443,
                              "tg_dcs":{"2":"127.0.0.2","x":"1.1.1.1"}})");
  // Write permission for the group (0664) or for others (0646) is enough to refuse the file, and
  // so is an owner other than root, even with mode 0644.
  struct Case {
    mode_t mode;
    uid_t uid;
    bool honoured;
  } cases[] = {{0644, 0, true}, {0600, 0, true}, {0664, 0, false}, {0646, 0, false}, {0644, 1000, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(f.c_str(), c.uid, 0), 0);
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    // Starts from the built-in table for every row, so values loaded by an earlier row cannot hide
    // a refusal.
    Endpoints e = builtinEndpoints();
    EXPECT_EQ(loadEndpointsFile(f, e), c.honoured) << std::oct << c.mode << " uid " << c.uid;
    if (c.honoured) {
      EXPECT_EQ(e.dnsFallback, std::vector<std::string>{"127.0.0.9:53"});
      EXPECT_EQ(e.tgFront, "127.0.0.8");
      EXPECT_EQ(e.tgPort, 8443);
      // The file also has an entry under "x". That key is not a number, so it is dropped while
      // entry 2 is kept.
      EXPECT_EQ(e.tgDCs, (std::map<int, std::string>{{2, "127.0.0.2"}}));
      EXPECT_EQ(e.tgWSPrefix, builtinEndpoints().tgWSPrefix);  // untouched keys keep the built-in value
    } else {
      // A refused file must leave the passed table as it was, because the caller goes on using it.
      EXPECT_EQ(e.tgFront, builtinEndpoints().tgFront);
    }
  }
  Endpoints e = builtinEndpoints();
  EXPECT_FALSE(loadEndpointsFile(dir.file("missing.json"), e));
}

// Whatever the variable names, the table is read without blocking, and only
// from a file no one but root could have put or changed there.
TEST(Endpoints, OverrideRefusedUnlessEveryStepIsRootsAlone) {
  ZELK_REQUIRE_ROOT();
  test::TempDir data, mod;
  // Paths and logging are set up before the first load, so that the reasons for refusal land in
  // the log read at the end of the test.
  setPaths(mod.path, data.path);
  std::filesystem::create_directories(data.path + "/logs");
  setLogging(true);
  const std::string body = R"({"tg_front":"127.0.0.8"})";
  test::TempDir dir;
  // This directory is a step in the path of every case, so its mode is fixed here. A refusal then
  // comes from what the case itself sets up.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  // Writes the same acceptable content with mode 0644 each time, so where a refused case uses it,
  // the cause lies in the path leading there.
  auto rootFile = [&](const std::string& path) {
    test::writeFileOrDie(path, body, 0644);
    return path;
  };
  struct Case {
    std::string name;
    // Runs inside the loop, just before the load, because a case may change the working directory
    // or the owner of a directory.
    std::function<std::string()> make;  // returns the path to load
    bool honoured;
  };
  const std::vector<Case> cases = {
      {"root's file in root's directory", [&] { return rootFile(dir.file("ok.json")); }, true},
      {"relative path", [&] {
         rootFile(dir.file("rel.json"));
         EXPECT_EQ(::chdir(dir.path.c_str()), 0);
         return std::string("rel.json");
       }, true},
      {"FIFO", [&] {
         // Opening a FIFO for reading normally waits for a writer, and there is none here. A
         // blocking open would hang the test.
         EXPECT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
         return dir.file("fifo");
       }, false},
      {"symbolic link", [&] {
         // The target is a file that would be accepted under its own name, so the refusal is due
         // to the link.
         EXPECT_EQ(::symlink(rootFile(dir.file("target.json")).c_str(), dir.file("link.json").c_str()), 0);
         return dir.file("link.json");
       }, false},
      {"directory", [&] { return dir.path; }, false},
      {"directory writable by others", [&] {
         std::string d = dir.file("open");
         EXPECT_EQ(::mkdir(d.c_str(), 0755), 0);
         // mkdir applies the umask to its mode, which could strip the write bits this case depends
         // on; chmod sets them exactly.
         EXPECT_EQ(::chmod(d.c_str(), 0777), 0);
         return rootFile(d + "/e.json");
       }, false},
      {"directory of another user", [&] {
         std::string d = dir.file("users");
         EXPECT_EQ(::mkdir(d.c_str(), 0755), 0);
         // The file inside still belongs to root. The directory's owner could rename or replace it
         // all the same, so the directory decides.
         EXPECT_EQ(::chown(d.c_str(), 1000, 1000), 0);
         return rootFile(d + "/e.json");
       }, false},
      {"parent of the directory writable by group", [&] {
         std::string d = dir.file("grp");
         EXPECT_EQ(::mkdir(d.c_str(), 0775), 0);
         EXPECT_EQ(::chmod(d.c_str(), 0775), 0);
         // The file and its own directory would pass. Whoever can write to the parent could swap
         // "sub" for another directory, so the check has to go further up.
         EXPECT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
         return rootFile(d + "/sub/e.json");
       }, false},
      {"through a directory link in another user's directory", [&] {
         std::string d = dir.file("home");
         EXPECT_EQ(::mkdir(d.c_str(), 0755), 0);
         EXPECT_EQ(::mkdir(dir.file("safe").c_str(), 0755), 0);
         rootFile(dir.file("safe/e.json"));
         // The link leads to a directory and file of root's. User 1000 owns the directory holding
         // the link and could point it elsewhere, so the place of the link has to be checked as
         // well as its target.
         EXPECT_EQ(::symlink(dir.file("safe").c_str(), (d + "/ln").c_str()), 0);
         EXPECT_EQ(::chown(d.c_str(), 1000, 1000), 0);
         return d + "/ln/e.json";
       }, false},
  };
  // Saved before any case runs, because the relative-path case changes the directory of the whole
  // process; the loop goes back to it after each case.
  std::string cwd = std::filesystem::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make();
    Endpoints e = builtinEndpoints();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loadEndpointsFile(path, e), c.honoured);
    // Bounds the time of every load, not just that of the FIFO: a refusal has to come at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(e.tgFront, c.honoured ? "127.0.0.8" : builtinEndpoints().tgFront);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
  }
  std::string log = test::readFileOr(data.path + "/logs/zelkctl.log");
  EXPECT_NE(log.find("endpoints: ignoring \"" + dir.file("fifo") + "\": not a regular file"),
            std::string::npos)
      << log;
}

// ---------------------------------------------------------------------------
// Inside a namespace: stand-in DNS servers on loopback addresses.

TEST(Resolver, FallsBackAndRotatesOnFailedExchanges) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::TempDir dir;
    DnsFake good(dir, "127.0.0.3:53", {"--a", "sub.test=10.1.2.3", "--aaaa", "sub.test=fd00::1"});
    DnsFake fail(dir, "127.0.0.4:53", {"--mode", "servfail"});
    DnsFake tc(dir, "127.0.0.5:53", {"--a", "big.test=10.9.9.9", "--truncate"});

    // Nothing listens on 127.0.0.2:53: the exchange is refused (ICMP).
    Resolver r({"127.0.0.2:53", "127.0.0.3:53"});
    auto [addrs, err] = r.lookupHost("sub.test", 10s);
    ASSERT_FALSE(err) << err.msg();
    EXPECT_EQ(addrs, (std::vector<std::string>{"10.1.2.3", "fd00::1"}));
    // start() gives the index at which the next lookup begins. The failed exchange with server 0
    // moved it to 1.
    EXPECT_EQ(r.start(), 1u);  // the next lookup starts at the second server
    Resolver copy = r;         // copies share the counter
    ASSERT_FALSE(copy.lookupHost("sub.test", 10s).err);
    // The lookup through the copy began at the working server, so nothing failed and the shared
    // index did not move again.
    EXPECT_EQ(r.start(), 1u);

    // A server answering SERVFAIL counts as failed too.
    Resolver r2({"127.0.0.4:53", "127.0.0.3:53"});
    EXPECT_FALSE(r2.lookupHost("sub.test", 10s).err);
    EXPECT_EQ(r2.start(), 1u);

    // NXDOMAIN is an answer: no rotation, "no such host".
    Resolver r3({"127.0.0.3:53", "127.0.0.4:53"});
    auto [none, nerr] = r3.lookupHost("missing.test", 10s);
    EXPECT_EQ(nerr.msg(), "lookup missing.test: no such host");
    // Index 0 also shows that the second server was not needed: the first one's "no such name"
    // settled the lookup.
    EXPECT_EQ(r3.start(), 0u);

    // A truncated UDP answer is asked again over TCP.
    Resolver r4({"127.0.0.5:53"});
    auto [big, berr] = r4.lookupHost("big.test", 10s);
    ASSERT_FALSE(berr) << berr.msg();
    EXPECT_EQ(big, std::vector<std::string>{"10.9.9.9"});
    // The 1 in the log line is the query type A, so the address came from a repeat of that
    // question over TCP.
    EXPECT_NE(test::readFileOr(tc.log).find("tcp big.test 1"), std::string::npos);

    // IP literals need no server at all.
    Resolver r5({"127.0.0.2:53"});
    EXPECT_EQ(r5.lookupHost("192.0.2.7", 1s).value, std::vector<std::string>{"192.0.2.7"});

    // All servers failing: the last error, with the lookup's name.
    auto [x, xerr] = r5.lookupHost("sub.test", 5s);
    ASSERT_TRUE(xerr);
    EXPECT_NE(xerr.msg().find("lookup sub.test: "), std::string::npos) << xerr.msg();
    EXPECT_NE(xerr.msg().find("connection refused"), std::string::npos) << xerr.msg();
  });
}

TEST(Resolver, SilentServerGivesUpAfterItsOwnLimit) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::TempDir dir;
    DnsFake drop(dir, "127.0.0.6:53", {"--mode", "drop"});
    DnsFake good(dir, "127.0.0.3:53", {"--a", "sub.test=10.1.2.3"});
    Resolver r({"127.0.0.6:53", "127.0.0.3:53"});
    auto t0 = std::chrono::steady_clock::now();
    auto [addrs, err] = r.lookupHost("sub.test", 20s);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(err) << err.msg();
    // The silent server holds up the lookup for about three seconds before the next one is asked.
    // The upper bound of 8 s, well below the 20 s given for the whole lookup, shows that the wait
    // per server has its own limit.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 8s);
    // Silence counts as a failure like a refusal or SERVFAIL, so the next lookup does not wait for
    // the silent server first.
    EXPECT_EQ(r.start(), 1u);
  });
}

// ---------------------------------------------------------------------------
// HTTP(S) against the stand-in origin.

// Settings whose direct DNS server is the stand-in on 127.0.0.1:53.
Settings localDNS() {
  Settings s = defaultSettings();
  s.dns_direct = "127.0.0.1";
  return s;
}

TEST(HttpClient, TrustsUserCAsNegotiatesHTTP2AndVerifiesNames) {
  ZELK_REQUIRE_ROOT();
  test::inNetns(
      [] {
        test::TempDir dir;
        ASSERT_TRUE(test::makeTestCA(dir.path, "leaf", {"sub.test", "h2.test"}, "user"));
        // This certificate has a valid name for sub.test but comes from another CA, whose
        // certificate is not added to the store. That leaves the signer as the reason for the
        // later failure.
        ASSERT_TRUE(test::makeTestCA(dir.path, "other", {"sub.test"}, "stranger"));
        // The primary user's store, as Android keeps it (file named by hash).
        std::filesystem::create_directories("/data/misc/user/0/cacerts-added");
        std::filesystem::copy_file(dir.file("user.pem"), "/data/misc/user/0/cacerts-added/5ed36f99.0");
        // bad.test resolves to the same server as sub.test but is missing from the certificate, so
        // a request to it gets as far as TLS and fails on the name.
        DnsFake dns(dir, "127.0.0.1:53",
                    {"--a", "sub.test=127.0.0.1", "--a", "h2.test=127.0.0.1", "--a", "bad.test=127.0.0.1"});
        HttpFake h1(dir, "127.0.0.1:8443", {"--tls", dir.file("leaf.pem"), dir.file("leaf.key")});
        HttpFake h2(dir, "127.0.0.1:9443", {"--tls", dir.file("leaf.pem"), dir.file("leaf.key"), "--h2"});
        HttpFake untrusted(dir, "127.0.0.1:10443", {"--tls", dir.file("other.pem"), dir.file("other.key")});

        HttpClient cl = httpClient(false, false, 10s, localDNS());
        auto [r1, e1] = cl.send({"GET", "https://sub.test:8443/hello", {}, "", 0});
        ASSERT_FALSE(e1) << e1.msg();
        EXPECT_EQ(r1.status, 200);
        EXPECT_EQ(r1.body, "hello");
        // This origin was started without --h2, so the client has to settle for HTTP/1; the next
        // request, to the --h2 origin, must come out as 2.
        EXPECT_EQ(r1.httpVersion, 1);

        auto [r2, e2] = cl.send({"GET", "https://h2.test:9443/x", {}, "", 0});
        ASSERT_FALSE(e2) << e2.msg();
        EXPECT_EQ(r2.httpVersion, 2);
        EXPECT_EQ(r2.body, "h2 ok");

        // Wrong name for the certificate, and a certificate from an unknown CA.
        auto [r3, e3] = cl.send({"GET", "https://bad.test:8443/hello?token=T0K", {}, "", 0});
        ASSERT_TRUE(e3);
        EXPECT_NE(e3.msg().find("tls: failed to verify certificate"), std::string::npos) << e3.msg();
        // The token in the query must stay out of TLS errors too, not just out of dial errors.
        EXPECT_EQ(e3.msg().find("T0K"), std::string::npos) << e3.msg();
        auto [r4, e4] = cl.send({"GET", "https://sub.test:10443/hello", {}, "", 0});
        ASSERT_TRUE(e4);
        EXPECT_NE(e4.msg().find("certificate signed by unknown authority"), std::string::npos) << e4.msg();

        // insecure skips verification (a subscription's own choice).
        HttpClient ins = httpClient(false, true, 10s, localDNS());
        auto [r5, e5] = ins.send({"GET", "https://sub.test:10443/hello", {}, "", 0});
        ASSERT_FALSE(e5) << e5.msg();
        EXPECT_EQ(r5.body, "hello");
      },
      true);
}

TEST(HttpClient, RedirectsCapsAndTimeouts) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::TempDir dir;
    // The two names lead to different loopback addresses on the same port, so a redirect between
    // them really changes host and server.
    DnsFake dns(dir, "127.0.0.1:53", {"--a", "a.test=127.0.0.1", "--a", "b.test=127.0.0.2"});
    HttpFake a(dir, "127.0.0.1:8080", {});
    HttpFake b(dir, "127.0.0.2:8080", {});
    HttpClient cl = httpClient(false, false, 10s, localDNS());

    // An empty err means the request must succeed with this status and body. Otherwise err is a
    // part of the expected message, and status and body are not looked at.
    struct Case {
      std::string url;
      long status;
      std::string body, err;
    } cases[] = {
        {"http://a.test:8080/redirect/9", 200, "done", ""},  // 9 redirects followed
        {"http://a.test:8080/redirect/10", 0, "", "stopped after 10 redirects"},
        {"http://a.test:8080/to?u=http://b.test:8080/hello", 200, "hello", ""},  // each hop resolved anew
        {"http://a.test:8080/to?u=ftp://b.test/x", 0, "", "unsupported protocol scheme"},
        {"http://a.test:8080/to?u=file:///etc/passwd", 0, "",
         "Get \"file://\": unsupported protocol scheme \"file\""},
        {"http://a.test:8080/to?u=file://b.test/etc/passwd?t=SECRET", 0, "",
         "Get \"file://b.test\": unsupported protocol scheme \"file\""},
        {"http://a.test:8080/nothing", 404, "not found", ""},
    };
    for (const auto& c : cases) {
      auto [r, err] = cl.send({"GET", c.url, {}, "", 0});
      if (c.err.empty()) {
        ASSERT_FALSE(err) << c.url << ": " << err.msg();
        EXPECT_EQ(r.status, c.status) << c.url;
        EXPECT_EQ(r.body, c.body) << c.url;
      } else {
        ASSERT_TRUE(err) << c.url;
        EXPECT_NE(err.msg().find(c.err), std::string::npos) << err.msg();
      }
    }

    // 303 turns a POST into a GET without body; Authorization does not
    // follow a redirect to another host.
    auto [r1, e1] = cl.send({"POST", "http://a.test:8080/see-other", {{"Content-Type", "text/plain"}}, "data", 0});
    ASSERT_FALSE(e1) << e1.msg();
    // The origin answers with the method followed by the body it received. Nothing after "GET "
    // means that "data" was not sent on.
    EXPECT_EQ(r1.body, "GET ");
    auto [r2, e2] = cl.send({"GET", "http://a.test:8080/to?u=http://b.test:8080/headers",
                             {{"Authorization", "Bearer s3cret"}, {"User-Agent", "ua/1"}}, "", 0});
    ASSERT_FALSE(e2) << e2.msg();
    EXPECT_EQ(r2.body.find("s3cret"), std::string::npos) << r2.body;
    // User-Agent still arrives at the second host, so Authorization was dropped by itself and not
    // along with all the headers.
    EXPECT_NE(r2.body.find("ua/1"), std::string::npos) << r2.body;

    // Body cap.
    auto [r3, e3] = cl.send({"GET", "http://a.test:8080/big?n=100000", {}, "", 4096});
    ASSERT_FALSE(e3) << e3.msg();
    EXPECT_EQ(r3.body.size(), 4096u);
    EXPECT_TRUE(r3.truncated);

    // Overall time-out while the body trickles, and the header wait.
    HttpClient quick = httpClient(false, false, 1500ms, localDNS());
    auto [r4, e4] = quick.send({"GET", "http://a.test:8080/slow-body", {}, "", 0});
    ASSERT_TRUE(e4);
    EXPECT_NE(e4.msg().find("Client.Timeout"), std::string::npos) << e4.msg();
    HttpClient hdr = httpClient(false, false, 20s, localDNS());
    // Far below the overall 20 s, so the message must name the header wait and not Client.Timeout.
    hdr.headerTimeout = 1s;
    auto [r5, e5] = hdr.send({"GET", "http://a.test:8080/slow-headers", {}, "", 0});
    ASSERT_TRUE(e5);
    EXPECT_NE(e5.msg().find("timeout awaiting response headers"), std::string::npos) << e5.msg();

    // A connection attempt that is never answered: the dial's own limit.
    auto ip = test::runProc({"/usr/sbin/ip", "addr", "add", "10.99.0.1/32", "dev", "lo"});
    ASSERT_EQ(ip.exitCode, 0) << ip.err;
    // Dropping the packets leaves the dial without any answer, whereas a closed port would refuse
    // at once. The address and the rule exist in the test's own network namespace.
    auto drop = test::runProc({"/usr/sbin/iptables", "-w", "-A", "INPUT", "-d", "10.99.0.1", "-j", "DROP"});
    ASSERT_EQ(drop.exitCode, 0) << drop.err;
    HttpClient dial = httpClient(false, false, 20s, localDNS());
    dial.connectTimeout = 1s;
    auto t0 = std::chrono::steady_clock::now();
    auto [r7, e7] = dial.send({"GET", "http://10.99.0.1/x", {}, "", 0});
    ASSERT_TRUE(e7);
    // Five seconds lies between the dial limit of 1 s and the overall 20 s, so passing shows that
    // connectTimeout ended the attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(e7.msg(), "Get \"http://10.99.0.1\": dial tcp 10.99.0.1:80: i/o timeout");

    // A host that does not resolve.
    auto [r6, e6] = cl.send({"GET", "http://nope.test:8080/", {}, "", 0});
    ASSERT_TRUE(e6);
    EXPECT_NE(e6.msg().find("lookup nope.test: no such host"), std::string::npos) << e6.msg();
  });
}

// Stand-in "public" servers live on documentation addresses inside the test's
// own network namespace; local ones on loopback, the LAN and link-local.
TEST(HttpClient, RedirectFromAPublicAddressNeverReachesALocalOne) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::TempDir dir;
    for (const char* a : {"192.0.2.1/32", "198.51.100.1/32", "10.0.0.5/32", "169.254.1.1/32"}) {
      auto ip = test::runProc({"/usr/sbin/ip", "addr", "add", a, "dev", "lo"});
      ASSERT_EQ(ip.exitCode, 0) << ip.err;
    }
    DnsFake dns(dir, "127.0.0.1:53",
                {"--a", "pub.test=192.0.2.1", "--a", "inside.test=127.0.0.2", "--a", "lan.test=10.0.0.5"});
    // The order matters: the two public servers come first, and the log check at the end starts at
    // index 2 to cover the local ones.
    std::vector<std::unique_ptr<HttpFake>> servers;
    for (const char* at : {"192.0.2.1:8080", "198.51.100.1:8080", "127.0.0.1:8080", "127.0.0.2:8080",
                           "10.0.0.5:8080", "169.254.1.1:8080"})
      servers.push_back(std::make_unique<HttpFake>(dir, at, std::vector<std::string>{}));
    const std::string pub = "http://192.0.2.1:8080/to?u=";
    const std::string refused = "redirect to local address ";

    struct Case {
      std::string url, want;  // want: the body, or the error when it starts with "Get "
    } cases[] = {
        // From a public origin: every road to a local address is refused.
        {pub + "http://127.0.0.2:8080/secret", "Get \"http://127.0.0.2:8080\": " + refused + "127.0.0.2 refused"},
        {"http://pub.test:8080/to?u=http://inside.test:8080/secret",
         "Get \"http://inside.test:8080\": " + refused + "127.0.0.2 refused"},
        {pub + "http://10.0.0.5:8080/secret", "Get \"http://10.0.0.5:8080\": " + refused + "10.0.0.5 refused"},
        {pub + "http://169.254.1.1:8080/secret",
         "Get \"http://169.254.1.1:8080\": " + refused + "169.254.1.1 refused"},
        {pub + "http://0.0.0.0:8080/secret", "Get \"http://0.0.0.0:8080\": " + refused + "0.0.0.0 refused"},
        {pub + "http://198.51.100.1:8080/to?u=http://127.0.0.1:8080/secret",
         "Get \"http://127.0.0.1:8080\": " + refused + "127.0.0.1 refused"},
        // Public to public is followed.
        {pub + "http://198.51.100.1:8080/hello", "hello"},
        // An origin on loopback or the LAN keeps its redirects, wherever they go.
        {"http://127.0.0.1:8080/to?u=http://127.0.0.2:8080/hello", "hello"},
        {"http://lan.test:8080/to?u=http://127.0.0.2:8080/hello", "hello"},
        {"http://10.0.0.5:8080/to?u=http://192.0.2.1:8080/to?u=http://169.254.1.1:8080/hello", "hello"},
    };
    HttpClient cl = httpClient(false, false, 10s, localDNS());
    for (const auto& c : cases) {
      auto [r, err] = cl.send({"GET", c.url, {}, "", 0});
      if (hasPrefix(c.want, "Get ")) {
        // Compares the whole message: it must name the refused hop and its address, but neither
        // the path "/secret" nor the URL first asked for.
        EXPECT_EQ(err.msg(), c.want) << c.url;
      } else {
        ASSERT_FALSE(err) << c.url << ": " << err.msg();
        EXPECT_EQ(r.body, c.want) << c.url;
      }
    }

    // Through the core's proxy the target's address text is checked.
    std::filesystem::create_symlink(test::srcPath("tests/fakes/fakecore/fakecore.py"), dir.file("sing-box"));
    test::writeFileOrDie(dir.file("fakecore.json"), R"({"sing-box":{"forward":["192.0.2."]}})");
    test::writeFileOrDie(dir.file("sb.json"),
                         R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":17891}]})");
    BgProc core({"/usr/bin/python3", dir.file("sing-box"), "run", "-c", dir.file("sb.json")}, {}, dir.file("core.log"));
    ASSERT_TRUE(test::waitForPort("127.0.0.1", portMixed, 10s)) << test::readFileOr(dir.file("core.log"));
    HttpClient via = httpClient(true, false, 10s, localDNS());
    auto [r1, e1] = via.send({"GET", pub + "http://127.0.0.2:8080/secret", {}, "", 0});
    EXPECT_EQ(e1.msg(), "Get \"http://127.0.0.2:8080\": " + refused + "127.0.0.2 refused");
    // The exemption for a local origin holds through the proxy as well.
    auto [r2, e2] = via.send({"GET", "http://127.0.0.1:8080/to?u=http://127.0.0.2:8080/hello", {}, "", 0});
    ASSERT_FALSE(e2) << e2.msg();
    EXPECT_EQ(r2.body, "hello");

    // No local stand-in was ever asked for the refused paths.
    for (size_t i = 2; i < servers.size(); i++)
      EXPECT_EQ(test::readFileOr(servers[i]->log).find("/secret"), std::string::npos) << servers[i]->log;
  });
}

TEST(HttpClient, ProxyPathAndEnvironmentProxiesIgnored) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::TempDir dir;
    HttpFake origin(dir, "127.0.0.1:8080", {});
    // The first argument chooses the route: false dials the target directly, true goes through the
    // core's mixed port.
    HttpClient direct = httpClient(false, false, 5s, defaultSettings());
    HttpClient via = httpClient(true, false, 5s, defaultSettings());

    // Environment proxies pointing nowhere change nothing.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "socks5://127.0.0.1:9", 1);
    // Nothing listens on port 9, so this request could not succeed if any of the three variables
    // were honoured.
    auto [r0, e0] = direct.send({"GET", "http://127.0.0.1:8080/hello", {}, "", 0});
    ASSERT_FALSE(e0) << e0.msg();
    EXPECT_EQ(r0.body, "hello");

    // Core down: the request fails at the proxy connection.
    EXPECT_FALSE(coreRunning());
    // The origin is up and could be reached directly, yet the request must fail: with the core
    // down there is no silent fallback to a direct connection.
    auto [r1, e1] = via.send({"GET", "http://127.0.0.1:8080/hello", {}, "", 0});
    ASSERT_TRUE(e1);
    EXPECT_NE(e1.msg().find("proxyconnect tcp: dial tcp 127.0.0.1:17891: connect: connection refused"),
              std::string::npos)
        << e1.msg();

    // The stand-in core's mixed inbound carries the request.
    std::filesystem::create_symlink(test::srcPath("tests/fakes/fakecore/fakecore.py"), dir.file("sing-box"));
    test::writeFileOrDie(dir.file("sb.json"),
                         R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":17891}]})");
    BgProc core({"/usr/bin/python3", dir.file("sing-box"), "run", "-c", dir.file("sb.json")}, {}, dir.file("core.log"));
    ASSERT_TRUE(test::waitForPort("127.0.0.1", portMixed, 10s)) << test::readFileOr(dir.file("core.log"));
    EXPECT_TRUE(coreRunning());
    auto [r2, e2] = via.send({"GET", "http://127.0.0.1:8080/hello", {}, "", 0});
    ASSERT_FALSE(e2) << e2.msg();
    EXPECT_EQ(r2.body, "hello");
    // The origin saw a proxied request (absolute form turned into a path).
    EXPECT_NE(test::readFileOr(origin.log).find("/hello"), std::string::npos);
  });
}

}  // namespace
}  // namespace zelk

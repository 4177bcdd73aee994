// Gateway choice and candidate lists as tables; probes against stand-in TLS
// fronts; the `gateways` word end to end with the built zelkctl, every
// outside address of the search pointed at loopback stand-ins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/gostr.h"
#include "common/jsonutil.h"
#include "controller/core/paths.h"
#include "controller/nodes/net_client.h"
#include "controller/steering/gw_probe.h"
#include "controller/steering/gw_refresh.h"
#include "fakes/gw_standins.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The rows fit a margin that is the larger of 50 ms and a fifth of the fastest time: for 300 ms it
// is 60, so a stored 360 stays and a stored 400 gives way. The limit itself still counts as
// within, and a stored gateway that failed its probe gets no such protection.
TEST(GwBest, FastestWinsAndTheCurrentOneStaysWithinTheMargin) {
  auto ms = [](int n) { return std::chrono::nanoseconds(std::chrono::milliseconds(n)); };
  struct Case {
    const char* what;
    std::vector<GwProbe> results;
    std::string current, want;  // want "" = not found
  } cases[] = {
      {"stored 130 within 50 of 120", {{"n", ms(120), ""}, {"s", ms(130), ""}}, "s", "s"},
      {"stored 400 beyond 60 of 300", {{"n", ms(300), ""}, {"s", ms(400), ""}}, "s", "n"},
      {"stored exactly at the margin", {{"n", ms(300), ""}, {"s", ms(360), ""}}, "s", "s"},
      {"margin floor 50 ms", {{"n", ms(10), ""}, {"s", ms(60), ""}}, "s", "s"},
      {"stored failed", {{"n", ms(300), ""}, {"s", 0ns, "h: таймаут"}}, "s", "n"},
      {"ties go to the earlier", {{"a", ms(80), ""}, {"b", ms(80), ""}}, "", "a"},
      {"errors are never chosen", {{"a", 0ns, "h: x"}, {"b", ms(900), ""}}, "", "b"},
      {"nothing passed", {{"a", 0ns, "h: x"}}, "a", ""},
      {"no results", {}, "", ""},
  };
  for (const auto& c : cases) {
    GwChoice ch = best(c.results, c.current);
    // The address is compared only when something was found, so whatever `addr` holds otherwise
    // has no bearing on the row.
    EXPECT_EQ(ch.found ? ch.addr : "", c.want) << c.what;
    // Checked apart from the address, because a result marked found with an empty address would
    // pass the comparison above.
    EXPECT_EQ(ch.found, !c.want.empty()) << c.what;
  }
}

TEST(GwCandidates, IPv4OnlyNoExcludedNoRepeatsAtMostTwelve) {
  std::vector<std::string> many;
  // Fifteen addresses leave fourteen after the one exclusion, still more than twelve, so the limit
  // has to cut the list.
  for (int i = 1; i <= 15; i++) many.push_back("10.0.0." + std::to_string(i));
  struct Case {
    const char* what;
    std::vector<std::string> in;
    std::set<std::string> excluded;
    std::vector<std::string> want;
  } cases[] = {
      {"mapped IPv6 written dotted, repeats dropped",
       {"1.2.3.4", "::ffff:1.2.3.4", "::ffff:5.6.7.8", "2001:db8::1", "host.test", "", "1.2.3"},
       {},
       {"1.2.3.4", "5.6.7.8"}},
      {"excluded", {"1.1.1.1", "2.2.2.2", "::ffff:2.2.2.2"}, {"2.2.2.2"}, {"1.1.1.1"}},
      {"first twelve", many, {"10.0.0.2"},
       {"10.0.0.1", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10",
        "10.0.0.11", "10.0.0.12", "10.0.0.13"}},
  };
  for (const auto& c : cases) EXPECT_EQ(filterCandidates(c.in, c.excluded), c.want) << c.what;
}

// The services are enabled in a different order from the one printed, so the output can't simply
// follow the settings. Grok has no entry in the state at all and still gets its line, with a cross
// and an empty reason.
TEST(GwLines, EnabledGroupsInTableOrder) {
  Settings s = defaultSettings();
  s.ai_services = {"grok", "chatgpt", "gemini"};
  GwState st;
  st["chatgpt"] = {"10.0.0.1", "pool", 42, 1, "", false};
  st["gemini"] = {"", "", 0, 1, "шлюз не найден (нет кандидатов)", false};
  st["claude"] = {"10.0.0.9", "dns", 7, 1, "", false};  // not enabled: not printed
  // Names are padded to 18 characters plus a space, counted in characters and not bytes: "Gemini и
  // AI Studio" holds a two-byte letter and still lines up with the others.
  EXPECT_EQ(gatewayLines(s, st),
            "✓ ChatGPT            10.0.0.1 (pool, 42 мс)\n"
            "✗ Gemini и AI Studio шлюз не найден (нет кандидатов)\n"
            "✗ Grok               \n");
}

// The first probe of a process must not pay for the root pool: in a fresh
// process the pool exists when the probe first reads its clock.
TEST(GwProbe, RootPoolIsBuiltBeforeTheFirstClockStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no pool yet
  // The child reports through its exit code: 2 when the pool already existed before the probe, 1
  // when the first clock read came without a pool or the clock was never read, 0 when the order
  // was right.
  EXPECT_EXIT(
      {
        if (rootCAsBuilt()) std::_Exit(2);
        int reads = 0;
        bool builtAtStart = false;
        ProbeClock clock = [&] {
          // Only the first read is recorded. Later ones would see the pool even if it had been
          // built inside the measured time. The counter also lets the exit code tell a clock that
          // was never read.
          if (reads++ == 0) builtAtStart = rootCAsBuilt();
          return std::chrono::steady_clock::now();
        };
        ignoreError(probeGateway("127.0.0.1", "chatgpt.com", 200ms, clock),
                    "only the order of clock and pool matters here");
        std::_Exit(reads > 0 && builtAtStart ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Probes against the stand-in fronts.

// Test CAs in the user store: "good" (probe hosts), "names" (other names,
// trusted CA), "stranger" (probe hosts, untrusted CA).
void frontCerts(const TempDir& dir) {
  // The last argument decides whether the signing CA is put where the probe trusts it. Each
  // certificate has its own CA, so trusting one says nothing about the others.
  testCert(dir, "good", {"chatgpt.com", "gemini.google.com", "aistudio.google.com",
                         "generativelanguage.googleapis.com", "claude.ai"},
           "ca1", true);
  testCert(dir, "names", {"other.test", "more.test"}, "ca2", true);
  testCert(dir, "stranger", {"chatgpt.com"}, "ca3", false);
}

TEST(GwProbe, VerifiedHandshakesAndGoWordedFailures) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.tmpfsData = true;
  inNamespaces(
      [] {
        TempDir dir;
        frontCerts(dir);
        GwStandIn gw(dir, {front(dir, "127.0.0.61", "good"), front(dir, "127.0.0.62", "names"),
                           front(dir, "127.0.0.63", "stranger"), front(dir, "127.0.0.64", "good")});
        // This front accepts the connection and then stays silent, so its probe fails while
        // reading and not while connecting. The expected text shows this with "read tcp" where the
        // refused one has "dial tcp".
        gw.delays("127.0.0.64 hang\n");
        auto [t, err] = probeGateway("127.0.0.61", "chatgpt.com", 4s);
        ASSERT_FALSE(err) << err.msg();
        EXPECT_GT(t, 0ns);
        EXPECT_TRUE(gw.logged("127.0.0.61 chatgpt.com ok"));

        struct Case {
          std::string addr, want;  // want: prefix and suffix around "*"
        } cases[] = {
            {"127.0.0.62", "tls: failed to verify certificate: x509: certificate is valid for other.test, more.test, "
                           "not chatgpt.com"},
            {"127.0.0.63", "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
            {"127.0.0.64", "read tcp 127.0.0.1:*->127.0.0.64:443: i/o timeout"},
            {"127.0.0.65", "dial tcp 127.0.0.65:443: connect: connection refused"},
        };
        // One second is enough for the fronts that answer or refuse, and it bounds the wait for
        // the silent one.
        for (const auto& c : cases) {
          auto [t2, e2] = probeGateway(c.addr, "chatgpt.com", 1s);
          // The star stands for the local port, which the kernel picks anew for each connection.
          size_t star = c.want.find('*');
          if (star == std::string::npos) {
            EXPECT_EQ(e2.msg(), c.want);
          } else {
            EXPECT_TRUE(hasPrefix(e2.msg(), c.want.substr(0, star)) && hasSuffix(e2.msg(), c.want.substr(star + 1)))
                << e2.msg();
          }
        }

        // probeAll: every host in order, the first failure shortened and named.
        auto rs = probeAll({"127.0.0.61", "127.0.0.62", "127.0.0.65"}, {"gemini.google.com", "aistudio.google.com"});
        ASSERT_EQ(rs.size(), 3u);
        EXPECT_EQ(rs[0].err, "");
        EXPECT_GT(rs[0].rtt, 0ns);
        // The certificate covers neither of the two hosts, yet only the first is named, in keeping
        // with the rule that the first failure is the one reported.
        EXPECT_TRUE(hasPrefix(rs[1].err, "gemini.google.com: tls: failed to verify certificate")) << rs[1].err;
        EXPECT_EQ(rs[2].err, "gemini.google.com: отказ в соединении");
        // A failed probe carries a zero time, which would look like the fastest of all. Whoever
        // compares results must therefore look at `err` first, as the table for `best` demands.
        EXPECT_EQ(rs[2].rtt, 0ns);
      },
      o);
}

// ---------------------------------------------------------------------------
// The word, end to end.

struct GwWorld {
  TempDir data, mod, dir;
  // The environment handed to each zelkctl run. Tests may change it between runs, for instance to
  // swap the endpoints file.
  std::map<std::string, std::string> env;
  std::unique_ptr<GwStandIn> gw;
  // The order matters to callers: index 0 is the smart DNS with its DoH side, 1 the public
  // resolver whose answers are excluded, 2 a server without any answers.
  std::vector<std::unique_ptr<DnsFake>> dns;

  // smart: the DoH answers per name ("chatgpt.com=ip,ip"); exclude: the
  // public resolver's; pool: the built-in pool (JSON list).
  GwWorld(const std::vector<std::string>& smart, const std::vector<std::string>& exclude,
          const std::string& pool = "[]") {
    frontCerts(dir);
    // The DoH server is addressed by IP in its URL, so its certificate has to name that IP.
    testCert(dir, "doh", {"127.0.0.53"}, "dohca", true);
    // Covers one Gemini host only, which lets a front pass the minimal list while failing the full
    // one.
    testCert(dir, "gemonly", {"gemini.google.com"}, "ca4", true);
    std::vector<std::string> fronts;
    for (int i = 1; i <= 8; i++) fronts.push_back(front(dir, "127.0.1." + std::to_string(i), "good"));
    fronts.push_back(front(dir, "127.0.2.1", "names"));
    fronts.push_back(front(dir, "127.0.2.2", "stranger"));
    fronts.push_back(front(dir, "127.0.2.3", "gemonly"));
    // A working front on IPv6, so that zero hits on it mean the address was skipped and not that
    // nothing was there to count.
    fronts.push_back(front(dir, "::1", "good"));
    gw = std::make_unique<GwStandIn>(dir, fronts);
    std::vector<std::string> smartArgs = {"--doh", "127.0.0.53:443", dir.file("doh.pem"), dir.file("doh.key")};
    for (const auto& a : smart) smartArgs.insert(smartArgs.end(), {"--a", a});
    dns.push_back(std::make_unique<DnsFake>(dir, "127.0.0.53:53", smartArgs));
    std::vector<std::string> exArgs;
    for (const auto& a : exclude) exArgs.insert(exArgs.end(), {"--a", a});
    dns.push_back(std::make_unique<DnsFake>(dir, "127.0.0.55:53", exArgs));
    // The empty argument list is spelled out as a type because make_unique can't deduce one from
    // bare braces.
    dns.push_back(std::make_unique<DnsFake>(dir, "127.0.0.54:53", std::vector<std::string>{}));
    env = ctlEnv(data, mod);
    env["ZELK_ENDPOINTS"] = endpointsFile(dir, loopbackEndpoints("https://127.0.0.53/dns-query", pool));
    setPaths(mod.path, data.path);
    // Writes a usable settings file straight away, so a test that needs nothing special can run
    // the command at once.
    settings([](Settings&) {});
  }
  // Starts from the defaults on each call, so edits don't add up: a field set by one call is back
  // at its default after the next unless that edit sets it again.
  void settings(const std::function<void(Settings&)>& edit) {
    setPaths(mod.path, data.path);
    Settings s = defaultSettings();
    s.settings_version = 6;
    s.clash_secret = "0123456789abcdef0123456789abcdef";
    // Needed by the test that looks for the chosen gateway in zelkctl.log.
    s.logging = true;
    s.ai_enabled = true;
    s.ai_services = {"chatgpt"};
    edit(s);
    // A failed assertion leaves only this function and the caller goes on. It also has to sit in a
    // void function, since the macro can't be used directly in a constructor.
    ASSERT_FALSE(saveSettings(s));
  }
  ProcResult ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test::binPath("zelkctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProc(argv, env, "", 120);
  }
  json stored() {
    json doc;
    ignoreError(readJSON(data.file("gateways.json"), doc), "a missing file leaves the document empty, which the checks catch");
    return doc;
  }
  std::string dnsLog() const {
    std::string all;
    for (const auto& d : dns) all += queriesOf(*d);
    return all;
  }
};

void inGwNs(const std::function<void()>& body) {
  NsOptions o;
  o.tmpfsData = true;
  inNamespaces(body, o);
}

TEST(GatewaysWord, PicksTheFasterFrontSkipsExcludedAndKeepsTheStoredOne) {
  ZELK_REQUIRE_ROOT();
  inGwNs([] {
    // Smart DNS gives three fronts; the public resolver names the first.
    GwWorld w({"chatgpt.com=127.0.1.1,127.0.1.2,127.0.1.3"}, {"chatgpt.com=127.0.1.1"});
    w.gw->delays("127.0.1.2 400\n127.0.1.3 10\n");
    auto r = w.ctl({"gateways"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_TRUE(hasPrefix(r.out, "✓ ChatGPT            127.0.1.3 (https://127.0.0.53/dns-query, ")) << r.out;
    EXPECT_EQ(w.gw->hits("127.0.1.1"), 0) << "an excluded address was probed";
    json e = w.stored()["chatgpt"];
    EXPECT_EQ(e["ip"], "127.0.1.3");
    EXPECT_EQ(e["source"], "https://127.0.0.53/dns-query");
    EXPECT_TRUE(e.contains("checked"));
    EXPECT_FALSE(e.contains("error"));
    EXPECT_FALSE(e.contains("partial"));
    EXPECT_NE(readFileOr(w.data.file("logs/zelkctl.log")).find("ai: шлюз ChatGPT: 127.0.1.3 (https://127.0.0.53/dns-query, "),
              std::string::npos);

    // Run again: the stored front still passes, kept with its source and no DNS at all.
    std::string before = w.dnsLog();
    r = w.ctl({"gateways"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_TRUE(hasPrefix(r.out, "✓ ChatGPT            127.0.1.3 (https://127.0.0.53/dns-query, ")) << r.out;
    EXPECT_EQ(w.dnsLog(), before);
    // The single hit dates from the first run: keeping the stored front involved no probe of its
    // rival.
    EXPECT_EQ(w.gw->hits("127.0.1.2"), 1);
  });
}

TEST(GatewaysWord, PoolFallbackPartialPassAndFailures) {
  ZELK_REQUIRE_ROOT();
  inGwNs([] {
    // ChatGPT: smart DNS gives an excluded and an untrusted front; the pool
    // has an IPv6 entry, a front with other names and two good ones.
    // Gemini: smart DNS gives a front that serves only the minimal list.
    // Grok: nothing serves its name.
    GwWorld w({"chatgpt.com=127.0.1.1,127.0.2.2", "gemini.google.com=127.0.2.3"}, {"chatgpt.com=127.0.1.1"},
              R"(["127.0.1.5"])");
    w.settings([](Settings& s) {
      s.ai_services = {"chatgpt", "gemini", "grok"};
      s.ai_gateways = {"::1", "127.0.2.1", "127.0.1.4"};
    });
    w.gw->delays("127.0.1.5 300\n");
    auto r = w.ctl({"gateways"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    std::vector<std::string> lines = split(r.out, "\n");
    // Three printed lines and the empty piece after the last newline.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_TRUE(hasPrefix(lines[0], "✓ ChatGPT            127.0.1.4 (pool, ") && hasSuffix(lines[0], " мс)")) << r.out;
    EXPECT_TRUE(hasPrefix(lines[1], "✓ Gemini и AI Studio 127.0.2.3 (https://127.0.0.53/dns-query, ")) << r.out;
    EXPECT_TRUE(hasPrefix(lines[2], "✗ Grok               шлюз не найден (127.0.1.5 — grok.com: tls: failed to verify"))
        << r.out;
    EXPECT_TRUE(hasSuffix(lines[2], ")")) << r.out;
    EXPECT_EQ(w.gw->hits("127.0.2.2"), 1) << "the smart-DNS list comes first";
    EXPECT_EQ(w.gw->hits("127.0.1.1"), 0) << "excluded";
    EXPECT_EQ(w.gw->hits("::1"), 0) << "IPv6 entries are never probed";
    json st = w.stored();
    EXPECT_EQ(st["chatgpt"]["source"], "pool");
    EXPECT_EQ(st["gemini"]["partial"], true);
    EXPECT_EQ(st["grok"]["ip"], "");
    EXPECT_FALSE(st["grok"].contains("rtt_ms"));

    // No DNS answer and an empty pool: nothing to probe. ChatGPT, now
    // disabled, leaves the file.
    w.env["ZELK_ENDPOINTS"] = endpointsFile(w.dir, loopbackEndpoints("https://127.0.0.53/dns-query", "[]"));
    // Since `settings` begins with the defaults, this also drops the `ai_gateways` set above. Left
    // in place, they would still be candidates even with the empty pool.
    w.settings([](Settings& s) { s.ai_services = {"copilot"}; });
    r = w.ctl({"gateways"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(r.out, "✗ Copilot            шлюз не найден (нет кандидатов)\n");
    st = w.stored();
    EXPECT_EQ(st.size(), 1u) << st.dump();
    EXPECT_TRUE(st.contains("copilot"));
  });
}

TEST(GatewaysWord, ConcurrentRunsTakeTurnsOnTheLock) {
  ZELK_REQUIRE_ROOT();
  inGwNs([] {
    GwWorld w({"chatgpt.com=127.0.1.1"}, {});
    // The slow front keeps the first run busy for at least 1.5 seconds, long enough for the second
    // to start meanwhile and meet the lock.
    w.gw->delays("127.0.1.1 1500\n");
    ProcResult a, b;
    std::thread t1([&] { a = w.ctl({"gateways"}); });
    std::thread t2([&] { b = w.ctl({"gateways"}); });
    t1.join();
    t2.join();
    EXPECT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(b.exitCode, 0) << b.err;
    EXPECT_TRUE(hasPrefix(a.out, "✓ ChatGPT            127.0.1.1 (https://127.0.0.53/dns-query, ")) << a.out;
    // The first 60 bytes end inside the DoH address, before the measured time, which is left out
    // of the comparison.
    EXPECT_EQ(a.out.substr(0, 60), b.out.substr(0, 60));
    // The second run waited, found the first one's gateway and kept it: one DoH query in all.
    std::string q = queriesOf(*w.dns[0]);
    // The log has one line for each query, so counting newlines counts queries.
    EXPECT_EQ(std::count(q.begin(), q.end(), '\n'), 1) << q;
  });
}

}  // namespace
}  // namespace zelk

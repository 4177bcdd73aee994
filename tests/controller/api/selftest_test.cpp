// The self-test's decisions as tables (probe app, DNS server, log error
// lines, output text), then whole runs through `zelkctl selftest` and the
// API against stand-in trace pages.
#include <gtest/gtest.h>

#include "common/gostr.h"
#include "controller/api/selftest.h"
#include "controller/core/daemon_sandbox.h"
#include "fakes/trace_standins.h"

namespace zelk {
namespace {

using namespace test;

TEST(SelfTestPick, ProbeAppPerMode) {
  std::map<std::string, int> phone = {{"com.android.chrome", 10050}, {"org.telegram.messenger", 10060},
                                      {"com.google.android.youtube", 10070}, {"com.other.app", 10080},
                                      {"android.system", 1000}, {"com.zzz", 10090}};
  struct Case {
    const char* what;
    std::string mode;
    std::vector<std::string> apps;
    std::map<std::string, int> installed;
    int uid;
    std::string pkg;
  } cases[] = {
      {"whitelist: first selected app", "whitelist", {"gone.app", "com.other.app", "com.zzz"}, phone, 10080,
       "com.other.app"},
      {"whitelist: a system app when nothing else", "whitelist", {"android.system"}, phone, 1000, "android.system"},
      {"whitelist: nothing installed", "whitelist", {"gone.app"}, phone, 0, ""},
      {"global: preferred order", "global", {}, phone, 10050, "com.android.chrome"},
      {"blacklist: excluded preferred ones skipped", "blacklist", {"com.android.chrome"}, phone, 10060,
       "org.telegram.messenger"},
      {"blacklist: all preferred excluded", "blacklist",
       {"com.android.chrome", "org.telegram.messenger", "com.google.android.youtube", "com.other.app"}, phone, 10090,
       "com.zzz"},
      {"global: only system apps", "global", {}, {{"android.system", 1000}}, 0, ""},
  };
  for (const auto& c : cases) {
    Settings s = defaultSettings();
    s.app_mode = c.mode;
    s.apps = c.apps;
    ProbeApp a = pickProbeAppFrom(s, c.installed);
    EXPECT_EQ(a.uid, c.uid) << c.what;
    EXPECT_EQ(a.pkg, c.pkg) << c.what;
  }
}

TEST(SelfTestPick, ProbeDNSServer) {
  std::string dflt = "1.1.1.1:53";  // the built-in first public resolver
  struct Case {
    const char* direct;
    std::string want;
  } cases[] = {
      {"8.8.4.4", "8.8.4.4:53"},       {"udp://8.8.4.4", "8.8.4.4:53"},
      {"tcp://2001:db8::1", "[2001:db8::1]:53"},
      {"udp://tcp://9.9.9.9", "9.9.9.9:53"},  // both prefixes, in that order
      {"tcp://udp://9.9.9.9", dflt},   {"https://dns.example/dns-query", dflt},
      {"8.8.8.8:53", dflt},            {"", dflt},
  };
  for (const auto& c : cases) {
    Settings s = defaultSettings();
    s.dns_direct = c.direct;
    EXPECT_EQ(dnsProbeServer(s), c.want) << c.direct;
  }
}

TEST(SelfTestLogs, LastErrorLinesSinceTheCoreStart) {
  std::string longLine = "ERROR " + std::string(213, 'x') + "ж tail";  // the cut falls inside "ж"
  struct Case {
    const char* what;
    std::string tail;
    std::string want;
  } cases[] = {
      {"only after the last start marker",
       "old error\n----- zelkctl: core start -----\nan Error here\n----- zelkctl: core start -----\ninfo\n  FATAL boom  \n",
       "FATAL boom"},
      {"last two of the kept lines", "warn a\ninfo\nconnect failed b\nerror c\n", "connect failed b / error c"},
      {"nothing to keep", "all fine\n", ""},
      {"long line cut back to a whole character", longLine, "ERROR " + std::string(213, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastErrLinesOf(c.tail), c.want) << c.what;
  EXPECT_TRUE(validUTF8(lastErrLinesOf(longLine)));
}

TEST(SelfTestLogs, NetworkRestriction) {
  EXPECT_TRUE(netRestricted("dial tcp 1.2.3.4:443: connect: operation not permitted"));
  EXPECT_TRUE(netRestricted("open x: permission denied"));
  EXPECT_FALSE(netRestricted("Permission Denied"));
  EXPECT_FALSE(netRestricted("connection refused"));
}

TEST(SelfTestOutput, TextMarksPaddingAndJSON) {
  SelfTest t;
  t.step("Служба", "ok", "работает, режим TPROXY");
  t.step("Интернет напрямую", "fail", "таймаут");
  t.step("Сеть", "skip", "x");
  t.step("DNS приложения", "warn", "y");
  t.step("Другое", "odd", "z");
  t.verdict = "Туннель не запущен";
  EXPECT_EQ(selfTestText(t),
            " ✓ Служба                 работает, режим TPROXY\n"
            " ✗ Интернет напрямую      таймаут\n"
            " · Сеть                   x\n"
            " ! DNS приложения         y\n"
            "  Другое                 z\n"
            "=> Туннель не запущен\n");
  t.hint = "сделайте так";
  EXPECT_TRUE(hasSuffix(selfTestText(t), "=> Туннель не запущен\n   сделайте так\n"));

  SelfTest j;
  j.step("a", "ok", "b");
  j.verdict = "v";
  EXPECT_EQ(dumpJSON(selfTestToJSON(j)),
            R"({"steps":[{"name":"a","status":"ok","detail":"b"}],"verdict":"v","ok":false,"app_uid":0,"app_pkg":""})");
  j.hint = "h";
  j.action = "tun";
  j.restarted = true;
  j.ok = true;
  EXPECT_EQ(dumpJSON(selfTestToJSON(j)),
            R"({"steps":[{"name":"a","status":"ok","detail":"b"}],"verdict":"v","ok":true,"hint":"h","action":"tun",)"
            R"("app_uid":0,"app_pkg":"","restarted":true})");
}

// ---------------------------------------------------------------------------
// Whole runs.

TEST(SelfTestRun, DaemonDown) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.tmpfsData = true;
  o.ownPids = true;
  inNamespaces(
      [] {
        Sandbox sb;
        TempDir dir;
        TraceStandIn trace(dir, {"127.0.0.71"});
        sb.env["ZELK_ENDPOINTS"] = sharedEndpointsFile(
            traceEndpoints("https://127.0.0.71/cdn-cgi/trace", "https://trace.test/cdn-cgi/trace", {"127.0.0.54"}));
        auto r = sb.ctl({"selftest"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> lines = split(r.out, "\n");
        ASSERT_GE(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0], " ✗ Служба                 туннель не запущен");
        EXPECT_TRUE(hasPrefix(lines[1], " ✓ Интернет напрямую      127.0.0.1 (NL), ")) << r.out;
        EXPECT_EQ(lines[2], "=> Туннель не запущен");

        // The direct page failing: the step says why, the verdict stays.
        trace.rules("127.0.0.71 noip\n");
        auto api = sb.ctl({"api", R"({"cmd":"selftest"})"});
        auto [doc, err] = parseJSON(api.out);
        ASSERT_FALSE(err) << api.out;
        EXPECT_EQ(doc["data"]["steps"][1]["status"], "fail");
        EXPECT_EQ(doc["data"]["steps"][1]["detail"], "HTTP 200 без ответа trace");
        EXPECT_EQ(doc["data"]["verdict"], "Туннель не запущен");
        EXPECT_EQ(doc["data"]["action"], "start");
        EXPECT_EQ(doc["data"]["ok"], false);
      },
      o);
}

}  // namespace
}  // namespace zelk

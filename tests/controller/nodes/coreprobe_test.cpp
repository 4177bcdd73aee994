// The control API client and the core probes against the stand-in core
// (tests/fakes/fakecore) and a canned control API, inside namespaces.
#include "controller/nodes/coreprobe.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include "controller/nodes/net_client.h"
#include "support/bgproc.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::BgProc;

// The test URL has a query with an equals sign and a blank, so the delay request checked further
// down must escape it when it puts it into its own query.
Settings withSecret(const std::string& secret) {
  Settings s = defaultSettings();
  s.clash_secret = secret;
  s.test_url = "https://www.gstatic.com/generate_204?a=b c";
  return s;
}

// The stand-in core started as "sing-box" with a document carrying the
// mixed inbound, the control API and a few outbounds.
struct FakeCore {
  test::TempDir dir;
  // Declared after dir and therefore destroyed before it, so the process object goes while its
  // directory object still exists. It is a pointer because the process may start only once the
  // constructor has written the files.
  std::unique_ptr<BgProc> proc;
  explicit FakeCore(const std::string& faults = "{}") {
    std::filesystem::create_symlink(test::srcPath("tests/fakes/fakecore/fakecore.py"), dir.file("sing-box"));
    test::writeFileOrDie(dir.file("fakecore.json"), faults);
    // The ports written here must equal portMixed and portCoreAPI, which the waits below use, and
    // the secret must match the one the tests pass to withSecret().
    test::writeFileOrDie(dir.file("sb.json"), R"({
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 17891}],
      "outbounds": [
        {"type": "selector", "tag": "proxy", "outbounds": ["auto", "node-a", "⚡ fast b"], "default": "auto"},
        {"type": "urltest", "tag": "auto", "outbounds": ["node-a"]},
        {"type": "selector", "tag": "⚡ fast b", "outbounds": ["node-b"]},
        {"type": "vless", "tag": "node-a"}, {"type": "trojan", "tag": "node-b"}, {"type": "direct", "tag": "direct"}],
      "experimental": {"clash_api": {"external_controller": "127.0.0.1:17892", "secret": "s3cret"}}})");
    proc = std::make_unique<BgProc>(
        std::vector<std::string>{"/usr/bin/python3", dir.file("sing-box"), "run", "-c", dir.file("sb.json")},
        std::map<std::string, std::string>{}, dir.file("core.log"));
    // A fatal assertion cannot be used in a constructor, so a core that fails to start is recorded
    // here with its log and the test body runs on.
    EXPECT_TRUE(test::waitForPort("127.0.0.1", portCoreAPI, 10s)) << test::readFileOr(dir.file("core.log"));
    EXPECT_TRUE(test::waitForPort("127.0.0.1", portMixed, 10s));
  }
};

TEST(ClashAPI, SelectNowDelayTrafficAgainstStandInCore) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    // Three outcomes of a delay test: a plain zero, no value, and a real 42. The table below
    // expects a different result for each.
    FakeCore core(R"({"sing-box": {"delays": {"node-a": 0, "node-b": null, "direct": 42}}})");
    Settings s = withSecret("s3cret");

    EXPECT_EQ(clashNow("proxy", s), "auto");
    EXPECT_EQ(clashNow("⚡ fast b", s), "node-b");  // blank and non-ASCII sign escaped in the path
    // An Error is true when something failed, so EXPECT_FALSE checks for success. The next line
    // reads the selector back to prove that the change took effect.
    EXPECT_FALSE(clashSelect("node-a", s));
    EXPECT_EQ(clashNow("proxy", s), "node-a");
    EXPECT_EQ(clashSelect("nope", s).msg(), "clash api: HTTP 400");
    // clashNow has no error to return; an unknown tag and a refused call both show as an empty
    // string.
    EXPECT_EQ(clashNow("missing", s), "");

    // The bearer secret is what lets a call through.
    Settings wrong = withSecret("other");
    EXPECT_EQ(clashSelect("node-a", wrong).msg(), "clash api: HTTP 401");
    EXPECT_EQ(clashNow("proxy", wrong), "");
    EXPECT_FALSE(clashTraffic(wrong).ok);
    EXPECT_FALSE(coreAPIResponds(wrong));

    struct DelayCase {
      std::string tag;
      int64_t delay;
      std::string err;
    } delays[] = {
        {"direct", 42, ""},
        {"node-a", 0, "HTTP 200"},  // delay 0 without a message
        {"node-b", 0, "Timeout"},   // the core's message
        {"gone", 0, "Resource not found"},
    };
    for (const auto& d : delays) {
      auto [ms, err] = clashDelay(d.tag, 6000, s);
      EXPECT_EQ(ms, d.delay) << d.tag;
      // An Error without a failure prints as <nil>, so the empty text in the table is translated
      // before comparing.
      EXPECT_EQ(err.str(), d.err.empty() ? "<nil>" : d.err) << d.tag;
    }

    auto t = clashTraffic(s);
    EXPECT_TRUE(t.ok);
    EXPECT_TRUE(coreAPIResponds(s));
    // Reads the opposite way from the line above: coreAPIResponds returns a bool that is true when
    // all is well, coreResponds an Error that is false then.
    EXPECT_FALSE(coreResponds(s)) << coreResponds(s).msg();
    auto [conns, cerr] = clashConns(0, s);
    ASSERT_FALSE(cerr) << cerr.msg();
    EXPECT_EQ(conns["conns"].size(), 0u) << "the probes' own mixed-inbound traffic is left out: " << conns.dump();
  });
}

TEST(ClashAPI, ProbesOfAHangingOrMissingCore) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Settings s = withSecret("s3cret");
    {
      // The core lives only inside this block. Its end removes the process, and the checks after
      // it rely on nothing listening any more.
      FakeCore core(R"({"sing-box": {"hang_mixed": true}})");
      auto t0 = std::chrono::steady_clock::now();
      Error e = coreResponds(s);
      auto took = std::chrono::steady_clock::now() - t0;
      ASSERT_TRUE(e);
      // The lower bound shows that the probe waited for an answer instead of failing at once, the
      // upper one that it gives up. The control API still answers meanwhile, so the two probes
      // tell a stuck inbound from a dead core.
      EXPECT_GE(took, 2900ms);
      EXPECT_LT(took, 6s);
      EXPECT_TRUE(coreAPIResponds(s));
    }
    // No core at all.
    EXPECT_FALSE(coreAPIResponds(s));
    Error e = coreResponds(s);
    ASSERT_TRUE(e);
    EXPECT_NE(e.msg().find("connection refused"), std::string::npos) << e.msg();
    auto [conns, cerr] = clashConns(0, s);
    // rfind with position 0 tests for a prefix: the message opens with the text for the user and
    // the cause follows.
    EXPECT_EQ(cerr.msg().rfind("ядро не отвечает: ", 0), 0u) << cerr.msg();
    EXPECT_NE(cerr.msg().find("connection refused"), std::string::npos) << cerr.msg();
    EXPECT_EQ(clashNow("proxy", s), "");
    EXPECT_FALSE(clashTraffic(s).ok);
  });
}

// The fraction is literal text, so each start lies about 0.12 s after t and an age in whole
// seconds can come out one lower than asked for. UTC is needed because of the closing Z.
std::string rfc3339(time_t t) {
  char buf[64];
  struct tm tmv {};
  gmtime_r(&t, &tmv);
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.123456789Z", &tmv);
  return buf;
}

TEST(ClashAPI, ConnectionViewShapesAndLimits) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::TempDir dir;
    time_t now = std::time(nullptr);
    json conns = json::array();
    // The port is json and not a string because both "8443" and the number 80 have to be
    // understood.
    auto add = [&](const std::string& id, const std::string& type, const std::string& host, const std::string& ip,
                   json port, json chains, time_t age) {
      conns.push_back({{"id", id},
                       {"metadata", {{"network", "tcp"}, {"type", type}, {"host", host}, {"destinationIP", ip},
                                     {"destinationPort", port}}},
                       {"upload", 10},
                       {"download", 20},
                       {"start", rfc3339(now - age)},
                       {"chains", chains},
                       {"rule", "final"}});
    };
    // The chains of c1 and c4 run in opposite directions, yet the node must be found in both:
    // node-x comes first in one, node-y last in the other, and the groups auto and proxy are
    // passed over.
    add("c1", "tun/tun-in", "a.example", "1.1.1.1", "8443", {"node-x", "auto", "proxy"}, 50);
    add("c2", "tproxy/tp-in", "", "9.9.9.9", "443", {"direct"}, 5);
    add("c3", "mixed/mixed-in", "self", "", "80", {"direct"}, 1);  // the controller's own
    add("c4", "redirect/r", "b.example", "", 80, {"proxy", "auto", "node-y"}, 100);
    // Six more with ages 205 to 210, all older than c4. That makes ten connections, nine without
    // c3.
    for (int i = 5; i <= 10; i++) add("c" + std::to_string(i), "tun/tun-in", "h", "", "", {"proxy"}, 200 + i);
    json doc = {{"uploadTotal", 1234}, {"downloadTotal", 5678}, {"connections", conns}};
    json answers = {{"/connections", {200, doc}}, {"/version", {200, {{"version", "x"}}}},
                    {"/proxies/proxy", {204, ""}}};
    test::writeFileOrDie(dir.file("answers.json"), answers.dump());
    BgProc api({"/usr/bin/python3", test::srcPath("tests/fakes/netfakes/cannedapi.py"), "--listen", "127.0.0.1:17892",
                "--secret", "k", "--answers", dir.file("answers.json"), "--ready", dir.file("ready")});
    ASSERT_TRUE(test::waitForFile(dir.file("ready"), 10s));
    Settings s = withSecret("k");

    // A limit of 0 returns the whole list, here all nine.
    auto [all, err] = clashConns(0, s);
    // Seconds the stand-in took to start and answer, added to the ages.
    const int64_t late = std::time(nullptr) - now;
    ASSERT_FALSE(err) << err.msg();
    EXPECT_EQ(all["up"], 1234);
    EXPECT_EQ(all["down"], 5678);
    EXPECT_EQ(all["total"], 9);
    ASSERT_EQ(all["conns"].size(), 9u);
    ojson first = all["conns"][0];  // youngest first
    // Whole seconds from a start with a fraction: 4 to 6 depending on when
    // within the second the test runs, plus the seconds the stand-in took.
    EXPECT_GE(first["age"].get<int64_t>(), 4);
    EXPECT_LE(first["age"].get<int64_t>(), 6 + late);
    // The age was checked as a range above; fixing it allows the exact text to be compared, key
    // order included. The host shows that an empty name falls back to the address and that port
    // 443 is dropped.
    first["age"] = 5;
    EXPECT_EQ(first.dump(), R"({"id":"c2","host":"9.9.9.9","net":"tcp","node":"direct","rule":"final","up":10,"down":20,"age":5})");
    EXPECT_EQ(all["conns"][1]["host"], "a.example:8443");
    EXPECT_EQ(all["conns"][1]["node"], "node-x");
    EXPECT_EQ(all["conns"][2]["host"], "b.example");  // numeric port 80 left out
    EXPECT_EQ(all["conns"][2]["node"], "node-y");
    // This is c5, the youngest of the six; its chain holds only a group, so no node is named.
    EXPECT_EQ(all["conns"][3]["node"], "");
    EXPECT_EQ(all["conns"][3]["host"], "h");
    int64_t t = all["t"].get<int64_t>();
    EXPECT_NEAR(static_cast<double>(t), static_cast<double>(now) * 1000, 5000);

    // The limit shortens the list, while total still counts all nine.
    auto [cut, cerr] = clashConns(5, s);
    ASSERT_FALSE(cerr);
    EXPECT_EQ(cut["total"], 9);
    EXPECT_EQ(cut["conns"].size(), 5u);

    // 204 without a body selects; the traffic totals.
    EXPECT_FALSE(clashSelect("node-x", s));
    auto tr = clashTraffic(s);
    EXPECT_TRUE(tr.ok);
    EXPECT_EQ(tr.up, 1234);
    // Ten and not nine: the traffic totals count c3, which the connection list leaves out.
    EXPECT_EQ(tr.conns, 10);

    // The delay request's path: escaped tag, timeout then url.
    ignoreError(clashDelay("⚡ fast b", 6000, s), "only the request's path is checked here");
    std::string log = test::readFileOr(dir.file("answers.json.log"));
    EXPECT_NE(log.find("GET /proxies/%E2%9A%A1%20fast%20b/delay?timeout=6000&url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204%3Fa%3Db+c"),
              std::string::npos)
        << log;

    // Unreadable reply.
    test::writeFileOrDie(dir.file("answers.json"), json({{"/connections", {200, "not json"}}}).dump());
    EXPECT_TRUE(clashConns(0, s).err);
    auto tr2 = clashTraffic(s);
    EXPECT_TRUE(tr2.ok);
    EXPECT_EQ(tr2.up, 0);
  });
}

TEST(TcpPing, LiteralsNamesAndFailures) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::TempDir dir;
    // The script never accepts: the kernel completes the handshake for a listening socket, which
    // is enough for a connect. The ready file is written after listen(), so waiting for it rules
    // out an early refusal.
    BgProc listener({"/usr/bin/python3", "-c",
                     "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',4443))\ns.listen(8)\n"
                     "open('" + dir.file("ready") + "','w').close()\ntime.sleep(60)"});
    ASSERT_TRUE(test::waitForFile(dir.file("ready"), 10s));
    Settings s = defaultSettings();
    s.dns_direct = "127.0.0.1";  // nothing answers DNS in here
    auto [ms, err] = tcpPing("127.0.0.1", 4443, 4s, s);
    ASSERT_FALSE(err) << err.msg();
    // A loopback connect takes far less than a millisecond, yet a success must not be reported as
    // 0.
    EXPECT_GE(ms, 1);
    auto [ms2, err2] = tcpPing("127.0.0.1", 4444, 4s, s);
    EXPECT_NE(err2.msg().find("connection refused"), std::string::npos) << err2.msg();
    // The .invalid domain is reserved and never resolves, so the failure must be reported as a
    // lookup and not as a connect.
    auto [ms3, err3] = tcpPing("node.invalid", 443, 4s, s);
    EXPECT_EQ(err3.msg().rfind("DNS: lookup node.invalid", 0), 0u) << err3.msg();
  });
}

// Path and query differ: a blank becomes %20 in a path but + in a query, and : @ = & stay as they
// are only in a path. Other bytes are escaped one by one, so the three UTF-8 bytes of the sign
// give three escapes.
TEST(ClashAPI, EscapingAsGoDoes) {
  struct Case {
    std::string in, path, query;
  } cases[] = {
      {"node a", "node%20a", "node+a"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"x:y@z=1&2", "x:y@z=1&2", "x%3Ay%40z%3D1%262"},
      {"~._-", "~._-", "~._-"},
      {"⚡", "%E2%9A%A1", "%E2%9A%A1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
  }
}

}  // namespace
}  // namespace zelk

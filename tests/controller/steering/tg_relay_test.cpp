// The relay process (`zelkctl tgws`) end to end inside a private network
// namespace: stand-in apps and data centres (tests/fakes/tgfake/tgpeer.py),
// a stand-in WebSocket endpoint behind TLS with a test CA, and real nat
// REDIRECT rules for the transparent listener.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/gostr.h"
#include "common/jsonutil.h"
#include "support/bgproc.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::BgProc;

const std::string kSecret = "0123456789abcdef0123456789abcdef";

std::string peerPath() { return test::srcPath("tests/fakes/tgfake/tgpeer.py"); }

// The relay under another program name: the controller's clean-up of stray
// relays (run by other tests on this machine) looks for "zelkctl tgws".
std::string relayBin(const test::TempDir& dir) {
  std::string p = dir.file("zelkrelay");
  std::error_code ec;
  if (!std::filesystem::is_symlink(p, ec)) std::filesystem::create_symlink(test::binPath("zelkctl"), p);
  return p;
}

void sh(const std::vector<std::string>& argv) {
  auto r = test::runProc(argv, {}, "", 30);
  ASSERT_EQ(r.exitCode, 0) << argv[0] << " " << argv[1] << ": " << r.err;
}

std::vector<json> jsonLines(const std::string& path) {
  std::vector<json> out;
  for (const auto& line : split(test::readFileOr(path), "\n")) {
    if (line.empty()) continue;
    auto [j, err] = parseJSON(line);
    if (!err) out.push_back(j);
  }
  return out;
}

// Everything a relay needs inside a namespace: directories, the address
// table pointing at loopback stand-ins, a test CA in the user store.
struct RelayEnv {
  test::TempDir data, mod, dir;
  std::map<std::string, std::string> env;
  std::vector<std::unique_ptr<BgProc>> procs;
  std::unique_ptr<BgProc> relay;

  RelayEnv() {
    env = test::ctlEnv(data, mod);
    env["ZELK_ENDPOINTS"] = dir.file("endpoints.json");
    test::writeFileOrDie(dir.file("endpoints.json"), R"({
      "tg_front": "127.0.2.1", "tg_port": 443,
      "tg_dcs": {"1": "127.0.1.1", "2": "127.0.1.2", "4": "127.0.1.4", "5": "127.0.1.5", "203": "127.0.1.203"},
      "tg_ws_prefix": "kws", "tg_ws_domain": ".web.test", "tg_origin": "https://web.test",
      "tg_net_main": "10.77.167.0", "tg_net_203": "10.77.192.0"})");
    test::writeFileOrDie(data.file("settings.json"), R"({"logging": true})");
    EXPECT_TRUE(test::makeTestCA(dir.path, "ws", {"kws2.web.test", "kws2-1.web.test", "kws4.web.test", "kws4-1.web.test"},
                                 "tgca"));
    EXPECT_TRUE(test::makeTestCA(dir.path, "fake", {"kws2.web.test", "kws2-1.web.test"}, "stranger"));
    std::filesystem::create_directories("/data/misc/user/0/cacerts-added");
    std::filesystem::copy_file(dir.file("tgca.pem"), "/data/misc/user/0/cacerts-added/1a2b3c4d.0");
  }

  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {relayBin(dir), "tgws"};
    argv.insert(argv.end(), args.begin(), args.end());
    relay = std::make_unique<BgProc>(argv, env, dir.file("relay.out"));
  }
  std::string peerLog(const std::string& name) { return dir.file(name + ".log"); }
  void peer(const std::string& mode, const std::string& name, const std::string& listen,
            std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", peerPath(), mode, "--listen", listen, "--log", peerLog(name),
                                     "--ready", dir.file(name + ".ready")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    procs.push_back(std::make_unique<BgProc>(argv, std::map<std::string, std::string>{}, dir.file(name + ".err")));
    EXPECT_TRUE(test::waitForFile(dir.file(name + ".ready"), 10s)) << name;
  }
  void wss(const std::string& cert, const std::string& name = "wss") {
    peer("wss", name, "127.0.2.1:443",
         {"--cert", dir.file(cert + ".pem"), "--key", dir.file(cert + ".key"), "--origin", "https://web.test"});
  }
  json client(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", peerPath(), "client"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::runProc(argv, {}, "", 40);
    auto [j, err] = parseJSON(r.out);
    if (err) return json{{"ok", false}, {"error", r.out + r.err}};
    return j;
  }
  json raw(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", peerPath(), "raw"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::runProc(argv, {}, "", 40);
    auto [j, err] = parseJSON(r.out);
    if (err) return json{{"error", r.out + r.err}};
    return j;
  }
  std::string ctlLog() { return test::readFileOr(data.file("logs/zelkctl.log")); }
  // Waits for the relay's start line (connecting to a listener would be
  // counted by the relay).
  bool listening() {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (ctlLog().find("[tgws] listening:") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits (up to 12 s: the relay writes every 5 s) until tgws.json has the
  // wanted values; returns the last document read.
  json statsWhen(const std::map<std::string, int64_t>& want) {
    json last;
    auto end = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < end) {
      auto [j, err] = parseJSON(test::readFileOr(data.file("run/tgws.json")));
      if (!err && j.is_object()) {
        last = j;
        bool all = true;
        for (const auto& [k, v] : want) all = all && j.value(k, int64_t(-1)) == v;
        if (all) return j;
      }
      std::this_thread::sleep_for(200ms);
    }
    return last;
  }
};

TEST(TgRelay, FlagErrorsSecretAndListenFailures) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::TempDir data, mod;
    auto env = test::ctlEnv(data, mod);
    struct Case {
      std::vector<std::string> args;
      int code;
      std::string err;
    } cases[] = {
        {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of tgws:\n"},
        {{"-secret"}, 2, "flag needs an argument: -secret\n"},
        {{"-secret", kSecret, "-transparent=maybe"}, 2, "invalid boolean value \"maybe\" for -transparent: parse error\n"},
        {{}, 2, "tgws: secret must be 32 hex chars\n"},
        {{"-secret", "0123"}, 2, "tgws: secret must be 32 hex chars\n"},
        {{"-secret", std::string(31, 'a') + "g"}, 2, "tgws: secret must be 32 hex chars\n"},
        {{"-transparent"}, 2, "tgws: secret must be 32 hex chars\n"},  // required even then
        {{"-secret", kSecret, "-proxy=false"}, 2, "tgws: nothing to serve\n"},
    };
    for (const auto& c : cases) {
      std::vector<std::string> argv = {relayBin(data), "tgws"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      auto r = test::runProc(argv, env, "", 20);
      EXPECT_EQ(r.exitCode, c.code) << join(c.args, " ");
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << join(c.args, " ") << ": " << r.err;
    }
    // The usage lists the three flags.
    auto r = test::runProc({relayBin(data), "tgws", "--nope"}, env, "", 20);
    for (const char* f : {"-proxy", "-secret string", "-transparent"})
      EXPECT_NE(r.err.find(f), std::string::npos) << r.err;

    // A listener that cannot be opened: exit status 1.
    BgProc holder({"/usr/bin/python3", "-c",
                   "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',17895))\ns.listen()\n"
                   "open('" + data.file("held") + "','w').close()\ntime.sleep(60)"});
    ASSERT_TRUE(test::waitForFile(data.file("held"), 10s));
    auto l = test::runProc({relayBin(data), "tgws", "-secret", kSecret}, env, "", 20);
    EXPECT_EQ(l.exitCode, 1);
    EXPECT_EQ(l.err, "tgws: listen tcp 127.0.0.1:17895: bind: address already in use\n");
  });
}

TEST(TgRelay, ProxyListenerCarriesDataCentresOverWebSocketAndDirectTCP) {
  ZELK_REQUIRE_ROOT();
  test::inNetns(
      [] {
        RelayEnv e;
        e.wss("ws");
        e.peer("dc", "dc1", "127.0.1.1:443");
        e.peer("dc", "dc5", "127.0.1.5:443");
        e.start({"-secret", kSecret});
        ASSERT_TRUE(test::waitForPort("127.0.0.1", 17895, 10s)) << test::readFileOr(e.dir.file("relay.out"));
        const std::string to = "127.0.0.1:17895";

        struct Case {
          int dc;
          std::string tag;
          std::string wantHost;  // WebSocket endpoint name, or "" for direct TCP
        } cases[] = {
            {2, "ee", "kws2.web.test"},
            {-4, "ef", "kws4-1.web.test"},  // media: the secondary name first
            {203, "dd", "kws2.web.test"},
            {1, "ee", ""},
            {5, "dd", ""},
        };
        for (const auto& c : cases) {
          size_t wsBefore = jsonLines(e.peerLog("wss")).size();
          json r = e.client({"--connect", to, "--secret", kSecret, "--dc", std::to_string(c.dc), "--tag", c.tag,
                             "--sizes", "16,2000,70000,4"});
          EXPECT_TRUE(r.value("ok", false)) << c.dc << ": " << r.dump();
          auto ws = jsonLines(e.peerLog("wss"));
          if (c.wantHost.empty()) {
            EXPECT_EQ(ws.size(), wsBefore) << "no WebSocket attempt for DC " << c.dc;
            std::string dcLog = e.peerLog(c.dc == 1 ? "dc1" : "dc5");
            auto lines = jsonLines(dcLog);
            ASSERT_FALSE(lines.empty()) << c.dc;
            EXPECT_EQ(lines.back()["dc"], c.dc);
            EXPECT_EQ(lines.back()["tag"], c.tag + c.tag + c.tag + c.tag);
          } else {
            ASSERT_GT(ws.size(), wsBefore) << c.dc;
            const json& hello = ws[wsBefore];
            EXPECT_EQ(hello["host"], c.wantHost);
            EXPECT_EQ(hello["sni"], c.wantHost);
            EXPECT_EQ(hello["ok"], true) << hello.dump();
            int frames = 0;
            for (size_t i = wsBefore; i < ws.size(); i++) {
              if (ws[i]["kind"] != "wsframe") continue;
              frames++;
              EXPECT_EQ(ws[i]["whole"], true) << "one message per transport frame";
              EXPECT_EQ(ws[i]["dc"], c.dc);  // the block to Telegram keeps DC and media sign
            }
            EXPECT_EQ(frames, 4) << c.dc;
          }
        }

        // Unknown DC, and a block sealed with another secret.
        json u = e.client({"--connect", to, "--secret", kSecret, "--dc", "7", "--sizes", "16"});
        EXPECT_FALSE(u.value("ok", true));
        json w = e.client({"--connect", to, "--secret", "ffeeddccbbaa99887766554433221100", "--dc", "2", "--sizes", "16"});
        EXPECT_FALSE(w.value("ok", true));

        json st = e.statsWhen({{"ws", 3}, {"ws_proxy", 3}, {"ws_auto", 0}, {"tcp", 2}, {"fail", 2}, {"active", 0}});
        EXPECT_EQ(st.value("ws", -1), 3) << st.dump();
        EXPECT_EQ(st.value("tcp", -1), 2) << st.dump();
        EXPECT_EQ(st.value("fail", -1), 2) << st.dump();
        EXPECT_EQ(st.value("active", -1), 0) << st.dump();
        EXPECT_EQ(st.value("transparent", true), false);
        // Bytes the apps sent, frame headers included: 3 WebSocket + 2 direct
        // connections of 4 frames each, init blocks not counted.
        int64_t perConn = (16 + 2000 + 70000 + 4) + 4 * 4;
        int64_t perConnAbridged = (16 + 2000 + 70000 + 4) + 1 + 4 + 4 + 1;  // 1- or 4-byte headers
        EXPECT_EQ(st.value("up", int64_t(-1)), 4 * perConn + perConnAbridged) << st.dump();
        EXPECT_EQ(st.value("down", int64_t(-1)), st.value("up", int64_t(-2))) << st.dump();

        std::string log = e.ctlLog();
        for (const char* want : {"[tgws] listening: proxy=true transparent=false", "proxy: DC2 via WebSocket (",
                                 "proxy: DC4 (медиа) via WebSocket (", "proxy: DC203 via WebSocket (",
                                 "proxy: unknown DC 7", "proxy: bad handshake (wrong secret?)"})
          EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
      },
      true);
}

TEST(TgRelay, WebSocketWithUntrustedCertificateFallsBackToDirectTCP) {
  ZELK_REQUIRE_ROOT();
  test::inNetns(
      [] {
        RelayEnv e;
        e.wss("fake");  // a certificate from a CA the device does not trust
        e.peer("dc", "dc2", "127.0.1.2:443");
        e.start({"-secret", kSecret});
        ASSERT_TRUE(test::waitForPort("127.0.0.1", 17895, 10s));
        json r = e.client({"--connect", "127.0.0.1:17895", "--secret", kSecret, "--dc", "2", "--sizes", "100,5"});
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        auto dc = jsonLines(e.peerLog("dc2"));
        ASSERT_EQ(dc.size(), 1u);
        EXPECT_EQ(dc[0]["dc"], 2);
        for (const auto& l : jsonLines(e.peerLog("wss")))
          EXPECT_NE(l["kind"], "ws") << "no WebSocket request after a failed TLS check: " << l.dump();
        json st = e.statsWhen({{"ws", 0}, {"tcp", 1}, {"fail", 0}});
        EXPECT_EQ(st.value("tcp", -1), 1) << st.dump();
        EXPECT_NE(e.ctlLog().find("proxy: DC2 WebSocket failed: "), std::string::npos) << e.ctlLog();

        // With the data centre gone too, the failure is counted and logged.
        e.procs.clear();
        json r2 = e.client({"--connect", "127.0.0.1:17895", "--secret", kSecret, "--dc", "2", "--sizes", "100"});
        EXPECT_FALSE(r2.value("ok", true));
        st = e.statsWhen({{"tcp", 2}, {"fail", 1}});
        EXPECT_EQ(st.value("fail", -1), 1) << st.dump();
        EXPECT_NE(e.ctlLog().find("proxy: DC2 direct failed: dial tcp 127.0.1.2:443: connect: connection refused"),
                  std::string::npos)
            << e.ctlLog();
      },
      true);
}

// A WebSocket endpoint that stops reading: a message that cannot be sent
// within 15 s ends the bridge; the app sees the close, not its own time-out.
TEST(TgRelay, StalledWebSocketWriteEndsTheBridgeAtItsDeadline) {
  ZELK_REQUIRE_ROOT();
  test::inNetns(
      [] {
        RelayEnv e;
        e.peer("wss", "wss", "127.0.2.1:443",
               {"--cert", e.dir.file("ws.pem"), "--key", e.dir.file("ws.key"), "--origin", "https://web.test",
                "--stall"});
        e.start({"-secret", kSecret});
        ASSERT_TRUE(test::waitForPort("127.0.0.1", 17895, 10s));
        auto t0 = std::chrono::steady_clock::now();
        // One 16 MB frame: far more than the sockets on the way can hold.
        json r = e.client({"--connect", "127.0.0.1:17895", "--secret", kSecret, "--dc", "2", "--sizes", "16000000"});
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_FALSE(r.value("ok", true)) << r.dump();
        EXPECT_FALSE(r.contains("error")) << "closed by the relay, not timed out: " << r.dump();
        EXPECT_GE(secs, 14.5) << r.dump();
        json st = e.statsWhen({{"ws", 1}, {"active", 0}});
        EXPECT_EQ(st.value("active", -1), 0) << st.dump();
        bool stalled = false;
        for (const auto& l : jsonLines(e.peerLog("wss"))) stalled = stalled || l["kind"] == "stall";
        EXPECT_TRUE(stalled);
      },
      true);
}

TEST(TgRelay, TransparentListenerBridgesTelegramAndPassesEverythingElseThrough) {
  ZELK_REQUIRE_ROOT();
  test::inNetns(
      [] {
        RelayEnv e;
        // Destination addresses live on loopback; the app (uid 4242) is
        // redirected to the relay as the rule set does it.
        sh({"/usr/sbin/ip", "addr", "add", "10.77.167.5/32", "dev", "lo"});
        sh({"/usr/sbin/ip", "addr", "add", "10.77.167.9/32", "dev", "lo"});
        sh({"/usr/sbin/ip", "addr", "add", "10.88.0.9/32", "dev", "lo"});
        sh({"/usr/sbin/iptables", "-w", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-m", "owner", "--uid-owner",
            "4242", "-j", "REDIRECT", "--to-ports", "17899"});
        e.wss("ws");
        e.peer("sink", "outside", "10.88.0.9:443");
        e.peer("sink", "dcaddr", "10.77.167.9:443");
        e.start({"-secret", kSecret, "-transparent", "-proxy=false"});
        ASSERT_TRUE(e.listening()) << test::readFileOr(e.dir.file("relay.out"));

        // An obfuscated block to a DC 2 address: the destination's DC wins
        // over the block's own DC field.
        json r = e.client({"--connect", "10.77.167.5:443", "--uid", "4242", "--dc", "9", "--sizes", "64,3000"});
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        auto ws = jsonLines(e.peerLog("wss"));
        ASSERT_FALSE(ws.empty());
        EXPECT_EQ(ws[0]["host"], "kws2.web.test");

        // Outside the Telegram ranges: passed through; the app's half-close
        // reaches the server and its reply still comes back.
        json p = e.raw({"--connect", "10.88.0.9:443", "--uid", "4242", "--hex", "68656c6c6f", "--half-close"});
        EXPECT_EQ(p.value("got", ""), "got:5:68656c6c6f") << p.dump();

        // A TLS ClientHello to a DC address is no init block: passed through
        // with its first 64 bytes first.
        std::string hello = "16030102" + std::string(136, 'a');
        json t = e.raw({"--connect", "10.77.167.9:443", "--uid", "4242", "--hex", hello, "--half-close"});
        EXPECT_EQ(t.value("got", ""), "got:72:16030102aaaaaaaaaaaaaaaaaaaaaaaa") << t.dump();

        // Fewer than 64 bytes and the app's end: passed through with them.
        json s = e.raw({"--connect", "10.88.0.9:443", "--uid", "4242", "--hex", "010203", "--half-close"});
        EXPECT_EQ(s.value("got", ""), "got:3:010203") << s.dump();

        // Straight to the listener: no original destination of use.
        json d = e.raw({"--connect", "127.0.0.1:17899", "--hex", "00", "--half-close"});
        EXPECT_EQ(d.value("got", "x"), "") << d.dump();

        json st = e.statsWhen({{"ws", 1}, {"ws_auto", 1}, {"ws_proxy", 0}, {"pass", 3}, {"fail", 1}, {"active", 0}});
        EXPECT_EQ(st.value("ws_auto", -1), 1) << st.dump();
        EXPECT_EQ(st.value("pass", -1), 3) << st.dump();
        EXPECT_EQ(st.value("fail", -1), 1) << st.dump();
        EXPECT_EQ(st.value("transparent", false), true);
        EXPECT_NE(e.ctlLog().find("transparent 10.77.167.5:443: DC2 via WebSocket ("), std::string::npos) << e.ctlLog();
      },
      true);
}

TEST(TgRelay, ActiveConnectionsAreCappedAtAccept) {
  ZELK_REQUIRE_ROOT();
  test::inNetns(
      [] {
        RelayEnv e;
        e.start({"-secret", kSecret});
        ASSERT_TRUE(test::waitForPort("127.0.0.1", 17895, 10s));
        // 530 connections that send nothing: 512 wait for their init block,
        // the rest are closed at once.
        std::string prog =
            "import socket, select, time, json\n"
            "socks = [socket.create_connection(('127.0.0.1', 17895)) for _ in range(530)]\n"
            "time.sleep(1.5)\n"
            "closed = 0\n"
            "for s in socks:\n"
            "    r, _, _ = select.select([s], [], [], 0)\n"
            "    if r and s.recv(1) == b'':\n"
            "        closed += 1\n"
            "print(json.dumps({'closed': closed}))\n";
        auto r = test::runProc({"/usr/bin/python3", "-c", prog}, {}, "", 60);
        auto [j, err] = parseJSON(r.out);
        ASSERT_FALSE(err) << r.out << r.err;
        EXPECT_EQ(j["closed"], 18);
      },
      true);
}

// Any app may knock on the proxy listener: a flood of bad handshakes writes
// at most the budget's 1000 lines a minute, however many there are.
TEST(TgRelay, BadHandshakeFloodStaysWithinTheLogBudget) {
  ZELK_REQUIRE_ROOT();
  test::inNetns(
      [] {
        RelayEnv e;
        e.start({"-secret", kSecret});
        ASSERT_TRUE(e.listening());
        std::string prog =
            "import socket\n"
            "for _ in range(1200):\n"
            "    s = socket.create_connection(('127.0.0.1', 17895))\n"
            "    s.sendall(b'\\x00' * 64)\n"
            "    s.recv(1)\n"
            "    s.close()\n";
        auto r = test::runProc({"/usr/bin/python3", "-c", prog}, {}, "", 120);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        json st = e.statsWhen({{"fail", 1200}});
        EXPECT_EQ(st.value("fail", int64_t(-1)), 1200);
        std::string log = e.ctlLog();
        size_t n = 0;
        for (size_t p = log.find("bad handshake"); p != std::string::npos; p = log.find("bad handshake", p + 1)) n++;
        EXPECT_EQ(n, 1000u);
      },
      true);
}

}  // namespace
}  // namespace zelk

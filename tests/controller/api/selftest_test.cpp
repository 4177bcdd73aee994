// The self-test's decisions as tables (probe app, DNS server, log error
// lines, output text), then whole runs through `zelkctl selftest` and the
// API against stand-in trace pages.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/gostr.h"
#include "controller/api/selftest.h"
#include "controller/core/paths.h"
#include "controller/core/daemon_sandbox.h"
#include "controller/core/store.h"
#include "controller/nodes/gen_fixtures.h"
#include "fakes/trace_standins.h"

namespace zelk {
namespace {

using namespace test;

// The choice depends only on the settings and a map from package to uid, so no device is needed. A
// whitelist falls back to a system app such as uid 1000, but the other modes never do in these
// rows: they return uid 0 with an empty package, which means that there is no app to probe.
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
    // Starting from the defaults leaves the mode and the list as the only inputs that differ
    // between rows.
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
  // "ERROR " and the x's make 6 + 213 = 219 bytes. The two bytes of "ж" are then numbers 220 and
  // 221, and a cut after byte 220 would split them. The half character is dropped, which leaves
  // 219 bytes and the ellipsis.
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
  // In the first row "an Error here" stands before the last marker and is ignored, and "FATAL
  // boom" loses its surrounding spaces. In the second row at most two lines survive, in log order,
  // joined by " / ".
  for (const auto& c : cases) EXPECT_EQ(lastErrLinesOf(c.tail), c.want) << c.what;
  EXPECT_TRUE(validUTF8(lastErrLinesOf(longLine)));
}

// The match is case-sensitive, so the capitalised text does not count. A refused connection is an
// answer from the network, not a restriction on the app.
TEST(SelfTestLogs, NetworkRestriction) {
  EXPECT_TRUE(netRestricted("dial tcp 1.2.3.4:443: connect: operation not permitted"));
  EXPECT_TRUE(netRestricted("open x: permission denied"));
  EXPECT_FALSE(netRestricted("Permission Denied"));
  EXPECT_FALSE(netRestricted("connection refused"));
}

// Names are padded by characters, not bytes, as a Cyrillic letter takes two bytes in UTF-8.
// "Интернет напрямую" has 17 characters and gets 6 spaces, so its detail starts 23 characters
// after the name does; "Служба" has 6 and gets 17. The unknown status "odd" has an empty mark,
// which moves its line one column to the left.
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
  // The hint gets a line of its own below the verdict, indented to the verdict's text; without a
  // hint there is no such line.
  t.hint = "сделайте так";
  EXPECT_TRUE(hasSuffix(selfTestText(t), "=> Туннель не запущен\n   сделайте так\n"));

  // Exact text pins both the key order and the omissions. An empty hint or action and a false
  // restarted are left out, while ok, app_uid and app_pkg are written even when false, zero or
  // empty.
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

// The counter shows who got in first. The first section takes number 1 while it still holds the
// lock, so the second can only get 2. Without mutual exclusion the second would enter during the
// 300 ms sleep and take 1.
TEST(SelfTestLock, ProbeSectionsWaitForEachOtherAndCancel) {
  TempDir data, mod;
  setPaths(mod.path, data.path);
  // The directory is made by hand because no daemon runs here to prepare the data tree.
  std::filesystem::create_directories(data.file("run"));
  std::atomic<int> order{0};
  int firstDone = 0, secondIn = 0;
  {
    // Held through a pointer so that it can be released before the join. Joining while the lock is
    // still held would wait for ever, since the other thread is waiting for that lock.
    auto first = std::make_unique<ProbeSection>(Cancel());
    std::thread other([&] {
      // A second process's section (a lock file description of its own).
      ProbeSection second{Cancel()};
      secondIn = ++order;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    firstDone = ++order;
    first.reset();
    other.join();
  }
  EXPECT_EQ(firstDone, 1);
  EXPECT_EQ(secondIn, 2);

  // A cancelled wait gives up (and the run goes on without the lock).
  ProbeSection held{Cancel()};
  Cancel cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  { ProbeSection waiting(cancel); }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// ---------------------------------------------------------------------------
// Whole runs.

// Each run has a tmpfs /data and its own pid namespace: the daemon ends stray
// relays by name, which must never reach another test's processes.
NsOptions deviceNs() {
  NsOptions o;
  o.tmpfsData = true;
  o.ownPids = true;
  return o;
}

// With no daemon the self-test still tries the direct page, so the user learns whether the
// internet itself works. The missing service decides the verdict in both parts, whatever the
// direct page says.
TEST(SelfTestRun, DaemonDown) {
  ZELK_REQUIRE_ROOT();
  inNamespaces(
      [] {
        Sandbox sb;
        TempDir dir;
        TraceStandIn trace(dir, {"127.0.0.71"});
        sb.env["ZELK_ENDPOINTS"] = sharedEndpointsFile(
            traceEndpoints("https://127.0.0.71/cdn-cgi/trace", "https://trace.test/cdn-cgi/trace", {"127.0.0.54"}));
        auto r = sb.ctl({"selftest"});
        // A bad verdict is not a failed command: the word exits with 0 and reports the result in
        // its text.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> lines = split(r.out, "\n");
        // Fatal, because the lines below index the first three elements.
        ASSERT_GE(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0], " ✗ Служба                 туннель не запущен");
        // Only the beginning is compared, as the line ends with a measured time.
        EXPECT_TRUE(hasPrefix(lines[1], " ✓ Интернет напрямую      127.0.0.1 (NL), ")) << r.out;
        EXPECT_EQ(lines[2], "=> Туннель не запущен");

        // The direct page failing: the step says why, the verdict stays.
        trace.rules("127.0.0.71 noip\n");
        // The API returns the same steps as fields under "data", where the action can be checked
        // too; the text output does not show it.
        auto api = sb.ctl({"api", R"({"cmd":"selftest"})"});
        auto [doc, err] = parseJSON(api.out);
        ASSERT_FALSE(err) << api.out;
        EXPECT_EQ(doc["data"]["steps"][1]["status"], "fail");
        EXPECT_EQ(doc["data"]["steps"][1]["detail"], "HTTP 200 без ответа trace");
        EXPECT_EQ(doc["data"]["verdict"], "Туннель не запущен");
        EXPECT_EQ(doc["data"]["action"], "start");
        EXPECT_EQ(doc["data"]["ok"], false);
      },
      deviceNs());
}

// A device with the daemon on the stand-in core and real iptables, the
// internet in a peer namespace.
struct Device {
  Sandbox sb;
  TempDir dir;
  // Members are initialised in the order of declaration and net is built from dir, so dir has to
  // stay above it.
  Internet net{dir};

  explicit Device(const std::function<void(Settings&)>& edit)
      : sb([&](Settings& s) {
          // Set before edit is called, so a test can still override it.
          s.dns_direct = "203.0.113.53";
          if (edit) edit(s);
        }) {
    // The constructor body runs after net has been built, so the endpoints are known here.
    // Commands started through sb.ctl later on get them from this environment.
    sb.env["ZELK_ENDPOINTS"] = net.endpoints;
    std::filesystem::create_directories("/data/local/tmp");
    sb.env["ZELK_PROBE_DIR"] = "/data/local/tmp";
    sb.coreFaults(Internet::coreFaults());
  }
  // A failed ASSERT leaves only this helper, not the calling test: the failure is recorded and the
  // caller goes on.
  void start() {
    auto r = sb.ctl({"start"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The daemon's own self-test after its start is out of the way first.
    ASSERT_TRUE(waitFor([&] { return sb.state().check_at > 0; }, std::chrono::seconds(120)))
        << readFileOr(sb.log("zelkctl.log"));
  }
  // Holds the daemon still while a case breaks the rules on purpose: its
  // periodic checks would mend them in the middle of the self-test.
  void pauseDaemon() { ::kill(sb.pidFile("daemon.pid"), SIGSTOP); }
  // Has to follow each pauseDaemon, as a stopped process stays stopped until it gets SIGCONT.
  // Rules are mended before this call, so that the daemon does not wake up to broken ones.
  void resumeDaemon() { ::kill(sb.pidFile("daemon.pid"), SIGCONT); }
  // Goes through the API and not the word, so that tests can compare status, action and app uid as
  // fields. A parse failure is recorded without stopping the test.
  json selftest() {
    auto r = sb.ctl({"api", R"({"cmd":"selftest"})"}, 300);
    auto [doc, err] = parseJSON(r.out);
    EXPECT_FALSE(err) << r.out << r.err;
    return doc.value("data", json());
  }
  // The self-test with the rules broken by the command breakIt while the
  // daemon is held still; mendIt puts them back afterwards.
  json selftestBroken(const std::string& breakIt, const std::string& mendIt) {
    // The order matters: the daemon is stopped before the rules are broken, or it might repair
    // them before the test has looked, and they are mended before it resumes, so it never sees the
    // damage.
    pauseDaemon();
    Internet::sh(breakIt);
    json t = selftest();
    Internet::sh(mendIt);
    resumeDaemon();
    return t;
  }
};

// "status detail" of the named step, "" when there is none.
std::string step(const json& t, const std::string& name) {
  // The first step with that name wins. Tests compare the result with "" to prove that a step was
  // not run, and with a prefix such as "ok " to check the status while leaving counts and times
  // open.
  for (const auto& s : t.value("steps", json::array()))
    if (s.value("name", "") == name) return s.value("status", "") + " " + s.value("detail", "");
  return "";
}


// The owner rule of uid in a chain, as "-A ..." words for -D.
std::string ownerRule(const std::string& table, const std::string& chain, int uid) {
  // iptables -S prints each rule as "-A CHAIN ...". Cutting three characters removes "-A " and
  // leaves the words that follow -D. The space after the number in the search keeps uid 1030 from
  // matching 10300.
  auto r = runProc({"/usr/sbin/iptables", "-w", "-t", table, "-S", chain});
  for (const auto& l : split(r.out, "\n"))
    if (l.find("--uid-owner " + std::to_string(uid) + " ") != std::string::npos) return l.substr(3);
  return "";
}

// Runs the self-test inside this process, without a daemon or core, so the test has full control
// of the state file. That is why the paths and the endpoints are set here and not in a sandbox's
// environment.
TEST(SelfTestRun, ReloadsDuringEveryRunAndCancel) {
  ZELK_REQUIRE_ROOT();
  inNamespaces(
      [] {
        TempDir data, mod, dir;
        TraceStandIn trace(dir, {"127.0.0.71"});
        ScopedEnv eps("ZELK_ENDPOINTS", sharedEndpointsFile(traceEndpoints("https://127.0.0.71/cdn-cgi/trace",
                                                                           "https://trace.test/cdn-cgi/trace",
                                                                           {"127.0.0.54"}))
                                            .c_str());
        setPaths(mod.path, data.path);
        std::filesystem::create_directories(data.file("run"));
        std::atomic<bool> stop{false};
        // Plays a daemon that keeps restarting: a new generation every 20 ms, so the number
        // differs between the beginning and the end of each run. The phase stays "running", so the
        // service itself looks up.
        std::thread reloader([&] {
          for (int64_t gen = 1; !stop; gen++) {
            State st;
            st.phase = "running";
            st.gen = gen;
            (void)writeState(st);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
        auto t0 = std::chrono::steady_clock::now();
        SelfTest t = runSelfTest();
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
        EXPECT_TRUE(t.restarted);
        EXPECT_FALSE(t.ok);
        // This verdict replaces whatever the last run concluded, and it comes without an action or
        // a hint, since results from changing rules prove nothing.
        EXPECT_EQ(t.verdict, "Служба всё время перезапускалась — нажмите «Проверить» ещё раз чуть позже");
        EXPECT_EQ(t.action, "");
        EXPECT_EQ(t.hint, "");
        // Each repeat starts a fresh list. If the steps piled up, three runs of two steps would
        // give six.
        ASSERT_EQ(t.steps.size(), 2u);  // the last run's steps
        EXPECT_EQ(t.steps[0].name, "Служба");

        // Cancelled: no further pause or run (three runs with their pauses
        // take at least 9 s).
        Cancel cancel;
        // At 1.5 s the self-test is still busy with its runs or the pauses between them. The 8 s
        // bound below is under the 9 s of a full series, so passing it proves that the series was
        // cut short.
        std::thread canceller([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          cancel.cancel();
        });
        t0 = std::chrono::steady_clock::now();
        SelfTest c = runSelfTest(cancel);
        canceller.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
        // A cancelled series makes no claim that the service kept restarting, although the
        // generation was changing all the time.
        EXPECT_FALSE(c.restarted);
        // The reloads have to go on through the cancelled series as well, so they stop only here.
        // The join comes before the data directory is removed.
        stop = true;
        reloader.join();
      },
      deviceNs());
}

// The network answers with a different address for each way out, kDirect past the tunnel and kExit
// through the node. The reported address therefore shows which path a probe really took.
TEST(SelfTestRun, TproxyWhitelistAndItsFaults) {
  ZELK_REQUIRE_ROOT();
  inNamespaces(
      [] {
        Device d([](Settings& s) { s.proxy_mode = "tproxy"; });
        d.start();
        const std::string direct = std::string("ok ") + Internet::kDirect + " (NL), ";

        // All good: the probe as the reserved uid leaves through the node.
        json t = d.selftest();
        EXPECT_EQ(t.value("verdict", ""), "Всё работает: трафик приложений идёт через туннель") << t.dump(1);
        EXPECT_TRUE(t.value("ok", false));
        EXPECT_EQ(step(t, "Служба"), "ok работает, режим TPROXY");
        EXPECT_TRUE(hasPrefix(step(t, "Интернет напрямую"), direct)) << t.dump(1);
        EXPECT_TRUE(hasPrefix(step(t, "Ядро sing-box"), "ok узел: ")) << t.dump(1);
        EXPECT_TRUE(hasPrefix(step(t, "Выход через узел"), std::string("ok ") + Internet::kExit + " (NL), "));
        EXPECT_TRUE(hasPrefix(step(t, "DNS приложения"), "ok ")) << t.dump(1);
        // The packet count after this text varies, so only the beginning is compared.
        EXPECT_TRUE(hasPrefix(step(t, "Правила iptables"), "ok правило uid 9996 сработало на ")) << t.dump(1);
        EXPECT_TRUE(hasPrefix(step(t, "Трафик выбранных приложений"),
                              std::string("ok через туннель: ") + Internet::kExit + " (NL), "))
            << t.dump(1);
        // The packets are sent as the reserved uid 9996, but the result names the selected app
        // that this uid stands for.
        EXPECT_EQ(t.value("app_uid", 0), kAppUID);
        EXPECT_EQ(t.value("app_pkg", ""), kAppPkg);
        EXPECT_FALSE(t.contains("hint"));
        EXPECT_TRUE(std::filesystem::is_empty("/data/local/tmp"));

        // The same through the word.
        auto word = d.sb.ctl({"selftest"}, 300);
        EXPECT_NE(word.out.find(" ✓ Служба                 работает, режим TPROXY\n"), std::string::npos) << word.out;
        EXPECT_TRUE(hasSuffix(word.out, "=> Всё работает: трафик приложений идёт через туннель\n")) << word.out;

        // Causes of app traffic that bypasses the tunnel, each with its hint.
        struct Case {
          // The rows break the path at three places: before the tunnel's own chains, between the
          // mark and the routing table, and inside that table. Traffic step, verdict and action
          // are the same for all three; the hint tells them apart, and in two rows an extra step
          // as well.
          const char* what;
          std::string breakIt, mendIt;
          std::string extraStep;  // "name=status detail" expected besides the traffic step
          std::string hint, action;
        } cases[] = {
            {"the rules never see the probe",
             "/usr/sbin/iptables -w -t mangle -I OUTPUT 1 -m owner --uid-owner 9996 -j ACCEPT",
             "/usr/sbin/iptables -w -t mangle -D OUTPUT -m owner --uid-owner 9996 -j ACCEPT",
             "Правила iptables=fail правило uid 9996 не увидело ни одного пакета",
             "iptables на этой прошивке не видит трафик приложения. Включите режим TUN — он работает через "
             "маршрутизацию по UID, без iptables.",
             "tun"},
            {"marked but not routed", "/usr/sbin/ip rule del pref 9000",
             "/usr/sbin/ip rule add fwmark 0x1000000/0x1000000 lookup 20250 pref 9000", "",
             "Пакеты помечаются, но прошивка отправляет их мимо таблицы перехвата. На этом телефоне надёжнее режим TUN.",
             "tun"},
            {"the interception route is gone", "/usr/sbin/ip route flush table 20250",
             "/usr/sbin/ip route replace local 0.0.0.0/0 dev lo table 20250", "Маршрут TPROXY=fail таблица 20250 пуста",
             "Пропал маршрут перехвата. Нажмите «Остановить» и «Запустить»; если повторится — включите режим TUN.",
             "tun"},
        };
        for (const auto& c : cases) {
          // Both commands of a row must name the same rule or route, or the damage would carry
          // over into the next row.
          json b = d.selftestBroken(c.breakIt, c.mendIt);
          EXPECT_EQ(b.value("verdict", ""), "Трафик приложения идёт мимо туннеля") << c.what << b.dump(1);
          EXPECT_EQ(step(b, "Трафик выбранных приложений"),
                    std::string("fail идёт напрямую: ") + Internet::kDirect + " (NL)")
              << c.what;
          // Split at the first "=": "Маршрут TPROXY=fail таблица 20250 пуста" becomes the step
          // "Маршрут TPROXY" and the expected text "fail таблица 20250 пуста". The row without an
          // extra step skips this.
          if (!c.extraStep.empty()) {
            size_t eq = c.extraStep.find('=');
            EXPECT_EQ(step(b, c.extraStep.substr(0, eq)), c.extraStep.substr(eq + 1)) << c.what;
          }
          EXPECT_EQ(b.value("hint", ""), c.hint) << c.what;
          EXPECT_EQ(b.value("action", ""), c.action) << c.what;
          // The default is the opposite of what is expected, so a missing "ok" fails the check
          // instead of passing unnoticed.
          EXPECT_FALSE(b.value("ok", true)) << c.what;
        }

        // A node that leaves from the phone's own address: a warning, and the test goes on.
        d.sb.coreFaults(Internet::coreFaults(true));
        // The core is already running when its behaviour is changed, so it gets half a second to
        // take the change up.
        usleep(500000);
        json same = d.selftest();
        // The same address on both ways out makes it impossible to tell tunnelled traffic by
        // address alone, so the step warns, but the result stays ok.
        EXPECT_TRUE(hasSuffix(step(same, "Выход через узел"), " — совпадает с прямым IP")) << same.dump(1);
        EXPECT_TRUE(hasPrefix(step(same, "Выход через узел"), "warn "));
        EXPECT_TRUE(same.value("ok", false)) << same.dump(1);

        // Android restricts the selected app in the background and the rules
        // have no reserved uid: the probe as the app itself cannot say more.
        d.sb.coreFaults(Internet::coreFaults());
        // Without this rule the reserved uid is not intercepted, and the probe has to run as the
        // selected app itself. The check for an empty result matters, as the -D command below
        // would otherwise have no rule to delete.
        std::string rule = ownerRule("mangle", "ZELK_OUT", 9996);
        ASSERT_FALSE(rule.empty());
        d.pauseDaemon();
        Internet::sh("/usr/sbin/iptables -w -t mangle -D " + rule);
        // With no -t this goes into the filter table. A drop in OUTPUT makes the app's sends fail
        // with "operation not permitted", which netRestricted recognises, so the step is skipped
        // and not failed.
        Internet::sh("/usr/sbin/iptables -w -I OUTPUT 1 -m owner --uid-owner " + std::to_string(kAppUID) + " -j DROP");
        json limited = d.selftest();
        Internet::sh("/usr/sbin/iptables -w -D OUTPUT -m owner --uid-owner " + std::to_string(kAppUID) + " -j DROP");
        d.resumeDaemon();
        EXPECT_TRUE(hasPrefix(step(limited, std::string("Трафик ") + kAppPkg),
                              "skip Android сейчас ограничивает сеть этого приложения в фоне"))
            << limited.dump(1);
        // The skipped step leaves open whether the app's traffic is tunnelled, so the verdict
        // claims only that the tunnel works.
        EXPECT_EQ(limited.value("verdict", ""), "Туннель работает");
        EXPECT_TRUE(limited.value("ok", false));
        // Without the restriction the app's own traffic is probed.
        json own = d.selftest();
        // The rule for uid 9996 was not put back by the test, so this run still probes as the app:
        // the step carries the package name and the counter is that of uid 10123.
        EXPECT_TRUE(hasPrefix(step(own, std::string("Трафик ") + kAppPkg), "ok через туннель: ")) << own.dump(1);
        EXPECT_TRUE(hasPrefix(step(own, "Правила iptables"), "ok правило uid 10123 сработало на ")) << own.dump(1);

        // The node lets nothing through.
        d.sb.coreFaults(Internet::coreFaults(false, R"(,"proxy_502":true)"));
        usleep(500000);
        json node = d.selftest();
        EXPECT_TRUE(hasPrefix(step(node, "Выход через узел"), "fail ")) << node.dump(1);
        // A failure at the node takes precedence over anything the app probe could say, and the
        // action leads the user to the node list.
        EXPECT_EQ(node.value("verdict", ""), "Узел не пропускает трафик");
        EXPECT_EQ(node.value("action", ""), "nodes");

        // The core's control API is silent.
        d.sb.coreFaults(Internet::coreFaults(false, R"(,"api_down":true)"));
        usleep(500000);
        json silent = d.selftest();
        EXPECT_TRUE(hasPrefix(step(silent, "Ядро sing-box"), "fail API не отвечает ")) << silent.dump(1);
        // Each coreFaults call replaces the fault before it, so the node works again here and only
        // the control API is silent. The verdict therefore blames the core and not the node.
        EXPECT_EQ(silent.value("verdict", ""), "Ядро не отвечает");
      },
      deviceNs());
}

// In blacklist mode the rule that catches traffic is shared by the apps that are not excluded, so
// the counter step speaks of a common rule and not of a single uid.
TEST(SelfTestRun, RedirectBlacklistCountsTheCommonRule) {
  ZELK_REQUIRE_ROOT();
  inNamespaces(
      [] {
        Device d([](Settings& s) {
          s.proxy_mode = "redirect";
          s.app_mode = "blacklist";
        });
        // A preferred probe app besides the excluded one.
        d.sb.addPackages({{"com.android.chrome", 10050}});
        d.start();
        json t = d.selftest();
        EXPECT_EQ(step(t, "Служба"), "ok работает, режим REDIRECT") << t.dump(1);
        EXPECT_TRUE(hasPrefix(step(t, "Правила iptables"), "ok общее правило сработало на ")) << t.dump(1);
        EXPECT_TRUE(hasPrefix(step(t, "Трафик выбранных приложений"),
                              std::string("ok через туннель: ") + Internet::kExit + " (NL), "))
            << t.dump(1);
        EXPECT_EQ(t.value("app_pkg", ""), "com.android.chrome");
        EXPECT_EQ(t.value("app_uid", 0), 10050);
        EXPECT_TRUE(t.value("ok", false));
      },
      deviceNs());
}

// Each group with a usable app gets a route step of its own, named after the group. Group Two's
// first app is not installed, so its probe has to fall through to the second one.
TEST(SelfTestRun, AppGroupRoutes) {
  ZELK_REQUIRE_ROOT();
  inNamespaces(
      [] {
        Device d([](Settings& s) {
          s.proxy_mode = "tproxy";
          s.groups = {group("g1", "One", {"com.group.one"}, {"0123456789ab"}),
                      group("g2", "Two", {"gone.app", "com.group.two"}, {"0123456789ab"}),
                      // No installed app above 9999: no step.
                      group("g3", "System", {"android.system"}, {"0123456789ab"})};
        });
        d.sb.addPackages({{"com.group.one", 10201}, {"com.group.two", 10202}, {"android.system", 1000}});
        d.start();

        json t = d.selftest();
        EXPECT_TRUE(t.value("ok", false)) << t.dump(1);
        for (const char* name : {"Маршрут «One»", "Маршрут «Two»"}) {
          std::string st = step(t, name);
          EXPECT_TRUE(hasPrefix(st, "ok ")) << name << t.dump(1);
          // The text before the arrow is left open. What counts is that the group's app came out
          // at the node's address.
          EXPECT_NE(st.find(std::string(" → ") + Internet::kExit + " (NL), "), std::string::npos) << st;
        }
        EXPECT_EQ(step(t, "Маршрут «System»"), "");

        // Group One's app goes around the rules, group Two's is refused:
        // both fail and the verdict names the later group.
        Internet::sh("/usr/sbin/iptables -w -t mangle -I OUTPUT 1 -m owner --uid-owner 10201 -j ACCEPT");
        Internet::sh("/usr/sbin/iptables -w -I OUTPUT 1 -m owner --uid-owner 10202 -p tcp -j REJECT --reject-with tcp-reset");
        json b = d.selftest();
        std::string one = step(b, "Маршрут «One»"), two = step(b, "Маршрут «Two»");
        EXPECT_TRUE(hasPrefix(one, "fail ") && hasSuffix(one, ": com.group.one идёт напрямую")) << b.dump(1);
        EXPECT_TRUE(hasPrefix(two, "fail ") && hasSuffix(two, ": com.group.two — отказ в соединении")) << b.dump(1);
        // The verdict and the hint must describe the same group: the hint about checking nodes
        // fits the refused route of Two, not the bypass of One.
        EXPECT_EQ(b.value("verdict", ""), "Не работает маршрут «Two»");
        EXPECT_EQ(b.value("hint", ""), "Проверьте узлы этой группы или выберите ей «Авто из всех узлов».");
        EXPECT_FALSE(b.value("ok", true));

        // Only group One failing: its own verdict.
        Internet::sh("/usr/sbin/iptables -w -D OUTPUT -m owner --uid-owner 10202 -p tcp -j REJECT --reject-with tcp-reset");
        // The ACCEPT rule for uid 10201 is still in place, so One goes on failing while Two
        // recovers. The verdict now says that traffic bypasses the tunnel, not that the route is
        // broken.
        json c = d.selftest();
        EXPECT_EQ(c.value("verdict", ""), "Маршрут «One» идёт мимо туннеля") << c.dump(1);
        EXPECT_TRUE(hasPrefix(step(c, "Маршрут «Two»"), "ok "));
        EXPECT_FALSE(c.value("ok", true));
      },
      deviceNs());
}

// With the "proxy" route the AI app's traffic leaves through the same node as the tunnel, so the
// expected exit address is again kExit.
TEST(SelfTestRun, AIBypassThroughTheNode) {
  ZELK_REQUIRE_ROOT();
  inNamespaces(
      [] {
        Device d([](Settings& s) {
          s.proxy_mode = "tproxy";
          s.ai_enabled = true;
          s.ai_route = "proxy";
          s.ai_services = {"chatgpt"};
          s.ai_domains = {};
          s.ai_apps = {"com.openai.chatgpt"};
        });
        // The AI app has a uid of its own, apart from the selected app's, so the tunnel step and
        // the AI request step probe different uids.
        d.sb.addPackages({{"com.openai.chatgpt", 10300}});
        d.start();
        json t = d.selftest();
        EXPECT_EQ(t.value("verdict", ""), "Всё работает: туннель и обход ИИ") << t.dump(1);
        EXPECT_TRUE(t.value("ok", false));
        EXPECT_TRUE(hasPrefix(step(t, "Маршрут ИИ"), "ok через узел: ")) << t.dump(1);
        EXPECT_TRUE(hasPrefix(step(t, "Запрос к chatgpt.com от com.openai.chatgpt"),
                              std::string("ok выход: ") + Internet::kExit + " (NL), "))
            << t.dump(1);

        // An exit in Russia is only a warning.
        d.net.trace->rules("chatgpt.com loc RU\n");
        json ru = d.selftest();
        d.net.trace->rules("");
        EXPECT_TRUE(hasSuffix(step(ru, "Запрос к chatgpt.com от com.openai.chatgpt"),
                              " — выход в России, сервис может отказать"))
            << ru.dump(1);
        EXPECT_EQ(ru.value("verdict", ""), "Всё работает: туннель и обход ИИ");
        EXPECT_TRUE(ru.value("ok", false));

        // A broken tunnel is reported first: no AI steps after it.
        d.sb.coreFaults(Internet::coreFaults(false, R"(,"proxy_502":true)"));
        usleep(500000);
        json broken = d.selftest();
        // Put back before the checks, and followed by a pause, so that the router part below
        // starts from a working tunnel.
        d.sb.coreFaults(Internet::coreFaults());
        usleep(500000);
        EXPECT_EQ(broken.value("verdict", ""), "Узел не пропускает трафик") << broken.dump(1);
        EXPECT_EQ(broken.value("action", ""), "nodes");
        // The empty string means that the step is absent, not that it failed.
        EXPECT_EQ(step(broken, "Маршрут ИИ"), "");
        EXPECT_FALSE(broken.value("ok", true));

        // The SNI router is down.
        pid_t router = d.sb.pidFile("router.pid");
        // Has to hold before the signal is sent: kill with pid 0 would stop the caller's own
        // process group, and with -1 each process it may signal.
        ASSERT_GT(router, 0);
        ::kill(router, SIGSTOP);
        // A stopped process keeps its listening socket, and the kernel would still complete
        // handshakes for it. The reset makes connections to the router's port fail at once, so the
        // step does not depend on a timeout.
        Internet::sh("/usr/sbin/iptables -w -I INPUT 1 -p tcp --dport 17896 -j REJECT --reject-with tcp-reset");
        json down = d.selftest();
        Internet::sh("/usr/sbin/iptables -w -D INPUT -p tcp --dport 17896 -j REJECT --reject-with tcp-reset");
        ::kill(router, SIGCONT);
        EXPECT_TRUE(hasPrefix(step(down, "SNI-роутер"), "fail не отвечает ")) << down.dump(1);
        EXPECT_EQ(down.value("verdict", ""), "SNI-роутер обхода ИИ не работает");
        EXPECT_FALSE(down.value("ok", true));
        // There is no single step for the user to take here, so the key is left out altogether.
        EXPECT_FALSE(down.contains("action"));
      },
      deviceNs());
}

// The tunnel part and the gateway part are judged together: the tunnel works here, but the missing
// gateways alone make the whole result not ok.
TEST(SelfTestRun, AIGatewaysNoneFound) {
  ZELK_REQUIRE_ROOT();
  inNamespaces(
      [] {
        Device d([](Settings& s) {
          s.proxy_mode = "tproxy";
          s.ai_enabled = true;
          s.ai_route = "gateway";
          s.ai_services = {"chatgpt", "claude"};
          s.ai_domains = {};
          s.ai_apps = {"com.openai.chatgpt"};
        });
        d.sb.addPackages({{"com.openai.chatgpt", 10300}});
        d.start();
        // The daemon's own search (3 s after its start) has come back empty.
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(d.sb.data.file("gateways.json")); },
                            std::chrono::seconds(120)))
            << readFileOr(d.sb.log("zelkctl.log"));
        json t = d.selftest();
        EXPECT_EQ(step(t, "Шлюзы ИИ"), "fail ни одного рабочего шлюза (подбор идёт в фоне)") << t.dump(1);
        EXPECT_EQ(t.value("verdict", ""), "Не найден ни один рабочий шлюз для ИИ");
        // The hint offers two ways out, a new search or another route, so no single action is
        // attached to it.
        EXPECT_EQ(t.value("hint", ""),
                  "Нажмите «Подобрать шлюзы» во вкладке ИИ. Если не помогает — включите маршрут «Через узел» (нужна "
                  "подписка).");
        EXPECT_FALSE(t.value("ok", true));
        EXPECT_FALSE(t.contains("action"));
        // The tunnel part ran first and was fine.
        EXPECT_TRUE(hasPrefix(step(t, "Трафик выбранных приложений"), "ok через туннель: ")) << t.dump(1);
      },
      deviceNs());
}


// In this mode routing rules by uid carry the traffic into the core's device. The traffic step has
// the same text as in the other modes, but the faults have to be made in other places.
TEST(SelfTestRun, TunModeAndItsFaults) {
  ZELK_REQUIRE_ROOT();
  inNamespaces(
      [] {
        Device d([](Settings& s) { s.proxy_mode = "tun"; });
        d.start();
        // The settings only ask for this mode; the state tells which one is in force. In another
        // mode the steps checked below would describe something else.
        ASSERT_EQ(d.sb.state().mode, "tun");

        // The reserved uid's traffic reaches the core through its device.
        json t = d.selftest();
        EXPECT_EQ(t.value("verdict", ""), "Всё работает: трафик приложений идёт через туннель") << t.dump(1);
        EXPECT_TRUE(t.value("ok", false));
        EXPECT_EQ(step(t, "Служба"), "ok работает, режим TUN");
        EXPECT_TRUE(hasPrefix(step(t, "DNS приложения"), "ok ")) << t.dump(1);
        EXPECT_TRUE(hasPrefix(step(t, "Правила iptables"), "ok правило uid 9996 сработало на ")) << t.dump(1);
        // The interception route belongs to the TPROXY mode, so its step must not appear here.
        EXPECT_EQ(step(t, "Маршрут TPROXY"), "");
        EXPECT_TRUE(hasPrefix(step(t, "Трафик выбранных приложений"),
                              std::string("ok через туннель: ") + Internet::kExit + " (NL), "))
            << t.dump(1);

        struct Case {
          // The rows separate traffic that is not caught from traffic that is caught but does not
          // get through. In the first the probe comes out at the direct address; in the second it
          // gets a reset and no page at all, so the verdict says that interception is on.
          const char* what;
          std::string breakIt, mendIt;
          std::string traffic, verdict, hint;
        } cases[] = {
            {"the reserved uid is not routed into the device",
             "/usr/sbin/ip rule del uidrange 9996-9996 lookup 2022",
             "/usr/sbin/ip rule add uidrange 9996-9996 lookup 2022 pref 8900",
             std::string("fail идёт напрямую: ") + Internet::kDirect + " (NL)", "Трафик приложения идёт мимо туннеля",
             "TUN не захватил трафик приложения. Пришлите диагностику."},
            {"the app's connections are refused",
             "/usr/sbin/iptables -w -I OUTPUT 1 -m owner --uid-owner 9996 -p tcp -j REJECT --reject-with tcp-reset",
             "/usr/sbin/iptables -w -D OUTPUT -m owner --uid-owner 9996 -p tcp -j REJECT --reject-with tcp-reset",
             "fail отказ в соединении", "Перехват включён, но соединения приложения не проходят", ""},
        };
        for (const auto& c : cases) {
          json b = d.selftestBroken(c.breakIt, c.mendIt);
          EXPECT_EQ(step(b, "Трафик выбранных приложений"), c.traffic) << c.what << b.dump(1);
          EXPECT_EQ(b.value("verdict", ""), c.verdict) << c.what;
          // A missing hint is read as an empty string, so the second row accepts either form.
          EXPECT_EQ(b.value("hint", ""), c.hint) << c.what;
          EXPECT_FALSE(b.contains("action")) << c.what;  // no other mode to offer
          EXPECT_FALSE(b.value("ok", true)) << c.what;
        }
        EXPECT_TRUE(std::filesystem::is_empty("/data/local/tmp"));
      },
      deviceNs());
}

// While the tunnel is idle the apps are meant to go direct, so probing them would report a fault
// that does not exist. Only the node is tested, and the verdict speaks only of the node.
TEST(SelfTestRun, IdleNetworkChecksOnlyTheNode) {
  ZELK_REQUIRE_ROOT();
  inNamespaces(
      [] {
        // The tunnel is for Wi-Fi only and the phone is on another network.
        Device d([](Settings& s) {
          s.proxy_mode = "tproxy";
          s.tunnel_net = "wifi";
          s.groups = {group("g1", "One", {"com.group.one"}, {"0123456789ab"})};
        });
        d.sb.addPackages({{"com.group.one", 10201}});
        d.start();
        // The daemon has to notice the current network first. Before that the self-test would take
        // the tunnel for active and probe the apps.
        ASSERT_TRUE(waitFor([&] { return d.sb.state().net_idle; }, std::chrono::seconds(30)));

        json t = d.selftest();
        EXPECT_EQ(step(t, "Сеть"), "skip туннель включён только в Wi-Fi, сейчас zi0 — приложения идут напрямую")
            << t.dump(1);
        EXPECT_TRUE(hasPrefix(step(t, "Выход через узел"), std::string("ok ") + Internet::kExit)) << t.dump(1);
        EXPECT_EQ(t.value("verdict", ""), "Узел работает");
        EXPECT_TRUE(t.value("ok", false));
        // The probe app is still chosen and reported, although nothing is sent under its uid.
        EXPECT_EQ(t.value("app_uid", 0), kAppUID);
        // No probe of the apps, no group routes.
        for (const char* name : {"DNS приложения", "Правила iptables", "Трафик выбранных приложений", "Маршрут «One»"})
          EXPECT_EQ(step(t, name), "") << name;
      },
      deviceNs());
}

TEST(SelfTestRun, AIGatewaysPartialWithoutNodes) {
  ZELK_REQUIRE_ROOT();
  NsOptions o = deviceNs();
  // Puts /system on the scratch root, so the test can place its own iptables there without
  // touching the host.
  o.extraRootDirs = {"system"};
  inNamespaces(
      [] {
        // No nodes and no tunnelled apps: only the AI bypass runs, through
        // a gateway for ChatGPT; none is found for Claude.
        Device d([](Settings& s) {
          s.apps = {};
          s.ai_enabled = true;
          s.ai_route = "gateway";
          s.ai_services = {"chatgpt", "claude"};
          s.ai_domains = {};
          s.ai_apps = {"com.openai.chatgpt"};
        });
        d.sb.addPackages({{"com.openai.chatgpt", 10300}});
        // Points the store functions of this process at the sandbox's directories, so that
        // saveNodes writes the empty node list where the daemon will read it. This has to happen
        // before the start.
        setPaths(d.sb.mod.path, d.sb.data.path);
        ASSERT_FALSE(saveNodes({}));
        // Has to come before the start too: the daemon searches for gateways soon after it comes
        // up, and it must find this one.
        d.net.gatewayInPool();
        d.start();
        // The daemon's search finds the gateway after its start and the
        // router takes it up.
        ASSERT_TRUE(waitFor(
            [&] { return readFileOr(d.sb.log("router.log")).find("router: config reloaded") != std::string::npos; },
            std::chrono::seconds(60)))
            << readFileOr(d.sb.log("zelkctl.log"));
        const std::string request = "Запрос к chatgpt.com от com.openai.chatgpt";
        const std::string exit = std::string("выход: ") + Internet::kGateway + " (NL), ";

        json t = d.selftest();
        EXPECT_EQ(step(t, "Узлы"), "skip подписки нет — работает только обход ИИ через публичные шлюзы") << t.dump(1);
        // One of the two services has a gateway, so the step is a warning. The result stays ok,
        // unlike in the test where no gateway was found at all.
        EXPECT_EQ(step(t, "Шлюзы ИИ"), std::string("warn ChatGPT ") + Internet::kGateway + "; нет шлюза: Claude");
        EXPECT_TRUE(hasPrefix(step(t, request), "ok " + exit)) << t.dump(1);
        // Without nodes there is no tunnel to check, so the core's step is absent and not skipped.
        EXPECT_EQ(step(t, "Ядро sing-box"), "");
        EXPECT_EQ(t.value("verdict", ""), "Обход ИИ работает");
        EXPECT_TRUE(t.value("ok", false));
        EXPECT_FALSE(t.contains("hint"));

        // The AI app's connections go around the router. A readable counter
        // shows it; without one the trace page alone decides. An iptables
        // that cannot list the AI chain comes first on the controller's PATH
        // (/system/bin, on the scratch root).
        const std::string wrap = "/system/bin/iptables";
        std::filesystem::create_directories("/system/bin");
        // Begins with a space because it is joined straight to "-I" and "-D". Using one text for
        // both makes sure that the deletion matches the inserted rule. At the head of the nat
        // OUTPUT chain it lets uid 10300 pass before the AI redirect.
        const std::string bypass = " OUTPUT -m owner --uid-owner 10300 -j ACCEPT";
        struct Case {
          const char* what;
          // The rows cover the four combinations of page and counter. When the page answers, the
          // result is not ok either way: a readable counter shows that nothing was intercepted,
          // and without it the direct address gives the bypass away. When there is no page, only a
          // readable counter keeps the result at a warning.
          bool counterReadable;
          std::string traceRule;
          std::string stepName, stepWant, verdict, hint;
          bool ok;
        } cases[] = {
            {"answered, counter readable", true, "", "Перехват ИИ",
             "fail правило ИИ не увидело соединений com.openai.chatgpt", "Соединения приложений ИИ не перехватываются",
             "Пришлите диагностику.", false},
            {"answered, counter unreadable", false, "", request,
             std::string("fail выход: ") + Internet::kDirect + " (NL), ", "Сервис ИИ видит ваш настоящий адрес",
             "Обход не сработал: соединение ушло напрямую. Нажмите «Подобрать шлюзы» или выберите маршрут «Через узел».",
             false},
            {"no page, counter readable", true, "chatgpt.com noip\n", request,
             "warn не выполнен: HTTP 200 без ответа trace", "Обход ИИ настроен; проверочный запрос не выполнился",
             "Скорее всего, проверка не смогла узнать адрес сервиса. Проверьте само приложение.", true},
            {"no page, counter unreadable", false, "chatgpt.com noip\n", request, "fail HTTP 200 без ответа trace",
             "Сервисы ИИ недоступны",
             "Шлюз не пропускает соединение. Нажмите «Подобрать шлюзы» или переключите маршрут ИИ на «Через узел».",
             false},
        };
        for (const auto& c : cases) {
          d.pauseDaemon();
          Internet::sh("/usr/sbin/iptables -w -t nat -I" + bypass);
          d.net.trace->rules(c.traceRule);
          if (!c.counterReadable) {
            // Fails with exit code 4 only for a command that lists ZELK_AISEL and passes the rest
            // on to the real program, so nothing but the counter becomes unreadable. The arguments
            // are padded with a space on both sides, so the pattern also matches at the end of the
            // line.
            writeFileOrDie(wrap,
                           "#!/bin/sh\ncase \" $* \" in *\" -L ZELK_AISEL \"*) echo 'iptables: lock trouble' >&2; "
                           "exit 4;; esac\nexec /usr/sbin/iptables \"$@\"\n",
                           0755);
            ::chmod(wrap.c_str(), 0755);
          }
          json b = d.selftest();
          ::unlink(wrap.c_str());
          // The wrapper, the page rule and the bypass are all removed before the daemon resumes,
          // so each row starts from the same clean state. The command below calls iptables by its
          // full path and does not depend on the wrapper.
          d.net.trace->rules("");
          Internet::sh("/usr/sbin/iptables -w -t nat -D" + bypass);
          d.resumeDaemon();
          EXPECT_TRUE(hasPrefix(step(b, c.stepName), c.stepWant)) << c.what << b.dump(1);
          EXPECT_EQ(b.value("verdict", ""), c.verdict) << c.what;
          EXPECT_EQ(b.value("hint", ""), c.hint) << c.what;
          // The default is the opposite of the expected value, so a missing field fails in rows of
          // both kinds.
          EXPECT_EQ(b.value("ok", !c.ok), c.ok) << c.what;
        }
      },
      o);
}

}  // namespace
}  // namespace zelk

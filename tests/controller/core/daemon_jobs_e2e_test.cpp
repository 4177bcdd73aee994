// The daemon's periodic jobs end to end: the built zelkctl with the stand-in
// core (its faults switched mid-run), real iptables, in private network,
// mount and pid namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "common/exec.h"
#include "common/gostr.h"
#include "controller/steering/netfilter.h"
#include "daemon_sandbox.h"
#include "fakes/trace_standins.h"
#include "support/clienthello.h"
#include "support/netfakes.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

void inSandboxNs(const std::function<void()>& body) {
  NsOptions o;
  o.ownPids = true;
  inNamespaces(body, o);
}

bool logHas(const Sandbox& sb, const std::string& text) {
  return readFileOr(sb.log("zelkctl.log")).find(text) != std::string::npos;
}

// Each of lines is in log, none before the one ahead of it.
void expectInOrder(const std::string& log, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t k = log.find(line, at);
    EXPECT_NE(k, std::string::npos) << line << "\n" << log;
    if (k != std::string::npos) at = k;
  }
}

// The times (whole seconds) of the log lines holding text, in order.
std::vector<int64_t> logTimes(const std::string& log, const std::string& text) {
  std::vector<int64_t> out;
  for (const std::string& line : split(log, "\n")) {
    if (line.find(text) == std::string::npos) continue;
    struct tm t {};
    if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec) != 6)
      continue;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    out.push_back(int64_t(::timegm(&t)));
  }
  return out;
}

size_t logCount(const Sandbox& sb, const std::string& text) {
  std::string log = readFileOr(sb.log("zelkctl.log"));
  size_t n = 0;
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) n++;
  return n;
}

// An app's traffic: count UDP datagrams from uid to ip:port, sent by a child
// that drops to that uid (whatever the firewall does to them).
void sendUDPAs(int uid, const std::string& ip, int port, int count) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    for (int i = 0; i < count; i++) (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

void iptablesOrDie(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/sbin/iptables", "-w", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProc(argv);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

struct ProbeCase {
  const char* name;
  std::string faultsAtStart;   // fakecore.json before the start
  std::string faultsLater;     // after the core answered once ("" = none)
  std::vector<std::string> lines;  // log lines expected, in order
  bool restarted;
};

void runProbeCase(const ProbeCase& c) {
  SCOPED_TRACE(c.name);
  addDefaultRoute();
  Sandbox sb;
  if (!c.faultsAtStart.empty()) sb.coreFaults(c.faultsAtStart);
  ASSERT_EQ(sb.ctl({"start"}).exitCode, 0) << readFileOr(sb.log("zelkctl.log"));
  pid_t core = sb.pidFile("sing-box.pid");
  if (!c.faultsLater.empty()) {
    // The first probe (through the mixed inbound) reaches the control API.
    ASSERT_TRUE(waitFor([&] { return readFileOr(sb.data.file("bin/api.log")).find("GET /version") !=
                                     std::string::npos; },
                        20s));
    std::this_thread::sleep_for(500ms);  // its report is handled
    sb.coreFaults(c.faultsLater);
  }
  if (c.restarted) {
    ASSERT_TRUE(waitFor([&] { return logHas(sb, c.lines.back()); }, 90s)) << readFileOr(sb.log("zelkctl.log"));
    // The state says "running" just before the line is written.
    EXPECT_TRUE(waitFor([&] { return logHas(sb, "[daemon] core restarted"); }, 30s));
    EXPECT_NE(sb.pidFile("sing-box.pid"), core);
  } else {
    std::this_thread::sleep_for(25s);
    EXPECT_EQ(sb.pidFile("sing-box.pid"), core);
  }
  std::string log = readFileOr(sb.log("zelkctl.log"));
  expectInOrder(log, c.lines);
  EXPECT_EQ(log.find("sing-box не ответил") != std::string::npos || log.find("sing-box не отвечает") != std::string::npos,
            !c.lines.empty())
      << log;
}

TEST(DaemonJobsE2E, ProbeRestartsACoreThatHangsAfterAnswering) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    runProbeCase({"hangs after a first answer", "", R"({"sing-box": {"hang_mixed": true}})",
                  {"sing-box не ответил на проверку (1/2): ", "sing-box не ответил на проверку (2/2): ",
                   "sing-box завис (не обрабатывает соединения) — перезапуск"},
                  true});
  });
}

TEST(DaemonJobsE2E, ProbeRestartsACoreSilentFromTheStart) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    runProbeCase({"silent from the start", R"({"sing-box": {"hang_mixed": true, "hang_api": true}})", "",
                  {"sing-box не отвечает с запуска (1/3): ", "sing-box не отвечает с запуска (2/3): ",
                   "sing-box не отвечает с запуска (3/3): ", "sing-box не отвечает с самого запуска — перезапуск"},
                  true});
  });
}

TEST(DaemonJobsE2E, ProbeLeavesACoreAloneWhileItsApiAnswers) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    runProbeCase({"only the bare API answers", R"({"sing-box": {"hang_mixed": true}})", "", {}, false});
  });
}

TEST(DaemonJobsE2E, HookRemovedByHandIsRestoredAndSelfTestIsPublished) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    addDefaultRoute();
    Sandbox sb;
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    const std::string hook = "-A OUTPUT -j " + std::string(chainFilter);
    ASSERT_NE(iptablesSave().find(hook), std::string::npos);
    auto r = run(5s, "iptables", {"-w", "5", "-t", "filter", "-D", "OUTPUT", "-j", std::string(chainFilter)});
    ASSERT_FALSE(r.err) << r.err.str();
    ASSERT_EQ(iptablesSave().find(hook), std::string::npos);
    // By the first package-and-rules check, 15 s after the start on a 2 s
    // tick (about 16 s here); the bound leaves room for a loaded machine,
    // whose ticks slip. The period itself is the job table's, tested there.
    EXPECT_TRUE(waitFor([&] { return iptablesSave().find(hook) != std::string::npos; }, 40s));
    EXPECT_TRUE(logHas(sb, "rules disappeared (another app flushed iptables?), reapplying"));

    // The self-test started with the daemon (6 s after the start) is published.
    ASSERT_TRUE(waitFor([&] { return sb.state().check_at > 0; }, 60s)) << readFileOr(sb.log("zelkctl.log"));
    State st = sb.state();
    EXPECT_FALSE(st.check.empty());
    // The log line follows the state's save.
    const std::string line = fmt::format("self-test: ok={} {}", st.check_ok ? "true" : "false", st.check);
    EXPECT_TRUE(waitFor([&] { return logHas(sb, line); }, 10s)) << line << "\n" << readFileOr(sb.log("zelkctl.log"));
  });
}

TEST(DaemonJobsE2E, EveryOwnLogIsTrimmedAtLaunchAndEveryMinute) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    // A minute becomes 2 s.
    sb.env["ZELK_TEST_JOB_SCALE"] = "30";
    struct Log {
      const char* name;
      size_t limit;
    } logs[] = {{"sing-box.log", 4 << 20}, {"xray.log", 2 << 20}, {"router.log", 2 << 20},
                {"tgws.log", 1 << 20},     {"zelkctl.log", 1 << 20}};
    std::string line(99, 'x');
    line += "\n";
    for (const auto& l : logs) {
      std::string text;
      while (text.size() < l.limit + 4096) text += line;
      writeFileOrDie(sb.log(l.name), text, 0600);
    }
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    auto sizeOf = [&](const char* name) {
      struct stat st;
      return ::stat(sb.log(name).c_str(), &st) == 0 ? size_t(st.st_size) : size_t(0);
    };
    for (const auto& l : logs) {
      EXPECT_LE(sizeOf(l.name), l.limit / 2 + 64 * 1024) << l.name << " at launch";
      std::string head = readFileOr(sb.log(l.name)).substr(0, 100);
      EXPECT_EQ(head, line) << l.name << ": cut at a line start";
    }
    // Grown again while running: cut by the periodic trim.
    std::string more;
    while (more.size() < (3u << 20)) more += line;
    writeFileOrDie(sb.log("router.log"), more, 0600);
    EXPECT_TRUE(waitFor([&] { return sizeOf("router.log") <= (1u << 20); }, 10s)) << sizeOf("router.log");
  });
}

TEST(DaemonJobsE2E, RulesFollowAnAppInstalledWhileRunning) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb([](Settings& s) { s.apps = {kAppPkg, "com.later.app"}; });
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    const std::string owner = "--uid-owner 10444 ";
    ASSERT_EQ(iptablesSave().find(owner), std::string::npos);
    EXPECT_EQ(sb.state().uids, 1);
    sb.addPackages({{"com.later.app", 10444}});
    // By the first package check, 15 s after the start on a 2 s tick, with
    // room for a loaded machine (the period is the job table's, tested there).
    EXPECT_TRUE(waitFor([&] { return iptablesSave().find(owner) != std::string::npos; }, 40s));
    EXPECT_TRUE(waitFor([&] { return sb.state().uids == 2; }, 5s));
    EXPECT_TRUE(logHas(sb, "package list changed, reapplying rules"));
  });
}

// The two "tproxy" checks on the steered app's UDP: datagrams marked for
// TPROXY that never come back to the core's port, and datagrams to the
// fake-IP range of another program. Each case also shows the other check
// staying quiet on traffic that is not its own.
struct UdpCheckCase {
  const char* name;
  std::function<void()> breakIt;  // after the start, before the app sends
  std::string dest;
  int packets;
  std::string line;  // the warning, exactly
  std::function<void(Sandbox&)> after;
};

void runUdpCheckCase(const UdpCheckCase& c) {
  SCOPED_TRACE(c.name);
  addDefaultRoute();
  Sandbox sb([](Settings& s) { s.proxy_mode = "tproxy"; });
  ASSERT_EQ(sb.ctl({"start"}).exitCode, 0) << readFileOr(sb.log("zelkctl.log"));
  ASSERT_EQ(sb.state().mode, "tproxy");
  if (c.breakIt) c.breakIt();
  sendUDPAs(kAppUID, c.dest, 9999, c.packets);
  // Both checks run every 30 s (the UDP one first 30 s after the start).
  ASSERT_TRUE(waitFor([&] { return logHas(sb, c.line); }, 45s)) << readFileOr(sb.log("zelkctl.log"));
  EXPECT_EQ(logCount(sb, c.line.substr(0, 40)), 1u);
  c.after(sb);
}

TEST(DaemonJobsE2E, UdpChecksOfTheSteeredApps) {
  ZELK_REQUIRE_ROOT();
  const UdpCheckCase cases[] = {
      {"UDP marked for TPROXY never reaches the core",
       [] {
         // As on phones whose kernel loses the marked datagrams: they are
         // marked, then dropped before they loop back to the core's port.
         iptablesOrDie({"-I", "OUTPUT", "1", "-p", "udp", "-m", "owner", "--uid-owner", std::to_string(kAppUID),
                        "-j", "DROP"});
       },
       "203.0.113.9", 40,
       "UDP через TPROXY не доходит до ядра (40 пакетов потеряно) — UDP выбранных приложений отключён, DNS через "
       "REDIRECT",
       [](Sandbox& sb) {
         // Rules applied again (after the line; slow on a loaded machine):
         // the apps' UDP is refused, DNS goes by REDIRECT.
         EXPECT_TRUE(waitFor([&] { return sb.state().udp_broken; }, 60s));
         State st = sb.state();
         EXPECT_EQ(st.phase, "running");
         EXPECT_NE(st.warning.find("UDP не проходит через TPROXY"), std::string::npos) << st.warning;
         EXPECT_FALSE(st.fake_ip);
         std::string rules = iptablesSave();
         EXPECT_NE(rules.find("-A " + std::string(chainFilterSel) + " -p udp -j REJECT"), std::string::npos)
             << rules;
         EXPECT_NE(rules.find("-p udp -m udp --dport 53 -j REDIRECT --to-ports " + std::to_string(portDNS)),
                   std::string::npos)
             << rules;

         // A rules reload keeps the finding; a change of mode forgets it.
         const std::string reject = "-A " + std::string(chainFilterSel) + " -p udp -j REJECT";
         auto reloadedTo = [&](const char* mode, int sig) {
           const int64_t gen = sb.state().gen;
           ::kill(sb.pidFile("daemon.pid"), sig);
           return waitFor([&] {
             State s = sb.state();
             return s.gen != gen && s.phase == "running" && s.mode == mode;
           }, 30s);
         };
         ASSERT_TRUE(reloadedTo("tproxy", SIGUSR1));
         EXPECT_TRUE(sb.state().udp_broken);
         EXPECT_NE(iptablesSave().find(reject), std::string::npos);
         sb.saveSettingsWith([](Settings& s) { s.proxy_mode = "redirect"; });
         ASSERT_TRUE(reloadedTo("redirect", SIGUSR2)) << readFileOr(sb.log("zelkctl.log"));
         EXPECT_FALSE(sb.state().udp_broken);
         sb.saveSettingsWith([](Settings& s) { s.proxy_mode = "tproxy"; });
         ASSERT_TRUE(reloadedTo("tproxy", SIGUSR2)) << readFileOr(sb.log("zelkctl.log"));
         EXPECT_FALSE(sb.state().udp_broken);
         EXPECT_EQ(iptablesSave().find(reject), std::string::npos);
       }},
      {"an app sends to another program's fake-IP addresses", nullptr, "198.18.0.5", 20,
       "приложения туннеля обращаются к 198.18.x.x (20 пакетов): адреса fake-IP от другой программы, такие "
       "соединения идут мимо туннеля",
       [](Sandbox& sb) {
         EXPECT_TRUE(waitFor([&] { return sb.state().fake_ip; }, 30s));
         EXPECT_FALSE(sb.state().udp_broken);
         EXPECT_FALSE(logHas(sb, "UDP через TPROXY"));
       }},
  };
  for (const auto& c : cases) inSandboxNs([&] { runUdpCheckCase(c); });
}

void ipOrDie(const std::string& args) {
  auto r = runProc({"/bin/sh", "-c", "/usr/sbin/ip " + args});
  ASSERT_EQ(r.exitCode, 0) << args << ": " << r.out << r.err;
}

// The network the tunnel is on follows the apps' route: the device and
// whether the tunnel idles there for tunnel_net, as the route moves between
// a mobile-like device (zv0), a Wi-Fi one (wlan0) and none at all.
TEST(DaemonJobsE2E, NetworkCheckFollowsTheAppsRoute) {
  ZELK_REQUIRE_ROOT();
  struct Step {
    const char* route;  // how the default route leaves ("" = no default route)
    std::string dev;
    bool idle;
  };
  struct Case {
    const char* tunnelNet;
    std::vector<Step> steps;
  } cases[] = {
      {"wifi", {{"zv0", "zv0", true}, {"wlan0", "wlan0", false}, {"", "", false}, {"zv0", "zv0", true}}},
      {"mobile", {{"wlan0", "wlan0", true}, {"zv0", "zv0", false}}},
  };
  for (const auto& c : cases) {
    inSandboxNs([&] {
      SCOPED_TRACE(c.tunnelNet);
      addDefaultRoute();
      // A second device named as Android names Wi-Fi (a veth pair: the
      // dummy driver is not always there).
      ipOrDie("link add wlan0 type veth peer name wlan0p");
      ipOrDie("addr add 10.78.0.1/24 dev wlan0");
      ipOrDie("link set wlan0 up && /usr/sbin/ip link set wlan0p up");
      auto routeVia = [](const char* dev) {
        runProc({"/usr/sbin/ip", "route", "del", "default"});
        if (std::string(dev) == "zv0") ipOrDie("route add default via 10.77.0.2 dev zv0");
        if (std::string(dev) == "wlan0") ipOrDie("route add default via 10.78.0.2 dev wlan0");
      };
      routeVia(c.steps.front().route);
      Sandbox sb([&](Settings& s) { s.tunnel_net = c.tunnelNet; });
      ASSERT_EQ(sb.ctl({"start"}).exitCode, 0) << readFileOr(sb.log("zelkctl.log"));
      for (const Step& st : c.steps) {
        SCOPED_TRACE(st.route);
        routeVia(st.route);
        // Checked every 10 s (first on the first tick); saved when it changes.
        EXPECT_TRUE(waitFor([&] {
          State s = sb.state();
          return s.net_dev == st.dev && s.net_idle == st.idle;
        }, 25s)) << sb.state().net_dev << " " << sb.state().net_idle;
      }
      EXPECT_EQ(sb.state().phase, "running");
    });
  }
}

// ---- Self-tests ----

// The processes of this pid namespace (read without throwing: they come and
// go while /proc is listed).
std::vector<pid_t> procPids() {
  std::vector<pid_t> out;
  for (int attempt = 0; attempt < 10; attempt++) {
    out.clear();
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename();
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
        out.push_back(pid_t(std::stol(name)));
    }
    if (!ec) break;
  }
  return out;
}

// Empty when the process is gone; a process that ends while its command line
// is read fails the read with ESRCH, which a stream would throw as an error.
std::string procCmdline(pid_t pid) {
  std::string out;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}


// Processes of this pid namespace started as the self-test's probe child
// ("<its executable copy> probe ...").
std::vector<pid_t> probeChildren() {
  std::vector<pid_t> out;
  for (pid_t pid : procPids()) {
    std::string cmd = procCmdline(pid);
    size_t z = cmd.find('\0');
    if (z != std::string::npos && cmd.compare(z + 1, 6, std::string("probe\0", 6)) == 0 && procAlive(pid))
      out.push_back(pid);
  }
  return out;
}

constexpr const char* kProbeDir = "/data/local/tmp";

// A daemon whose self-tests get as far as their probe child: trace pages on
// 127.0.0.71 (reached directly and through the stand-in core, which forwards
// loopback), and a direct DNS server 127.0.0.53 that takes every query and
// never answers, so each probe child waits about 6 s on its lookup. With
// hangProbe both trace pages the probe child fetches (127.0.0.71, then
// 127.0.0.72) lead to a listener that never answers: the child would live
// about 20 s (its time limits).
struct SelfTestRig {
  TempDir dir;
  Sandbox sb{[](Settings& s) { s.dns_direct = "127.0.0.53"; }};
  std::unique_ptr<TraceStandIn> trace;
  int silentDNS = -1, silentWeb = -1;

  static int silentSocket(int type, const char* ip, int port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << ip << ":" << port;
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 64), 0);
    }
    return fd;
  }

  explicit SelfTestRig(bool hangProbe) {
    addDefaultRoute();
    trace = std::make_unique<TraceStandIn>(dir, std::vector<std::string>{"127.0.0.71"});
    sb.env["ZELK_ENDPOINTS"] = sharedEndpointsFile(
        traceEndpoints("https://127.0.0.71/cdn-cgi/trace",
                       hangProbe ? "https://127.0.0.72/cdn-cgi/trace" : "https://trace.test/cdn-cgi/trace",
                       {"127.0.0.54"}));
    std::filesystem::create_directories(kProbeDir);
    sb.env["ZELK_PROBE_DIR"] = kProbeDir;
    silentDNS = silentSocket(SOCK_DGRAM, "127.0.0.53", 53);
    if (hangProbe) {
      // The daemon's own fetches run as root; the probe child never does.
      silentWeb = silentSocket(SOCK_STREAM, "127.0.0.1", 18443);
      iptablesOrDie({"-t", "nat", "-I", "OUTPUT", "1", "-p", "tcp", "-d", "127.0.0.64/26", "--dport", "443", "-m",
                     "owner", "!", "--uid-owner", "0", "-j", "REDIRECT", "--to-ports", "18443"});
    }
  }
  ~SelfTestRig() {
    ::close(silentDNS);
    if (silentWeb >= 0) ::close(silentWeb);
  }

  pid_t daemon() const { return sb.pidFile("daemon.pid"); }
  size_t selfTestLines() const { return logCount(sb, "self-test: ok="); }
  // Asks of the core which node it uses: one per self-test run (and one
  // by the status that `start` prints).
  size_t nodeAsks() const {
    std::string log = readFileOr(sb.data.file("bin/api.log"));
    size_t n = 0;
    for (size_t p = log.find("GET /proxies/proxy\n"); p != std::string::npos; p = log.find("GET /proxies/proxy\n", p + 1))
      n++;
    return n;
  }
  pid_t waitProbeChild() const {
    pid_t pid = 0;
    EXPECT_TRUE(waitFor([&] {
      auto kids = probeChildren();
      if (!kids.empty()) pid = kids.front();
      return pid > 0;
    }, 60s)) << readFileOr(sb.log("zelkctl.log"));
    return pid;
  }
  bool probeFilesLeft() const {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(kProbeDir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find("probe") != std::string::npos) return true;
    return false;
  }
};

void inDataNs(const std::function<void()>& body) {
  NsOptions o;
  o.ownPids = true;
  o.tmpfsData = true;
  inNamespaces(body, o);
}

// A self-test that a reload disturbed on every run reports "restarted": the
// daemon drops it and keeps what it had; an undisturbed one is published.
TEST(DaemonJobsE2E, SelfTestDisturbedByReloadsIsDiscarded) {
  ZELK_REQUIRE_ROOT();
  inDataNs([] {
    SelfTestRig rig(false);
    ASSERT_EQ(rig.sb.ctl({"start"}).exitCode, 0) << readFileOr(rig.sb.log("zelkctl.log"));
    const size_t before = rig.nodeAsks();
    pid_t d = rig.daemon();
    // Rule reloads (each a new generation) all through the start-up
    // self-test's three runs.
    struct Reloader {
      std::atomic<bool> stop{false};
      std::thread t;
      explicit Reloader(pid_t d)
          : t([this, d] {
              while (!stop) {
                ::kill(d, SIGUSR1);
                std::this_thread::sleep_for(300ms);
              }
            }) {}
      void end() {
        stop = true;
        if (t.joinable()) t.join();
      }
      ~Reloader() { end(); }
    } reloader(d);
    // The third run ends with its probe child.
    bool third = waitFor([&] { return rig.nodeAsks() >= before + 3; }, 90s);
    pid_t child = third ? rig.waitProbeChild() : 0;
    bool ended = child > 0 && waitFor([&] { return !procAlive(child); }, 30s);
    std::this_thread::sleep_for(1s);
    reloader.end();
    ASSERT_TRUE(third && ended) << readFileOr(rig.sb.log("zelkctl.log"));
    // Its report is handled once the reloads are over.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(rig.sb.state().check_at, 0);
    EXPECT_EQ(rig.selfTestLines(), 0u) << readFileOr(rig.sb.log("zelkctl.log"));

    // Left alone, the next one is published.
    ::kill(d, SIGUSR2);
    ASSERT_TRUE(waitFor([&] { return rig.sb.state().check_at > 0; }, 60s)) << readFileOr(rig.sb.log("zelkctl.log"));
    State st = rig.sb.state();
    EXPECT_EQ(st.check.find("перезапускалась"), std::string::npos) << st.check;
    EXPECT_EQ(rig.selfTestLines(), 1u);
  });
}

// A self-test whose probe child hangs is cancelled by what follows it: a
// newer self-test (SIGUSR2) or a stop. Its probe child goes at once (it
// would live on for about 20 s) and it reports nothing.
TEST(DaemonJobsE2E, HangingSelfTestIsCancelledWithItsProbeChild) {
  ZELK_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::function<void(SelfTestRig&, pid_t child)> then;
  } cases[] = {
      {"superseded by a newer self-test",
       [](SelfTestRig& rig, pid_t child) {
         // SIGUSR2 is a full reload (the cores restart) and then the newer
         // self-test, which ends the hanging one at once. The reload alone
         // may take a while on a loaded machine (its bound only catches a
         // hang), so the child's end is timed from the reload's.
         const size_t reloads = logCount(rig.sb, "[daemon] reloaded: ");
         ::kill(rig.daemon(), SIGUSR2);
         ASSERT_TRUE(waitFor([&] { return logCount(rig.sb, "[daemon] reloaded: ") > reloads; }, 90s))
             << readFileOr(rig.sb.log("zelkctl.log"));
         EXPECT_TRUE(waitFor([&] { return !procAlive(child); }, 5s));
         // The newer one runs to its end and is the only one published (its
         // log line follows the state's save).
         ASSERT_TRUE(waitFor([&] { return rig.sb.state().check_at > 0 && rig.selfTestLines() > 0; }, 60s))
             << readFileOr(rig.sb.log("zelkctl.log"));
         EXPECT_EQ(rig.selfTestLines(), 1u) << readFileOr(rig.sb.log("zelkctl.log"));
         EXPECT_EQ(rig.sb.state().phase, "running");
       }},
      {"stop",
       [](SelfTestRig& rig, pid_t child) {
         pid_t d = rig.daemon();
         auto t0 = std::chrono::steady_clock::now();
         auto r = rig.sb.ctl({"stop"});
         auto took = std::chrono::steady_clock::now() - t0;
         EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
         EXPECT_LT(took, 12s) << readFileOr(rig.sb.log("zelkctl.log"));
         EXPECT_TRUE(waitFor([&] { return !procAlive(d); }, 3s));
         EXPECT_FALSE(procAlive(child));
         EXPECT_EQ(rig.selfTestLines(), 0u);
       }},
  };
  for (const auto& c : cases) {
    inDataNs([&] {
      SCOPED_TRACE(c.name);
      SelfTestRig rig(true);
      ASSERT_EQ(rig.sb.ctl({"start"}).exitCode, 0) << readFileOr(rig.sb.log("zelkctl.log"));
      pid_t child = rig.waitProbeChild();
      ASSERT_GT(child, 0);
      c.then(rig, child);
      EXPECT_TRUE(probeChildren().empty());
      EXPECT_FALSE(rig.probeFilesLeft());
    });
  }
}

// ---- Subscription updates ----

// Subscription updates started by the daemon itself, against a provider
// stand-in on loopback, with the job table's periods scaled (a minute
// becomes a second): a due subscription, and the update after every node
// stopped answering. Both end in a full reload on the changed catalogue.
TEST(DaemonJobsE2E, SubscriptionUpdatesEndInAReload) {
  ZELK_REQUIRE_ROOT();
  const std::string link = "trojan://pass@t1.example:443?sni=t1.example#From provider";
  struct Case {
    const char* name;
    bool onFail;      // sub_update_on_fail
    bool autoUpdate;  // the subscription's own schedule (it was never fetched)
    bool nodesDead;   // the tunnel and every node test fail
    bool coreDown;    // the core dies (and cannot start) while the provider answers, 5 s late
    std::vector<std::string> lines;
  } cases[] = {
      {"due", false, true, false, false,
       {"subscription \"Provider\" updated: 1 nodes", "subscriptions changed, reloading core", "reloaded: mode="}},
      {"no node answers", true, false, true, false,
       {"ни один узел не отвечает (1) — обновляю подписки", "subscription \"Provider\" updated: 1 nodes",
        "подписки обновлены после сбоя узлов, перезапуск ядра", "reloaded: mode="}},
      // The update was started while running and ends while the core is
      // being restarted: it still reloads (which fails like the restarts
      // until the core can start again).
      {"due, changed while restarting", false, true, false, true,
       {"sing-box завершился", "subscription \"Provider\" updated: 1 nodes", "subscriptions changed, reloading core",
        "reload launch failed: ", "core restarted"}},
  };
  for (const auto& c : cases) {
    inSandboxNs([&] {
      SCOPED_TRACE(c.name);
      TempDir dir;
      std::string script = dir.file("routes.json");
      writeFileOrDie(script,
                     nlohmann::json{{"/sub", {{"status", 200}, {"body", link + "\n"}, {"delay", c.coreDown ? 5 : 0}}}}
                         .dump());
      HttpFake provider(dir, "127.0.0.1:18080", {"--script", script});
      Sandbox sb([&](Settings& s) { s.sub_update_on_fail = c.onFail; });
      sb.env["ZELK_TEST_JOB_SCALE"] = "60";
      Subscription sub;
      sub.id = "5ub0000a";
      sub.name = "Provider";
      sub.url = "http://127.0.0.1:18080/sub";
      sub.enabled = true;
      sub.auto_update = c.autoUpdate;
      sub.last_update = c.autoUpdate ? 0 : unixNow();
      ASSERT_FALSE(saveSubs({sub}));
      if (c.nodesDead) sb.coreFaults(R"({"sing-box": {"proxy_502": true}})");
      ASSERT_EQ(sb.ctl({"start"}).exitCode, 0) << readFileOr(sb.log("zelkctl.log"));
      pid_t core = sb.pidFile("sing-box.pid");
      // Every node of the running configuration times out in a delay test.
      auto killNodes = [&] {
        nlohmann::json tags = nlohmann::json::parse(readFileOr(sb.run("tags.json"), "{}"), nullptr, false);
        ASSERT_TRUE(tags.is_object() && !tags.empty()) << readFileOr(sb.run("tags.json"));
        nlohmann::json delays = nlohmann::json::object();
        for (const auto& [id, tag] : tags.items()) delays[tag.get<std::string>()] = nullptr;
        sb.coreFaults(nlohmann::json{{"sing-box", {{"proxy_502", true}, {"delays", delays}}}}.dump());
      };
      if (c.nodesDead) killNodes();
      if (c.coreDown) {
        ASSERT_TRUE(waitFor([&] { return readFileOr(provider.log).find("/sub") != std::string::npos; }, 30s));
        sb.coreFaults(R"({"sing-box": {"fail_run": "stand-in cannot start"}})");
        ::kill(core, SIGKILL);
        // The core can start again once the update's reload has failed.
        ASSERT_TRUE(waitFor([&] { return logHas(sb, "reload launch failed: "); }, 30s))
            << readFileOr(sb.log("zelkctl.log"));
        sb.coreFaults("{}");
      }
      ASSERT_TRUE(waitFor([&] { return logHas(sb, c.lines.back()); }, 60s)) << readFileOr(sb.log("zelkctl.log"));
      std::string log = readFileOr(sb.log("zelkctl.log"));
      expectInOrder(log, c.lines);
      // The reload runs the catalogue with the provider's node.
      EXPECT_TRUE(waitFor([&] { return sb.state().phase == "running"; }, 10s));
      EXPECT_NE(sb.pidFile("sing-box.pid"), core);
      bool found = false;
      for (const Node& n : loadNodes()) found = found || (n.sub_id == sub.id && n.name == "From provider");
      EXPECT_TRUE(found) << readFileOr(sb.data.file("nodes.json"));
      EXPECT_EQ(readFileOr(provider.log).find("/sub"), readFileOr(provider.log).rfind("/sub")) << "fetched once";
      if (c.nodesDead) {
        // The provider's node is dead too. A failure update that updated
        // subscriptions holds the next one off for 30 min (30 s here),
        // counted from its report, while failure checks go on every 10 min
        // (10 s). On a loaded machine the reload alone may outlast the
        // hold-off, so a later update is judged by the log's own times.
        killNodes();
        std::this_thread::sleep_for(20s);
        std::string after = readFileOr(sb.log("zelkctl.log"));
        std::vector<int64_t> reported = logTimes(after, "подписки обновлены после сбоя узлов");
        std::vector<int64_t> updates = logTimes(after, "ни один узел не отвечает");
        ASSERT_EQ(reported.size(), 1u) << after;
        ASSERT_GE(updates.size(), 1u) << after;
        // Whole seconds: an update 30 s on may show as 29 s.
        for (size_t k = 1; k < updates.size(); k++) EXPECT_GE(updates[k] - reported[0], 29) << after;
      }
    });
  }
}

// ---- Router log under a flood ----

// An app that is neither steered nor an AI app dials the router's port
// straight away 20 000 times, each time with a 60 KB server name (a line per
// connection would be about 2.5 MB): the router's log stays small and the
// router keeps running.
TEST(DaemonJobsE2E, RouterFloodFromAnUnsteeredAppLeavesItsLogBounded) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb([](Settings& s) {
      s.ai_enabled = true;
      s.ai_route = "proxy";
    });
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0) << readFileOr(sb.log("zelkctl.log"));
    pid_t router = 0;
    for (pid_t pid : procPids())
      if (procCmdline(pid).find(std::string("\0router\0", 8)) != std::string::npos) router = pid;
    ASSERT_GT(router, 0) << "no router child";
    const int kUnsteered = 10999;
    const std::string hello = clientHelloRecord(std::string(60000, 'n') + ".test");
    std::vector<pid_t> apps;
    for (int k = 0; k < 4; k++) {
      pid_t pid = ::fork();
      if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnsteered, kUnsteered, kUnsteered) != 0 ||
            ::setresuid(kUnsteered, kUnsteered, kUnsteered) != 0)
          ::_exit(2);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(portRouter));
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        int dialled = 0;
        auto until = std::chrono::steady_clock::now() + 5s;
        while (dialled < 5000 && std::chrono::steady_clock::now() < until) {
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            dialled++;
            (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          ::close(fd);
        }
        ::_exit(dialled > 100 ? 0 : 3);
      }
      apps.push_back(pid);
    }
    for (pid_t pid : apps) {
      int st = 0;
      ::waitpid(pid, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "flooder " << st;
    }
    std::this_thread::sleep_for(1s);
    std::string log = readFileOr(sb.log("router.log"));
    EXPECT_NE(log.find("uid 10999: "), std::string::npos) << log.substr(0, 2000);
    // The router's minute budget is 1 MiB; the file's own limit is 2 MiB.
    EXPECT_LE(log.size(), size_t(1) << 20);
    size_t longest = 0;
    for (const auto& line : split(log, "\n")) longest = std::max(longest, line.size());
    EXPECT_LE(longest, 1024u);
    EXPECT_TRUE(procAlive(router));
    EXPECT_EQ(sb.state().phase, "running");
  });
}

}  // namespace
}  // namespace zelk::test

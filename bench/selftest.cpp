// Self-test wall time against the stand-ins (release build), with the tests'
// stand-ins and namespaces: the daemon on the stand-in core with real
// iptables in TPROXY mode, two app groups, AI through a stand-in gateway,
// and "the internet" in a peer network namespace (tests/fakes).
//
//   all-good: `zelkctl selftest` runs, each next to its floor measured in
//             the same run: as many bare `zelkctl probe` runs, started
//             directly as the same uids with the same arguments, plus the
//             iptables and ip listings the run read, replayed one after
//             another. Aim: wall <= 1.5 x floor. Breakdown of a run: probe
//             preparation (copy of the program, measured apart), probe
//             children (fork to exit), listings (fork to exit), the rest.
//   degraded: direct internet silent (the trace pages drop the device's own
//             address) and one group's traffic silent; the run must end
//             within the longest chain of time-outs that must run one after
//             another, not their sum (both printed).
//   diag:     `zelkctl diag` wall time.
//
// Children are timed through the kernel's process events (fork, exec, exit),
// subscribed to before the namespaces are entered.
// Usage (root): bench_selftest [--gtest_...]; ZELK_BENCH_RUNS (default 5)
// all-good runs and diag runs, ZELK_BENCH_DEGRADED (default 2) degraded runs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "common/gostr.h"
#include "common/jsonutil.h"
#include "controller/api/probe.h"
#include "controller/api/trace.h"
#include "controller/nodes/net_client.h"
#include "controller/core/paths.h"
#include "controller/core/daemon_sandbox.h"
#include "fakes/trace_standins.h"

namespace zelk {
namespace {

using namespace test;
using namespace std::chrono_literals;
using bench::loadavg;
using bench::monoNs;

// ---- Process events ----

// The netlink socket of the process events connector, subscribed from the
// initial pid namespace (the kernel allows it only there), and a descriptor
// of that namespace's /proc: inside the test's own pid namespace the events
// still name processes by their pids out there.
struct EventSource {
  int sock = -1;
  int hostProc = -1;
};

EventSource subscribe() {
  EventSource src;
  src.hostProc = ::open("/proc", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  src.sock = bench::procEventsSocket();
  return src;
}

std::string readAt(int dir, const std::string& rel) {
  int fd = ::openat(dir, rel.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// One process below this benchmark (pids of the initial namespace).
struct Proc {
  pid_t parent = 0;
  uint64_t forked = 0, execed = 0, exited = 0;  // CLOCK_MONOTONIC ns; 0 = not seen
  std::vector<std::string> argv;                 // after exec
  int uid = -1;                                  // after exec
};

// Records every process that descends from this one.
class Watch {
 public:
  explicit Watch(EventSource src) : src_(src) {
    char buf[32] = {0};
    if (::readlinkat(src_.hostProc, "self", buf, sizeof buf - 1) > 0) self_ = pid_t(std::atoi(buf));
    tracked_.insert(self_);
    reader_ = std::thread([this] {
      // Read at once, before short-lived children end and lose their
      // command lines.
      sched_param sp{};
      sp.sched_priority = 1;
      (void)!::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp);
      read();
    });
  }
  ~Watch() {
    stop_ = true;
    ::shutdown(src_.sock, SHUT_RDWR);
    reader_.join();
  }
  bool ok() const { return self_ > 0 && src_.sock >= 0; }
  pid_t self() const { return self_; }
  // The global pid of the calling process (for a child before its exec).
  static pid_t globalSelf(int hostProc) {
    char buf[32] = {0};
    return ::readlinkat(hostProc, "self", buf, sizeof buf - 1) > 0 ? pid_t(std::atoi(buf)) : 0;
  }
  // root and its descendants, once root has ended (waits up to 2 s for the
  // last events).
  std::map<pid_t, Proc> tree(pid_t root) {
    for (int i = 0; i < 200; i++) {
      {
        std::lock_guard g(mu_);
        auto it = procs_.find(root);
        if (it != procs_.end() && it->second.exited) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(20ms);
    std::lock_guard g(mu_);
    std::map<pid_t, Proc> out;
    std::set<pid_t> in = {root};
    // Parents are forked before their children: one pass in fork order.
    std::vector<std::pair<uint64_t, pid_t>> order;
    for (const auto& [pid, p] : procs_) order.emplace_back(p.forked, pid);
    std::sort(order.begin(), order.end());
    const uint64_t from = procs_.count(root) ? procs_.at(root).forked : 0;
    for (const auto& [at, pid] : order) {
      const Proc& p = procs_.at(pid);
      if (at < from) continue;  // an earlier process of a reused pid
      if (pid == root || in.count(p.parent)) {
        in.insert(pid);
        out[pid] = p;
      }
    }
    return out;
  }
  long lost() const { return lost_; }

 private:
  void read() {
    alignas(nlmsghdr) char buf[8192];
    while (!stop_) {
      ssize_t n = ::recv(src_.sock, buf, sizeof buf, 0);
      if (n < 0 && errno == ENOBUFS) {
        lost_++;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (auto* nl = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nl, size_t(n)); nl = NLMSG_NEXT(nl, n)) {
        auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
        if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) continue;
        take(*reinterpret_cast<proc_event*>(cn->data));
      }
    }
  }
  void take(const proc_event& ev) {
    if (ev.what == proc_event::PROC_EVENT_FORK) {
      const auto& f = ev.event_data.fork;
      if (f.child_pid != f.child_tgid) return;  // a thread
      std::lock_guard g(mu_);
      if (!tracked_.count(f.parent_tgid)) return;
      tracked_.insert(f.child_tgid);
      Proc& p = procs_[f.child_tgid];
      p = Proc{};
      p.parent = f.parent_tgid;
      p.forked = ev.timestamp_ns;
    } else if (ev.what == proc_event::PROC_EVENT_EXEC) {
      pid_t pid = ev.event_data.exec.process_tgid;
      {
        std::lock_guard g(mu_);
        if (!tracked_.count(pid)) return;
      }
      std::string cmd = readAt(src_.hostProc, std::to_string(pid) + "/cmdline");
      std::string status = readAt(src_.hostProc, std::to_string(pid) + "/status");
      int uid = -1;
      if (auto u = status.find("\nUid:"); u != std::string::npos) uid = std::atoi(status.c_str() + u + 5);
      std::lock_guard g(mu_);
      auto it = procs_.find(pid);
      if (it == procs_.end()) return;
      it->second.execed = ev.timestamp_ns;
      it->second.argv = split(cmd, std::string(1, '\0'));
      while (!it->second.argv.empty() && it->second.argv.back().empty()) it->second.argv.pop_back();
      it->second.uid = uid;
    } else if (ev.what == proc_event::PROC_EVENT_EXIT) {
      const auto& e = ev.event_data.exit;
      if (e.process_pid != e.process_tgid) return;
      std::lock_guard g(mu_);
      auto it = procs_.find(e.process_tgid);
      if (it != procs_.end()) it->second.exited = ev.timestamp_ns;
      tracked_.erase(e.process_tgid);
    }
  }

  EventSource src_;
  pid_t self_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> lost_{0};
  std::thread reader_;
  std::mutex mu_;
  std::set<pid_t> tracked_;
  std::map<pid_t, Proc> procs_;
};

// ---- Running programs, timed ----

struct Timed {
  pid_t global = 0;  // pid in the initial namespace
  double ms = 0;     // fork to reaped
  int status = -1;
  std::string out;
};

// Runs argv with exactly env (none inherited), standard output collected,
// standard error discarded.
Timed timedRun(const std::vector<std::string>& argv, const std::vector<std::string>& env, int hostProc) {
  Timed r;
  int out[2], info[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(info, O_CLOEXEC) != 0) return r;
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  uint64_t t0 = monoNs();
  pid_t pid = ::fork();
  if (pid == 0) {
    pid_t g = Watch::globalSelf(hostProc);
    (void)!::write(info[1], &g, sizeof g);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(info[1]);
  (void)!::read(info[0], &r.global, sizeof r.global);
  ::close(info[0]);
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.out.append(buf, size_t(n));
  }
  ::close(out[0]);
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  r.ms = double(monoNs() - t0) / 1e6;
  return r;
}

// This process's environment with overrides (as the Sandbox's env).
std::vector<std::string> envWith(const std::map<std::string, std::string>& over) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!over.count(kv.substr(0, kv.find('=')))) out.push_back(kv);
  }
  for (const auto& [k, v] : over)
    if (v != "\x01unset") out.push_back(k + "=" + v);
  return out;
}

bool isProbe(const Proc& p) { return p.argv.size() >= 2 && p.argv[1] == "probe"; }
bool isListing(const Proc& p) {
  if (p.argv.empty()) return false;
  std::string b = p.argv[0].substr(p.argv[0].rfind('/') + 1);
  return b == "iptables" || b == "ip6tables" || b == "ip" || b == "iptables-save";
}
double spanMs(const Proc& p) { return p.exited && p.forked ? double(p.exited - p.forked) / 1e6 : 0; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- The device ----

int envInt(const char* name, int dflt) {
  const char* v = std::getenv(name);
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : dflt;
}

struct RunFigures {
  double wall = 0, prepare = 0, children = 0, listings = 0;
  int probes = 0, lists = 0;
  double floor = 0, floorProbes = 0, floorListings = 0;
};

void benchBody(EventSource src) {
  const int runs = envInt("ZELK_BENCH_RUNS", 5);
  const int degradedRuns = envInt("ZELK_BENCH_DEGRADED", 2);
  Watch watch(src);
  ASSERT_TRUE(watch.ok()) << "process events";

  Sandbox sb([](Settings& s) {
    s.dns_direct = "203.0.113.53";
    s.proxy_mode = "tproxy";
    s.logging = false;
    bench::twoGroupsAndAIGateway(s);
  });
  std::string list = readFileOr(sb.data.file("packages.list"));
  for (const char* p : {"com.group.one 10201", "com.group.two 10202", "com.openai.chatgpt 10300"})
    list += std::string(p) + " 0 /data/x default:targetSdkVersion=34 3003\n";
  writeFileOrDie(sb.data.file("packages.list"), list);

  TempDir dir;
  Internet net(dir);
  // The AI gateway: the stand-in internet's SNI gateway, in the search's pool.
  net.gatewayInPool();
  const std::string endpoints = net.endpoints;
  const std::string kGateway = Internet::kGateway;
  sb.env["ZELK_ENDPOINTS"] = endpoints;
  std::filesystem::create_directories("/data/local/tmp");
  sb.env["ZELK_PROBE_DIR"] = "/data/local/tmp";
  sb.coreFaults(Internet::coreFaults());

  auto r = sb.ctl({"start"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_TRUE(waitFor([&] { return sb.state().check_at > 0; }, 120s)) << "the daemon's own self-test";
  auto gateway = [&] {
    json g;
    if (readJSON(sb.data.file("gateways.json"), g) || !g.is_object() || !g.contains("chatgpt")) return std::string();
    return g["chatgpt"].value("ip", std::string());
  };
  ASSERT_TRUE(waitFor([&] { return gateway() == kGateway; }, 120s)) << "gateway search: " << gateway();

  std::vector<std::string> env = envWith(sb.env);
  const std::string ctl = test::binPath("zelkctl");
  // The floor's program where app uids may run it.
  const std::string floorExe = "/data/local/floor-zelkctl";
  writeFileOrDie(floorExe, readFileOr(ctl), 0755);
  ::chmod(floorExe.c_str(), 0755);
  auto bareProbe = [&](int uid, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--groups=3003,3004", "--inh-caps=-all",
                                     floorExe, "probe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return timedRun(argv, {"PATH=/system/bin", "ZELK_ENDPOINTS=" + endpoints}, src.hostProc);
  };
  // The router has taken the gateway once an AI app leaves through it.
  ASSERT_TRUE(waitFor(
      [&] {
        Timed t = bareProbe(10300, {"203.0.113.53:53", "https://chatgpt.com/cdn-cgi/trace"});
        return t.out.find(std::string("\"ip\":\"") + kGateway + "\"") != std::string::npos;
      },
      60s))
      << "the router does not use the gateway";

  // Probe preparation apart: the copy the probe makes of the program, as it
  // makes it (exclusive create, kernel copy, descriptor through /proc, unlink).
  double prepareMs = 0;
  {
    std::vector<double> v;
    for (int i = 0; i < 9; i++) {
      std::string path = "/data/local/tmp/.bench-prepare";
      uint64_t t0 = monoNs();
      int src = ::open(ctl.c_str(), O_RDONLY | O_CLOEXEC);
      auto [w, err] = createExclusive(path, 0755);
      ASSERT_FALSE(err) << err.msg();
      ASSERT_FALSE(copyFileFd(src, w, path));
      int exe = ::open(("/proc/self/fd/" + std::to_string(w)).c_str(), O_RDONLY | O_CLOEXEC);
      ::close(w);
      ::unlink(path.c_str());
      ::close(exe);
      ::close(src);
      v.push_back(double(monoNs() - t0) / 1e6);
    }
    prepareMs = median(v);
  }
  struct stat st {};
  ::stat(ctl.c_str(), &st);
  std::printf("zelkctl %lld bytes; probe preparation (copy) median %.2f ms\n", (long long)st.st_size, prepareMs);
  std::printf("load before: %s\n", loadavg().c_str());

  // ---- all good ----
  std::vector<RunFigures> figs;
  std::string firstVerdict;
  for (int k = 0; k < runs; k++) {
    Timed t = timedRun({ctl, "selftest"}, env, src.hostProc);
    RunFigures f;
    f.wall = t.ms;
    std::vector<const Proc*> probes, lists;
    auto tree = watch.tree(t.global);
    for (const auto& [pid, p] : tree) {
      if (isProbe(p)) probes.push_back(&p);
      if (isListing(p)) lists.push_back(&p);
    }
    for (const Proc* p : probes) f.children += spanMs(*p);
    for (const Proc* p : lists) f.listings += spanMs(*p);
    f.probes = int(probes.size());
    f.lists = int(lists.size());
    f.prepare = prepareMs * f.probes;
    if (k == 0) {
      firstVerdict = t.out;
      EXPECT_NE(t.out.find("=> Всё работает: туннель и обход ИИ"), std::string::npos) << t.out;
    }
    // The floor: the same probes started directly as their uids, then the
    // same listings, one after another.
    for (const Proc* p : probes) {
      Timed b = bareProbe(p->uid, std::vector<std::string>(p->argv.begin() + 2, p->argv.end()));
      EXPECT_NE(b.out.find("\"trace_ok\":true"), std::string::npos) << b.out;
      f.floorProbes += b.ms;
    }
    for (const Proc* p : lists) {
      std::vector<std::string> argv = p->argv;
      if (!argv.empty() && argv[0].find('/') == std::string::npos) argv[0] = "/usr/sbin/" + argv[0];
      f.floorListings += timedRun(argv, env, src.hostProc).ms;
    }
    f.floor = f.floorProbes + f.floorListings;
    figs.push_back(f);
  }
  std::printf("all good, %d runs; the first one's text:\n%s", runs, firstVerdict.c_str());
  std::printf("run  wall ms  floor ms  ratio | probes: n  prep ms  child ms | listings: n  ms | rest ms | floor: "
              "probes ms  listings ms\n");
  std::vector<double> walls, floors, ratios;
  for (size_t k = 0; k < figs.size(); k++) {
    const auto& f = figs[k];
    double rest = f.wall - f.prepare - f.children - f.listings;
    std::printf("%3zu  %7.0f  %8.0f  %5.2f |        %d  %7.1f  %8.0f |            %d  %3.0f | %7.0f |        %7.0f  "
                "%11.0f\n",
                k + 1, f.wall, f.floor, f.wall / f.floor, f.probes, f.prepare, f.children, f.lists, f.listings, rest,
                f.floorProbes, f.floorListings);
    walls.push_back(f.wall);
    floors.push_back(f.floor);
    ratios.push_back(f.wall / f.floor);
  }
  std::printf("median: wall %.0f ms, floor %.0f ms, ratio %.2f (aim <= 1.5)\n", median(walls), median(floors),
              median(ratios));

  // ---- diag ----
  std::vector<double> diag;
  for (int k = 0; k < runs; k++) {
    Timed d = timedRun({ctl, "diag"}, env, src.hostProc);
    EXPECT_EQ(d.status, 0);
    diag.push_back(d.ms);
  }
  std::printf("diag: median %.0f ms over %d (min %.0f, max %.0f)\n", median(diag), runs,
              *std::min_element(diag.begin(), diag.end()), *std::max_element(diag.begin(), diag.end()));

  // ---- degraded ----
  // The trace pages drop what comes from the device's own address (the
  // direct internet is silent; the node's exit still reaches them), and group
  // Two's app goes around the tunnel, so its probe meets the same silence.
  Internet::sh(net.peer() + "/usr/sbin/iptables -w -I INPUT -s 192.0.2.1 -p tcp --dport 443 -d 203.0.113.1 -j DROP");
  Internet::sh(net.peer() + "/usr/sbin/iptables -w -I INPUT -s 192.0.2.1 -p tcp --dport 443 -d 203.0.113.2 -j DROP");
  const std::string bypass = "/usr/sbin/iptables -w -t mangle -I OUTPUT 1 -m owner --uid-owner 10202 -j ACCEPT";
  // The direct trace as the self-test makes it, here: its chain of time-outs.
  ::setenv("ZELK_ENDPOINTS", endpoints.c_str(), 1);
  setPaths(sb.mod.path, sb.data.path);
  uint64_t d0 = monoNs();
  Trace direct = cfTraceAny(httpClient(false, false, std::chrono::milliseconds(8000), effectiveSettings()));
  const double directChain = double(monoNs() - d0) / 1e6;
  std::printf("direct trace alone: %.1f s (%s)\n", directChain / 1000, direct.err ? direct.err.msg().c_str() : "answered");
  std::vector<double> dwalls, dchains;
  std::string dtext;
  for (int k = 0; k < degradedRuns; k++) {
    // The daemon's periodic check would take the foreign rule away.
    ::kill(sb.pidFile("daemon.pid"), SIGSTOP);
    Internet::sh(bypass);
    Timed t = timedRun({ctl, "selftest"}, env, src.hostProc);
    Internet::sh("/usr/sbin/iptables -w -t mangle -D OUTPUT -m owner --uid-owner 10202 -j ACCEPT");
    ::kill(sb.pidFile("daemon.pid"), SIGCONT);
    // The probes run one after another (the counters around each must see
    // it alone): their spans and the listings make the other chain.
    // The time covered by them (a union of intervals inside the run).
    auto tree = watch.tree(t.global);
    uint64_t from = tree[t.global].forked, to = tree[t.global].exited;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& [pid, p] : tree) {
      if (std::getenv("ZELK_BENCH_VERBOSE"))
        std::printf("  %d <- %d: %.1f ms, %s\n", pid, p.parent, spanMs(p), join(p.argv, " ").c_str());
      if ((isProbe(p) || isListing(p)) && p.exited)
        spans.emplace_back(std::max(p.forked, from), std::min(p.exited, to ? to : p.exited));
    }
    std::sort(spans.begin(), spans.end());
    double chain = 0;
    uint64_t reach = 0;
    for (auto [a, b] : spans) {
      a = std::max(a, reach);
      if (b > a) chain += double(b - a) / 1e6;
      reach = std::max(reach, b);
    }
    std::printf("degraded run %d: wall %.1f s, probes and listings %.1f s\n", k + 1, t.ms / 1000, chain / 1000);
    dwalls.push_back(t.ms);
    dchains.push_back(chain);
    dtext = t.out;
  }
  const double probeChain = median(dchains);
  std::printf("degraded (direct internet silent, group Two silent), %d runs; the last one's text:\n%s", degradedRuns,
              dtext.c_str());
  std::printf("degraded: wall median %.1f s; chains: direct trace %.1f s, probes and listings in sequence %.1f s; "
              "longest %.1f s, sum %.1f s (all-good wall %.1f s besides)\n",
              median(dwalls) / 1000, directChain / 1000, probeChain / 1000,
              std::max(directChain, probeChain) / 1000, (directChain + probeChain) / 1000, median(walls) / 1000);
  std::printf("process events lost: %ld\nload after: %s\n", watch.lost(), loadavg().c_str());
  std::fflush(stdout);
}

TEST(SelfTestBench, WallTimeAgainstTheFloor) {
  ZELK_REQUIRE_ROOT();
  EventSource src = subscribe();
  ASSERT_GE(src.sock, 0) << "process events connector: " << std::strerror(errno);
  NsOptions o;
  o.tmpfsData = true;
  o.ownPids = true;
  inNamespaces([src] { benchBody(src); }, o);
  ::close(src.sock);
  ::close(src.hostProc);
}

}  // namespace
}  // namespace zelk

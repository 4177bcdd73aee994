// Daemon benchmarks, run as root in a private network + mount namespace of
// their own with the stand-in core (nothing on the host is touched):
//   idle:   CPU share and resident memory of the daemon process while it
//           supervises a running core (aim: <= 0.2 % CPU, <= 4 MiB RSS);
//   reload: time from SIGUSR1 to the new gen in state.json (light reload);
//   stream: `zelkctl stream` read for a while next to the running daemon:
//           its CPU share of one core and its resident memory (first, last,
//           maximum) sampled every 10 s, to show that it stays flat;
//   jobs:   the daemon with every periodic job active (tproxy, two app
//           groups, AI through gateways, network check, failure-triggered
//           and due subscription updates) next to the same daemon built
//           without its periodic jobs (bench_zelkctl_nojobs), both at the
//           same time, each in namespaces of its own: CPU, RSS, forks and
//           threads per minute, and which job each fork came from. Forks
//           are seen through the kernel's process events connector.
// Usage: bench_daemon <zelkctl> <fakecore.py> [idle seconds, default 600] [reloads, default 10]
//        bench_daemon <zelkctl> <fakecore.py> stream [seconds, default 900]
//        bench_daemon <zelkctl> <fakecore.py> jobs <zelkctl without jobs> [seconds, default 600]
#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "controller/core/daemon_state.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"

using namespace std::chrono_literals;
using zelk::Settings;
using zelk::bench::loadavg;
using zelk::bench::monoNs;

namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& p, const std::string& text, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// utime + stime of a process in clock ticks.
long long cpuTicks(pid_t pid) {
  std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto p = st.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(st.substr(p + 2));
  std::string f;
  long long ut = 0, stt = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) ut = std::atoll(f.c_str());
    if (i == 15) stt = std::atoll(f.c_str());
  }
  return ut + stt;
}

long rssKiB(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct StreamSample {
  double at = 0;       // seconds since the stream started
  long long ticks = 0;  // utime + stime so far
  long rss = 0;         // KiB
};

// Runs `zelkctl stream` with its output on a pipe that a thread drains, for
// the given seconds (or until it ends by itself), sampling it every 10 s.
int benchStream(const std::string& ctl, int seconds) {
  long hz = ::sysconf(_SC_CLK_TCK);
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    return 1;
  }
  std::printf("load before: %s\n", loadavg().c_str());
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(ctl.c_str(), ctl.c_str(), "stream", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::atomic<long> lines{0}, statusLines{0}, okLines{0};
  std::thread reader([&] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t r = ::read(fds[0], chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      buf.append(chunk, size_t(r));
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        ++lines;
        if (line.rfind("{\"s\":", 0) == 0) ++statusLines;
        if (line.find("\"ok\":true") != std::string::npos) ++okLines;
      }
    }
    ::close(fds[0]);
  });
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

  std::vector<StreamSample> samples;
  // The first sample once the program has started up (its own loading is
  // not part of the steady state).
  std::this_thread::sleep_for(1s);
  samples.push_back({since(), cpuTicks(pid), rssKiB(pid)});
  bool ended = false;
  int status = 0;
  struct rusage ru {};
  while (!ended && since() < seconds) {
    auto next = start + std::chrono::seconds(std::min(10 * int(samples.size()), seconds));
    while (!ended && std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(200ms);
      ended = ::wait4(pid, &status, WNOHANG, &ru) == pid;
    }
    if (ended) break;
    StreamSample s{since(), cpuTicks(pid), rssKiB(pid)};
    if (s.ticks < 0 || s.rss < 0) continue;
    samples.push_back(s);
  }
  double endAt = since();
  long long total = 0;
  if (!ended) {
    total = cpuTicks(pid);
    ::kill(pid, SIGTERM);
    ::wait4(pid, &status, 0, &ru);
  } else {
    total = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * hz + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * hz / 1000000;
  }
  reader.join();
  std::string loadAfter = loadavg();

  const StreamSample& first = samples.front();
  long maxRss = 0;
  for (const auto& s : samples) maxRss = std::max(maxRss, s.rss);
  double steady = endAt - first.at;
  std::printf("stream %.0f s (%s), %ld lines (%ld with status, %ld with ok traffic)\n", endAt,
              ended ? "ended by itself" : "stopped by the benchmark", lines.load(), statusLines.load(), okLines.load());
  std::printf("stream cpu: %.3f %% of one core over %.0f s after start-up (%lld ticks), %.3f %% including start-up "
              "(%lld ticks)\n",
              steady > 0 ? 100.0 * double(total - first.ticks) / double(hz) / steady : 0.0, steady,
              total - first.ticks, 100.0 * double(total) / double(hz) / endAt, total);
  std::printf("stream rss: first %ld KiB, last %ld KiB, max %ld KiB (%zu samples every 10 s)\n", first.rss,
              samples.back().rss, maxRss, samples.size());
  std::printf("samples (s: cpu ticks in the interval, rss KiB):");
  for (size_t i = 0; i < samples.size(); ++i)
    std::printf(" %.0f:%lld/%ld", samples[i].at, i ? samples[i].ticks - samples[i - 1].ticks : samples[i].ticks,
                samples[i].rss);
  std::printf("\nload after: %s\n", loadAfter.c_str());
  return 0;
}

// A device on the stand-in core in the current (private) namespaces: data
// and module directories under a fresh /tmp directory, the stand-in core as
// sing-box, one socks node, tunnel on, and the daemon started by `zelkctl
// start`. allJobs turns on every setting a periodic job depends on.
struct Device {
  std::string root, data;
  pid_t daemon = 0;
};

bool setupDevice(const std::string& ctl, const std::string& core, bool allJobs, Device& dev) {
  char tmpl[] = "/tmp/zelk-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return false;
  }
  dev.root = tmpl;
  dev.data = dev.root + "/data";
  std::string data = dev.data, mod = dev.root + "/module";
  for (auto d : {data, mod, data + "/bin", data + "/run", data + "/logs"}) ::mkdir(d.c_str(), 0700);
  put(data + "/bin/sing-box", slurp(core), 0755);
  put(mod + "/module.prop", "id=Zelkarn\ndescription=x\n");
  std::string pkgs = "com.test.app 10123 0 /data/user/0/com.test.app default 3003\n";
  if (allJobs)
    pkgs +=
        "com.group.one 10201 0 /data/user/0/com.group.one default 3003\n"
        "com.group.two 10202 0 /data/user/0/com.group.two default 3003\n"
        "com.openai.chatgpt 10300 0 /data/user/0/com.openai.chatgpt default 3003\n";
  put(data + "/packages.list", pkgs);
  ::setenv("ZELK_DATA", data.c_str(), 1);
  ::setenv("ZELK_MODDIR", mod.c_str(), 1);
  ::setenv("ZELK_NO_CGROUP", "1", 1);
  ::setenv("ZELK_PKGLIST", (data + "/packages.list").c_str(), 1);
  if (allJobs) {
    // Every outside address of the gateway search on loopback, where nothing
    // answers: the search fails at once and is repeated every 3 minutes.
    std::string eps = dev.root + "/endpoints.json";
    put(eps,
        R"({"doh_urls":["https://127.0.0.53/dns-query"],"dns_bootstrap":["127.0.0.54"],)"
        R"("smartdns_plain":["127.0.0.54"],"dns_exclude":"127.0.0.55","gw_pool":[],"dns_fallback":["127.0.0.54:53"]})");
    ::chmod(dev.root.c_str(), 0755);
    ::setenv("ZELK_ENDPOINTS", eps.c_str(), 1);
  }
  zelk::setPaths(mod, data);
  Settings s = zelk::defaultSettings();
  s.settings_version = 6;
  s.clash_secret = "0123456789abcdef0123456789abcdef";
  s.tunnel_on = true;
  s.apps = {"com.test.app"};
  s.ai_enabled = false;
  s.sub_update_on_fail = false;
  if (allJobs) {
    s.proxy_mode = "tproxy";
    s.app_mode = "whitelist";
    s.tunnel_net = "wifi";
    s.sub_update_on_fail = true;
    zelk::bench::twoGroupsAndAIGateway(s);
  }
  if (zelk::Error err = zelk::saveSettings(s)) {
    std::fprintf(stderr, "settings: %s\n", err.msg().c_str());
    return false;
  }
  zelk::Node n;
  n.id = "0123456789ab";
  n.name = "bench";
  n.type = "socks";
  n.server = "127.0.0.1";
  n.port = 1080;
  n.engine = "sing-box";
  n.singbox = R"({"type":"socks","server":"127.0.0.1","server_port":1080})";
  n.sb_kind = "outbound";
  if (zelk::Error err = zelk::saveNodes({n})) {
    std::fprintf(stderr, "nodes: %s\n", err.msg().c_str());
    return false;
  }
  if (sh(ctl + " start >/dev/null") != 0) {
    std::fprintf(stderr, "start failed: %s\n", slurp(data + "/logs/zelkctl.log").c_str());
    return false;
  }
  dev.daemon = pid_t(std::atoi(slurp(data + "/run/daemon.pid").c_str()));
  return dev.daemon > 0;
}

// Goes on in new network, mount and pid namespaces (loopback up, /proc of
// its own): the daemon's search for stray processes then sees only
// this benchmark's, and whatever is left running ends with it. The caller
// waits in the old namespaces and leaves with the child's exit status.
// False (in the caller) when the namespaces could not be made.
bool privateNamespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) {
    std::perror("unshare (needs root)");
    return false;
  }
  std::fflush(nullptr);
  pid_t inner = ::fork();
  if (inner < 0) {
    std::perror("fork");
    return false;
  }
  if (inner > 0) {
    int st = 0;
    while (::waitpid(inner, &st, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
  }
  ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  ::umount2("/proc", MNT_DETACH);
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::perror("mount /proc");
    ::_exit(1);
  }
  sh("ip link set lo up");
  // The benchmark goes on as pid 2: a program it starts must not see pid 1
  // as its parent (`zelkctl stream` takes that for being orphaned).
  std::fflush(nullptr);
  pid_t body = ::fork();
  if (body < 0) ::_exit(1);
  if (body > 0) {
    int st = 0;
    while (::waitpid(body, &st, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
  }
  return true;
}

// ---- jobs: process events of the daemons ----

// One process created by a watched daemon itself (not by its children).
struct Spawn {
  int side = 0;
  uint64_t at = 0;  // CLOCK_MONOTONIC ns
  pid_t pid = 0;
  std::string cmd;  // its command line after exec, "" when not seen
};

// Watches the kernel's process events (fork, exec, exit) of every process and
// keeps those of the watched daemons and their descendants.
class ProcWatch {
 public:
  bool open() {
    fd_ = zelk::bench::procEventsSocket();
    if (fd_ < 0) return false;
    reader_ = std::thread([this] {
      // Read at once, before short-lived children end and lose their
      // command lines (as root; otherwise at the usual priority).
      sched_param sp{};
      sp.sched_priority = 1;
      (void)!::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp);
      read();
    });
    return true;
  }
  // Watches daemon and its descendants (those it has now and all it makes).
  void watch(pid_t daemon, int side) {
    std::lock_guard g(mu_);
    daemons_[daemon] = side;
    addTreeLocked(daemon, side);
  }
  void stop() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  struct Counts {
    long forks = 0, treeForks = 0, threads = 0;
  };
  // Counts of side between two CLOCK_MONOTONIC ns times, and its daemon's
  // own forks in that time.
  Counts counts(int side, uint64_t from, uint64_t to, std::vector<Spawn>* spawns) {
    std::lock_guard g(mu_);
    Counts c;
    for (const auto& [at, s] : forks_)
      if (at >= from && at < to && s.first == side) (s.second ? c.forks : c.treeForks)++;
    for (const auto& [at, s] : threads_)
      if (at >= from && at < to && s == side) c.threads++;
    c.treeForks += c.forks;
    if (spawns)
      for (const auto& sp : spawns_)
        if (sp.side == side && sp.at >= from && sp.at < to) spawns->push_back(sp);
    return c;
  }
  long dropped() const { return dropped_; }

 private:
  // The side of a process; -1 when it is none of the watched.
  int sideOfLocked(pid_t tgid) {
    auto it = sideOf_.find(tgid);
    return it == sideOf_.end() ? -1 : it->second;
  }
  // A process and everything below it, as they are now.
  void addTreeLocked(pid_t pid, int side, int depth = 0) {
    sideOf_[pid] = side;
    if (depth > 16) return;
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return;
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/children"));
      for (pid_t c; in >> c;) addTreeLocked(c, side, depth + 1);
    }
    ::closedir(d);
  }
  void read() {
    alignas(nlmsghdr) char buf[8192];
    while (!stop_) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == ENOBUFS) {
        dropped_++;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (auto* nl = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nl, size_t(n)); nl = NLMSG_NEXT(nl, n)) {
        auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
        if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) continue;
        auto* ev = reinterpret_cast<proc_event*>(cn->data);
        take(*ev);
      }
    }
  }
  void take(const proc_event& ev) {
    std::lock_guard g(mu_);
    if (ev.what == proc_event::PROC_EVENT_FORK) {
      const auto& f = ev.event_data.fork;
      // A new thread's parent is its process's parent: it is known by its
      // process.
      if (f.child_pid != f.child_tgid) {
        int side = sideOfLocked(f.child_tgid);
        if (side >= 0) threads_.emplace_back(ev.timestamp_ns, side);
        return;
      }
      int side = sideOfLocked(f.parent_tgid);
      if (side < 0) return;
      sideOf_[f.child_tgid] = side;
      bool direct = daemons_.count(f.parent_tgid) > 0;
      forks_.emplace_back(ev.timestamp_ns, std::make_pair(side, direct));
      if (direct) {
        pending_[f.child_tgid] = spawns_.size();
        spawns_.push_back({side, ev.timestamp_ns, f.child_tgid, ""});
      }
    } else if (ev.what == proc_event::PROC_EVENT_EXEC) {
      const auto& e = ev.event_data.exec;
      auto it = pending_.find(e.process_tgid);
      if (it == pending_.end()) return;
      std::string cmd = slurp("/proc/" + std::to_string(e.process_tgid) + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.empty()) {
        // Ended already: a process not yet reaped still has its name.
        std::string st = slurp("/proc/" + std::to_string(e.process_tgid) + "/stat");
        auto open = st.find('('), close = st.rfind(')');
        cmd = open != std::string::npos && close > open ? "? (" + st.substr(open + 1, close - open - 1) + ")" : "?";
      }
      spawns_[it->second].cmd = cmd;
      pending_.erase(it);
    } else if (ev.what == proc_event::PROC_EVENT_EXIT) {
      const auto& e = ev.event_data.exit;
      if (e.process_pid != e.process_tgid) return;
      pending_.erase(e.process_tgid);
      if (!daemons_.count(e.process_tgid)) sideOf_.erase(e.process_tgid);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> dropped_{0};
  std::thread reader_;
  std::mutex mu_;
  std::map<pid_t, int> sideOf_, daemons_;
  std::vector<std::pair<uint64_t, std::pair<int, bool>>> forks_;  // at, (side, by the daemon itself)
  std::vector<std::pair<uint64_t, int>> threads_;
  std::vector<Spawn> spawns_;
  std::map<pid_t, size_t> pending_;  // spawned, exec not seen yet
};

// The periodic job a daemon's child process belongs to, from its command line.
std::string jobOf(const std::string& cmd) {
  auto has = [&](const char* t) { return cmd.find(t) != std::string::npos; };
  if (has("route get")) return "network check (ip route get)";
  if (has("-nvxL ZELK_APP")) return "UDP / fake-IP counters (ZELK_APP)";
  if (has("-nvxL ZELK_PRE")) return "UDP counters (ZELK_PRE)";
  if (has("-t filter -S")) return "rules check: foreign loopback rules (filter -S)";
  if (has(" -C ") || has("rule show")) return "rules check: hooks present (-C, ip rule)";
  return "other: " + cmd;
}

// utime+stime and cutime+cstime (waited-for children) of a process.
std::pair<long long, long long> cpuWithChildren(pid_t pid) {
  std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto p = st.rfind(')');
  if (p == std::string::npos) return {-1, -1};
  std::istringstream in(st.substr(p + 2));
  std::string f;
  long long own = 0, kids = 0;
  for (int i = 3; i <= 17 && in >> f; ++i) {
    if (i == 14 || i == 15) own += std::atoll(f.c_str());
    if (i == 16 || i == 17) kids += std::atoll(f.c_str());
  }
  return {own, kids};
}

// The pid in this benchmark's pid namespace of process `local` of the pid
// namespace that process `inside` is in; 0 when there is none.
pid_t globalPid(pid_t inside, pid_t local) {
  auto nsOf = [](pid_t p) {
    char buf[128] = {0};
    ssize_t n = ::readlink(("/proc/" + std::to_string(p) + "/ns/pid").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  };
  std::string ns = nsOf(inside);
  if (ns.empty()) return 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (auto* e = ::readdir(d)) {
    pid_t p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::istringstream in(slurp("/proc/" + std::to_string(p) + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("NSpid:", 0) != 0) continue;
      std::istringstream ids(line.substr(6));
      std::vector<pid_t> v;
      for (pid_t x; ids >> x;) v.push_back(x);
      if (v.size() >= 2 && v.back() == local && nsOf(p) == ns) found = p;
      break;
    }
    if (found) break;
  }
  ::closedir(d);
  return found;
}

// The first child of a process (0 when none).
pid_t firstChild(pid_t pid) {
  std::string s = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  return pid_t(std::atoi(slurp(s).c_str()));
}

// One side of the jobs benchmark in a child process with namespaces of its
// own: reports "<daemon pid> <data dir>" on report, then waits until done
// closes, stops the daemon and removes its files.
pid_t startSide(const std::string& ctl, const std::string& core, bool allJobs, int& report, int& done) {
  int up[2], down[2];
  if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(up[1]);
    ::close(down[0]);
    report = up[0];
    done = down[1];
    return pid;
  }
  // Only its own ends stay open, so each side sees the end of its own pipe
  // (also when the benchmark dies).
  for (int fd = 3; fd < 1024; fd++)
    if (fd != up[1] && fd != down[0]) ::close(fd);
  Device dev;
  std::string line = "0 -\n";
  // From here on pid 1 of namespaces of its own.
  bool ok = privateNamespaces() && setupDevice(ctl, core, allJobs, dev);
  if (ok) line = std::to_string(dev.daemon) + " " + dev.data + "\n";
  (void)!::write(up[1], line.data(), line.size());
  char c;
  while (::read(down[0], &c, 1) < 0 && errno == EINTR) {
  }
  if (!dev.root.empty()) {
    sh(ctl + " stop >/dev/null");
    sh("rm -rf " + dev.root);
  }
  ::_exit(ok ? 0 : 1);
}

struct SideFigures {
  double cpu = 0, cpuKids = 0;  // % of one core
  long rssFirst = 0, rssLast = 0, rssMax = 0;
  ProcWatch::Counts counts;
  std::vector<Spawn> spawns;
};

std::string ratio(double on, double off) {
  if (off <= 0) return on <= 0 ? "— (both 0)" : "— (off is 0)";
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", on / off);
  return b;
}

int benchJobs(const std::string& ctl, const std::string& ctlNoJobs, const std::string& core, int seconds) {
  ProcWatch watch;
  if (!watch.open()) {
    std::perror("process events connector (needs root)");
    return 1;
  }
  const char* names[2] = {"jobs on", "jobs off"};
  int report[2], done[2];
  pid_t kids[2];
  kids[0] = startSide(ctl, core, true, report[0], done[0]);
  kids[1] = startSide(ctlNoJobs, core, true, report[1], done[1]);
  pid_t daemon[2] = {0, 0};
  std::string data[2];
  for (int i = 0; i < 2; i++) {
    char buf[512] = {0};
    ssize_t n = kids[i] > 0 ? ::read(report[i], buf, sizeof buf - 1) : -1;
    std::istringstream in(std::string(buf, n > 0 ? size_t(n) : 0));
    pid_t local = 0;
    in >> local >> data[i];
    // The side's first child is pid 1 of its namespaces.
    if (local > 0) daemon[i] = globalPid(firstChild(kids[i]), local);
    if (daemon[i] > 0) watch.watch(daemon[i], i);
  }
  auto endSides = [&] {
    for (int i = 0; i < 2; i++) {
      if (kids[i] <= 0) continue;
      ::close(done[i]);
      ::waitpid(kids[i], nullptr, 0);
    }
    watch.stop();
  };
  if (daemon[0] <= 0 || daemon[1] <= 0) {
    std::fprintf(stderr, "a daemon did not start\n");
    endSides();
    return 1;
  }
  // The start-up work is not idle: the self-test after the start and the
  // first gateway search end first.
  auto warm = std::chrono::steady_clock::now();
  auto published = [&] {
    auto st = nlohmann::json::parse(slurp(data[0] + "/run/state.json"), nullptr, false);
    return st.is_object() && st.value("check_at", int64_t(0)) > 0;
  };
  while (!published() && std::chrono::steady_clock::now() - warm < 180s)
    std::this_thread::sleep_for(500ms);
  std::this_thread::sleep_for(5s);
  std::printf("warm-up %.0f s (start-up self-test %s)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - warm).count(),
              published() ? "published" : "not published after 180 s");
  std::printf("load before: %s\n", loadavg().c_str());
  std::fflush(stdout);

  long hz = ::sysconf(_SC_CLK_TCK);
  SideFigures fig[2];
  std::pair<long long, long long> cpu0[2];
  for (int i = 0; i < 2; i++) {
    cpu0[i] = cpuWithChildren(daemon[i]);
    fig[i].rssFirst = fig[i].rssMax = rssKiB(daemon[i]);
  }
  uint64_t from = monoNs();
  auto start = std::chrono::steady_clock::now();
  for (int k = 1; std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds); k++) {
    std::this_thread::sleep_until(start + std::chrono::seconds(std::min(10 * k, seconds)));
    for (int i = 0; i < 2; i++) {
      long r = rssKiB(daemon[i]);
      if (r > 0) fig[i].rssLast = r;
      fig[i].rssMax = std::max(fig[i].rssMax, r);
    }
  }
  uint64_t to = monoNs();
  double secs = double(to - from) / 1e9;
  for (int i = 0; i < 2; i++) {
    auto c = cpuWithChildren(daemon[i]);
    fig[i].cpu = 100.0 * double(c.first - cpu0[i].first) / double(hz) / secs;
    fig[i].cpuKids = 100.0 * double(c.first + c.second - cpu0[i].first - cpu0[i].second) / double(hz) / secs;
  }
  std::string loadAfter = loadavg();
  std::this_thread::sleep_for(1s);  // the last exec events
  for (int i = 0; i < 2; i++) fig[i].counts = watch.counts(i, from, to, &fig[i].spawns);
  long dropped = watch.dropped();
  endSides();

  double mins = secs / 60;
  std::printf("idle %.0f s, both daemons at the same time\n", secs);
  for (int i = 0; i < 2; i++) {
    const auto& f = fig[i];
    std::printf("%-8s cpu %.3f %% of one core (%.3f %% with its children), rss first %ld KiB, last %ld KiB, max %ld "
                "KiB, forks %.2f/min (%.2f/min in its whole tree), threads started %.2f/min\n",
                names[i], f.cpu, f.cpuKids, f.rssFirst, f.rssLast, f.rssMax, double(f.counts.forks) / mins,
                double(f.counts.treeForks) / mins, double(f.counts.threads) / mins);
  }
  std::printf("ratio on/off: cpu %s, cpu with children %s, rss last %s, rss max %s, forks %s, threads %s\n",
              ratio(fig[0].cpu, fig[1].cpu).c_str(), ratio(fig[0].cpuKids, fig[1].cpuKids).c_str(),
              ratio(double(fig[0].rssLast), double(fig[1].rssLast)).c_str(),
              ratio(double(fig[0].rssMax), double(fig[1].rssMax)).c_str(),
              ratio(double(fig[0].counts.forks), double(fig[1].counts.forks)).c_str(),
              ratio(double(fig[0].counts.threads), double(fig[1].counts.threads)).c_str());

  // The daemon's own forks by job, and the ticks (forks less than 1 s apart)
  // that forked.
  for (int i = 0; i < 2; i++) {
    const auto& sp = fig[i].spawns;
    std::map<std::string, long> byJob;
    for (const auto& s : sp) byJob[jobOf(s.cmd)]++;
    // Ticks: forks less than 1 s apart. A tick none of whose forks is known
    // as a periodic job's forked with nothing due (as far as can be told: a
    // command line is unreadable when its process has already ended).
    long ticks = 0, unexplained = 0;
    for (size_t k = 0; k < sp.size();) {
      size_t e = k + 1;
      while (e < sp.size() && sp[e].at - sp[e - 1].at <= 1000000000ULL) e++;
      ticks++;
      bool known = false;
      for (size_t j = k; j < e; j++) known = known || jobOf(sp[j].cmd).rfind("other: ", 0) != 0;
      if (!known) unexplained++;
      k = e;
    }
    std::printf("%s: %zu forks by the daemon in %ld ticks of about %.0f (%.2f forking ticks/min); by job:\n", names[i],
                sp.size(), ticks, secs / 2, double(ticks) / mins);
    for (const auto& [job, n] : byJob) std::printf("  %6.2f/min  %s\n", double(n) / mins, job.c_str());
    std::printf("  ticks whose forks belong to no periodic job: %ld\n", unexplained);
  }
  std::printf("process events lost: %ld\n", dropped);
  std::printf("load after: %s\n", loadAfter.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <zelkctl> <fakecore.py> [idle seconds] [reloads]\n"
                 "       %s <zelkctl> <fakecore.py> stream [seconds]\n"
                 "       %s <zelkctl> <fakecore.py> jobs <zelkctl without jobs> [seconds]\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  std::string ctl = argv[1], core = argv[2];
  std::string mode = argc > 3 ? argv[3] : "";
  if (mode == "jobs") {
    if (argc < 5) {
      std::fprintf(stderr, "jobs needs the daemon built without jobs (bench_zelkctl_nojobs)\n");
      return 2;
    }
    int secs = argc > 5 ? std::atoi(argv[5]) : 600;
    if (secs <= 0) {
      std::fprintf(stderr, "bad duration\n");
      return 2;
    }
    return benchJobs(ctl, argv[4], core, secs);
  }
  bool streamMode = mode == "stream";
  int streamSecs = streamMode && argc > 4 ? std::atoi(argv[4]) : 900;
  int idle = !streamMode && argc > 3 ? std::atoi(argv[3]) : 600;
  int reloads = !streamMode && argc > 4 ? std::atoi(argv[4]) : 10;
  if (streamSecs <= 0 || idle < 0 || reloads < 0) {
    std::fprintf(stderr, "bad duration or count\n");
    return 2;
  }
  if (!privateNamespaces()) return 1;
  Device dev;
  if (!setupDevice(ctl, core, false, dev)) return 1;
  pid_t daemon = dev.daemon;
  if (streamMode) {
    long long d0 = cpuTicks(daemon);
    auto t = std::chrono::steady_clock::now();
    int rc = benchStream(ctl, streamSecs);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    std::printf("daemon meanwhile: cpu %.3f %%, rss %ld KiB\n",
                100.0 * double(cpuTicks(daemon) - d0) / double(::sysconf(_SC_CLK_TCK)) / secs, rssKiB(daemon));
    sh(ctl + " stop >/dev/null");
    sh("rm -rf " + dev.root);
    return rc;
  }
  long hz = ::sysconf(_SC_CLK_TCK);

  // Idle: CPU over the interval, RSS sampled every second (maximum kept).
  long long t0 = cpuTicks(daemon);
  long maxRss = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < idle; ++i) {
    std::this_thread::sleep_for(1s);
    maxRss = std::max(maxRss, rssKiB(daemon));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long used = cpuTicks(daemon) - t0;
  std::printf("idle %.0f s: cpu %.3f %% (%lld ticks), max rss %ld KiB\n", secs, 100.0 * double(used) / hz / secs,
              used, maxRss);

  // Light reload latency.
  double sum = 0, worst = 0;
  for (int i = 0; i < reloads; ++i) {
    int64_t gen = zelk::readState().gen;
    auto t = std::chrono::steady_clock::now();
    ::kill(daemon, SIGUSR1);
    while (zelk::readState().gen == gen) std::this_thread::sleep_for(1ms);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    sum += ms;
    worst = std::max(worst, ms);
  }
  if (reloads > 0) std::printf("light reload: mean %.1f ms, worst %.1f ms over %d\n", sum / reloads, worst, reloads);

  sh(ctl + " stop >/dev/null");
  sh("rm -rf " + dev.root);
  return 0;
}

// Daemon benchmarks, run as root in a private network + mount namespace of
// their own with the stand-in core (nothing on the host is touched):
//   idle:   CPU share and resident memory of the daemon process while it
//           supervises a running core (aim: <= 0.2 % CPU, <= 4 MiB RSS);
//   reload: time from SIGUSR1 to the new gen in state.json (light reload);
//   stream: `zelkctl stream` read for a while next to the running daemon:
//           its CPU share of one core and its resident memory (first, last,
//           maximum) sampled every 10 s, to show that it stays flat.
// Usage: bench_daemon <zelkctl> <fakecore.py> [idle seconds, default 600] [reloads, default 10]
//        bench_daemon <zelkctl> <fakecore.py> stream [seconds, default 900]
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/core/daemon_state.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"

using namespace std::chrono_literals;
using zelk::Settings;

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

std::string loadavg() {
  std::string l = slurp("/proc/loadavg");
  while (!l.empty() && l.back() == '\n') l.pop_back();
  return l;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <zelkctl> <fakecore.py> [idle seconds] [reloads]\n"
                 "       %s <zelkctl> <fakecore.py> stream [seconds]\n",
                 argv[0], argv[0]);
    return 2;
  }
  std::string ctl = argv[1], core = argv[2];
  bool streamMode = argc > 3 && std::string(argv[3]) == "stream";
  int streamSecs = streamMode && argc > 4 ? std::atoi(argv[4]) : 900;
  int idle = !streamMode && argc > 3 ? std::atoi(argv[3]) : 600;
  int reloads = !streamMode && argc > 4 ? std::atoi(argv[4]) : 10;
  if (streamSecs <= 0 || idle < 0 || reloads < 0) {
    std::fprintf(stderr, "bad duration or count\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::perror("unshare (needs root)");
    return 1;
  }
  ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  sh("ip link set lo up");

  char tmpl[] = "/tmp/zelk-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string data = root + "/data", mod = root + "/module";
  for (auto d : {data, mod, data + "/bin", data + "/run", data + "/logs"}) ::mkdir(d.c_str(), 0700);
  put(data + "/bin/sing-box", slurp(core), 0755);
  put(mod + "/module.prop", "id=Zelkarn\ndescription=x\n");
  put(data + "/packages.list", "com.test.app 10123 0 /data/user/0/com.test.app default 3003\n");
  ::setenv("ZELK_DATA", data.c_str(), 1);
  ::setenv("ZELK_MODDIR", mod.c_str(), 1);
  ::setenv("ZELK_NO_CGROUP", "1", 1);
  ::setenv("ZELK_PKGLIST", (data + "/packages.list").c_str(), 1);
  zelk::setPaths(mod, data);
  Settings s = zelk::defaultSettings();
  s.settings_version = 6;
  s.clash_secret = "0123456789abcdef0123456789abcdef";
  s.tunnel_on = true;
  s.apps = {"com.test.app"};
  s.ai_enabled = false;
  s.sub_update_on_fail = false;
  if (zelk::Error err = zelk::saveSettings(s)) {
    std::fprintf(stderr, "settings: %s\n", err.msg().c_str());
    return 1;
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
    return 1;
  }

  if (sh(ctl + " start >/dev/null") != 0) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  pid_t daemon = pid_t(std::atoi(slurp(data + "/run/daemon.pid").c_str()));
  if (streamMode) {
    long long d0 = cpuTicks(daemon);
    auto t = std::chrono::steady_clock::now();
    int rc = benchStream(ctl, streamSecs);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    std::printf("daemon meanwhile: cpu %.3f %%, rss %ld KiB\n",
                100.0 * double(cpuTicks(daemon) - d0) / double(::sysconf(_SC_CLK_TCK)) / secs, rssKiB(daemon));
    sh(ctl + " stop >/dev/null");
    sh("rm -rf " + root);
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
  sh("rm -rf " + root);
  return 0;
}

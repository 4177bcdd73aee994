// Daemon benchmarks, run as root in a private network + mount namespace of
// their own with the stand-in core (nothing on the host is touched):
//   idle:   CPU share and resident memory of the daemon process while it
//           supervises a running core (aim: <= 0.2 % CPU, <= 4 MiB RSS);
//   reload: time from SIGUSR1 to the new gen in state.json (light reload).
// Usage: bench_daemon <zelkctl> <fakecore.py> [idle seconds, default 600] [reloads, default 10]
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <zelkctl> <fakecore.py> [idle seconds] [reloads]\n", argv[0]);
    return 2;
  }
  std::string ctl = argv[1], core = argv[2];
  int idle = argc > 3 ? std::atoi(argv[3]) : 600;
  int reloads = argc > 4 ? std::atoi(argv[4]) : 10;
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
  zelk::saveSettings(s);
  zelk::Node n;
  n.id = "0123456789ab";
  n.name = "bench";
  n.type = "socks";
  n.server = "127.0.0.1";
  n.port = 1080;
  n.engine = "sing-box";
  n.singbox = R"({"type":"socks","server":"127.0.0.1","server_port":1080})";
  n.sb_kind = "outbound";
  zelk::saveNodes({n});

  if (sh(ctl + " start >/dev/null") != 0) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  pid_t daemon = pid_t(std::atoi(slurp(data + "/run/daemon.pid").c_str()));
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

// Process start-up of the controller: wall time of `zelkctl version`, of
// `zelkctl status` and of the API's status and tick (base64, as the bridge
// sends it) with no daemon, on an empty catalogue and on one of 5,000 nodes
// of real subscription size; then the tick against a stand-in daemon and
// core. Prints the median, the 90th percentile and the peak RSS of many
// runs; the goals are 1 ms and 5 ms medians on a release build.
// As root the runs happen in a private network namespace (the stand-in core
// takes the fixed loopback port of the real one).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"

extern char** environ;

namespace {

std::string ownDir() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  std::string p = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(".");
  return p.substr(0, p.rfind('/'));
}

long peakKB = 0;  // largest peak RSS of the runs of one measure()

// Starts argv with standard output (and, with quiet, standard error) on
// /dev/null; -1 when it cannot be started.
pid_t spawnQuiet(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A background program with standard streams on /dev/null.
pid_t startBg(const std::vector<std::string>& argv) { return spawnQuiet(argv, true); }

// One run with standard output on /dev/null; returns its wall time in ms.
double runOnce(const std::vector<std::string>& argv) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = spawnQuiet(argv, false);
  if (pid < 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int st;
  struct rusage ru {};
  ::wait4(pid, &st, 0, &ru);
  auto t1 = std::chrono::steady_clock::now();
  peakKB = std::max(peakKB, ru.ru_maxrss);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[1].c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void measure(const char* name, const std::vector<std::string>& argv, int runs, double goal) {
  for (int i = 0; i < 20; i++) runOnce(argv);  // warm caches
  std::vector<double> t;
  peakKB = 0;
  for (int i = 0; i < runs; i++) t.push_back(runOnce(argv));
  std::sort(t.begin(), t.end());
  double med = t[t.size() / 2], p90 = t[t.size() * 9 / 10];
  std::printf("%-34s median %8.3f ms  p90 %8.3f ms  peak RSS %6.1f MB", name, med, p90, peakKB / 1024.0);
  if (goal > 0)
    std::printf("  (goal %.0f ms: %s)", goal, med <= goal ? "met" : "MISSED");
  std::printf("\n");
}

// A nodes.json of n nodes of the size real subscriptions have (about 880
// bytes a node once stored).
void writeCatalogue(const std::string& dataDir, int n) {
  std::vector<zelk::Node> nodes;
  for (int i = 0; i < n; i++) {
    zelk::Node nd;
    char id[16];
    std::snprintf(id, sizeof id, "%012lx", 0x5a5a00000L + i);
    nd.id = id;
    nd.sub_id = "a1b2c3d4";
    nd.name = "🇳🇱 Нидерланды " + std::to_string(i) + " | VLESS Reality | premium";
    nd.type = "vless";
    nd.server = "nl" + std::to_string(i) + ".example-provider.net";
    nd.port = 443;
    nd.engine = "sing-box";
    nd.network = "tcp";
    nd.security = "reality";
    nd.sb_kind = "outbound";
    nd.singbox = R"({"type":"vless","tag":"node)" + std::to_string(i) + R"(","server":")" + nd.server +
                 R"(","server_port":443,"uuid":"3f2b8c1e-9d4a-4b6e-8f1a-2c3d4e5f6a7b","flow":"xtls-rprx-vision",)"
                 R"("packet_encoding":"xudp","tls":{"enabled":true,"server_name":"www.microsoft.com",)"
                 R"("utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,)"
                 R"("public_key":"Zx8Kq2WvT9bYcN3mLpR7sJd4Hf6Ga1Ue0Io5Py8Qw2E","short_id":"a1b2c3d4e5f6"}},)"
                 R"("multiplex":{"enabled":false,"protocol":"h2mux","max_connections":4,"min_streams":4,)"
                 R"("padding":false},"domain_strategy":"prefer_ipv4"})";
    nodes.push_back(std::move(nd));
  }
  std::string text = zelk::nodesToText(nodes);
  FILE* f = std::fopen((dataDir + "/nodes.json").c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::printf("catalogue: %d nodes, %.1f MB\n", n, text.size() / 1048576.0);
}

bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

bool waitPath(const std::string& p, int ms) {
  for (int i = 0; i < ms / 50; i++) {
    if (::access(p.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ctl = argc > 1 ? argv[1] : ownDir() + "/zelkctl";
  char tmpl[] = "/tmp/zelkbench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string base = tmpl;
  ::setenv("ZELK_DATA", (base + "/data").c_str(), 1);
  ::setenv("ZELK_MODDIR", (base + "/mod").c_str(), 1);
  ::setenv("ZELK_NO_CGROUP", "1", 1);
  ::setenv("ZELK_ALLOW_NONROOT", "1", 1);
  bool ownNet = false;
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0)
    ownNet = std::system("ip link set lo up") == 0;
  std::string data = base + "/data";
  zelk::setPaths(base + "/mod", data);
  ::mkdir(data.c_str(), 0700);
  std::string tick = zelk::b64EncodeStd(R"({"cmd":"tick"})");
  std::string status = zelk::b64EncodeStd(R"({"cmd":"status"})");

  measure("floor: /bin/true", {"/bin/true"}, 500, 1);  // what any process start costs here
  measure("zelkctl version", {ctl, "version"}, 500, 1);
  measure("zelkctl status", {ctl, "status"}, 300, 5);
  measure("api tick, empty catalogue", {ctl, "api", tick}, 300, 5);
  measure("api status, empty catalogue", {ctl, "api", status}, 300, 5);
  writeCatalogue(data, 5000);
  measure("api tick, 5000 nodes", {ctl, "api", tick}, 300, 5);
  measure("api status, 5000 nodes", {ctl, "api", status}, 300, 5);

  // A running stand-in daemon and core (the daemon's state says "running").
  std::string fakes = ownDir() + "/../../tests/fakes";
  if (!ownNet) {
    std::printf("tick against a running core: skipped (needs root for a private network namespace)\n");
  } else {
    std::string bin = base + "/corebin";
    ::mkdir(bin.c_str(), 0700);
    if (std::system(("cp '" + fakes + "/fakecore/fakecore.py' '" + bin + "/sing-box'").c_str()) != 0) return 1;
    ::chmod((bin + "/sing-box").c_str(), 0755);
    zelk::Settings st = zelk::loadSettings();
    std::string doc = bin + "/doc.json";
    FILE* f = std::fopen(doc.c_str(), "w");
    std::fprintf(f,
                 R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:17892","secret":"%s"}},)"
                 R"("outbounds":[{"type":"selector","tag":"proxy","outbounds":["node0"]},{"type":"vless","tag":"node0"}]})",
                 st.clash_secret.c_str());
    std::fclose(f);
    f = std::fopen((data + "/run/tags.json").c_str(), "w");
    std::fprintf(f, R"({"0005a5a00000":"node0"})");
    std::fclose(f);
    pid_t core = startBg({bin + "/sing-box", "run", "-c", doc});
    pid_t daemon = startBg({fakes + "/fakedaemon/fakedaemon.py", "zelkctl", "daemon"});
    bool up = waitPath(data + "/run/daemon.pid", 10000);
    // The core is up once its control API answers.
    for (int i = 0; up && i < 200; i++) {
      if (portOpen(17892)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (up) {
      measure("api tick, running core, 5000", {ctl, "api", tick}, 200, 0);
      measure("api status, running core, 5000", {ctl, "api", status}, 200, 0);
    }
    ::kill(core, SIGKILL);
    ::kill(daemon, SIGKILL);
    ::waitpid(core, nullptr, 0);
    ::waitpid(daemon, nullptr, 0);
  }
  std::string rm = "rm -rf '" + base + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}

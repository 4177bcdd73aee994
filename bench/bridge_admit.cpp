// Admission of the bridge's clients under pressure, in a private network
// namespace of its own (as root; the firewall chain off):
//   bench_bridge_admit /path/to/zelkbridge /path/to/stand-in-zelkctl [samples]
// Measures root's time from connect to the first reply ("ping"), median and
// p99, and counts refusals of root:
//   - idle;
//   - while another uid opens, sends on and closes connections to the bridge
//     in a loop from several processes;
//   - while the namespace's socket table holds as many TIME_WAIT entries as
//     the kernel allows, made by another uid's own loopback connections.
// Aim: no refusal of root; p99 under the flood within a few milliseconds of
// idle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const int kPort = 17830;
const uid_t kForeign = 4000;

sockaddr_in endpoint(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void writeFile(const std::string& path, const std::string& text, int mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode_t(mode));
}

// One connect-to-first-reply of root, in milliseconds; < 0 when the bridge
// closed the connection without answering (refused) or did not answer in 10 s.
double rootRoundTrip() {
  auto t0 = Clock::now();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto a = endpoint("127.0.0.1", kPort);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  const char req[] = "{\"cmd\":\"ping\"}\n";
  (void)!::send(s, req, sizeof req - 1, MSG_NOSIGNAL);
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::close(s);
  return got.find("\"ok\":true") != std::string::npos ? ms : -1;
}

void measure(const char* what, int samples) {
  std::vector<double> ms;
  int refused = 0;
  for (int i = 0; i < samples; i++) {
    double t = rootRoundTrip();
    if (t < 0) {
      refused++;
    } else {
      ms.push_back(t);
    }
  }
  std::printf("%-46s median %7.3f ms  p99 %7.3f ms  max %7.3f ms  root refused %d of %d\n", what, pct(ms, 0.5),
              pct(ms, 0.99), pct(ms, 1.0), refused, samples);
}

// A child under the foreign uid running body until killed (or to its end).
pid_t asForeign(void (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setresgid(kForeign, kForeign, kForeign) != 0 || ::setresuid(kForeign, kForeign, kForeign) != 0) ::_exit(1);
    body();
    ::_exit(0);
  }
  return pid;
}

// Connect, send a controller call, close, without end.
void flood() {
  const char req[] = "{\"cmd\":\"call\",\"args\":{\"payload\":{\"cmd\":\"stop\"}}}\n";
  auto a = endpoint("127.0.0.1", kPort);
  for (;;) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      (void)!::send(s, req, sizeof req - 1, MSG_NOSIGNAL);
    ::close(s);
  }
}

// Opens and closes connections to listeners of its own (on 127.0.0.<10+k>)
// until the kernel keeps no more TIME_WAIT entries: the client closes first,
// so its end waits. Eight of these run at once, so the table fills well
// within the minute an entry lives.
int fillerIndex = 0;
void fillTable() {
  std::string ip = "127.0.0." + std::to_string(10 + fillerIndex);
  std::vector<int> lns;
  for (int p : {20001, 20002, 20003}) {
    int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = endpoint(ip.c_str(), p);
    if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 64) != 0) ::_exit(3);
    lns.push_back(ln);
  }
  for (int i = 0; i < 21000; i++) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = endpoint(ip.c_str(), 20001 + i % 3);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      continue;
    }
    int c = ::accept(lns[size_t(i % 3)], nullptr, nullptr);
    ::close(s);
    ::close(c);
  }
}

size_t tableLines(size_t* bytes) {
  std::ifstream f("/proc/net/tcp");
  std::string l;
  size_t n = 0, b = 0;
  while (std::getline(f, l)) {
    n++;
    b += l.size() + 1;
  }
  *bytes = b;
  return n > 0 ? n - 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s /path/to/zelkbridge /path/to/stand-in-zelkctl [samples]\n", argv[0]);
    return 2;
  }
  int samples = argc > 3 ? std::atoi(argv[3]) : 2000;
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare (needs root)");
    return 1;
  }
  if (std::system("ip link set lo up") != 0) return 1;
  // No early reuse of closed pairs, and ports enough to fill the table.
  writeFile("/proc/sys/net/ipv4/tcp_tw_reuse", "0");
  writeFile("/proc/sys/net/ipv4/ip_local_port_range", "1024 65535");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/bench_bridge_admit.XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string mod = root + "/mod", data = root + "/data", fake = root + "/fake";
  for (const auto& d : {mod, mod + "/bin", data, data + "/run", fake}) ::mkdir(d.c_str(), 0755);
  std::ifstream src(argv[2]);
  std::stringstream ss;
  ss << src.rdbuf();
  writeFile(mod + "/zelkctl", ss.str(), 0755);
  writeFile(mod + "/bin/zelkctl", ss.str(), 0755);
  writeFile(fake + "/api.out", "{\"ok\":true,\"data\":{}}\n");

  pid_t bridge = ::fork();
  if (bridge == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("ZELK_FAKE_CTL", fake.c_str(), 1);
    ::execl(argv[1], argv[1], "-moddir", mod.c_str(), "-data", data.c_str(), "-sh", "/bin/sh", "-no-fw", "-wd",
            (root + "/wd").c_str(), "-packages", (root + "/none").c_str(), nullptr);
    ::_exit(127);
  }
  ::close(zelk::bench::connectOrExit("127.0.0.1", kPort));
  std::printf("load: %s\n", zelk::bench::loadavg().c_str());

  measure("idle", samples);

  {
    std::vector<pid_t> flooders;
    for (int i = 0; i < 4; i++) flooders.push_back(asForeign(flood));
    std::this_thread::sleep_for(1s);
    measure("flood: 4 foreign processes connect-send-close", samples);
    for (pid_t p : flooders) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  bool ran = ::access((fake + "/api.req").c_str(), F_OK) == 0;
  std::printf("a foreign call ran: %s\n", ran ? "YES" : "no");

  {
    // The flood's own TIME_WAIT entries expire within a minute; the fill
    // adds as many more as the kernel keeps.
    auto t0 = Clock::now();
    std::vector<pid_t> fillers;
    for (fillerIndex = 0; fillerIndex < 8; fillerIndex++) fillers.push_back(asForeign(fillTable));
    for (pid_t f : fillers) ::waitpid(f, nullptr, 0);
    size_t bytes = 0;
    size_t lines = tableLines(&bytes);
    std::printf("table filled in %.1f s: %zu lines, %.1f MiB\n",
                std::chrono::duration<double>(Clock::now() - t0).count(), lines, double(bytes) / (1 << 20));
    measure("full TIME_WAIT table", samples);
    std::vector<pid_t> flooders;
    for (int i = 0; i < 4; i++) flooders.push_back(asForeign(flood));
    std::this_thread::sleep_for(1s);
    measure("full table and the flood", samples);
    for (pid_t p : flooders) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  ::kill(bridge, SIGTERM);
  int st;
  ::waitpid(bridge, &st, 0);
  std::string rm = "rm -rf " + root;
  (void)!std::system(rm.c_str());
  return 0;
}

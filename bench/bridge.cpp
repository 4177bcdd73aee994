// Bridge round trips and memory, in a private network namespace of its own.
//   bench_bridge /path/to/zelkbridge /path/to/stand-in-zelkctl
// Measures:
//   - "ping" p50/p99 against a plain loopback line echo (aim: p50 <= 2x, p99 < 1 ms);
//   - "call" to the shell stand-in against spawning that wrapper directly,
//     alone and with 16 clients x 8 calls in flight (aim: p50 <= 1.2x, p99 <= 1.5x);
//   - a call answering 48 MiB (aim: < 1 s, RSS growth <= 3x the output);
//   - RSS per idle client subscribed to both topics, back to baseline after
//     they leave, flat after 10,000 refused connections, and thread counts.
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
#include <atomic>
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

// The bridge is not given this port on its command line, so the value must match the one it
// listens on by itself. The echo baseline takes the next port up.
const int kPort = 17830;

// A loopback connection without Nagle's delay: small requests leave at once.
int connectTo(int port) {
  int s = zelk::bench::connectOrExit("127.0.0.1", port);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// A plain handle with no destructor: whoever made the connection closes fd, and copies share the
// same descriptor. buf holds bytes received beyond the last line returned, so a fresh connection
// must start with an empty one.
struct Conn {
  int fd;
  std::string buf;
  // Repeats until the whole line is out, since a stream socket may take only part of it. A failed
  // send ends the whole program with status 2, and MSG_NOSIGNAL makes a closed peer show up as
  // that error instead of a SIGPIPE.
  void send(const std::string& line) {
    std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
      ssize_t n = ::send(fd, l.data() + off, l.size() - off, MSG_NOSIGNAL);
      if (n <= 0) std::exit(2);
      off += size_t(n);
    }
  }
  // Returns the next line without its newline, blocking until one is complete. When several
  // replies arrive in one read, the rest waits in buf for the next call. An empty result stands
  // for a closed or failed connection as well as for an empty line.
  std::string line() {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      char chunk[1 << 16];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buf.append(chunk, size_t(n));
    }
  }
};

// Sorts its own copy, so the caller's samples keep their order. With 300 samples, p = 0.5 picks
// index 150 and p = 0.99 index 297, the third largest; the min keeps p = 1 on the last element. v
// must not be empty.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The key includes its colon, as in "VmRSS:"; atol then skips the blanks and stops before the
// unit, so "VmRSS: 5120 kB" gives 5120. The result is -1 when the process is gone or has no such
// field.
long statusField(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind(key, 0) == 0) return std::atol(l.c_str() + std::strlen(key));
  return -1;
}

void writeFile(const std::string& path, const std::string& text, int mode = 0644) {
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the mode changes.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode_t(mode));
}

// A plain line echo on loopback for the baseline.
void echoServer(int port, std::atomic<bool>& ready) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 4);
  // Set only after listen, so a client that waits for it finds the port open and does not fall
  // into the 50 ms retry.
  ready = true;
  // Serves a single connection and returns when that client closes, so the client must be closed
  // before this thread is joined.
  int c = ::accept(s, nullptr, nullptr);
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      // The answer is the same whatever was asked: one fixed line per newline received, which
      // leaves only socket and scheduling cost in the baseline.
      std::string l = "{\"data\":{\"t\":1},\"ok\":true}\n";
      ::send(c, l.data(), l.size(), MSG_NOSIGNAL);
      buf.erase(0, nl + 1);
    }
  }
  ::close(c);
  ::close(s);
}

// Runs the wrapper the way a call does, without the bridge.
void spawnDirect(const std::string& wrapper, const std::string& input) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(3);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    ::execl("/bin/sh", "/bin/sh", wrapper.c_str(), "api", "-", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  char chunk[65536];
  // Drains the output to its end before waiting: a child blocked on a full pipe would never exit.
  // The end is seen only because the parent has closed its own copy of the write end.
  while (::read(out[0], chunk, sizeof chunk) > 0) {
  }
  ::close(out[0]);
  int st;
  ::waitpid(pid, &st, 0);
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-44s p50 %8.3f ms  p99 %8.3f ms  (n=%zu)\n", what, pct(ms, 0.5), pct(ms, 0.99), ms.size());
}

}  // namespace

// The phases run in order against one bridge process, and connection c is closed and reopened
// around the 16-client phase. Memory figures therefore include what earlier phases left behind.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s /path/to/zelkbridge /path/to/stand-in-zelkctl\n", argv[0]);
    return 2;
  }
  // Done before any fork or socket, so the bridge and all clients share the new namespace.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare (needs root)");
    return 1;
  }
  // Loopback starts out down in a new network namespace, and every connection here needs it.
  if (std::system("ip link set lo up") != 0) return 1;
  // Finished lines leave the buffer at once, so a forked child that ends through exit has no
  // inherited text to print again.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/bench_bridge.XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string mod = root + "/mod", data = root + "/data", fake = root + "/fake";
  // mkdir makes one level at a time, so each parent stands before its subdirectory in the list.
  for (const auto& d : {mod, mod + "/bin", data, data + "/run", fake}) ::mkdir(d.c_str(), 0755);
  std::ifstream src(argv[2]);
  std::stringstream ss;
  ss << src.rdbuf();
  writeFile(mod + "/zelkctl", ss.str(), 0755);
  writeFile(mod + "/bin/zelkctl", ss.str(), 0755);
  writeFile(fake + "/api.out", "{\"ok\":true,\"data\":{}}\n");
  ::setenv("ZELK_FAKE_CTL", fake.c_str(), 1);

  pid_t bridge = ::fork();
  if (bridge == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("ZELK_FAKE_CTL", fake.c_str(), 1);
    ::execl(argv[1], argv[1], "-moddir", mod.c_str(), "-data", data.c_str(), "-sh", "/bin/sh", "-no-fw", "-wd",
            (root + "/wd").c_str(), "-packages", (root + "/none").c_str(), nullptr);
    ::_exit(127);
  }
  // Also the wait for start-up: the connection is retried for about 10 s before the program gives
  // up.
  Conn c{connectTo(kPort), {}};

  // Ping against a plain echo.
  {
    std::atomic<bool> ready{false};
    std::thread echo(echoServer, kPort + 1, std::ref(ready));
    while (!ready) std::this_thread::sleep_for(1ms);
    Conn e{connectTo(kPort + 1), {}};
    std::vector<double> base, ping;
    // Both sides are timed in turn within one pass, so a change in machine load affects the two
    // distributions alike.
    for (int i = 0; i < 20000; i++) {
      auto t0 = Clock::now();
      e.send("{\"cmd\":\"ping\"}");
      e.line();
      base.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      t0 = Clock::now();
      c.send("{\"cmd\":\"ping\"}");
      c.line();
      ping.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    ::close(e.fd);
    echo.join();
    report("plain loopback echo", base);
    report("bridge ping", ping);
    std::printf("ping p50 ratio %.2f (aim <= 2), p99 %.3f ms (aim < 1)\n", pct(ping, 0.5) / pct(base, 0.5),
                pct(ping, 0.99));
  }

  // Calls against spawning the wrapper directly.
  const std::string req = "{\"cmd\":\"call\",\"args\":{\"b64\":\"eyJjbWQiOiJzdGF0dXMifQ==\"}}";
  {
    std::vector<double> direct, call;
    for (int i = 0; i < 300; i++) {
      auto t0 = Clock::now();
      // Hands over the same encoded payload that req carries, so the ratio shows what the bridge
      // adds to the spawn.
      spawnDirect(mod + "/zelkctl", "eyJjbWQiOiJzdGF0dXMifQ==");
      direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      t0 = Clock::now();
      c.send(req);
      c.line();
      call.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    report("spawn wrapper directly", direct);
    report("bridge call", call);
    std::printf("call ratio p50 %.2f (aim <= 1.2), p99 %.2f (aim <= 1.5)\n", pct(call, 0.5) / pct(direct, 0.5),
                pct(call, 0.99) / pct(direct, 0.99));
  }
  // 16 clients with 8 calls each in flight (the measuring client steps aside).
  ::close(c.fd);
  // Gives the bridge time to notice that the measuring client has left before sixteen others
  // arrive.
  std::this_thread::sleep_for(200ms);
  {
    std::vector<std::thread> ts;
    // Sized before the threads start and never resized; each thread appends only to its own
    // element, so no lock is needed.
    std::vector<std::vector<double>> per(16);
    auto t0all = Clock::now();
    for (int k = 0; k < 16; k++) {
      ts.emplace_back([&, k] {
        Conn cc{connectTo(kPort), {}};
        for (int round = 0; round < 10; round++) {
          auto t0 = Clock::now();
          // All eight requests go out before the first reply is read, which keeps them in flight
          // together.
          for (int j = 0; j < 8; j++) cc.send(req);
          for (int j = 0; j < 8; j++) cc.line();
          // A round of 40 ms is recorded as 5 ms per call, so the 160 samples are round averages,
          // not latencies of single calls.
          per[size_t(k)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 8);
        }
        ::close(cc.fd);
      });
    }
    for (auto& t : ts) t.join();
    std::vector<double> all;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
    report("16 clients x 8 calls, per call of a round", all);
    std::printf("1280 calls in %.0f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0all).count());
  }
  c = Conn{connectTo(kPort), {}};
  // A 48 MiB answer.
  {
    // The size is set only for this phase and the file is removed afterwards, so other calls keep
    // their small answer.
    writeFile(fake + "/api.mib", "48");
    long before = statusField(bridge, "VmRSS:");
    auto t0 = Clock::now();
    c.send(req);
    std::string l = c.line();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // VmHWM is the highest resident size since the process started, so it catches a peak that has
    // already passed. A rise from 8,192 to 106,496 KiB is 98,304 KiB, or 2.0 times the 49,152 KiB
    // output.
    long peak = statusField(bridge, "VmHWM:");
    std::printf("48 MiB output: %.0f ms (aim < 1000), reply %zu bytes, RSS %ld KiB -> peak %ld KiB (growth %.1fx "
                "the output, aim <= 3)\n",
                ms, l.size(), before, peak, double(peak - before) / (48.0 * 1024));
    ::unlink((fake + "/api.mib").c_str());
  }
  // Idle clients.
  {
    std::this_thread::sleep_for(500ms);
    long base = statusField(bridge, "VmRSS:");
    long threads = statusField(bridge, "Threads:");
    std::vector<Conn> held;
    for (int i = 0; i < 15; i++) {
      held.push_back(Conn{connectTo(kPort), {}});
      held.back().send("{\"cmd\":\"sub\",\"args\":{\"topics\":[\"state\",\"stream\"]}}");
      // Waiting for the reply makes sure the subscription request has been answered before memory
      // is read.
      held.back().line();
    }
    std::this_thread::sleep_for(1s);
    long with = statusField(bridge, "VmRSS:");
    // c stays connected throughout and is part of the base, so the difference covers just the 15
    // new clients: 1,200 KiB more would be 80 KiB each.
    std::printf("15 more idle subscribed clients: RSS %ld -> %ld KiB, %.1f KiB each (aim <= 100); threads %ld -> %ld\n",
                base, with, double(with - base) / 15, threads, statusField(bridge, "Threads:"));
    for (auto& h : held) ::close(h.fd);
    std::this_thread::sleep_for(7s);
    std::printf("after they left: RSS %ld KiB\n", statusField(bridge, "VmRSS:"));
    // 10,000 refused connections from a foreign uid, twice: the first round
    // warms the allocator, the second must leave RSS flat.
    for (int round = 0; round < 2; round++) {
      long pre = statusField(bridge, "VmRSS:");
      // The uid is changed in a child because giving up all three ids cannot be undone, and the
      // parent still needs root.
      pid_t f = ::fork();
      if (f == 0) {
        if (::setresuid(4000, 4000, 4000) != 0) ::_exit(1);
        for (int i = 0; i < 10000; i++) {
          // The kernel completes the connect even if the bridge then turns the client away; the
          // recv that follows waits for that close, so attempts run one after another.
          int s = connectTo(kPort);
          char x;
          (void)::recv(s, &x, 1, 0);
          ::close(s);
        }
        ::_exit(0);
      }
      int st;
      ::waitpid(f, &st, 0);
      std::this_thread::sleep_for(500ms);
      std::printf("10,000 refused connections (round %d): RSS %ld -> %ld KiB, threads %ld\n", round + 1, pre,
                  statusField(bridge, "VmRSS:"), statusField(bridge, "Threads:"));
    }
  }
  ::kill(bridge, SIGTERM);
  int st;
  ::waitpid(bridge, &st, 0);
  // Runs only after the bridge has been waited for, so it no longer writes into the directory
  // being removed.
  std::string rm = "rm -rf " + root;
  (void)!std::system(rm.c_str());
  return 0;
}

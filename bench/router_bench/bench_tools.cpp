// Load tools for the SNI relay comparison (bench/router_bench/run.py):
//   bench_tools upstream             stand-in upstream on 127.0.0.2:443 and
//                                    127.0.0.1:18443; after the ClientHello it
//                                    streams data ("bulk.test"), answers one
//                                    byte and waits for the client to close
//                                    ("one.test"), answers one byte and closes
//                                    at once ("close.test"), or holds
//                                    ("idle.test")
//   bench_tools bulk SECONDS         one connection, prints bytes per second
//   bench_tools conns SECONDS N [NAME]  N clients in a loop (connect, hello,
//                                    one byte back, close), prints
//                                    connections/s; NAME picks the pattern
//   bench_tools idle N               opens N held connections, prints "ready",
//                                    keeps them until standard input closes
// Clients connect to 203.0.113.10:443 (redirected by nat to the relay).
// Short connections are answered by a fixed set of threads that accept in
// turn, so that the stand-in, not the relay, is never the limit: a thread
// started per connection capped the no-relay path near the relays' rates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string be16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

std::string hello(const std::string& name) {
  std::string body = "\x03\x03" + std::string(32, 'r') + std::string(1, '\0') + be16(2) + "\x13\x01" +
                     std::string("\x01\x00", 2);
  std::string entry = std::string(1, '\0') + be16(name.size()) + name;
  std::string list = be16(entry.size()) + entry;
  std::string exts = be16(0) + be16(list.size()) + list;
  body += be16(exts.size()) + exts;
  std::string hs = std::string(1, '\x01') + std::string(1, '\0') + be16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + be16(hs.size()) + hs;
}

int dial() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(443);
  ::inet_pton(AF_INET, "203.0.113.10", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int listenOn(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// The first TLS record of a connection; false when the client went away.
bool readRecord(int c, std::string& got) {
  char buf[4096];
  while (true) {
    if (got.size() >= 5) {
      size_t len = (static_cast<unsigned char>(got[3]) << 8) | static_cast<unsigned char>(got[4]);
      if (got.size() >= 5 + len) return true;
    }
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

void serveLong(int c, bool bulk) {
  if (bulk) {
    std::vector<char> data(1 << 20, 'x');
    while (::send(c, data.data(), data.size(), MSG_NOSIGNAL) > 0) {
    }
  } else {
    char buf[4096];
    while (::read(c, buf, sizeof buf) > 0) {
    }
  }
  ::close(c);
}

// Serves the short patterns itself; long ones get a thread of their own.
void acceptLoop(int l) {
  while (true) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string got;
    if (!readRecord(c, got)) {
      ::close(c);
      continue;
    }
    if (got.find("close.test") != std::string::npos) {
      ::send(c, "1", 1, MSG_NOSIGNAL);
      ::close(c);
    } else if (got.find("one.test") != std::string::npos) {
      char buf[64];
      ::send(c, "1", 1, MSG_NOSIGNAL);
      while (::read(c, buf, sizeof buf) > 0) {  // until the client closes
      }
      ::close(c);
    } else {
      std::thread(serveLong, c, got.find("bulk.test") != std::string::npos).detach();
    }
  }
}

int upstream() {
  int a = listenOn("127.0.0.2", 443);
  int b = listenOn("127.0.0.1", 18443);
  // More threads than clients: every short connection finds one waiting.
  for (int l : {a, b}) {
    for (int i = 0; i < 96; i++) std::thread(acceptLoop, l).detach();
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) ::pause();
}

int bulk(double secs) {
  int fd = dial();
  if (fd < 0 || !sendAll(fd, hello("bulk.test"))) return 1;
  std::vector<char> buf(1 << 20);
  // Let the stream start, then measure.
  size_t warm = 0;
  while (warm < (64u << 20)) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return 1;
    warm += static_cast<size_t>(n);
  }
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(secs);
  size_t total = 0;
  while (Clock::now() < end) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  double el = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  std::printf("%.0f\n", static_cast<double>(total) / el);
  return 0;
}

int conns(double secs, int n, const std::string& name) {
  std::atomic<long> done{0}, failed{0};
  std::string h = hello(name);
  auto end = Clock::now() + std::chrono::duration<double>(secs);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++) {
    ts.emplace_back([&] {
      char b;
      while (Clock::now() < end) {
        int fd = dial();
        if (fd < 0) {
          failed++;
          continue;
        }
        if (sendAll(fd, h) && ::read(fd, &b, 1) == 1) {
          done++;
        } else {
          failed++;
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::printf("%.0f %ld\n", static_cast<double>(done.load()) / secs, failed.load());
  return 0;
}

int idle(int n) {
  std::vector<int> fds;
  std::string h = hello("idle.test");
  for (int i = 0; i < n; i++) {
    int fd = dial();
    if (fd < 0 || !sendAll(fd, h)) {
      std::fprintf(stderr, "idle: connection %d failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

// Sequential requests of an AI app; prints the median and the 99th
// percentile of connect + ClientHello + first answer byte, in milliseconds.
int latency(int n) {
  std::string h = hello("one.test");
  std::vector<double> ms;
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    int fd = dial();
    char b;
    bool ok = fd >= 0 && sendAll(fd, h) && ::read(fd, &b, 1) == 1;
    if (fd >= 0) ::close(fd);
    if (!ok) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f %.3f %zu\n", ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)],
              n - ms.size());
  return 0;
}

// A hostile app: keeps n connections to the router's port open without a
// redirection and without a byte, dialling again `pauseMs` after one is
// closed (0: at once, a flood), until standard input closes.
int hostile(int n, int pauseMs) {
  auto open1 = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(17896);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
  };
  std::vector<pollfd> p(static_cast<size_t>(n) + 1);
  p[0] = {0, POLLIN, 0};
  for (int i = 1; i <= n; i++) p[static_cast<size_t>(i)] = {open1(), POLLIN, 0};
  std::printf("ready\n");
  std::fflush(stdout);
  long redials = 0;
  std::vector<Clock::time_point> due(p.size());
  while (true) {
    int wait = -1;
    auto now = Clock::now();
    for (size_t i = 1; i < p.size(); i++) {
      if (p[i].fd >= 0) continue;
      if (due[i] <= now) {
        p[i].fd = open1();
        redials++;
      } else {
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due[i] - now).count()) + 1;
        wait = wait < 0 ? ms : std::min(wait, ms);
      }
    }
    if (::poll(p.data(), p.size(), wait) <= 0) continue;
    if (p[0].revents) {
      char b;
      if (::read(0, &b, 1) <= 0) break;
    }
    for (size_t i = 1; i < p.size(); i++) {
      if (p[i].fd < 0 || !p[i].revents) continue;
      char b;
      if (::recv(p[i].fd, &b, 1, MSG_DONTWAIT) > 0) continue;
      ::close(p[i].fd);
      p[i].fd = -1;  // poll skips it until it is dialled again
      due[i] = Clock::now() + std::chrono::milliseconds(pauseMs);
    }
  }
  for (size_t i = 1; i < p.size(); i++) {
    if (p[i].fd >= 0) ::close(p[i].fd);
  }
  std::fprintf(stderr, "hostile: %ld redials\n", redials);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "upstream") return upstream();
  if (mode == "bulk" && argc > 2) return bulk(std::atof(argv[2]));
  if (mode == "conns" && argc > 3) return conns(std::atof(argv[2]), std::atoi(argv[3]), argc > 4 ? argv[4] : "one.test");
  if (mode == "idle" && argc > 2) return idle(std::atoi(argv[2]));
  if (mode == "latency" && argc > 2) return latency(std::atoi(argv[2]));
  if (mode == "hostile" && argc > 2) return hostile(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 0);
  std::fprintf(stderr, "usage: bench_tools upstream | bulk SECS | conns SECS N [NAME] | idle N | latency N | hostile N [PAUSE_MS]\n");
  return 2;
}

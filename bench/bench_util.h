// Timing, connections, process events and device settings shared by the
// benchmark programs.
#pragma once

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/core/store.h"

namespace zelk::bench {

// Runs f the given number of times and returns the median duration in
// milliseconds.
template <class F>
double medianMs(int runs, F&& f) {
  std::vector<double> ms;
  for (int r = 0; r < runs; r++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// CLOCK_MONOTONIC in nanoseconds (the clock of the kernel's process events).
inline uint64_t monoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// The machine's load averages as /proc/loadavg shows them.
inline std::string loadavg() {
  std::ifstream in("/proc/loadavg", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string l = ss.str();
  while (!l.empty() && l.back() == '\n') l.pop_back();
  return l;
}

// A TCP connection to ip:port (close-on-exec), tried every 50 ms up to 200
// times while the server starts; the program ends with a message when none
// is made.
inline int connectOrExit(const char* ip, int port) {
  for (int i = 0; i < 200; i++) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "cannot connect to %s:%d: %s\n", ip, port, std::strerror(errno));
  std::exit(1);
}

// A netlink socket subscribed to the kernel's process events (fork, exec,
// exit) of every process, with a 16 MiB receive buffer; -1 (errno set) when
// it cannot be made: it needs root in the initial pid namespace.
inline int procEventsSocket() {
  int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return -1;
  int big = 16 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = CN_IDX_PROC;
  // nlmsghdr, cn_msg, then the listen operation.
  alignas(nlmsghdr) char req[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* nl = reinterpret_cast<nlmsghdr*>(req);
  nl->nlmsg_len = sizeof req;
  nl->nlmsg_type = NLMSG_DONE;
  auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
  cn->id.idx = CN_IDX_PROC;
  cn->id.val = CN_VAL_PROC;
  cn->len = sizeof(proc_cn_mcast_op);
  proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(cn->data, &op, sizeof op);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::send(fd, req, sizeof req, 0) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The app groups and AI bypass of the benchmarks' busy device: groups "One"
// (com.group.one) and "Two" (com.group.two), both on node 0123456789ab, and
// ChatGPT for com.openai.chatgpt through public gateways.
inline void twoGroupsAndAIGateway(Settings& s) {
  AppGroup one, two;
  one.id = "g1";
  one.name = "One";
  one.apps = {"com.group.one"};
  one.nodes = {"0123456789ab"};
  two.id = "g2";
  two.name = "Two";
  two.apps = {"com.group.two"};
  two.nodes = {"0123456789ab"};
  s.groups = {one, two};
  s.ai_enabled = true;
  s.ai_route = "gateway";
  s.ai_services = {"chatgpt"};
  s.ai_domains = {};
  s.ai_apps = {"com.openai.chatgpt"};
}

}  // namespace zelk::bench

// The SNI router process (command word "router"): a loopback TCP server for
// the redirected port-443 connections of AI apps. It reads each connection's
// ClientHello, looks the server name up in router.json and carries the bytes
// unchanged directly, to the group's gateway, through the core's SOCKS
// inbound, or nowhere. It never terminates TLS.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "controller/core/numbers.h"
#include "controller/steering/ai_hosts.h"
#include "controller/steering/router_config.h"

namespace zelk {

struct RouterOptions {
  std::string configPath;       // router.json
  std::string hostsPath;        // ai_hosts.json
  int port = portRouter;       // on 127.0.0.1
  int statsPort = portRouterStats;
  size_t maxConns = 2048;
  int threads = 2;
  std::chrono::milliseconds helloTimeout{8000};
  std::chrono::milliseconds idleTimeout{600000};
  std::chrono::milliseconds reloadEvery{2000};
  FILE* logOut = stderr;        // where log lines go while logging is on
  // Log budget: lines and bytes per window, then one line with the count of
  // the lines left out.
  int64_t logLines = 1000;
  int64_t logBytes = 1 << 20;
  std::chrono::milliseconds logWindow{60000};
};

// A running router: its threads serve until stop() (or destruction).
class SniRouter {
 public:
  // Loads the configuration ("router: config: …" on failure is the caller's
  // to print), seeds the host table, listens and starts serving. A listen
  // failure is logged and returned.
  static Result<std::unique_ptr<SniRouter>> start(const RouterOptions& opt);
  ~SniRouter();
  SniRouter(const SniRouter&) = delete;
  SniRouter& operator=(const SniRouter&) = delete;

  // Blocks until serving stops.
  void wait();
  void stop();

  const RouterTotals& totals() const;
  RouterStats& stats();
  size_t activeConns() const;

  struct Impl;

 private:
  explicit SniRouter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Process entry for "zelkctl router [-c path]": returns the exit status.
int runRouter(const std::vector<std::string>& args);

// Pieces with no network of their own, shared with the tests.

// Hosts whose gateway failed, with the time of the last failure. A failure
// counts for 30 minutes. The memory stays bounded whatever names apps send:
// past `cap` entries, stale ones go first, then the oldest.
class GwFailMemory {
 public:
  using Clock = std::chrono::steady_clock;
  explicit GwFailMemory(size_t cap = 4096) : cap_(cap) {}
  void mark(const std::string& host, Clock::time_point now);
  bool recent(const std::string& host, Clock::time_point now) const;
  size_t size() const;

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> at_;
  std::atomic<size_t> n_{0};  // entries, read without the lock
};

// The app's destination read from a redirected socket (netfilter's original
// destination option); "SO_ORIGINAL_DST: not IPv4" for other families.
Error originalDst(int fd, sockaddr_in& dst);
// The uid owning a local TCP endpoint, from a /proc/net/tcp style table; "?"
// when not found or not IPv4.
std::string peerUID(const sockaddr_storage& addr, const std::string& table = "/proc/net/tcp");
// The key /proc/net/tcp uses for an IPv4 address and port ("0100007F:1F90").
std::string procTCPKey(const in_addr& a, uint16_t port);
// A log text with control bytes (below 0x20 and 0x7f) written as \xNN.
std::string escapeControls(std::string_view s);
// Up to 24 bytes as two-digit lower-case hex numbers separated by blanks.
std::string hexPrefix(std::string_view bytes, size_t max = 24);
// The SOCKS5 CONNECT request for a host name; names that one length byte
// cannot carry (empty or longer than 255 bytes) are refused.
Result<std::string> socksConnectRequest(std::string_view host, uint16_t port);

}  // namespace zelk

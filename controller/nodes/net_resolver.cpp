// The DNS resolver: UDP first, TCP for truncated answers, servers in
// rotation.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/dial.h"
#include "common/dnswire.h"
#include "common/gostr.h"
#include "common/netaddr.h"
#include "controller/nodes/endpoints.h"
#include "controller/nodes/genconfig.h"
#include "controller/nodes/net_client.h"

namespace zelk {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// host and port of "1.2.3.4:53" / "[::1]:53".
bool serverAddr(const std::string& hp, std::string& host, int& port) {
  std::string portText;
  if (!splitHostPort(hp, host, portText)) return false;
  // atoi gives 0 for text that is no number, and the range check then refuses it.
  port = std::atoi(portText.c_str());
  return port > 0 && port < 65536;
}

}  // namespace

// Held through a shared_ptr, so copies of a Resolver share one rotation. servers is filled in the
// constructor and read without the lock afterwards; mu guards counter.
struct Resolver::State {
  std::vector<std::string> servers;
  std::mutex mu;
  // Counts failed exchanges and is not wrapped here; its users take it modulo the number of
  // servers.
  size_t counter = 0;
};

Resolver::Resolver(std::vector<std::string> servers) : st_(std::make_shared<State>()) {
  st_->servers = std::move(servers);
}

const std::vector<std::string>& Resolver::servers() const { return st_->servers; }

// Index of the server the next lookup would ask first. The empty case is split off because a
// modulo by zero is undefined.
size_t Resolver::start() const {
  std::lock_guard lk(st_->mu);
  return st_->servers.empty() ? 0 : st_->counter % st_->servers.size();
}

std::vector<std::string> resolverServers(const Settings& s) {
  std::vector<std::string> out;
  // The user's direct server, read as the core configuration reads it; only
  // a plain (UDP or TCP) server given by address can serve these lookups.
  auto [server, byName] = dnsServer(s.dns_direct, "dns-direct", "");
  std::string type = server.value("type", "");
  std::string host = server.value("server", "");
  // A server given by name would need a lookup of its own before it could answer one.
  if (!byName && (type == "udp" || type == "tcp") && isIP(host)) {
    int64_t port = server.value("server_port", int64_t(53));
    if (port >= 1 && port <= 65535) out.push_back(joinHostPort(host, int(port)));
  }
  // Appended after the user's server, so that one is asked first as long as no exchange has
  // failed.
  for (const auto& f : endpoints().dnsFallback) out.push_back(f);
  return out;
}

Resolver resolver(const Settings& s) { return Resolver(resolverServers(s)); }

namespace {

// Waits for fd to become ready for `events` until deadline; 0 ok, else errno.
int waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out again on each pass, so repeated signals cannot stretch the wait
    // past the deadline.
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    // poll also reports errors and hangups as ready. They count as success here, and the send or
    // recv that follows returns the real cause.
    return 0;
  }
}

// One query over TCP to server (ip, port); the parsed answer or an error.
Result<DnsMessage> exchangeTCP(const std::string& ip, int port, const std::string& query,
                               uint16_t id, Clock::time_point deadline) {
  auto [fd, err] = dialTCP(ip, port, milliseconds(msLeft(deadline)));
  if (err) return {{}, err};
  std::string addr = joinHostPort(ip, port);
  std::string out;
  // DNS over TCP puts the message length in front as two bytes, high byte first: a 300-byte query
  // starts with 0x01 0x2c.
  out.push_back(static_cast<char>(query.size() >> 8));
  out.push_back(static_cast<char>(query.size() & 0xff));
  out += query;
  // Non-blocking mode leaves all waiting to waitFd, so neither send nor recv can hold the call
  // past its deadline.
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  // The error number comes in by value, so it is read from errno before close() can overwrite it.
  auto fail = [&](const char* op, int e) -> Result<DnsMessage> {
    ::close(fd);
    return {{}, Error(opErrorText(op, "tcp", "", addr, e), e)};
  };
  size_t off = 0;
  // send may take just a part of the buffer; off marks where the next one goes on.
  while (off < out.size()) {
    if (int e = waitFd(fd, POLLOUT, deadline)) return fail("write", e);
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  std::string in;
  // First the two length bytes, then the whole message: a prefix of 0x00 0x2d raises want from 2
  // to 47.
  size_t want = 2;
  while (in.size() < want) {
    if (int e = waitFd(fd, POLLIN, deadline)) return fail("read", e);
    char buf[4096];
    // Asking for no more than is still wanted makes the prefix arrive on its own, so the size == 2
    // test below cannot be jumped over.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - in.size()), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail("read", errno);
    }
    if (n == 0) {
      ::close(fd);
      return {{}, Error("read tcp " + addr + ": EOF")};
    }
    in.append(buf, static_cast<size_t>(n));
    if (want == 2 && in.size() == 2) {
      want = 2 + ((static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]));
    }
  }
  ::close(fd);
  auto [m, perr] = dnsParse(std::string_view(in).substr(2));
  if (perr) return {{}, perr};
  // One connection carries one query, so a mismatch is an error here, while exchangeUDP goes on
  // waiting.
  if (m.id != id || !m.response) return {{}, Error("dns: response does not match query")};
  return {m, {}};
}

// One query over UDP; a truncated answer is asked again over TCP.
Result<DnsMessage> exchangeUDP(const std::string& ip, int port, const std::string& query,
                               uint16_t id, const std::string& qname, uint16_t qtype,
                               Clock::time_point deadline) {
  std::string addr = joinHostPort(ip, port);
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!sockaddrFor(ip, port, ss, len)) return {{}, Error("dial udp " + addr + ": invalid address")};
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {{}, Error(dialErrorText("udp", addr, errno), errno)};
  // Connecting a datagram socket sends nothing. It makes the kernel drop datagrams from other
  // peers and report errors such as a refused port on later calls.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return {{}, Error(dialErrorText("udp", addr, e), e)};
  }
  auto fail = [&](const char* op, int e) -> Result<DnsMessage> {
    ::close(fd);
    return {{}, Error(opErrorText(op, "udp", "", addr, e), e)};
  };
  if (::send(fd, query.data(), query.size(), 0) < 0) return fail("write", errno);
  char buf[4096];
  for (;;) {
    // Ignored datagrams lead back here with the same deadline, so stray traffic cannot prolong the
    // exchange.
    if (int e = waitFd(fd, POLLIN, deadline)) return fail("read", e);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail("read", errno);
    }
    auto [m, perr] = dnsParse(std::string_view(buf, static_cast<size_t>(n)));
    // Anything that is not the answer to this question is ignored.
    if (perr || !m.response || m.id != id || m.qtype != qtype || !dnsSameName(m.qname, qname)) continue;
    ::close(fd);
    // The TCP attempt gets what is left of this server's deadline, not a fresh one.
    if (m.truncated) return exchangeTCP(ip, port, query, id, deadline);
    return {m, {}};
  }
}

std::atomic<uint32_t> g_dnsID{0};

// Each thread has its own generator, seeded from the clock and the address of its seed, and a
// shared counter is mixed into every step. The upper 16 bits are returned because the low bits of
// such a multiply-and-add generator repeat after short periods.
uint16_t nextID() {
  static thread_local uint32_t seed = static_cast<uint32_t>(Clock::now().time_since_epoch().count()) ^
                                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&seed));
  seed = seed * 1664525u + 1013904223u + g_dnsID.fetch_add(1);
  return static_cast<uint16_t>(seed >> 16);
}

}  // namespace

// Asks for A and then AAAA records and joins the addresses in that order. Each type walks the
// servers until one gives a usable answer, and the timeout covers both walks together.
Result<std::vector<std::string>> Resolver::lookupHost(const std::string& host,
                                                      milliseconds timeout) const {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // An address needs no query, so it is returned even when there are no servers.
  if (isIP(h)) return {{h}, {}};
  auto deadline = Clock::now() + timeout;
  const auto& servers = st_->servers;
  size_t n = servers.size();
  if (n == 0) return {{}, Error("lookup " + host + ": no DNS servers")};

  std::vector<std::string> addrs;
  Error lastErr;
  bool nxdomain = false;
  bool answered = false;
  for (uint16_t qtype : {kDnsA, kDnsAAAA}) {
    uint16_t id = nextID();
    auto [query, qerr] = dnsQuery(id, h, qtype);
    if (qerr) return {{}, Error("lookup " + host + ": no such host")};
    bool got = false;
    // The start is read once per exchange: each failure moves later lookups
    // one server on, while this one walks every server once in order.
    size_t c;
    {
      std::lock_guard lk(st_->mu);
      c = st_->counter;
    }
    // With three servers and c = 4 the order is 1, 2, 0.
    for (size_t i = 0; i < n && !got; i++) {
      const std::string& server = servers[(c + i) % n];
      std::string ip;
      int port = 0;
      Error err;
      DnsMessage m;
      if (!serverAddr(server, ip, port)) {
        err = Error("dial udp " + server + ": invalid address");
      } else if (msLeft(deadline) == 0) {
        // Once time is up, the remaining servers fail here without any network call.
        err = Error(dialErrorText("udp", server, ETIMEDOUT), ETIMEDOUT);
      } else {
        // The cap of 3 seconds leaves time for the next server: with a 5000 ms timeout a silent
        // first server uses 3000 ms and the second gets 2000 ms.
        auto serverDeadline = std::min(deadline, Clock::now() + milliseconds(3000));
        auto r = exchangeUDP(ip, port, query, id, h, qtype, serverDeadline);
        m = std::move(r.value);
        err = r.err;
        // "No such name" is a real answer and ends the walk. Other codes, such as a server
        // failure, count against the server, and the next one is asked.
        if (!err && m.rcode != kDnsNoError && m.rcode != kDnsNXDomain) {
          err = Error("server misbehaving");
        }
      }
      if (err) {
        lastErr = err;
        std::lock_guard lk(st_->mu);
        st_->counter++;
        continue;
      }
      got = true;
      // Also set for an answer without addresses, which separates "no such host" from "no server
      // replied" at the end.
      answered = true;
      if (m.rcode == kDnsNXDomain) {
        nxdomain = true;
      } else {
        for (auto& a : dnsAddresses(m)) addrs.push_back(a);
      }
    }
    // This answer concerns the name and not one record type, so an AAAA query would bring nothing
    // new.
    if (nxdomain) break;
  }
  // Addresses win over errors: if the A query succeeded and the AAAA query timed out, the lookup
  // still succeeds.
  if (!addrs.empty()) return {addrs, {}};
  if (answered) return {{}, Error("lookup " + host + ": no such host")};
  // Reached when no server answered either type. The system error number is passed on along with
  // the text.
  return {{}, Error("lookup " + host + ": " + lastErr.msg(), lastErr.sys())};
}

}  // namespace zelk

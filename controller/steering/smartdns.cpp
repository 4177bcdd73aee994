/*
 * Finds IPv4 addresses for a name by racing resolvers, over HTTPS first and plain UDP second.
 * smartDNS runs one dohQuery thread per service and merges what they report; only an empty merge
 * leads to firstA. dohQuery itself needs firstA to resolve a service's host name before it can
 * connect. Both UDP entry points end in askAll, which drives its sockets from one poll loop under
 * a single deadline and closes them before it returns. The threads share just the report list and
 * its mutex.
 */
#include "controller/steering/smartdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "common/gostr.h"
#include "common/netaddr.h"
#include "controller/core/paths.h"
#include "controller/nodes/endpoints.h"
#include "controller/nodes/net_client.h"
#include "controller/nodes/url.h"

namespace zelk {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

uint16_t randomID() {
  unsigned char b[2] = {0, 0};
  if (RAND_bytes(b, 2) != 1) {
    // The generator cannot fail once seeded; a time-derived id is the fallback.
    auto t = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    // Folds bits 16 to 31 of the clock count into the low 16, so the id depends on both halves.
    return static_cast<uint16_t>(t ^ (t >> 16));
  }
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

namespace {

// One query in flight: a non-blocking UDP socket connected to server:53.
struct Ask {
  std::string remote;  // "ip:53"
  std::string local;   // our side, for error texts
  int fd = -1;
  uint16_t id = 0;
};

// Gives a useful address only after connect, which is when the kernel picks the source address and
// port. A failure yields "", which merely leaves the error text without our side.
std::string localAddr(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char ip[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return joinHostPort(ip, ntohs(sa.sin_port));
}

// Opens the socket and sends the query; an error when that already fails.
Error send(Ask& a, const std::string& server, const std::string& name) {
  // Set before the first step that can fail, because the error texts below name the remote side.
  a.remote = joinHostPort(server, 53);
  a.id = randomID();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  if (::inet_pton(AF_INET, server.c_str(), &sa.sin_addr) != 1)
    return Error("dial udp4 " + a.remote + ": no suitable address found");
  // The descriptor goes straight into the Ask, so a later failure here needs no close: askAll's
  // closeAll also covers queries that never got under way.
  a.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (a.fd < 0) return Error(dialErrorText("udp4", a.remote, errno), errno);
  // For UDP this sends nothing. It fixes the peer, so recv takes datagrams from this address and
  // port only, and an ICMP refusal comes back as a socket error instead of a silent wait.
  if (::connect(a.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Error(dialErrorText("udp4", a.remote, errno), errno);
  a.local = localAddr(a.fd);
  std::string q = dnsPacket(name, a.id);
  if (::send(a.fd, q.data(), q.size(), 0) < 0)
    return Error(opErrorText("write", "udp4", a.local, a.remote, errno), errno);
  return {};
}

// The query to every server at once, on this thread. With firstWins the
// first success ends the wait; the result is that success, or the last error
// received (time-outs count as received at the deadline, in server order).
Result<std::vector<std::string>> askAll(const std::vector<std::string>& servers, const std::string& name,
                                        milliseconds timeout) {
  // One deadline for all servers: each round polls for what is left of it, so a bad reply from one
  // server does not extend the wait for the others.
  auto deadline = Clock::now() + timeout;
  std::vector<Ask> asks(servers.size());
  Error last;
  // Indexes into asks of the queries still waiting for a reply, kept in server order.
  std::vector<size_t> open;
  // Must run before every return below, as Ask has no destructor that would close its socket.
  auto closeAll = [&] {
    for (auto& a : asks)
      if (a.fd >= 0) ::close(a.fd);
  };
  for (size_t i = 0; i < servers.size(); i++) {
    if (Error err = send(asks[i], servers[i], name)) {
      last = err;
      continue;
    }
    open.push_back(i);
  }
  while (!open.empty()) {
    // Truncated to whole milliseconds: with 2499.9 ms left poll waits 2499, and the remaining 0.9
    // then counts as 0 and ends the loop.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::vector<pollfd> pfds;
    // Built in the order of open, so pfds[k] belongs to asks[open[k]] in the loop below.
    for (size_t i : open) pfds.push_back({asks[i].fd, POLLIN, 0});
    int n = ::poll(pfds.data(), pfds.size(), static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    std::vector<size_t> still;
    for (size_t k = 0; k < open.size(); k++) {
      Ask& a = asks[open[k]];
      if (pfds[k].revents == 0) {
        still.push_back(open[k]);
        continue;
      }
      char buf[4096];
      ssize_t got = ::recv(a.fd, buf, sizeof buf, 0);
      // Readiness does not guarantee a datagram; the server has not failed and stays in the wait.
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        still.push_back(open[k]);
        continue;
      }
      if (got < 0) {
        // A hard error, such as a refused port, drops this server from the wait while the others
        // go on.
        last = Error(opErrorText("read", "udp4", a.local, a.remote, errno), errno);
        continue;
      }
      auto r = parseDNSA(std::string_view(buf, static_cast<size_t>(got)), a.id);
      if (!r.err) {
        closeAll();
        return r;
      }
      // A reply that cannot be used also ends the wait for this server, since it is not put into
      // still.
      last = r.err;
    }
    open = std::move(still);
  }
  // Runs only for servers that stayed silent. If the first server refused and the second never
  // answered, the second's time-out replaces the refusal as the error returned.
  for (size_t i : open) last = Error(opErrorText("read", "udp4", asks[i].local, asks[i].remote, ETIMEDOUT), ETIMEDOUT);
  closeAll();
  return {{}, last};
}

}  // namespace

Result<std::vector<std::string>> dnsQueryA(const std::string& server, const std::string& name,
                                           milliseconds timeout) {
  return askAll({server}, name, timeout);
}

Result<std::vector<std::string>> firstA(const std::vector<std::string>& servers, const std::string& name,
                                        milliseconds timeout) {
  // Without this check askAll would skip its loops and return an empty list with no error, which
  // reads as success.
  if (servers.empty()) return {{}, Error("нет DNS-серверов")};
  return askAll(servers, name, timeout);
}

Result<std::vector<std::string>> dohQuery(const std::string& url, const std::string& name, milliseconds timeout) {
  auto [u, uerr] = parseURL(url);
  std::string host = u.hostname();
  if (uerr || u.scheme != "https" || host.empty()) return {{}, Error("неверный адрес DoH")};
  HttpClient cl;
  cl.insecure = false;
  cl.proxy = "";
  cl.keepAlive = false;
  cl.timeout = timeout;
  cl.connectTimeout = timeout;
  cl.tlsTimeout = timeout;
  cl.headerTimeout = timeout;
  cl.minTLS12 = true;
  // A literal address needs no lookup. For a name the bootstrap gets half the time, 2500 ms of
  // smartDNS's 5000, while the HTTP limits set above keep the full value.
  if (!isIP(host)) {
    auto [addrs, berr] = firstA(endpoints().dnsBootstrap, host, timeout / 2);
    if (berr) return {{}, errorf("bootstrap {}: {}", host, berr.str())};
    cl.fixedHost = host;
    cl.fixedAddrs = addrs;
  }
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}};
  // RFC 8484 advises id 0 so that equal queries can be cached; HTTP already pairs the reply with
  // its request, hence the 0 passed to parseDNSA below.
  req.body = dnsPacket(name, 0);
  req.maxBody = 65536;
  auto [resp, err] = cl.send(req);
  if (err) return {{}, err};
  if (resp.status != 200) return {{}, errorf("HTTP {}", resp.status)};
  return parseDNSA(resp.body, 0);
}

SmartDNSAnswer smartDNS(const std::string& name) {
  const auto& urls = endpoints().dohURLs;
  struct Report {
    std::string url;
    std::vector<std::string> addrs;
  };
  std::mutex mu;
  std::vector<Report> reports;  // in arrival order
  std::vector<std::thread> tasks;
  for (const std::string& url : urls) {
    tasks.emplace_back([&, url] {
      std::vector<std::string> addrs;
      // An exception leaving a thread's function would terminate the process, so a failed lookup
      // is logged and reported as an empty list.
      try {
        auto [got, err] = dohQuery(url, name, milliseconds(5000));
        if (err) logf("ai: DoH {} для {}: {}", url, name, err.str());
        addrs = std::move(got);
      } catch (const std::exception& e) {
        logf("ai: DoH {} для {}: {}", url, name, e.what());
      }
      std::lock_guard lk(mu);
      reports.push_back({url, std::move(addrs)});
    });
  }
  // The tasks hold references to this frame's locals, so all must end before it returns; after the
  // joins reports is read without the lock.
  for (auto& t : tasks) t.join();
  SmartDNSAnswer out;
  for (const Report& r : reports) {
    for (const std::string& a : r.addrs) {
      // Keeps the first occurrence: reports of A, B and then B, C give A, B, C.
      if (std::find(out.addrs.begin(), out.addrs.end(), a) != out.addrs.end()) continue;
      out.addrs.push_back(a);
      out.source = r.url;
    }
  }
  if (!out.addrs.empty()) return out;
  auto [addrs, err] = firstA(endpoints().smartDNSPlain, name, milliseconds(2500));
  // The empty source tells the caller that nothing was found; this error is not logged here.
  if (err) return {};
  return {addrs, "dns"};
}

}  // namespace zelk

#include "controller/steering/router.h"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/steering/clienthello.h"
#include "controller/steering/router_conn.h"
#include "controller/steering/router_route.h"

namespace zelk {

using namespace sni;

// ---------------------------------------------------------------------------
// Pure helpers

std::string procTCPKey(const in_addr& a, uint16_t port) {
  const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}:{:04X}", b[3], b[2], b[1], b[0], port);
}

std::string peerUID(const sockaddr_storage& addr, const std::string& table) {
  in_addr a{};
  uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(addr);
    a = sin.sin_addr;
    port = ntohs(sin.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (!IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) return "?";
    std::memcpy(&a.s_addr, &sin6.sin6_addr.s6_addr[12], 4);
    port = ntohs(sin6.sin6_port);
  } else {
    return "?";
  }
  std::string want = procTCPKey(a, port);
  std::ifstream f(table);
  if (!f) return "?";
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream is(line);
    std::vector<std::string> fields;
    std::string w;
    while (is >> w) fields.push_back(w);
    if (fields.size() >= 8 && fields[1] == want) return fields[7];
  }
  return "?";
}

std::string socketUID(const sockaddr_in& src, const sockaddr_in& dst) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return "?";
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its endpoints
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = src.sin_port;
  msg.req.id.idiag_dport = dst.sin_port;
  msg.req.id.idiag_src[0] = src.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = dst.sin_addr.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::string uid = "?";
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do {
      n = ::recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* d = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      uid = std::to_string(d->idiag_uid);
    }
  }
  ::close(fd);
  return uid;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string hexPrefix(std::string_view bytes, size_t max) {
  std::string out;
  size_t n = std::min(bytes.size(), max);
  for (size_t i = 0; i < n; i++) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

Result<std::string> socksConnectRequest(std::string_view host, uint16_t port) {
  if (host.empty() || host.size() > 255)
    return {{}, errorf("socks: имя узла не помещается в запрос ({} байт)", host.size())};
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req.append(host);
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  return {std::move(req), {}};
}

Error originalDst(int fd, sockaddr_in& dst) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0) return Error(errnoText(EINVAL), EINVAL);
  if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len) != 0) {
    int e = errno;
    return Error(errnoText(e), e);
  }
  if (ss.ss_family != AF_INET) return Error("SO_ORIGINAL_DST: not IPv4");
  std::memcpy(&dst, &ss, sizeof dst);
  return {};
}

void GwFailMemory::mark(const std::string& host, Clock::time_point now) {
  std::lock_guard lk(mu_);
  at_[host] = now;
  if (at_.size() <= cap_) return;
  for (auto it = at_.begin(); it != at_.end();) {
    it = now - it->second >= std::chrono::minutes(30) ? at_.erase(it) : std::next(it);
  }
  while (at_.size() > cap_) {
    auto oldest = at_.begin();
    for (auto it = at_.begin(); it != at_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    at_.erase(oldest);
  }
}

bool GwFailMemory::recent(const std::string& host, Clock::time_point now) const {
  std::lock_guard lk(mu_);
  auto it = at_.find(host);
  return it != at_.end() && now - it->second < std::chrono::minutes(30);
}

size_t GwFailMemory::size() const {
  std::lock_guard lk(mu_);
  return at_.size();
}

namespace {

std::string endpointText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return joinHostPort(buf, ntohs(a.sin_port));
}

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), ep.port());
}

std::string logStamp() {
  tm lt = localTm(::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &lt);
  return buf;
}

void setKeepAlive(tcp::socket& s) {
  int fd = s.native_handle();
  int on = 1, period = 30;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

bool isLoopback(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

// Local and remote text of a socket for error messages.
std::string localText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}
std::string remoteText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

}  // namespace

void SniRouter::Impl::print(std::string_view msg) {
  std::string text = escapeControls(msg);
  std::string notice;
  bool admitted = budget.admit(text.size() + 21, notice);
  std::string out;
  if (!notice.empty()) out += logStamp() + ' ' + notice + '\n';
  if (admitted) out += logStamp() + ' ' + text + '\n';
  if (out.empty()) return;
  std::lock_guard lk(logMu);
  std::fwrite(out.data(), 1, out.size(), opt.logOut);
  std::fflush(opt.logOut);
}

void SniRouter::Impl::drainBudget() {
  std::string notice = budget.drain();
  if (notice.empty() || !logOn.load(std::memory_order_relaxed)) return;
  std::string out = logStamp() + ' ' + notice + '\n';
  std::lock_guard lk(logMu);
  std::fwrite(out.data(), 1, out.size(), opt.logOut);
  std::fflush(opt.logOut);
}

std::string SniRouter::Impl::appUID(int client, const sockaddr_in& appDst) {
  sockaddr_in src{};
  socklen_t len = sizeof src;
  if (::getpeername(client, reinterpret_cast<sockaddr*>(&src), &len) != 0 || src.sin_family != AF_INET) return "?";
  return socketUID(src, appDst);
}

// ---------------------------------------------------------------------------
// Dialling the upstream

namespace {

// Dials TCP IPv4 with a time-out; the error worded as a dial error.
asio::awaitable<Error> dialTCP(Conn& c, tcp::socket& s, const std::string& addr, SteadyClock::duration timeout) {
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon == std::string::npos ? addr.size() : colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
  error_code ec;
  auto ip = asio::ip::make_address_v4(host, ec);
  if (ec) co_return Error(fmt::format("dial tcp {}: address {}: no suitable address", addr, host));
  error_code oec;
  s.open(tcp::v4(), oec);
  if (oec) co_return Error(dialErrorText("tcp", addr, oec.value()), oec.value());
  c.setDeadline(kSlotDial, timeout, &s);
  co_await s.async_connect(tcp::endpoint(ip, static_cast<uint16_t>(port)), asio::redirect_error(asio::use_awaitable, ec));
  bool timedOut = c.fired(kSlotDial);
  c.clearDeadline(kSlotDial);
  if (timedOut) ec = error_code(ETIMEDOUT, boost::system::system_category());
  if (ec) {
    error_code ig;
    s.close(ig);
    co_return Error(dialErrorText("tcp", addr, ec.value()), ec.value());
  }
  co_return Error();
}

// Reads exactly n bytes under the dial slot's deadline.
asio::awaitable<Error> readFull(Conn& c, tcp::socket& s, char* dst, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    error_code ec;
    size_t k = co_await s.async_read_some(asio::buffer(dst + got, n - got), asio::redirect_error(asio::use_awaitable, ec));
    got += k;
    if (ec) {
      if (c.fired(kSlotDial)) co_return Error(opErrorText("read", "tcp", localText(s), remoteText(s), ETIMEDOUT));
      if (ec == asio::error::eof) co_return got == 0 ? eofError() : Error("unexpected EOF");
      co_return Error(opErrorText("read", "tcp", localText(s), remoteText(s), ec.value()), ec.value());
    }
  }
  co_return Error();
}

asio::awaitable<Error> writeAll(Conn& c, tcp::socket& s, std::string_view data) {
  error_code ec;
  co_await asio::async_write(s, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    int e = c.fired(kSlotDial) ? ETIMEDOUT : ec.value();
    co_return Error(opErrorText("write", "tcp", localText(s), remoteText(s), e), e);
  }
  co_return Error();
}

// SOCKS5 CONNECT by name into c.upstream.
asio::awaitable<Error> socksDial(Conn& c, const std::string& socksAddr, const std::string& host, uint16_t port) {
  auto [req, rerr] = socksConnectRequest(host, port);
  if (rerr) co_return rerr;
  auto start = SteadyClock::now();
  tcp::socket& s = c.upstream;
  if (Error err = co_await dialTCP(c, s, socksAddr, std::chrono::seconds(5))) co_return err;
  c.setDeadline(kSlotDial, start + std::chrono::seconds(15) - SteadyClock::now(), &s);
  auto fail = [&](Error e) {
    c.clearDeadline(kSlotDial);
    error_code ig;
    s.close(ig);
    return e;
  };
  if (Error err = co_await writeAll(c, s, std::string_view("\x05\x01\x00", 3))) co_return fail(err);
  std::array<char, 262> buf{};
  size_t got = 0;
  Error err = co_await readFull(c, s, buf.data(), 2, got);
  if (err || buf[0] != 5 || buf[1] != 0) {
    co_return fail(errorf("socks: handshake [{} {}] {}", static_cast<unsigned char>(buf[0]),
                          static_cast<unsigned char>(buf[1]), err.str()));
  }
  if (Error e = co_await writeAll(c, s, req)) co_return fail(e);
  if (Error e = co_await readFull(c, s, buf.data(), 4, got)) co_return fail(e);
  if (buf[1] != 0) co_return fail(errorf("socks: узел ответил кодом {}", static_cast<unsigned char>(buf[1])));
  size_t rest = 0;
  switch (buf[3]) {
    case 1:
      rest = 6;
      break;
    case 3: {
      if (Error e = co_await readFull(c, s, buf.data(), 1, got)) co_return fail(e);
      rest = static_cast<unsigned char>(buf[0]) + 2;
      break;
    }
    case 4:
      rest = 18;
      break;
    default:
      break;
  }
  if (rest > 0) {
    if (Error e = co_await readFull(c, s, buf.data(), rest, got)) co_return fail(e);
  }
  c.clearDeadline(kSlotDial);
  co_return Error();
}

}  // namespace

// ---------------------------------------------------------------------------
// Relaying

namespace {

asio::awaitable<void> relay(std::shared_ptr<Conn> c, std::string hello, std::string host, std::string route) {
  SniRouter::Impl& rt = c->rt;
  setKeepAlive(c->upstream);
  error_code ec;
  co_await asio::async_write(c->upstream, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    rt.stats.note(host, route, 0, 0, true);
    c->upstream.close(ec);
    co_return;
  }
  c->startRelay(static_cast<int64_t>(hello.size()), std::move(host), std::move(route));
}

asio::awaitable<void> pipeTo(std::shared_ptr<Conn> c, std::string addr, std::string hello, std::string host,
                             std::string route) {
  SniRouter::Impl& rt = c->rt;
  Error err = co_await dialTCP(*c, c->upstream, addr, std::chrono::seconds(8));
  if (err) {
    rt.logOnce("e:" + host + route, "{} -> {}: {}", logName(host), route, err.str());
    if (hasPrefix(route, "gateway ")) rt.gwFailed(host);
    rt.stats.note(host, route, 0, 0, true);
    co_return;
  }
  co_await relay(c, std::move(hello), std::move(host), std::move(route));
}

}  // namespace

bool SniRouter::Impl::takeDestination(int fd, sockaddr_in& dst) {
  Error dstErr = originalDst(fd, dst);
  if (!dstErr && !isLoopback(dst)) return true;
  if (logOn.load(std::memory_order_relaxed)) {
    sockaddr_in appDst = dst;
    if (dstErr) {
      socklen_t len = sizeof appDst;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&appDst), &len);
    }
    logf("uid {}: исходный адрес недоступен ({}), соединение закрыто", appUID(fd, appDst), dstErr.str());
  }
  return false;
}

asio::awaitable<void> SniRouter::Impl::routeConn(tcp::socket sock, sockaddr_in dst) {
  auto c = std::make_shared<Conn>(*this, std::move(sock));
  std::shared_ptr<const RouterConfig> conf = cfg.load();
  setKeepAlive(c->client);
  std::string dstText = endpointText(dst);

  // The ClientHello, read under one deadline.
  // Bytes are read only once they are there, through a per-thread chunk, so
  // that a waiting connection holds no more memory than it has been sent.
  std::string buf;
  std::string host;
  Error helloErr;
  c->setDeadline(kSlotA, opt.helloTimeout, &c->client);
  while (true) {
    char peek;
    error_code ec;
    co_await c->client.async_receive(asio::buffer(&peek, 1), tcp::socket::message_peek,
                                     asio::redirect_error(asio::use_awaitable, ec));
    size_t n = 0;
    Error rerr;
    int errnum = 0;
    if (!ec) {
      thread_local char chunk[kHelloReadChunk];
      ssize_t got = ::recv(c->client.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        buf.append(chunk, static_cast<size_t>(got));
        n = static_cast<size_t>(got);
      } else if (got == 0) {
        rerr = eofError();
      } else if (errno == EAGAIN || errno == EINTR) {
        continue;
      } else {
        errnum = errno;
      }
    } else if (c->fired(kSlotA)) {
      errnum = ETIMEDOUT;
    } else if (ec == asio::error::eof) {
      rerr = eofError();
    } else {
      errnum = ec.value();
    }
    if (errnum) {
      rerr = Error(opErrorText("read", "tcp", localText(c->client), remoteText(c->client), errnum), errnum);
    }
    if (sniffStep(buf, n, rerr, host, helloErr)) break;
  }
  c->clearDeadline(kSlotA);

  if (helloErr) {
    if (buf.empty() && isEOF(helloErr)) {
      c->stopTimers();
      co_return;
    }
    if (logOn.load(std::memory_order_relaxed)) {
      logf("ClientHello не прочитан: uid {} -> {}, получено {} Б [{}]: {}", appUID(c->client.native_handle(), dst),
           dstText, buf.size(), hexPrefix(buf), helloErr.str());
    }
    stats.note("(" + dstText + ")", "error", 0, 0, true);
    c->stopTimers();
    co_return;
  }

  // Names come from apps: log lines show a bounded start of them.
  const std::string shown = logName(host);
  RouteDecision d = decideRoute(*conf, host, true, gwFailedRecently(host));
  switch (d.action) {
    case RouteAction::Block:
      logOnce(d.logKey, "blocked (нет шлюза для {}): {}", d.group, shown);
      stats.note(host, "blocked", 0, 0, true);
      break;
    case RouteAction::Refuse:  // only without a destination, closed above
      break;
    case RouteAction::Node: {
      logOnce(d.logKey, "node: {} ({})", shown, d.group);
      Error err = co_await socksDial(*c, conf->Socks, host, 443);
      if (err) {
        logf("node {}: {}", shown, err.str());
        stats.note(host, "node", 0, 0, true);
      } else {
        co_await relay(c, std::move(buf), host, "node");
      }
      break;
    }
    case RouteAction::NodeFirst:
    case RouteAction::Gateway: {
      std::string gwKey = d.logKey;
      if (d.action == RouteAction::NodeFirst) {
        logOnce(d.logKey, "node (шлюз не ответил): {} ({})", shown, d.group);
        Error err = co_await socksDial(*c, conf->Socks, host, 443);
        if (!err) {
          co_await relay(c, std::move(buf), host, "node");
          break;
        }
        gwKey = d.fallbackKey;
      }
      logOnce(gwKey, "gateway {}: {} ({})", d.gateway, shown, d.group);
      co_await pipeTo(c, joinHostPort(d.gateway, 443), std::move(buf), host, "gateway " + d.gateway);
      break;
    }
    case RouteAction::Direct:
      if (!d.group.empty()) {
        logOnce(d.logKey, "direct (нет шлюза для {}): {}", d.group, shown);
      } else {
        logOnce(d.logKey, "direct: {}", shown);
      }
      co_await pipeTo(c, endpointText(dst), std::move(buf), host, "direct");
      break;
    case RouteAction::Close:
      break;
  }
  if (c->relaying) co_return;  // the relay owns the connection now
  c->stopTimers();
  error_code ig;
  c->upstream.close(ig);
  c->client.close(ig);
}

// ---------------------------------------------------------------------------
// Accepting, live totals and reloads

asio::awaitable<void> SniRouter::Impl::serve() {
  asio::steady_timer pause(ioc);
  error_code ec;
  acceptor.native_non_blocking(true, ec);
  const int lfd = acceptor.native_handle();
  while (true) {
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (stopped || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor.is_open())
      co_return;
    // Everything waiting is taken in one go: a connection that cannot be
    // served costs an accept, one socket option and a close.
    int failure = 0;
    for (int batch = 0; batch < 512; batch++) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) failure = errno;
        break;
      }
      // The app's destination first: a connection the rule set did not
      // redirect here (or redirected from a loopback address) has nowhere to
      // go; it is closed before it takes a slot or waits for a ClientHello.
      sockaddr_in dst{};
      if (!takeDestination(fd, dst)) {
        ::close(fd);
        continue;
      }
      if (active->fetch_add(1) >= opt.maxConns) {
        active->fetch_sub(1);
        ::close(fd);
        continue;
      }
      tcp::socket sock(asio::make_strand(ioc));
      sock.assign(tcp::v4(), fd, ec);
      if (ec) {
        active->fetch_sub(1);
        ::close(fd);
        continue;
      }
      auto ex = sock.get_executor();
      asio::co_spawn(ex, routeConn(std::move(sock), dst), [this](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            logf("router: panic: {}", x.what());
          } catch (...) {
            logf("router: panic: {}", "unknown");
          }
        }
      });
    }
    if (failure || ec) {
      logf("router: accept: accept tcp {}: accept4: {}", joinHostPort("127.0.0.1", opt.port),
           errnoText(failure ? failure : ec.value()));
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    ec = {};
  }
}

asio::awaitable<void> SniRouter::Impl::serveStats() {
  while (true) {
    error_code ec;
    tcp::socket sock(ioc);
    co_await statsAcceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string line = routerTotalsLine(totals);
    co_await asio::async_write(sock, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    sock.close(ec);
  }
}

namespace {
bool readMtime(const std::string& path, struct timespec& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = st.st_mtim;
  return true;
}
bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

asio::awaitable<void> SniRouter::Impl::watch() {
  asio::steady_timer tick(ioc);
  while (!stopped) {
    tick.expires_after(opt.reloadEvery);
    error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped) co_return;
    struct timespec now {};
    if (readMtime(opt.configPath, now) && !sameTime(now, mtime)) {
      mtime = now;
      auto [c, err] = loadRouterConfig(opt.configPath);
      if (!err) {
        size_t routes = c.Routes.size();
        install(std::make_shared<const RouterConfig>(std::move(c)));
        {
          std::lock_guard lk(onceMu);
          onceKeys.clear();
          onceCount = 0;
        }
        logf("router: config reloaded ({} routes)", routes);
      }
    }
    if (cfg.load()->Log) stats.flush(opt.hostsPath);
    drainBudget();
  }
}

// ---------------------------------------------------------------------------
// Start and stop

SniRouter::SniRouter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SniRouter::~SniRouter() { stop(); }

Result<std::unique_ptr<SniRouter>> SniRouter::start(const RouterOptions& opt) {
  // splice(2) into a socket the peer has closed raises SIGPIPE; the error
  // return is what the relay acts on.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>(opt);
  readMtime(opt.configPath, impl->mtime);
  auto [conf, err] = loadRouterConfig(opt.configPath);
  if (err) return {nullptr, err};
  size_t routes = conf.Routes.size(), groups = conf.Groups.size();
  impl->install(std::make_shared<const RouterConfig>(std::move(conf)));

  impl->stats.seed(loadAIHostsFrom(opt.hostsPath), fileExists(opt.hostsPath));

  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(opt.port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Error lerr(fmt::format("listen tcp {}: {}: {}", endpointText(ep), ec == asio::error::address_in_use ? "bind" : "listen",
                           errnoText(ec.value())),
               ec.value());
    impl->logf("router: listen: {}", lerr.str());
    return {nullptr, lerr};
  }
  impl->logf("router ready: {} routes, {} groups", routes, groups);

  tcp::endpoint sep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(opt.statsPort));
  error_code sec;
  impl->statsAcceptor.open(sep.protocol(), sec);
  if (!sec) impl->statsAcceptor.set_option(tcp::acceptor::reuse_address(true), sec);
  if (!sec) impl->statsAcceptor.bind(sep, sec);
  if (!sec) impl->statsAcceptor.listen(asio::socket_base::max_listen_connections, sec);
  Impl* p = impl.get();
  if (!sec) asio::co_spawn(p->ioc, p->serveStats(), asio::detached);
  asio::co_spawn(p->ioc, p->watch(), asio::detached);
  asio::co_spawn(p->ioc, p->serve(), asio::detached);
  for (int i = 0; i < std::max(1, opt.threads); i++) p->threads.emplace_back([p] { p->ioc.run(); });
  return {std::unique_ptr<SniRouter>(new SniRouter(std::move(impl))), {}};
}

void SniRouter::wait() {
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

void SniRouter::stop() {
  if (!impl_) return;
  impl_->stopped = true;
  impl_->ioc.stop();
  wait();
}

const RouterTotals& SniRouter::totals() const { return impl_->totals; }
RouterStats& SniRouter::stats() { return impl_->stats; }
size_t SniRouter::activeConns() const { return impl_->active->load(); }

int runRouter(const std::vector<std::string>& args) {
  RouterOptions opt;
  opt.configPath = runFile("router.json");
  if (args.size() >= 2 && args[0] == "-c") opt.configPath = args[1];
  opt.hostsPath = runFile("ai_hosts.json");
  // Room for every slot's client, upstream and pipes.
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (auto [conf, cerr] = loadRouterConfig(opt.configPath); cerr) {
    std::string line = logStamp() + " router: config: " + escapeControls(cerr.str()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  auto [router, err] = SniRouter::start(opt);
  if (err) return 1;
  router->wait();
  return 0;
}

}  // namespace zelk

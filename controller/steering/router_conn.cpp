// One routed connection: the ClientHello, the route, the dial (direct, to a
// gateway, or through the core's SOCKS inbound) and the ClientHello sent
// upstream. The relay itself is in router_splice.cpp.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstring>

#include "common/gostr.h"
#include "controller/steering/clienthello.h"
#include "controller/steering/router_conn.h"
#include "controller/steering/router_route.h"

namespace zelk::sni {

namespace {

// An "address:port" text of IPv4 (the address may be bracketed) as a socket
// address; the error worded as a dial error.
Error parseDialAddr(const std::string& addr, sockaddr_in& out) {
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon == std::string::npos ? addr.size() : colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1)
    return Error(fmt::format("dial tcp {}: address {}: no suitable address", addr, host));
  return {};
}

}  // namespace

Conn::Conn(Worker& wk, int client, const sockaddr_in& d, Clock::time_point now) : w(wk), dst(d), born(now) {
  fd[kClient] = client;
  wr[kClient] = true;  // a new socket has room to send
  // One deadline covers the whole ClientHello. It is not moved forward as bytes arrive, so a
  // client sending slowly still has to finish within helloTimeout.
  until = now + w.rt.opt.helloTimeout;
  w.link(this);
}

Conn::~Conn() {
  // The active count drops when the object is destroyed, not in close(), so a closed connection
  // still on the dead list is counted.
  w.rt.active.fetch_sub(1, std::memory_order_relaxed);
}

// Safe to call again, since a dead connection returns at once. The object is not deleted here but
// queued on w.dead, because callers further up the stack, such as onEvent() between its two pumps,
// still read its state afterwards.
void Conn::close() {
  if (state == State::Dead) return;
  state = State::Dead;
  if (relayCounted) {
    relayCounted = false;
    w.rt.totals.conns.fetch_sub(1);
  }
  for (Dir& d : dirs) {
    // The pipe goes back together with the number of bytes still held in it, so held may be
    // cleared only after this call.
    if (d.pipe.r >= 0) w.pipes.give(d.pipe, d.held);
    d.held = 0;
  }
  for (int& f : fd) {
    if (f >= 0) ::close(f);
    f = -1;
  }
  w.unlink(this);
  w.dead.push_back(this);
}

Error Conn::readErr(int side, int errnum) const {
  return Error(opErrorText("read", "tcp", localText(fd[side]), remoteText(fd[side]), errnum), errnum);
}

Error Conn::writeErr(int side, int errnum) const {
  return Error(opErrorText("write", "tcp", localText(fd[side]), remoteText(fd[side]), errnum), errnum);
}

// Sends from off onward and moves off by what the socket took. Returns 0 both when everything is
// sent and when the socket is full, so callers compare off with the size to tell the two apart;
// any other value is an errno. A full socket clears wr, and sending resumes at the next writable
// event.
int Conn::sendUp(const std::string& out, size_t& off) {
  while (off < out.size() && wr[kUpstream]) {
    ssize_t n = ::send(fd[kUpstream], out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wr[kUpstream] = false;
    } else if (n == 0 || errno != EINTR) {
      return n < 0 ? errno : EPIPE;
    }
  }
  return 0;
}

void Conn::onEvent(int side, uint32_t events) {
  // The flags are remembered even in states that do not use them, since edge-triggered events are
  // not repeated: client bytes arriving during a dial are found later by the relay. A hangup or
  // error sets both rd and wr, so that the next recv or send runs into it and reports it.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) rd[side] = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hup[side] = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) wr[side] = true;
  switch (state) {
    case State::Hello:
      if (side == kClient) readHello();
      break;
    case State::Dial:
    case State::Socks:
      if (side != kUpstream) break;
      // Before the connect is settled an event on the upstream socket means its outcome;
      // afterwards it means progress in the SOCKS exchange.
      if (state == State::Socks && socks->connected) {
        socksStep();
      } else if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        // The connect's outcome.
        int err = 0;
        if (events & (EPOLLERR | EPOLLHUP)) {
          socklen_t len = sizeof err;
          if (::getsockopt(fd[kUpstream], SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          // A hangup without a pending socket error must still count as a failure, because
          // dialDone() takes 0 as connected.
          if (err == 0) err = ECONNREFUSED;
        }
        dialDone(err);
      }
      break;
    case State::SendHello:
      if (side == kUpstream) sendHello();
      break;
    case State::Relay:
      pump(0);
      // The first pump may have closed the connection, so the state is checked again before the
      // second.
      if (state == State::Relay) pump(1);
      break;
    case State::Dead:
      break;
  }
}

// Before the relay a single deadline applies. In the relay each direction has its own, and the
// earliest of those not yet done counts; with both done there is none.
Clock::time_point Conn::nextDeadline() const {
  if (state != State::Relay) return until;
  Clock::time_point t = Clock::time_point::max();
  for (const Dir& d : dirs) {
    if (!d.done && d.until < t) t = d.until;
  }
  return t;
}

void Conn::onDeadline(Clock::time_point now) {
  switch (state) {
    case State::Hello: {
      std::string name;
      Error herr;
      // The timeout is passed in as a read error with no new bytes, so that the parser can word
      // the failure from what has arrived. If it gives no error, the plain timeout is used.
      sniffStep(hello, 0, readErr(kClient, ETIMEDOUT), name, herr);
      if (!herr) herr = readErr(kClient, ETIMEDOUT);
      helloFailed(herr);
      break;
    }
    case State::Dial:
      dialDone(ETIMEDOUT);
      break;
    case State::Socks:
      // A connect that runs out of time goes through dialDone(), which closes the socket and leads
      // to socksFailed(). After the connect, the step tells whether the wait was for a write or a
      // read, and the error is worded to match.
      if (!socks->connected) {
        dialDone(ETIMEDOUT);
      } else {
        bool writing = socks->step == Socks::Greet || socks->step == Socks::Request;
        Error e = writing ? writeErr(kUpstream, ETIMEDOUT) : readErr(kUpstream, ETIMEDOUT);
        if (socks->step == Socks::Method) {
          e = errorf("socks: handshake [{} {}] {}", static_cast<unsigned char>(socks->in[0]),
                     static_cast<unsigned char>(socks->in[1]), e.str());
        }
        socksFailed(e);
      }
      break;
    case State::SendHello:
      w.note(host, route, 0, 0, true);
      close();
      break;
    case State::Relay:
      // finish() may end the whole connection, hence the state test in the loop condition.
      for (int i = 0; i < 2 && state == State::Relay; i++) {
        if (!dirs[i].done && dirs[i].until <= now) finish(i);
      }
      break;
    case State::Dead:
      break;
  }
}

// ---------------------------------------------------------------------------
// The ClientHello

void Conn::readHello() {
  while (rd[kClient]) {
    ssize_t got = ::recv(fd[kClient], w.buf.get(), kHelloReadChunk, 0);
    size_t n = 0;
    Error rerr;
    if (got > 0) {
      hello.append(w.buf.get(), static_cast<size_t>(got));
      n = static_cast<size_t>(got);
      // A short read took all there was; the next bytes bring an event.
      if (n < kHelloReadChunk && !hup[kClient]) rd[kClient] = false;
    } else if (got == 0) {
      rerr = eofError();
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      rd[kClient] = false;
      return;
    } else {
      rerr = readErr(kClient, errno);
    }
    Error herr;
    // The parser needs more bytes, so the loop goes on and reads again if rd is still set;
    // otherwise the connection waits for the next event or its deadline.
    if (!sniffStep(hello, n, rerr, host, herr)) continue;
    if (herr) return helloFailed(herr);
    return routeHello();
  }
}

void Conn::helloFailed(const Error& herr) {
  SniRouter::Impl& rt = w.rt;
  if (hello.empty() && isEOF(herr)) return close();  // gone without a word
  std::string dstText = endpointText(dst);
  if (rt.logOn.load(std::memory_order_relaxed)) {
    rt.logf("ClientHello не прочитан: uid {} -> {}, получено {} Б [{}]: {}", rt.appUID(fd[kClient], dst), dstText,
            hello.size(), hexPrefix(hello), herr.str());
  }
  // No server name is known at this point, so the record is filed under the destination address in
  // brackets.
  w.note("(" + dstText + ")", "error", 0, 0, true);
  close();
}

void Conn::routeHello() {
  SniRouter::Impl& rt = w.rt;
  const RouterConfig& conf = w.config();
  // A recent gateway failure is reported only when a SOCKS address exists, since otherwise there
  // is no node to try before the gateway.
  RouteDecision d = decideRoute(conf, host, true, !conf.Socks.empty() && rt.gwFailedRecently(host));
  switch (d.action) {
    case RouteAction::Block:
      rt.logOnce(w, d.logKey, "blocked (нет шлюза для {}): {}", d.group, logName(host));
      w.note(std::move(host), "blocked", 0, 0, true);
      return close();
    case RouteAction::Refuse:  // only without a destination, closed at accept
    case RouteAction::Close:
      return close();
    case RouteAction::Node:
      rt.logOnce(w, d.logKey, "node: {} ({})", logName(host), d.group);
      return startSocks(conf.Socks, false);
    case RouteAction::NodeFirst:
      rt.logOnce(w, d.logKey, "node (шлюз не ответил): {} ({})", logName(host), d.group);
      // Saved before the node is tried: if it fails, socksFailed() calls toGateway(), which needs
      // the gateway, the group and the log key.
      gateway = std::move(d.gateway);
      group = std::move(d.group);
      gwKey = std::move(d.fallbackKey);
      return startSocks(conf.Socks, true);
    case RouteAction::Gateway:
      gateway = std::move(d.gateway);
      group = std::move(d.group);
      return toGateway(d.logKey);
    case RouteAction::Direct:
      if (!d.group.empty()) {
        rt.logOnce(w, d.logKey, "direct (нет шлюза для {}): {}", d.group, logName(host));
      } else {
        rt.logOnce(w, d.logKey, "direct: {}", logName(host));
      }
      route = "direct";
      return dial(dst, std::chrono::seconds(8));
  }
}

void Conn::toGateway(const std::string& key) {
  w.rt.logOnce(w, key, "gateway {}: {} ({})", gateway, logName(host), group);
  // Set before the address is parsed, because dialFailed() recognises a gateway by this prefix,
  // and a bad address is to be remembered as a gateway failure too.
  route = "gateway " + gateway;
  sockaddr_in to{};
  if (Error err = parseDialAddr(joinHostPort(gateway, 443), to)) return dialFailed(err);
  dial(to, std::chrono::seconds(8));
}

// ---------------------------------------------------------------------------
// Dialling

void Conn::dial(const sockaddr_in& to, Clock::duration timeout) {
  upTo = to;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return dialDone(errno);
  fd[kUpstream] = s;
  rd[kUpstream] = wr[kUpstream] = hup[kUpstream] = false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  // The low bit marks events of the upstream socket; it is free because the object's alignment
  // keeps it zero in the pointer.
  ev.data.u64 = reinterpret_cast<uint64_t>(this) | 1;
  if (::epoll_ctl(w.ep, EPOLL_CTL_ADD, s, &ev) != 0) return dialDone(errno);
  // Whether socks is set decides the state, so a fallback to the gateway must have dropped it
  // before dialling.
  state = socks ? State::Socks : State::Dial;
  until = w.now + timeout;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return dialDone(0);
  if (errno != EINPROGRESS && errno != EINTR) return dialDone(errno);
  // The outcome comes as an event on the upstream socket.
}

// Takes the outcome of every dial, with 0 for success, whether connect() finished at once, failed
// or was reported by an event. With socks set, both outcomes go on to the SOCKS code.
void Conn::dialDone(int err) {
  if (err) {
    Error e(dialErrorText("tcp", endpointText(upTo), err), err);
    if (fd[kUpstream] >= 0) ::close(fd[kUpstream]);
    fd[kUpstream] = -1;
    rd[kUpstream] = wr[kUpstream] = false;
    if (socks) return socksFailed(e);
    return dialFailed(e);
  }
  wr[kUpstream] = true;
  if (socks) {
    socks->connected = true;
    // Counted from the start and not from now: if the connect took 2 s, 13 s remain for the
    // exchange.
    until = socks->start + std::chrono::seconds(15);
    return socksStep();
  }
  state = State::SendHello;
  until = w.now + w.rt.opt.idleTimeout;
  sendHello();
}

void Conn::dialFailed(const Error& err) {
  SniRouter::Impl& rt = w.rt;
  if (rt.logOn.load(std::memory_order_relaxed))
    rt.logOnce(w, "e:" + host + route, "{} -> {}: {}", logName(host), route, err.str());
  // Must run before host and route are moved into the record below. Later connections to this host
  // can then try the node first.
  if (hasPrefix(route, "gateway ")) rt.gwFailed(host);
  w.note(std::move(host), std::move(route), 0, 0, true);
  close();
}

// SOCKS5 CONNECT by name: greeting 05 01 00, method 05 00, the request, the
// reply and its bound address, all within 15 s of the start.
void Conn::startSocks(const std::string& socksAddr, bool fallback) {
  socks = std::make_unique<Socks>();
  socks->fallback = fallback;
  socks->start = w.now;
  auto [req, rerr] = socksConnectRequest(host, 443);
  // A name that does not fit a SOCKS request fails before any socket is opened; with fallback set
  // it still goes to the gateway.
  if (rerr) return socksFailed(rerr);
  socks->request = std::move(req);
  socks->out = std::string("\x05\x01\x00", 3);
  sockaddr_in to{};
  if (Error err = parseDialAddr(socksAddr, to)) return socksFailed(err);
  dial(to, std::chrono::seconds(5));
}

// Runs the exchange as far as the socket allows and returns when it would block; step, got and
// outOff keep the place for the next event. Any failure frees the Socks object, so s must not be
// touched after socksFailed().
void Conn::socksStep() {
  Socks& s = *socks;
  int u = fd[kUpstream];
  while (true) {
    if (s.step == Socks::Greet || s.step == Socks::Request) {
      if (int e = sendUp(s.out, s.outOff)) return socksFailed(writeErr(kUpstream, e));
      if (s.outOff < s.out.size()) return;
      s.step = s.step == Socks::Greet ? Socks::Method : Socks::Reply;
      s.need = s.step == Socks::Method ? 2 : 4;
      s.got = 0;
      continue;
    }
    // Reads exactly the bytes the current step needs, never more, so that data following the reply
    // stays in the socket for the relay.
    while (s.got < s.need) {
      if (!rd[kUpstream]) return;
      ssize_t n = ::recv(u, s.in + s.got, s.need - s.got, 0);
      Error err;
      if (n > 0) {
        s.got += static_cast<size_t>(n);
        continue;
      } else if (n == 0) {
        err = s.got == 0 ? eofError() : Error("unexpected EOF");
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        rd[kUpstream] = false;
        return;
      } else {
        err = readErr(kUpstream, errno);
      }
      if (s.step == Socks::Method) {
        err = errorf("socks: handshake [{} {}] {}", static_cast<unsigned char>(s.in[0]),
                     static_cast<unsigned char>(s.in[1]), err.str());
      }
      return socksFailed(err);
    }
    switch (s.step) {
      case Socks::Method:
        if (s.in[0] != 5 || s.in[1] != 0) {
          return socksFailed(errorf("socks: handshake [{} {}] {}", static_cast<unsigned char>(s.in[0]),
                                    static_cast<unsigned char>(s.in[1]), Error().str()));
        }
        s.out = std::move(s.request);
        s.outOff = 0;
        s.step = Socks::Request;
        continue;
      case Socks::Reply:
        if (s.in[1] != 0) return socksFailed(errorf("socks: узел ответил кодом {}", static_cast<unsigned char>(s.in[1])));
        s.got = 0;
        switch (s.in[3]) {
          case 1:
            s.step = Socks::Rest;
            // Four address bytes and two port bytes; the IPv6 case below needs 16 + 2 = 18.
            s.need = 6;
            continue;
          case 3:
            s.step = Socks::NameLen;
            s.need = 1;
            continue;
          case 4:
            s.step = Socks::Rest;
            s.need = 18;
            continue;
          default:
            break;
        }
        break;
      case Socks::NameLen:
        s.step = Socks::Rest;
        // The length byte is followed by the name and a two-byte port: a name of 11 bytes leaves
        // 13 to read. The cast keeps lengths above 127 from turning negative.
        s.need = static_cast<unsigned char>(s.in[0]) + 2;
        s.got = 0;
        continue;
      default:
        break;
    }
    break;  // the reply is complete
  }
  socks.reset();
  route = "node";
  state = State::SendHello;
  until = w.now + w.rt.opt.idleTimeout;
  sendHello();
}

void Conn::socksFailed(const Error& err) {
  if (fd[kUpstream] >= 0) ::close(fd[kUpstream]);
  fd[kUpstream] = -1;
  rd[kUpstream] = wr[kUpstream] = false;
  bool fallback = socks && socks->fallback;
  // Dropped before toGateway(), since dial() would otherwise treat the gateway connection as a
  // SOCKS one. The fallback flag is read first for the same reason.
  socks.reset();
  if (fallback) return toGateway(gwKey);  // nothing logged or recorded
  SniRouter::Impl& rt = w.rt;
  rt.logf("node {}: {}", logName(host), err.str());
  w.note(std::move(host), "node", 0, 0, true);
  close();
}

// The ClientHello goes upstream first, as the app sent it.
void Conn::sendHello() {
  // helloOff survives between calls, so a partly sent ClientHello continues where it stopped. Any
  // send error ends the connection without trying another route.
  if (sendUp(hello, helloOff)) {
    w.note(std::move(host), std::move(route), 0, 0, true);
    return close();
  }
  if (helloOff < hello.size()) return;
  helloLen = static_cast<int64_t>(hello.size());
  // Swapping with an empty string gives the memory back, which clear() need not do. The length is
  // saved first because the text is gone afterwards.
  std::string().swap(hello);
  startRelay();
}

}  // namespace zelk::sni

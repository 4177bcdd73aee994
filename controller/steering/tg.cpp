#include "controller/steering/tg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/goflag.h"
#include "common/gostr.h"
#include "common/netaddr.h"
#include "controller/core/logbudget.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "controller/nodes/endpoints.h"
#include "controller/steering/router.h"
#include "controller/steering/tg_status.h"
#include "controller/steering/tg_transport.h"
#include "controller/steering/tg_ws.h"

namespace zelk {

// ---------------------------------------------------------------------------
// Tables

namespace {


}  // namespace

std::pair<int, bool> tgDCForIP(const std::string& address) {
  uint32_t ip = 0, mainNet = 0, net203 = 0;
  if (!parseV4(address, ip)) return {0, false};
  const Endpoints& e = endpoints();
  uint32_t net = ip & 0xffffff00u;
  if (parseV4(e.tgNetMain, mainNet)) {
    mainNet &= 0xffffff00u;
    if (net == mainNet) {
      uint32_t last = ip & 0xff;
      return {last >= 64 && last <= 127 ? 4 : 2, true};
    }
    for (uint32_t k = 1; k <= 3; k++) {
      if (net == mainNet - (k << 8)) return {4, true};
    }
  }
  if (parseV4(e.tgNet203, net203)) {
    net203 &= 0xffffff00u;
    if (net == net203 || net == net203 + 0x100) return {203, true};
  }
  return {0, false};
}

std::vector<std::string> tgWSDomains(int dc, bool media) {
  const Endpoints& e = endpoints();
  int n = dc == 203 ? 2 : dc;
  std::string primary = e.tgWSPrefix + std::to_string(n) + e.tgWSDomain;
  std::string secondary = e.tgWSPrefix + std::to_string(n) + "-1" + e.tgWSDomain;
  if (media) return {secondary, primary};
  return {primary, secondary};
}

bool tgIsWSDC(int dc) { return dc == 2 || dc == 4 || dc == 203; }

std::string mediaMark(bool media) { return media ? " (медиа)" : ""; }

// ---------------------------------------------------------------------------
// Relay

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Lines about connections stay within a budget, so an app that connects
// again and again cannot flood the log.
LogBudget gRelayLogBudget;

template <class... Args>
void relayLog(fmt::format_string<Args...> f, Args&&... args) {
  if (!loggingOn()) return;
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  std::string notice;
  bool admitted = gRelayLogBudget.admit(line.size(), notice);
  if (!notice.empty()) logLine(notice);
  if (admitted) logLine(line);
}

// Writes the count of left-out lines once their minute is over, even when
// no further line comes.
awaitable<void> drainLogBudget(asio::io_context& ioc) {
  asio::steady_timer t(ioc);
  for (;;) {
    t.expires_after(seconds(10));
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string notice = gRelayLogBudget.drain();
    if (!notice.empty() && loggingOn()) logLine(notice);
  }
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

TgCounters& C = tgCounters();

// Releases the "active" slot taken at accept.
struct ActiveSlot {
  ~ActiveSlot() { C.active.fetch_sub(1); }
};

// Transform for one direction: up to two streams applied in order.
struct Xform {
  tgStream* first = nullptr;
  tgStream* second = nullptr;
  void operator()(char* p, size_t n) const {
    if (first) first->apply(p, n);
    if (second) second->apply(p, n);
  }
};

std::string ecText(const error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return netErrnoText(ec.value());
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

// A time limit for operations on one socket: when it passes before done()
// is called, the socket's pending operations are cancelled (or the socket is
// closed). Runs on the relay's one I/O thread; the flag keeps a late expiry
// from touching a socket that is already finished with.
struct SocketTimer {
  SocketTimer(tcp::socket& sock, Clock::duration limit, bool closeIt)
      : timer(sock.get_executor()), fired(std::make_shared<int>(0)) {
    timer.expires_after(limit);
    timer.async_wait([f = fired, s = &sock, closeIt](error_code ec) {
      if (ec || *f != 0) return;
      *f = 1;
      error_code ig;
      if (closeIt) {
        s->close(ig);
      } else {
        s->cancel(ig);
      }
    });
  }
  ~SocketTimer() { done(); }
  void done() {
    if (*fired == 0) *fired = 2;
    timer.cancel();
  }
  bool expired() const { return *fired == 1; }
  asio::steady_timer timer;
  std::shared_ptr<int> fired;  // 0 running, 1 expired, 2 done
};

// Reads up to n bytes until n have arrived, the peer ends, an error or the
// deadline; returns how many arrived and whether the peer ended its side
// (a socket is not read again after its end).
awaitable<std::pair<size_t, bool>> readFull(tcp::socket& sock, char* buf, size_t n, Clock::duration limit) {
  SocketTimer t(sock, limit, false);
  size_t got = 0;
  bool eof = false;
  while (got < n && !t.expired()) {
    auto [ec, k] = co_await sock.async_read_some(asio::buffer(buf + got, n - got), kTuple);
    got += k;
    if (ec) {
      eof = ec == asio::error::eof;
      break;
    }
  }
  t.done();
  co_return std::make_pair(got, eof);
}

// TCP IPv4 dial with a time-out; the error in Go's wording.
awaitable<Error> dialWithin(tcp::socket& sock, const tcp::endpoint& ep, Clock::duration limit) {
  SocketTimer t(sock, limit, true);
  auto [ec] = co_await sock.async_connect(ep, kTuple);
  t.done();
  if (t.expired()) co_return Error(dialErrorText("tcp", tgEndpointText(ep), ETIMEDOUT), ETIMEDOUT);
  if (ec) co_return Error(dialErrorText("tcp", tgEndpointText(ep), ec.value()), ec.value());
  co_return Error();
}

// The app's destination of a redirected connection.
std::optional<tcp::endpoint> appDestination(tcp::socket& sock) {
  sockaddr_in sa{};
  if (originalDst(sock.native_handle(), sa)) return std::nullopt;
  return tcp::endpoint(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
}

// ---- copying between two TCP connections

struct Pipe {
  Pipe(tcp::socket& a, tcp::socket& u)
      : app(&a), up(&u), upTimer(a.get_executor()), downTimer(a.get_executor()), upDone(a.get_executor()) {}
  tcp::socket* app;
  tcp::socket* up;
  Xform upX, downX;
  bool closed = false;    // both connections closed (or the pipe is over)
  bool upEnded = false, downEnded = false;
  asio::steady_timer upTimer, downTimer, upDone;
  Clock::time_point upUntil, downUntil;
  std::array<char, kTgBuf> upBuf, downBuf;

  void closeBoth() {
    if (closed) return;
    closed = true;
    error_code ig;
    app->close(ig);
    up->close(ig);
    upTimer.cancel();
    downTimer.cancel();
  }
};

// A read deadline that is moved on cheaply: the timer fires at the last
// deadline it knew and re-arms itself while the deadline has moved on.
void watchDeadline(std::shared_ptr<Pipe> p, bool upward) {
  auto& t = upward ? p->upTimer : p->downTimer;
  t.expires_at(upward ? p->upUntil : p->downUntil);
  t.async_wait([p, upward](error_code ec) {
    if (ec || p->closed || (upward ? p->upEnded : p->downEnded)) return;
    if (Clock::now() >= (upward ? p->upUntil : p->downUntil)) {
      p->closeBoth();
      return;
    }
    watchDeadline(p, upward);
  });
}

awaitable<void> pipeDirection(std::shared_ptr<Pipe> p, bool upward) {
  tcp::socket& src = upward ? *p->app : *p->up;
  tcp::socket& dst = upward ? *p->up : *p->app;
  char* buf = upward ? p->upBuf.data() : p->downBuf.data();
  auto& until = upward ? p->upUntil : p->downUntil;
  const Xform& xf = upward ? p->upX : p->downX;
  std::atomic<int64_t>& count = upward ? C.up : C.down;
  until = Clock::now() + kTgIdle;
  watchDeadline(p, upward);
  for (;;) {
    until = Clock::now() + kTgIdle;
    auto [ec, n] = co_await src.async_read_some(asio::buffer(buf, kTgBuf), kTuple);
    if (n > 0) {
      count.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
      xf(buf, n);
      auto [wec, wn] = co_await asio::async_write(dst, asio::buffer(buf, n), kTuple);
      if (wec) {
        p->closeBoth();
        break;
      }
    }
    if (ec) {
      if (ec == asio::error::eof && !p->closed) {
        // The other direction goes on; the peer learns that no more comes.
        error_code ig;
        dst.shutdown(tcp::socket::shutdown_send, ig);
      } else {
        p->closeBoth();
      }
      break;
    }
  }
  (upward ? p->upEnded : p->downEnded) = true;
  (upward ? p->upTimer : p->downTimer).cancel();
  if (upward) p->upDone.cancel();
}

// Copies both ways; returns when both directions have ended. appEnded: the
// app already ended its side before the pipe started.
awaitable<void> tgPipe(tcp::socket& app, tcp::socket& up, Xform upX, Xform downX, bool appEnded = false) {
  auto p = std::make_shared<Pipe>(app, up);
  p->upX = upX;
  p->downX = downX;
  p->upDone.expires_at(Clock::time_point::max());
  if (appEnded) {
    error_code ig;
    up.shutdown(tcp::socket::shutdown_send, ig);
    p->upEnded = true;
  } else {
    asio::co_spawn(app.get_executor(), pipeDirection(p, true), [](std::exception_ptr) {});
  }
  co_await pipeDirection(p, false);
  if (!p->upEnded) co_await p->upDone.async_wait(kTuple);
  p->closeBoth();
}

// ---- direct TCP and pass-through

awaitable<Error> tgBridgeTCP(tcp::socket& app, tgClient& cl, const std::string& dcAddr) {
  const Endpoints& e = endpoints();
  error_code aec;
  auto addr = asio::ip::make_address_v4(dcAddr, aec);
  if (aec) co_return Error("dial tcp " + dcAddr + ": invalid address");
  tcp::endpoint ep(addr, static_cast<unsigned short>(e.tgPort));
  tcp::socket up(app.get_executor());
  if (Error err = co_await dialWithin(up, ep, seconds(10))) co_return err;
  tgRelay relay = tgRelayInit(cl.dc, cl.media, cl.tag);
  auto [wec, wn] = co_await asio::async_write(up, asio::buffer(relay.block), kTuple);
  if (wec) {
    error_code ig;
    up.close(ig);
    co_return Error("write tcp " + tgEndpointText(ep) + ": " + ecText(wec), wec.value());
  }
  co_await tgPipe(app, up, Xform{&cl.dec, &relay.enc}, Xform{&relay.dec, &cl.enc});
  co_return Error();
}

struct PassThrough {
  tcp::endpoint dst;
  std::string head;      // bytes already read from the app
  bool appEnded = false;  // the app ended its side while they were read
};

awaitable<void> passThrough(tcp::socket& app, const PassThrough& pt) {
  C.pass.fetch_add(1);
  tcp::socket up(app.get_executor());
  if (Error err = co_await dialWithin(up, pt.dst, seconds(10))) co_return;  // the app sees the close
  if (!pt.head.empty()) {
    auto [wec, wn] = co_await asio::async_write(up, asio::buffer(pt.head), kTuple);
    if (wec) {
      error_code ig;
      up.close(ig);
      co_return;
    }
  }
  co_await tgPipe(app, up, Xform{}, Xform{}, pt.appEnded);
}

awaitable<void> tgServe(tcp::socket& app, tgClient& cl, const std::string& label, const PassThrough* pt) {
  if (tgIsWSDC(cl.dc)) {
    auto t0 = Clock::now();
    auto [w, err] = co_await tgDialWS(app.get_executor(), cl.dc, cl.media);
    if (!err) {
      C.ws.fetch_add(1);
      (pt ? C.ws_auto : C.ws_proxy).fetch_add(1);
      auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
      relayLog("{}: DC{}{} via WebSocket ({} ms)", label, cl.dc, mediaMark(cl.media), ms);
      co_await tgBridgeWS(app, cl, w);
      co_return;
    }
    relayLog("{}: DC{} WebSocket failed: {}", label, cl.dc, err);
  }
  if (pt) {
    co_await passThrough(app, *pt);
    co_return;
  }
  const Endpoints& e = endpoints();
  auto it = e.tgDCs.find(cl.dc);
  if (it == e.tgDCs.end()) {
    C.fail.fetch_add(1);
    relayLog("{}: unknown DC {}", label, cl.dc);
    co_return;
  }
  C.tcp.fetch_add(1);
  if (Error err = co_await tgBridgeTCP(app, cl, it->second)) {
    C.fail.fetch_add(1);
    relayLog("{}: DC{} direct failed: {}", label, cl.dc, err);
  }
}

awaitable<void> tgHandleProxy(tcp::socket app, std::string secret) {
  ActiveSlot slot;
  std::array<char, 64> head{};
  auto [got, eof] = co_await readFull(app, head.data(), head.size(), seconds(10));
  if (got < head.size()) co_return;
  auto cl = tgParseInit(std::string_view(head.data(), head.size()), secret);
  if (!cl) {
    C.fail.fetch_add(1);
    relayLog("proxy: bad handshake (wrong secret?)");
    co_return;
  }
  co_await tgServe(app, *cl, "proxy", nullptr);
}

awaitable<void> tgHandleTransparent(tcp::socket app) {
  ActiveSlot slot;
  auto dst = appDestination(app);
  if (!dst || dst->address().is_loopback() || dst->address().is_unspecified()) {
    C.fail.fetch_add(1);
    co_return;
  }
  std::array<char, 64> head{};
  auto [got, eof] = co_await readFull(app, head.data(), head.size(), seconds(10));
  PassThrough pt{*dst, std::string(head.data(), got), eof};
  if (got < head.size()) {
    if (got > 0) co_await passThrough(app, pt);
    co_return;
  }
  auto cl = tgParseInit(std::string_view(head.data(), head.size()), "");
  auto [dc, found] = tgDCForIP(dst->address().to_string());
  if (cl && found) {
    cl->dc = dc;
    cl->media = false;
    co_await tgServe(app, *cl, "transparent " + tgEndpointText(*dst), &pt);
    co_return;
  }
  co_await passThrough(app, pt);
}

awaitable<void> acceptLoop(tcp::acceptor& acc, bool proxy, std::string secret) {
  for (;;) {
    // Every connection runs on the one I/O thread, so no strand is needed.
    auto [ec, sock] = co_await acc.async_accept(kTuple);
    if (ec) {
      asio::steady_timer t(acc.get_executor());
      t.expires_after(milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    // Counted here, so a burst of accepts cannot pass the cap.
    if (C.active.fetch_add(1) >= kTgMaxActive) {
      C.active.fetch_sub(1);
      error_code ig;
      sock.close(ig);
      continue;
    }
    auto ex = sock.get_executor();
    if (proxy) {
      asio::co_spawn(ex, tgHandleProxy(std::move(sock), secret), [](std::exception_ptr) {});
    } else {
      asio::co_spawn(ex, tgHandleTransparent(std::move(sock)), [](std::exception_ptr) {});
    }
  }
}

bool decodeHex(const std::string& s, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Opens a listener on 127.0.0.1:port; the error in Go's listen wording.
Error listenOn(tcp::acceptor& acc, int port) {
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  std::string op = "socket";
  if (!ec) {
    op = "bind";
    acc.bind(ep, ec);
  }
  if (!ec) {
    op = "listen";
    acc.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return Error("listen tcp " + tgEndpointText(ep) + ": " + op + ": " + errnoText(ec.value()), ec.value());
  return Error();
}

}  // namespace

int runTgws(const std::vector<std::string>& args) {
  setLogRole("tgws");
  FlagSet fs("tgws");
  std::string secretHex;
  bool transparent = false, proxy = true;
  fs.stringVar(&secretHex, "secret", "", "relay secret, 32 hexadecimal characters");
  fs.boolVar(&transparent, "transparent", false, "serve the transparent listener on " + loopbackAddr(portTGTransparent));
  fs.boolVar(&proxy, "proxy", true, "serve the MTProto proxy listener on " + loopbackAddr(portTGProxy));
  if (Error e = fs.parse(args)) {
    std::fputs(fs.failText(e).c_str(), stderr);
    return 2;
  }
  Settings s = loadSettings();
  setLogging(s.logging);
  std::string secret;
  if (secretHex.size() != 32 || !decodeHex(secretHex, secret)) {
    std::fputs("tgws: secret must be 32 hex chars\n", stderr);
    return 2;
  }
  if (!proxy && !transparent) {
    std::fputs("tgws: nothing to serve\n", stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  asio::io_context ioc(1);
  tcp::acceptor proxyAcc(ioc), transAcc(ioc);
  if (proxy) {
    if (Error err = listenOn(proxyAcc, portTGProxy)) {
      std::fprintf(stderr, "tgws: %s\n", err.msg().c_str());
      return 1;
    }
  }
  if (transparent) {
    if (Error err = listenOn(transAcc, portTGTransparent)) {
      std::fprintf(stderr, "tgws: %s\n", err.msg().c_str());
      return 1;
    }
  }
  logf("listening: proxy={} transparent={}", goBool(proxy), goBool(transparent));
  if (proxy) asio::co_spawn(ioc, acceptLoop(proxyAcc, true, secret), [](std::exception_ptr) {});
  if (transparent) asio::co_spawn(ioc, acceptLoop(transAcc, false, ""), [](std::exception_ptr) {});
  asio::co_spawn(ioc, drainLogBudget(ioc), [](std::exception_ptr) {});

  // One thread serves every connection: handing work between threads costs
  // far more than the ciphers themselves.
  std::thread io([&ioc] {
    for (;;) {
      try {
        ioc.run();
        break;
      } catch (...) {
        // A fault in one connection's task is dropped; serving goes on.
      }
    }
  });
  tgWriteStats(transparent);
  io.join();
  return 0;
}

}  // namespace zelk

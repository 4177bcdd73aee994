#include "controller/steering/tg_ws.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <mutex>
#include <vector>

#include "common/gostr.h"
#include "controller/nodes/endpoints.h"
#include "controller/nodes/net_client.h"
#include "controller/steering/tg.h"
#include "controller/steering/tg_status.h"

namespace zelk {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kUpWrite = seconds(15);    // one message to the WebSocket
constexpr auto kDownWrite = seconds(30);  // one message's bytes to the app

TgCounters& C = tgCounters();

asio::ssl::context& wsTLS() {
  static std::once_flag once;
  static std::unique_ptr<asio::ssl::context> ctx;
  std::call_once(once, [] {
    ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    X509_STORE* st = rootCAs();
    X509_STORE_up_ref(st);
    SSL_CTX_set_cert_store(ctx->native_handle(), st);
    ctx->set_verify_mode(asio::ssl::verify_peer);
  });
  return *ctx;
}

struct Dial {
  explicit Dial(asio::any_io_executor ex) : ws(std::make_shared<TgWsStream>(ex, wsTLS())), timer(ex) {}
  std::shared_ptr<TgWsStream> ws;
  asio::steady_timer timer;
  bool timedOut = false;
  bool done = false;
};

awaitable<Result<std::shared_ptr<TgWsStream>>> dialOne(asio::any_io_executor ex, const std::string& name) {
  const Endpoints& e = endpoints();
  auto d = std::make_shared<Dial>(ex);
  auto& lowest = beast::get_lowest_layer(*d->ws);
  d->timer.expires_after(seconds(6));
  d->timer.async_wait([d](error_code ec) {
    if (ec || d->done) return;
    d->timedOut = true;
    error_code ig;
    beast::get_lowest_layer(*d->ws).close(ig);
  });
  auto finish = [&](Error err) -> Result<std::shared_ptr<TgWsStream>> {
    d->done = true;
    d->timer.cancel();
    if (err) {
      error_code ig;
      lowest.close(ig);
      return {nullptr, err};
    }
    return {d->ws, {}};
  };

  error_code aec;
  auto addr = asio::ip::make_address_v4(e.tgFront, aec);
  if (aec) co_return finish(Error("dial tcp " + e.tgFront + ": invalid address"));
  tcp::endpoint ep(addr, static_cast<unsigned short>(e.tgPort));
  auto [cec] = co_await lowest.async_connect(ep, kTuple);
  if (cec) {
    int en = d->timedOut ? ETIMEDOUT : cec.value();
    co_return finish(Error(dialErrorText("tcp", tgEndpointText(ep), en), en));
  }

  SSL* ssl = d->ws->next_layer().next_layer().native_handle();
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set1_host(ssl, name.c_str());
  auto [hec] = co_await d->ws->next_layer().next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) {
    if (d->timedOut) co_return finish(Error("tls: handshake: i/o timeout"));
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) co_return finish(Error(std::string("tls: failed to verify certificate: ") +
                                                X509_verify_cert_error_string(vr)));
    co_return finish(Error("tls: " + hec.message()));
  }

  // Masked frames are copied through a buffer of this size on their way to
  // TLS: one as large as a read from the app sends a large frame in a few
  // full TLS records instead of many small ones.
  d->ws->write_buffer_bytes(kTgBuf);
  std::string origin = e.tgOrigin;
  d->ws->set_option(ws::stream_base::decorator([origin](ws::request_type& req) {
    req.set(beast::http::field::origin, origin);
    req.set(beast::http::field::sec_websocket_protocol, "binary");
  }));
  ws::response_type res;
  auto [wec] = co_await d->ws->async_handshake(res, name, "/apiws", kTuple);
  if (wec) {
    if (d->timedOut) co_return finish(Error("websocket: handshake: i/o timeout"));
    if (res.result_int() != 0 && res.result_int() != 101) {
      co_return finish(Error("websocket: bad handshake (HTTP " + std::to_string(res.result_int()) + ")"));
    }
    co_return finish(Error("websocket: " + wec.message()));
  }
  d->ws->binary(true);
  co_return finish(Error());
}

}  // namespace

awaitable<Result<std::shared_ptr<TgWsStream>>> tgDialWS(asio::any_io_executor ex, int dc, bool media) {
  Error lastErr("no endpoint");
  for (const auto& name : tgWSDomains(dc, media)) {
    auto r = co_await dialOne(ex, name);
    if (!r.err) co_return r;
    lastErr = r.err;
  }
  co_return Result<std::shared_ptr<TgWsStream>>{nullptr, lastErr};
}

namespace {

struct WsBridge {
  WsBridge(tcp::socket& a, std::shared_ptr<TgWsStream> w)
      : app(&a), ws(std::move(w)), watch(a.get_executor()), upW(a.get_executor()), downW(a.get_executor()),
        done(a.get_executor()) {}
  tcp::socket* app;
  std::shared_ptr<TgWsStream> ws;
  asio::steady_timer watch, upW, downW, done;
  // The deadline of the write in progress in each direction, max while none
  // is; a frame costs two stores and no timer operation.
  Clock::time_point upDue = Clock::time_point::max(), downDue = Clock::time_point::max();
  int ended = 0;
  bool closed = false;
  std::atomic<int64_t> last{0};  // steady clock, nanoseconds

  void touch() { last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void closeAll() {
    if (closed) return;
    closed = true;
    error_code ig;
    app->close(ig);
    beast::get_lowest_layer(*ws).close(ig);
  }
};

// Write deadlines of one direction: a timer that wakes at the deadline of
// the write in progress, or one limit ahead while none is (a write begun
// after that wakes it no later than its own deadline), and closes the bridge
// when a write is still in progress at its deadline.
void watchWrites(std::shared_ptr<WsBridge> b, bool upward, Clock::duration limit) {
  auto& t = upward ? b->upW : b->downW;
  Clock::time_point due = upward ? b->upDue : b->downDue;
  t.expires_at(due == Clock::time_point::max() ? Clock::now() + limit : due);
  t.async_wait([b, upward, limit](error_code ec) {
    if (ec || b->closed) return;
    Clock::time_point due = upward ? b->upDue : b->downDue;
    if (due != Clock::time_point::max() && Clock::now() >= due) {
      b->closeAll();
      return;
    }
    watchWrites(b, upward, limit);
  });
}

void watchIdle(std::shared_ptr<WsBridge> b) {
  b->watch.expires_after(seconds(10));
  b->watch.async_wait([b](error_code ec) {
    if (ec || b->ended == 2) return;
    auto idle = Clock::now().time_since_epoch() - Clock::duration(b->last.load());
    if (idle > kTgIdle) {
      b->closeAll();
      return;
    }
    watchIdle(b);
  });
}

void endTask(const std::shared_ptr<WsBridge>& b, bool upward) {
  (upward ? b->upW : b->downW).cancel();
  if (++b->ended == 2) {
    b->watch.cancel();
    b->done.cancel();
  }
}

awaitable<void> wsUp(std::shared_ptr<WsBridge> b, tgClient& cl, tgRelay& relay) {
  tgSplitter split(cl.tag);
  std::vector<char> buf(kTgBuf);
  for (;;) {
    auto [ec, n] = co_await b->app->async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      b->touch();
      C.up.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
      cl.dec.apply(buf.data(), n);
      bool failed = false;
      // Each frame is encrypted where it lies, in the read buffer or (cut
      // by a read's end) in the splitter, and sent from there; the small
      // frames of one read leave together, in as few TLS records as fit.
      const std::vector<tgChunk>& frames = split.push(buf.data(), n);
      for (size_t i = 0; i < frames.size(); i++) {
        const tgChunk& frame = frames[i];
        b->ws->next_layer().more(i + 1 < frames.size());
        relay.enc.apply(frame.data(), frame.size());
        b->upDue = Clock::now() + kUpWrite;
        auto [wec, wn] = co_await b->ws->async_write(asio::buffer(frame.data(), frame.size()), kTuple);
        b->upDue = Clock::time_point::max();
        if (wec) {
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
    if (ec) break;
  }
  b->closeAll();
  endTask(b, true);
}

awaitable<void> wsDown(std::shared_ptr<WsBridge> b, tgClient& cl, tgRelay& relay) {
  beast::flat_buffer fb;
  for (;;) {
    auto [ec, n] = co_await b->ws->async_read(fb, kTuple);
    if (ec) break;
    b->touch();
    size_t len = fb.size();
    C.down.fetch_add(static_cast<int64_t>(len), std::memory_order_relaxed);
    auto* data = static_cast<char*>(fb.data().data());
    relay.dec.apply(data, len);
    cl.enc.apply(data, len);
    b->downDue = Clock::now() + kDownWrite;
    auto [wec, wn] = co_await asio::async_write(*b->app, asio::buffer(data, len), kTuple);
    b->downDue = Clock::time_point::max();
    fb.consume(len);
    if (wec) break;
  }
  b->closeAll();
  endTask(b, false);
}

}  // namespace

awaitable<void> tgBridgeWS(tcp::socket& app, tgClient& cl, std::shared_ptr<TgWsStream> w) {
  tgRelay relay = tgRelayInit(cl.dc, cl.media, cl.tag);
  auto [ec, n] = co_await w->async_write(asio::buffer(relay.block), kTuple);
  if (ec) {
    error_code ig;
    beast::get_lowest_layer(*w).close(ig);
    co_return;
  }
  auto b = std::make_shared<WsBridge>(app, w);
  b->touch();
  b->done.expires_at(Clock::time_point::max());
  watchIdle(b);
  watchWrites(b, true, kUpWrite);
  watchWrites(b, false, kDownWrite);
  auto ex = app.get_executor();
  asio::co_spawn(ex, wsUp(b, cl, relay), [](std::exception_ptr) {});
  asio::co_spawn(ex, wsDown(b, cl, relay), [](std::exception_ptr) {});
  while (b->ended < 2) co_await b->done.async_wait(kTuple);
}

}  // namespace zelk

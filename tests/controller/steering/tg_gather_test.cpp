// The WebSocket bridge's gathering layer over a local socket pair: what it
// holds back, when it sends, and that bytes keep their order and are never
// lost (also at tear-down).
#include "controller/steering/tg_gather.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>

namespace zelk {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol::socket;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Everything the peer can read without waiting.
std::string drain(Local& peer) {
  std::string out;
  boost::system::error_code ec;
  while (peer.available(ec) > 0 && !ec) {
    std::string buf(peer.available(ec), '\0');
    size_t n = peer.read_some(asio::buffer(buf), ec);
    out.append(buf, 0, n);
  }
  return out;
}

TEST(TgGather, HoldsBackWhileMoreFollowAndSendsInOrder) {
  asio::io_context ioc;
  Local a(ioc), peer(ioc);
  asio::local::connect_pair(a, peer);
  TgGatherStream<Local> g(std::move(a));
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto write = [&](const std::string& s) -> asio::awaitable<size_t> {
          auto [ec, n] = co_await asio::async_write(g, asio::buffer(s), kTuple);
          EXPECT_FALSE(ec) << ec.message();
          co_return n;
        };
        // Small writes while more follow: done at once, nothing sent yet.
        g.more(true);
        EXPECT_EQ(co_await write("hello"), 5u);
        EXPECT_EQ(co_await write(std::string(3000, 'x')), 3000u);
        EXPECT_EQ(drain(peer), "");
        // The last of the batch takes the rest with it, in one piece.
        g.more(false);
        EXPECT_EQ(co_await write("end"), 3u);
        EXPECT_EQ(peer.available(), 3008u);
        EXPECT_EQ(drain(peer), "hello" + std::string(3000, 'x') + "end");
        EXPECT_EQ(g.gathered(), 0u);

        // What does not fit goes after what was held back; a large write
        // with nothing held back is not held back either.
        g.more(true);
        co_await write(std::string(10000, 'a'));
        co_await write(std::string(10000, 'b'));
        EXPECT_EQ(drain(peer), std::string(10000, 'a') + std::string(10000, 'b'));
        co_await write(std::string(20000, 'c'));
        EXPECT_EQ(drain(peer), std::string(20000, 'c'));

        // An explicit flush, then a tear-down that sends what is held back
        // before it closes.
        co_await write("f");
        auto [fec] = co_await g.async_flush(kTuple);
        EXPECT_FALSE(fec);
        EXPECT_EQ(drain(peer), "f");
        co_await write("bye");
        // The tear-down waits for the peer's end before it closes.
        peer.shutdown(Local::shutdown_send);
        auto [tec] = co_await asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
            [&](auto handler) { async_teardown(boost::beast::role_type::client, g, std::move(handler)); }, kTuple);
        (void)tec;
        std::string rest;
        boost::system::error_code rec;
        char buf[64];
        for (;;) {
          size_t n = peer.read_some(asio::buffer(buf), rec);
          rest.append(buf, n);
          if (rec) break;
        }
        EXPECT_EQ(rest, "bye");
        EXPECT_EQ(rec, asio::error::eof);
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace zelk

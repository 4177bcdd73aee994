// A stream layer between the relay's WebSocket and its TLS stream that lets
// several small messages leave in one TLS record. While the owner says more
// messages follow at once (`more(true)`), the bytes of each write are
// gathered, up to one record's worth, and the write ends without touching
// the stream below; the first write after `more(false)` sends everything
// gathered together with its own bytes. Writes that do not fit pass through
// after what was gathered. A tear-down sends what was gathered first. Reads
// pass through. One write at a time, as the WebSocket stream guarantees.
#pragma once

#include <array>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>  // the TLS stream's tear-down
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace zelk {

template <class Next>
class TgGatherStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  static constexpr size_t kGather = 16 * 1024;  // one TLS record's payload

  template <class... Args>
  explicit TgGatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // Whether more writes follow at once, so this one may wait for them.
  void more(bool m) { more_ = m; }
  size_t gathered() const { return fill_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(WriteOp<Buffers>{this, b},
                                                                                    token, next_);
  }

  // Sends what is gathered; then the handler, with the first error.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(FlushOp{this}, token, next_);
  }

 private:
  template <class Buffers>
  struct WriteOp {
    TgGatherStream* s;
    Buffers buffers;
    int state = 0;
    size_t taken = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      namespace asio = boost::asio;
      switch (state) {
        case 0: {
          size_t total = asio::buffer_size(buffers);
          if (s->fill_ == 0 && (!s->more_ || total > kGather)) {
            state = 3;  // nothing held back, and these bytes are not: straight through
            s->next_.async_write_some(buffers, std::move(self));
            return;
          }
          if (s->fill_ + total <= kGather) {
            if (!s->buf_) s->buf_ = std::make_unique<std::array<char, kGather>>();
            taken = asio::buffer_copy(asio::buffer(s->buf_->data() + s->fill_, kGather - s->fill_), buffers);
            s->fill_ += taken;
            if (s->more_) {
              state = 4;  // held back; the write ends after a trip through the event loop
              asio::post(s->next_.get_executor(), std::move(self));
              return;
            }
            state = 1;
            asio::async_write(s->next_, asio::buffer(s->buf_->data(), s->fill_), std::move(self));
            return;
          }
          state = 2;  // does not fit: what is held back first, then these bytes
          asio::async_write(s->next_, asio::buffer(s->buf_->data(), s->fill_), std::move(self));
          return;
        }
        case 1:  // the gathered bytes, these included, were sent
          s->fill_ = 0;
          self.complete(ec, ec ? 0 : taken);
          return;
        case 2:
          s->fill_ = 0;
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          state = 3;
          s->next_.async_write_some(buffers, std::move(self));
          return;
        case 3:
          self.complete(ec, n);
          return;
        default:
          self.complete({}, taken);
          return;
      }
    }
  };

  struct FlushOp {
    TgGatherStream* s;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t = 0) {
      if (!started && s->fill_ > 0) {
        started = true;
        boost::asio::async_write(s->next_, boost::asio::buffer(s->buf_->data(), s->fill_), std::move(self));
        return;
      }
      if (!started) {
        started = true;
        boost::asio::post(s->next_.get_executor(), std::move(self));
        return;
      }
      s->fill_ = 0;
      self.complete(ec);
    }
  };

  Next next_;
  bool more_ = false;
  size_t fill_ = 0;
  std::unique_ptr<std::array<char, kGather>> buf_;  // made at the first gathered write
};

namespace detail {

template <class Next>
struct TgGatherTeardown {
  boost::beast::role_type role;
  TgGatherStream<Next>& s;
  int state = 0;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (state == 0) {
      state = 1;
      s.async_flush(std::move(self));
      return;
    }
    if (state == 1) {
      state = 2;
      using boost::beast::async_teardown;
      using boost::beast::websocket::async_teardown;
      async_teardown(role, s.next_layer(), std::move(self));
      return;
    }
    self.complete(ec);
  }
};

}  // namespace detail

// WebSocket tear-down: what is gathered goes out before the layer below is
// torn down.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, TgGatherStream<Next>& s, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::system::error_code)>(detail::TgGatherTeardown<Next>{role, s},
                                                                     handler, s.next_layer());
}

template <class Next>
void teardown(boost::beast::role_type role, TgGatherStream<Next>& s, boost::system::error_code& ec) {
  using boost::beast::teardown;
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

}  // namespace zelk

// The relay of one routed connection: both directions through a pipe with
// splice(2) (or a buffer when no pipe can be made), on callbacks rather than
// coroutines, so that an idle relayed connection holds little more than its
// connection object.
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/gostr.h"
#include "controller/steering/router_conn.h"

namespace zelk::sni {

void Conn::startRelay(int64_t hello, std::string h, std::string r) {
  relaying = true;
  helloLen = hello;
  host = std::move(h);
  route = std::move(r);
  rt.totals.conns.fetch_add(1);
  rt.totals.up.fetch_add(hello);
  error_code ec;
  client.non_blocking(true, ec);
  upstream.non_blocking(true, ec);
  dirs[0].src = &client;
  dirs[0].dst = &upstream;
  dirs[0].slot = kSlotA;
  dirs[0].total = &rt.totals.up;
  dirs[1].src = &upstream;
  dirs[1].dst = &client;
  dirs[1].slot = kSlotB;
  dirs[1].total = &rt.totals.down;
  for (int i = 0; i < 2; i++) {
    dirs[i].usePipe = dirs[i].pipe.open();
    pump(i);
  }
}

// Moves what is there; returns once it has to wait (a callback continues)
// or the direction has ended.
void Conn::pump(int i) {
  Dir& d = dirs[i];
  const auto idle = rt.opt.idleTimeout;
  constexpr size_t kChunk = 32 * 1024;
  int sfd = d.src->native_handle(), dfd = d.dst->native_handle();
  while (true) {
    if (d.held > 0) {
      ssize_t m = ::splice(d.pipe.r, nullptr, dfd, nullptr, d.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        d.held -= static_cast<size_t>(m);
        d.written += m;
        d.total->fetch_add(m, std::memory_order_relaxed);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN && ::read(d.pipe.r, &d.peek, 1) == 1) {
        d.held--;
        d.len = 1;
        d.off = 0;
        writeHeld(i);
        return;
      }
      finish(i);
      return;
    }
    setDeadline(d.slot, idle, d.src);
    ssize_t n;
    if (d.usePipe) {
      n = ::splice(sfd, nullptr, d.pipe.w, nullptr, 1 << 16, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } else {
      if (!d.buf) d.buf.reset(new char[kChunk]);
      n = ::read(sfd, d.buf.get(), kChunk);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      waitReadable(i);
      return;
    }
    if (n <= 0) {  // end of stream, or a read error
      finish(i);
      return;
    }
    setDeadline(d.slot, idle, d.dst);
    if (d.usePipe) {
      d.held = static_cast<size_t>(n);
      continue;
    }
    d.len = static_cast<size_t>(n);
    d.off = 0;
    writeHeld(i);
    return;
  }
}

// Waits until the source has data, the end of the stream or an error (a
// one-byte peek, which cannot miss readiness that came before it).
void Conn::waitReadable(int i) {
  Dir& d = dirs[i];
  d.src->async_receive(asio::buffer(&d.peek, 1), tcp::socket::message_peek,
                       [self = shared_from_this(), i](error_code ec, size_t) {
                         Dir& d = self->dirs[i];
                         if (self->fired(d.slot)) return self->finish(i);
                         if (ec == asio::error::operation_aborted) {
                           // Another direction's deadline cancelled this wait.
                           if (d.src->is_open()) return self->waitReadable(i);
                           return self->finish(i);
                         }
                         self->pump(i);
                       });
}

void Conn::writeHeld(int i) {
  Dir& d = dirs[i];
  char* data = d.usePipe ? &d.peek : d.buf.get();
  d.dst->async_write_some(asio::buffer(data + d.off, d.len - d.off),
                          [self = shared_from_this(), i](error_code ec, size_t m) {
                            Dir& d = self->dirs[i];
                            d.off += m;
                            d.written += static_cast<int64_t>(m);
                            d.total->fetch_add(static_cast<int64_t>(m), std::memory_order_relaxed);
                            if (ec) {
                              if (self->fired(d.slot)) return self->finish(i);
                              if (ec == asio::error::operation_aborted && d.dst->is_open())
                                return self->writeHeld(i);
                              return self->finish(i);
                            }
                            if (d.off < d.len) return self->writeHeld(i);
                            self->pump(i);
                          });
}

// A direction ended: half-close its destination; the relay ends with both.
void Conn::finish(int i) {
  Dir& d = dirs[i];
  if (d.done) return;
  d.done = true;
  clearDeadline(d.slot);
  ::shutdown(d.dst->native_handle(), SHUT_WR);
  d.pipe.close();
  d.buf.reset();
  if (dirs[0].done && dirs[1].done) relayDone();
}

void Conn::relayDone() {
  rt.totals.conns.fetch_sub(1);
  int64_t up = dirs[0].written, down = dirs[1].written;
  if (down == 0 && hasPrefix(route, "gateway ")) rt.gwFailed(host);
  if (down == 0 && route != "direct")
    rt.logOnce("z:" + host + route, "{} -> {}: ответ 0 байт (шлюз не обслуживает домен?)",
               logName(host), route);
  rt.stats.note(host, route, helloLen + up, down, down == 0);
  stopTimers();
  error_code ig;
  upstream.close(ig);
  client.close(ig);
}

}  // namespace zelk::sni

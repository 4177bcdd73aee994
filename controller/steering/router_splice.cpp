// The relay of one routed connection. Each direction copies through the
// worker's buffer with recv/send; once it has carried a large transfer it
// goes on through a pipe with splice(2), taken from the worker's pool while
// data flows and given back when the direction waits for more. Nothing is
// held for an idle relay but its connection object.
#include <sys/socket.h>

#include <cstring>

#include "common/gostr.h"
#include "controller/steering/router_conn.h"

namespace zelk::sni {

PipePool::~PipePool() {
  for (Pipe& p : free_) {
    ::close(p.r);
    ::close(p.w);
  }
}

bool PipePool::take(Pipe& p) {
  if (!free_.empty()) {
    p = free_.back();
    free_.pop_back();
    return true;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  p.r = fds[0];
  p.w = fds[1];
  return true;
}

void PipePool::give(Pipe& p, size_t held) {
  if (p.r < 0) return;
  if (held == 0 && free_.size() < kPipePoolCap) {
    free_.push_back(p);
  } else {
    // Bytes left in it belong to a connection that is gone.
    ::close(p.r);
    ::close(p.w);
  }
  p = Pipe{};
}

void Conn::startRelay() {
  state = State::Relay;
  relayCounted = true;
  w.rt.totals.conns.fetch_add(1);
  w.rt.totals.up.fetch_add(helloLen, std::memory_order_relaxed);
  dirs[0].until = dirs[1].until = w.now + w.rt.opt.idleTimeout;
  pump(0);
  if (state == State::Relay) pump(1);
}

// Moves what can be moved now; returns once the direction waits (for its
// source to have data or its destination to have room) or has ended.
void Conn::pump(int i) {
  Dir& d = dirs[i];
  if (d.done) return;
  const int ss = i == 0 ? kClient : kUpstream, ds = 1 - ss;
  const int src = fd[ss], out = fd[ds];
  std::atomic<int64_t>& total = i == 0 ? w.rt.totals.up : w.rt.totals.down;
  const auto idle = w.rt.opt.idleTimeout;
  // Every byte moved puts the direction's idle deadline one idle time ahead.
  auto wrote = [&](ssize_t m) {
    d.written += m;
    total.fetch_add(m, std::memory_order_relaxed);
    d.until = w.now + idle;
  };
  while (true) {
    // What was read goes out first.
    if (d.pendOff < d.pendLen || d.held > 0) {
      if (!wr[ds]) return;
      ssize_t m;
      if (d.pendOff < d.pendLen) {
        m = ::send(out, d.pend.get() + d.pendOff, d.pendLen - d.pendOff, MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        m = ::splice(d.pipe.r, nullptr, out, nullptr, d.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      }
      if (m > 0) {
        wrote(m);
        if (d.pendOff < d.pendLen) {
          d.pendOff += static_cast<uint32_t>(m);
          if (d.pendOff == d.pendLen) {
            d.pendOff = d.pendLen = 0;
            d.pend.reset();  // an idle relay keeps no buffer
          }
        } else {
          d.held -= static_cast<size_t>(m);
        }
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wr[ds] = false;
        d.until = w.now + idle;
        return;
      }
      return finish(i);
    }
    if (!rd[ss]) {
      if (d.pipe.r >= 0) w.pipes.give(d.pipe, 0);
      return;
    }
    if (d.pipe.r < 0 && d.written >= kSpliceAfter) {
      if (!w.pipes.take(d.pipe)) d.pipe = Pipe{};  // no pipe: the buffer does
    }
    ssize_t n;
    if (d.pipe.r >= 0) {
      n = ::splice(src, nullptr, d.pipe.w, nullptr, kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.held = static_cast<size_t>(n);
        d.until = w.now + idle;
        continue;
      }
    } else {
      n = ::recv(src, w.buf.get(), kCopyChunk, MSG_DONTWAIT);
      if (n > 0) {
        d.until = w.now + idle;
        // A short read took all there was; the next bytes bring an event.
        if (static_cast<size_t>(n) < kCopyChunk && !hup[ss]) rd[ss] = false;
        ssize_t m = 0;
        if (wr[ds]) {
          m = ::send(out, w.buf.get(), static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (m < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return finish(i);
            if (errno != EINTR) wr[ds] = false;
            m = 0;
          }
        }
        if (m > 0) wrote(m);
        if (m < n) {
          // The destination is full: the rest waits in this direction's own
          // buffer, made only now.
          if (!d.pend) d.pend.reset(new char[kCopyChunk]);
          std::memcpy(d.pend.get(), w.buf.get() + m, static_cast<size_t>(n - m));
          d.pendOff = 0;
          d.pendLen = static_cast<uint32_t>(n - m);
        }
        continue;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      rd[ss] = false;
      if (d.pipe.r >= 0) w.pipes.give(d.pipe, 0);
      return;
    }
    return finish(i);  // the end of the stream, or a read error
  }
}

// A direction ended: half-close its destination; the relay ends with both.
void Conn::finish(int i) {
  Dir& d = dirs[i];
  if (d.done) return;
  d.done = true;
  if (d.pipe.r >= 0) w.pipes.give(d.pipe, d.held);
  d.held = 0;
  d.pend.reset();
  d.pendOff = d.pendLen = 0;
  // When the other direction is over too, closing both sockets ends the
  // stream as the half-close would.
  if (dirs[1 - i].done) return relayDone();
  ::shutdown(fd[i == 0 ? kUpstream : kClient], SHUT_WR);
}

void Conn::relayDone() {
  SniRouter::Impl& rt = w.rt;
  relayCounted = false;
  rt.totals.conns.fetch_sub(1);
  int64_t up = dirs[0].written, down = dirs[1].written;
  if (down == 0 && hasPrefix(route, "gateway ")) rt.gwFailed(host);
  if (down == 0 && route != "direct" && rt.logOn.load(std::memory_order_relaxed))
    rt.logOnce(w, "z:" + host + route, "{} -> {}: ответ 0 байт (шлюз не обслуживает домен?)", logName(host), route);
  w.note(std::move(host), std::move(route), helloLen + up, down, down == 0);
  close();
}

}  // namespace zelk::sni

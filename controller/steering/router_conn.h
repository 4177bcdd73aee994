// Inside the SNI router: the router's shared state and one connection's
// sockets, deadlines and relay, all of a connection used on one strand. Only
// the router's own files include this.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "controller/core/logbudget.h"
#include "controller/steering/router.h"

namespace zelk {

namespace asio = boost::asio;

namespace sni {
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using SteadyClock = std::chrono::steady_clock;

// Distinct once-per-reload log lines kept at most.
inline constexpr int64_t kOnceCap = 1000;
}  // namespace sni

// The router's state, shared by its threads and connections.
struct SniRouter::Impl {
  using tcp = sni::tcp;
  using SteadyClock = sni::SteadyClock;
  RouterOptions opt;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp::acceptor statsAcceptor{ioc};
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};

  std::atomic<std::shared_ptr<const RouterConfig>> cfg;
  std::atomic<bool> logOn{false};
  std::mutex logMu;

  LogBudget budget;

  std::mutex onceMu;
  std::unordered_set<std::string> onceKeys;
  std::atomic<int64_t> onceCount{0};


  // Connection slots in use; shared so that a connection object releases its
  // slot whenever it goes, also after the router itself.
  std::shared_ptr<std::atomic<size_t>> active = std::make_shared<std::atomic<size_t>>(0);
  RouterStats stats;
  RouterTotals totals;
  struct timespec mtime {};

  explicit Impl(const RouterOptions& o)
      : opt(o), ioc(o.threads), budget(o.logLines, o.logBytes, o.logWindow) {}

  // --- logging
  // One log line, stamped, control bytes escaped, within the log budget.
  void print(std::string_view msg);
  // Writes the budget's count of left-out lines once their window is over.
  void drainBudget();
  // The uid of the app behind a client connection whose app-side socket is
  // connected to appDst; only worth asking when the line is written.
  std::string appUID(int client, const sockaddr_in& appDst);
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (!logOn.load(std::memory_order_relaxed)) return;
    print(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void logOnce(const std::string& fullKey, fmt::format_string<Args...> f, Args&&... args) {
    // Keys carry names apps choose: a long one is kept as its start and a hash.
    std::string key = fullKey.size() <= 300
                          ? fullKey
                          : fullKey.substr(0, 256) + fmt::format("#{:x}", std::hash<std::string>{}(fullKey));
    {
      std::lock_guard lk(onceMu);
      if (onceKeys.count(key)) return;
      // Past the cap nothing more is printed, so nothing more is kept.
      if (onceCount.load() >= sni::kOnceCap) return;
      onceKeys.insert(key);
      onceCount++;
    }
    logf(f, std::forward<Args>(args)...);
  }
  void install(std::shared_ptr<const RouterConfig> c) {
    logOn.store(c->Log);
    cfg.store(std::move(c));
  }

  // --- gateway failure memory
  GwFailMemory gwFail;
  void gwFailed(const std::string& host) { gwFail.mark(host, SteadyClock::now()); }
  bool gwFailedRecently(const std::string& host) { return gwFail.recent(host, SteadyClock::now()); }

  asio::awaitable<void> serve();
  asio::awaitable<void> serveStats();
  asio::awaitable<void> watch();
  // The app's destination of an accepted connection; false (logged when
  // logging is on) when it has none the router may serve.
  bool takeDestination(int fd, sockaddr_in& dst);
  asio::awaitable<void> routeConn(tcp::socket client, sockaddr_in dst);
};


namespace sni {

struct Deadline {
  SteadyClock::time_point at{};
  bool armed = false;
  bool fired = false;
  tcp::socket* target = nullptr;
};

enum Slot { kSlotA = 0, kSlotB = 1, kSlotDial = 2 };

struct Pipe {
  int r = -1, w = -1;
  size_t held = 0;  // bytes in the pipe
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close(); }
  void close() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
  bool open() { 
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

// One direction of a relay: src to dst through a pipe (splice), or through
// a 32 KiB buffer when no pipe could be made. When the destination is full,
// one byte of the pipe goes out through an ordinary write, which waits for
// room; then splicing goes on.
struct Dir {
  tcp::socket* src = nullptr;
  tcp::socket* dst = nullptr;
  Slot slot = kSlotA;
  std::atomic<int64_t>* total = nullptr;
  Pipe pipe;
  bool usePipe = false;
  std::unique_ptr<char[]> buf;
  size_t len = 0, off = 0;
  size_t held = 0;  // bytes in the pipe, not yet written
  int64_t written = 0;
  bool done = false;
  char peek = 0;
};

struct Conn : std::enable_shared_from_this<Conn> {
  SniRouter::Impl& rt;
  std::shared_ptr<std::atomic<size_t>> slots;  // one of them is this connection's
  Strand strand;
  tcp::socket client;
  tcp::socket upstream;
  asio::steady_timer timer;
  std::array<Deadline, 3> dl;
  SteadyClock::time_point timerAt = SteadyClock::time_point::max();
  // The relay, once started: it runs on callbacks and keeps this object alive.
  bool relaying = false;
  std::array<Dir, 2> dirs;
  int64_t helloLen = 0;
  std::string host, route;

  Conn(SniRouter::Impl& r, tcp::socket c)
      : rt(r),
        slots(r.active),
        strand(c.get_executor().target<Strand>() ? *c.get_executor().target<Strand>()
                                                   : asio::make_strand(r.ioc)),
        client(std::move(c)),
        upstream(strand),
        timer(strand) {}
  ~Conn() { slots->fetch_sub(1); }

  void startRelay(int64_t hello, std::string h, std::string r);
  void pump(int i);
  void waitReadable(int i);
  void writeHeld(int i);
  void finish(int i);
  void relayDone();

  void setDeadline(Slot s, SteadyClock::duration d, tcp::socket* target) {
    Deadline& x = dl[s];
    x.at = SteadyClock::now() + d;
    x.armed = true;
    x.fired = false;
    x.target = target;
    if (x.at < timerAt) arm(x.at);
  }
  void clearDeadline(Slot s) { dl[s].armed = false; }
  bool fired(Slot s) const { return dl[s].fired; }

  void arm(SteadyClock::time_point at) {
    timerAt = at;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), at](error_code ec) {
      if (ec || self->timerAt != at) return;
      self->onTimer();
    });
  }
  void onTimer() {
    auto now = SteadyClock::now();
    timerAt = SteadyClock::time_point::max();
    SteadyClock::time_point next = SteadyClock::time_point::max();
    for (Deadline& x : dl) {
      if (!x.armed) continue;
      if (x.at <= now) {
        x.armed = false;
        x.fired = true;
        error_code ec;
        if (x.target) x.target->cancel(ec);
      } else if (x.at < next) {
        next = x.at;
      }
    }
    if (next != SteadyClock::time_point::max()) arm(next);
  }
  void stopTimers() {
    for (Deadline& x : dl) x.armed = false;
    timerAt = SteadyClock::time_point::max();
    timer.cancel();
  }
};

}  // namespace sni

}  // namespace zelk

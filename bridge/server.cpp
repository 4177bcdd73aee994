/*
 * Accepts loopback TCP connections, admits them by the user id owning the peer's socket, and
 * carries requests, replies and events for the admitted clients. acceptLoop hands a new socket to
 * admit, which registers a Client and runs its reader and writer on the socket's strand. The
 * client's queue, timers and socket belong to that strand, so other threads go through
 * sendFromAnywhere, event or close. The client set and the subscriptions are guarded by the
 * server's mu instead. Call jobs wait in a separate queue for worker threads.
 */
#include "bridge/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <future>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "bridge/admission.h"
#include "bridge/hooks.h"
#include "bridge/keeper.h"
#include "bridge/log.h"
#include "bridge/state.h"
#include "bridge/stream.h"
#include "common/gostr.h"

namespace zelk::bridge {

using namespace std::chrono_literals;
using asio::redirect_error;
using asio::use_awaitable;

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void exitAfterShutdown() {
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check of a normal end; everything the service keeps
  // on purpose (the server, its clients' strands) is reachable from here.
  if (__lsan_do_recoverable_leak_check() != 0) ::_exit(23);
#endif
  ::_exit(0);
}

namespace {

// Ends a refused connection with a plain end of stream: what the peer sent
// meanwhile is read away first, since closing over unread input resets.
void refuse(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.non_blocking(true, ec);
  char sink[4096];
  // The socket is non-blocking and at most 64 * 4096 bytes (256 KiB) are read, so a peer that
  // keeps sending cannot hold this thread.
  for (int i = 0; i < 64; i++) {
    sock.read_some(asio::buffer(sink), ec);
    if (ec) break;
  }
  sock.close(ec);
}

// At most a burst of 20 lines about refused connections every 10 s, so a
// flood of foreign connections cannot fill the log.
bool refusalLogAllowed() {
  static std::mutex mu;
  static std::chrono::steady_clock::time_point windowStart;
  static int used = 0;
  // One window is shared by all threads and by both kinds of refusal in admit. It restarts with
  // the first call made 10 s or more after its start, not on a timer.
  std::lock_guard lk(mu);
  auto now = std::chrono::steady_clock::now();
  if (now - windowStart >= 10s) {
    windowStart = now;
    used = 0;
  }
  return ++used <= 20;
}

std::string netErrText(const boost::system::error_code& ec, const tcp::socket& sock) {
  boost::system::error_code e1, e2;
  auto l = sock.local_endpoint(e1);
  auto r = sock.remote_endpoint(e2);
  // A connection that is already gone may have no endpoints to name, so the short form is used.
  if (e1 || e2) return "read: " + ec.message();
  return opErrorText("read", "tcp", joinHostPort(l.address().to_string(), l.port()),
                     joinHostPort(r.address().to_string(), r.port()), ec.value());
}

}  // namespace

// ---- client ----

Client::Client(Server& srv, int64_t cid, tcp::socket sock, int64_t u)
    : s(srv),
      id(cid),
      uid(u),
      since(std::chrono::system_clock::now()),
      sinceMono(std::chrono::steady_clock::now()),
      sock_(std::move(sock)),
      wake_(sock_.get_executor()) {}

// Queues a line, waiting for room when the queue is full; must run on the client's strand. The
// deadline is set once on entry, so being woken without getting a place does not extend it. A
// client that leaves no room until then is closed, and a line for a closed client is dropped.
asio::awaitable<void> Client::send(std::string line) {
  auto deadline = std::chrono::steady_clock::now() + kSendWait;
  while (!closed_) {
    if (out_.size() < kQueueLines) {
      enqueue(std::move(line));
      co_return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      logf("client #{} does not read: dropped", id);
      closeOnStrand();
      co_return;
    }
    asio::steady_timer room(sock_.get_executor());
    room.expires_at(deadline);
    // The timer doubles as a signal: writer and closeOnStrand cancel it to wake this coroutine. It
    // lives in the coroutine's frame, so its pointer must leave the list before the loop goes
    // round. After waking, the conditions are tested again, as another waiter may have taken the
    // room.
    auto it = roomWaiters_.insert(roomWaiters_.end(), &room);
    boost::system::error_code ec;
    co_await room.async_wait(redirect_error(use_awaitable, ec));
    roomWaiters_.erase(it);
  }
}

// Starts send on the strand and returns at once; the captured pointer keeps the client alive
// meanwhile. The caller does not learn whether the line was queued.
void Client::sendFromAnywhere(std::string line) {
  asio::co_spawn(sock_.get_executor(), [self = shared_from_this(), l = std::move(line)]() mutable {
    return self->send(std::move(l));
  }, asio::detached);
}

// Unlike send, this never waits: when the queue is full the event is dropped, so a slow client
// does not hold up a broadcast. The test runs inside the posted handler because out_ belongs to
// the strand.
void Client::event(std::string line) {
  asio::post(sock_.get_executor(), [self = shared_from_this(), l = std::move(line)]() mutable {
    if (self->closed_ || self->out_.size() >= kQueueLines) return;
    self->enqueue(std::move(l));
  });
}

void Client::enqueue(std::string line) {
  // With the writer idle and nothing queued the line goes out right away when
  // the socket takes it; only what it does not take waits for the writer.
  if (!writing_ && out_.empty()) {
    boost::system::error_code ec;
    size_t n = sock_.write_some(asio::buffer(line), ec);
    if (!ec && n == line.size()) return;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      closeOnStrand();
      return;
    }
    // After a partial write only the rest is queued: if 60 of 100 bytes were taken, 40 remain.
    // When the socket would block, the line stays whole.
    if (!ec) line.erase(0, n);
  }
  out_.push_back(std::move(line));
  // Cancelling the timer wakes a writer that sleeps on it. If the writer is busy instead, it finds
  // the line when it next looks at out_.
  wake_.cancel();
}

void Client::close() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeOnStrand(); });
}

// Every way of ending a client leads here, and closed_ lets only the first call through. It is set
// before the timers are cancelled, so coroutines that wake up see it and leave their loops.
void Client::closeOnStrand() {
  if (closed_) return;
  closed_ = true;
  done = true;
  wake_.cancel();
  for (auto* t : roomWaiters_) t->cancel();
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  bool hadStream = false;
  size_t left = 0;
  {
    // subs is read by broadcast and stateAudience under this mutex, so it is changed under it as
    // well. Clearing it goes with the single release of the stream below.
    std::lock_guard lk(s.mu);
    s.clients.erase(shared_from_this());
    hadStream = subs.count("stream") > 0;
    subs.clear();
    left = s.clients.size();
  }
  // Done after the lock is dropped: stateAudience takes the same mutex, so reaching it from here
  // with mu held would deadlock.
  if (hadStream) s.stream->release();
  s.state->cadenceChanged();
  auto up = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - sinceMono);
  logf("client #{} closed ({} open, {})", id, left, goDuration(up));
}

asio::awaitable<void> Client::writer() {
  auto self = shared_from_this();
  asio::steady_timer deadline(sock_.get_executor());
  std::string batch;
  while (!closed_) {
    if (out_.empty()) {
      // An expiry that never comes turns the timer into a plain wake-up signal. Nothing else runs
      // on the strand between the empty test and the wait, so no wake-up is lost.
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    // Lines queued together go out in one write.
    batch.clear();
    if (out_.front().size() > (256u << 10)) {
      batch = std::move(out_.front());  // a big line goes out as it is
      out_.pop_front();
    }
    // Lines are joined up to 256 KiB: of three lines of 100 KiB, two go out together and the third
    // waits for the next round. After a bigger line has been moved in, nothing is added.
    while (!out_.empty() && (batch.empty() || batch.size() + out_.front().size() <= (256u << 10))) {
      batch += out_.front();
      out_.pop_front();
    }
    // Places in the queue have just become free, so the senders waiting in send try again.
    for (auto* t : roomWaiters_) t->cancel();
    deadline.expires_after(kWriteWait);
    // If the write takes too long, closing the socket makes it fail and the coroutine ends below.
    // When the timer is cancelled in time, the handler gets an error and does nothing.
    deadline.async_wait([self](const boost::system::error_code& e) {
      if (!e) self->closeOnStrand();
    });
    boost::system::error_code ec;
    // Makes enqueue queue its lines while the batch is partly written, even though out_ may be
    // empty.
    writing_ = true;
    co_await asio::async_write(sock_, asio::buffer(batch), redirect_error(use_awaitable, ec));
    writing_ = false;
    deadline.cancel();
    if (ec) {
      closeOnStrand();
      co_return;
    }
    // clear() would keep the memory of one huge line for the rest of the connection; the swap
    // gives it back.
    if (batch.capacity() > (1u << 20)) std::string().swap(batch);
  }
}

// Splits the incoming bytes into lines and handles them one after another. Complete lines are
// taken by moving start forward; the buffer is shifted only when no full line is left. An
// unfinished line at the end of the stream is discarded.
asio::awaitable<void> Client::reader() {
  auto self = shared_from_this();
  std::string buf;
  buf.reserve(64 << 10);
  size_t start = 0;    // first byte of the next line
  size_t scanned = 0;  // bytes from start known to hold no line feed
  boost::system::error_code ec;
  while (!closed_) {
    size_t nl = buf.find('\n', start + scanned);
    if (nl == std::string::npos) {
      if (start > 0) {
        buf.erase(0, start);
        start = 0;
      }
      // The next search starts after these bytes, so a long line arriving in many pieces is not
      // scanned from its beginning each time.
      scanned = buf.size();
      if (buf.size() > kMaxLine) {
        if (!closed_) logf("client #{}: bufio.Scanner: token too long", id);
        break;
      }
      if (buf.capacity() > (1u << 20) && buf.size() < (64u << 10)) buf.shrink_to_fit();
      size_t old = buf.size();
      // Fills the spare capacity, or at least 16 KiB, but never beyond kMaxLine + 2 bytes in
      // total. The length test above leaves at least 2 bytes to ask for, so this is never an empty
      // read.
      size_t want = std::min<size_t>(std::max<size_t>(buf.capacity() - old, 16 << 10), kMaxLine + 2 - old);
      buf.resize(old + want);
      size_t n = co_await sock_.async_read_some(asio::buffer(buf.data() + old, want), redirect_error(use_awaitable, ec));
      buf.resize(old + n);
      if (ec) {
        if (ec != asio::error::eof && !closed_) logf("client #{}: {}", id, netErrText(ec, sock_));
        break;
      }
      continue;
    }
    std::string_view line(buf.data() + start, nl - start);
    start = nl + 1;
    scanned = 0;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      if (!closed_) logf("client #{}: bufio.Scanner: token too long", id);
      break;
    }
    if (line.empty()) continue;
    auto [req, err] = decodeRequest(line);
    if (err) {
      co_await send(replyFail(std::nullopt, "bad request: " + err.msg()));
    } else {
      // Awaited before the next line is taken, so requests are dispatched in the order they came.
      // req owns its strings and does not point into buf.
      co_await dispatch(std::move(req));
    }
  }
  closeOnStrand();
}

// ---- server ----

Server::Server(const Config& c)
    : cfg(c), app(c), started(std::chrono::system_clock::now()), acc_(ioc) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::create(const Config& cfg) {
  if (cfg.port < 1 || cfg.port > 65535) return {nullptr, errorf("invalid port {}", cfg.port)};
  std::unique_ptr<Server> s(new Server(cfg));
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), uint16_t(cfg.port));
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure.
  s->acc_.open(ep.protocol(), ec);
  if (!ec) s->acc_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acc_.bind(ep, ec);
  if (!ec) s->acc_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string what = "listen tcp 127.0.0.1:" + std::to_string(cfg.port) + ": bind: " + errnoText(ec.value());
    return {nullptr, Error(what, ec.value())};
  }
  (void)s->app.refresh();
  // Both get a reference to the server, which therefore has to stay at this address; handing over
  // the unique_ptr does not move the object.
  s->state = std::make_unique<StateEngine>(*s);
  s->stream = std::make_unique<StreamMgr>(*s, std::chrono::seconds(2));
  return {std::move(s), {}};
}

// Does not return. Call workers and the state engine start before the accept loop, so they are
// there for the first client. The work guard keeps ioc.run() from returning when there is nothing
// to do, and with the three extra threads this one makes four that serve the sockets.
void Server::run() {
  for (int i = 0; i < kCallWorkers; i++) workers_.emplace_back([this] { callWorker(); });
  state->start();
  std::thread([this] { keeper(); }).detach();
  asio::co_spawn(ioc, acceptLoop(), asio::detached);
  auto work = asio::make_work_guard(ioc);
  for (int i = 0; i < 3; i++) ioThreads_.emplace_back([this] { ioc.run(); });
  ioc.run();
  for (;;) ::pause();
}

asio::awaitable<void> Server::acceptLoop() {
  for (;;) {
    // A strand for each socket: several threads run ioc, yet the handlers of one client never run
    // at the same time.
    tcp::socket sock(asio::make_strand(ioc));
    boost::system::error_code ec;
    co_await acc_.async_accept(sock, redirect_error(use_awaitable, ec));
    if (ec) {
      if (stopping) co_return;
      logf("accept: {}", errnoText(ec.value()));
      // The pause keeps a lasting accept error from turning into a busy loop that floods the log.
      asio::steady_timer pause(ioc, 200ms);
      co_await pause.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    if (stopping) continue;
    // Fetched before sock is moved away. Admission runs as a coroutine of its own, so a slow owner
    // lookup does not delay the next accept.
    auto ex = sock.get_executor();
    asio::co_spawn(ex, admit(std::move(sock)), asio::detached);
  }
}

asio::awaitable<int64_t> Server::peerOwner(in_addr peer, int peerPort) {
  // The kernel's exact answer takes microseconds and runs right here; a text
  // table (a file given with -proc-tcp, or the kernel's own when it cannot be
  // asked) is read on the lookup thread, never on the threads that serve
  // clients.
  if (cfg.procTCP == kDefaultTCPTable) {
    auto k = kernelOwner(peer, peerPort, int(cfg.port));
    // Asked but without an owner still counts as an answer; only a lookup that could not be made
    // falls through to the table, and that is logged once per process.
    if (k.asked) co_return k.uid;
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) logf("socket owner lookup: {}; reading {} instead", k.err, cfg.procTCP);
  }
  const std::string& path = cfg.procTCP;
  int bridgePort = int(cfg.port);
  co_return co_await asio::co_spawn(
      tables_, [&path, peer, peerPort, bridgePort]() -> asio::awaitable<int64_t> {
        co_return tableOwner(path, peer, peerPort, bridgePort);
      },
      use_awaitable);
}

asio::awaitable<void> Server::admit(tcp::socket sock) {
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  // -1 stands for an unknown owner. It also stays for a peer whose address cannot be read or is
  // not IPv4, and such a peer is refused below.
  int64_t uid = -1;
  if (!ec && peer.address().is_v4()) {
    in_addr a{};
    auto bytes = peer.address().to_v4().to_bytes();
    std::memcpy(&a.s_addr, bytes.data(), 4);
    // The owner may not be found at once, so there are up to three lookups with 20 ms between
    // them; the last is not followed by a wait.
    for (int i = 0; i < 3; i++) {
      uid = co_await peerOwner(a, peer.port());
      if (uid != -1 || i == 2) break;
      asio::steady_timer again(sock.get_executor(), 20ms);
      co_await again.async_wait(redirect_error(use_awaitable, ec));
    }
  }
  // Uid 0 passes, other positive uids pass when listed in extraUIDs, and from 10000 up isApp may
  // also accept them. So 2000 needs to be listed, while 10123 can pass as the app.
  bool ok = uid == 0 || (uid > 0 && cfg.extraUIDs.count(uid) > 0) || (uid >= 10000 && app.isApp(uid));
  if (!ok) {
    if (refusalLogAllowed()) logf("refused a connection from uid {}", uid);
    refuse(sock);
    co_return;
  }
  std::shared_ptr<Client> c;
  size_t open = 0;
  const char* why = nullptr;
  {
    std::lock_guard lk(mu);
    // Tested under the same lock as the insert. shutdown sets stopping before it copies the client
    // set under mu, so a new client either sees the flag or is in that copy and gets closed.
    if (stopping) {
      why = "stopping";
    } else if (clients.size() >= size_t(kMaxClients)) {
      why = "too many connections";
    } else {
      // The socket is moved only in this branch, so in the other two it is still there for refuse.
      c = std::make_shared<Client>(*this, ++nextCID, std::move(sock), uid);
      clients.insert(c);
      open = clients.size();
    }
  }
  if (!c) {
    if (refusalLogAllowed()) logf("refused uid {}: {}", uid, why);
    refuse(sock);
    co_return;
  }
  logf("client #{} connected (uid {}, {} open)", c->id, uid, open);
  // enqueue relies on this: write_some must report would_block rather than block the thread.
  c->sock_.non_blocking(true, ec);
  c->sock_.set_option(tcp::no_delay(true), ec);
  // The writer runs beside the reader on the same strand. This coroutine goes on as the reader,
  // and c keeps the client alive until it ends.
  asio::co_spawn(c->sock_.get_executor(), c->writer(), asio::detached);
  co_await c->reader();
}

void Server::keeper() {
  auto due = std::chrono::steady_clock::now();
  for (int64_t n = 0;; n++) {
    if (stopping) return;
    // An exception costs one turn only; uncaught, it would end the whole process from this thread.
    try {
      keeperTurn(*this, n);
    } catch (const std::exception& e) {
      logf("keeper: {}", e.what());
    }
    due = nextTurnAt(due, std::chrono::steady_clock::now());
    std::this_thread::sleep_until(due);
  }
}

// Collects the subscribers under the lock and posts to them after releasing it. The shared
// pointers keep a client valid even if it closes in between, and event then drops the line.
void Server::broadcast(const std::string& topic, const std::string& line) {
  std::vector<std::shared_ptr<Client>> to;
  {
    std::lock_guard lk(mu);
    for (const auto& c : clients)
      if (c->subs.count(topic)) to.push_back(c);
  }
  for (auto& c : to) c->event(line);
}

Server::Audience Server::stateAudience() {
  Audience a;
  std::lock_guard lk(mu);
  for (const auto& c : clients) {
    if (!c->subs.count("state")) continue;
    a.count++;
    if (c->screen) a.screenOn = true;
  }
  return a;
}

// Stops in a fixed order: no new connections, then clients, stream, firewall rules and pid file.
// Only the caller that flips stopping does the work. It does not end the process; that is left to
// the caller.
void Server::shutdown(const std::string& reason) {
  bool expected = false;
  if (!stopping.compare_exchange_strong(expected, true)) {
    // A second stop (signal and keeper together) waits for the first, so the
    // caller's exit cannot cut the firewall removal short.
    std::unique_lock lk(shutMu_);
    (void)shutCv_.wait_for(lk, 60s, [this] { return shutDone_; });
    return;
  }
  logf("stopping: {}", reason);
  {
    std::promise<void> closed;
    asio::post(ioc, [this, &closed] {
      boost::system::error_code ec;
      acc_.close(ec);
      closed.set_value();
    });
    (void)closed.get_future().wait_for(2s);
  }
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard lk(mu);
    // A copy is needed because closeOnStrand removes clients from the set while this loop runs.
    all.assign(clients.begin(), clients.end());
  }
  for (auto& c : all) c->close();
  // Give the strands a moment to run the closes before the process ends.
  for (int i = 0; i < 100; i++) {
    {
      std::lock_guard lk(mu);
      if (clients.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  stream->stopNow();
  if (!cfg.noFW) fwRemove(cfg);
  ::unlink((cfg.dataDir + "/bridge.pid").c_str());
  {
    // Set under the mutex the second caller waits with, so it cannot miss the notification between
    // its test and its sleep.
    std::lock_guard lk(shutMu_);
    shutDone_ = true;
  }
  shutCv_.notify_all();
}

void Server::enqueueCall(CallJob job) {
  {
    std::lock_guard lk(callMu_);
    callQueue_.push_back(std::move(job));
  }
  callCv_.notify_one();
}

// Takes the oldest job and runs it with the lock released, so other workers can run jobs meanwhile
// and enqueueCall is not held up. The loop has no exit; the predicate covers spurious wake-ups and
// jobs queued before the wait began.
void Server::callWorker() {
  for (;;) {
    CallJob job;
    {
      std::unique_lock lk(callMu_);
      callCv_.wait(lk, [this] { return !callQueue_.empty(); });
      job = std::move(callQueue_.front());
      callQueue_.pop_front();
    }
    runCall(job);
  }
}

}  // namespace zelk::bridge

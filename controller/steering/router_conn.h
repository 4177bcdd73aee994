// Inside the SNI router: the router's shared state, its worker threads and
// one connection's state machine. Only the router's own files include this.
//
// Each worker runs its own epoll loop. The listening socket sits in every
// worker's set with EPOLLEXCLUSIVE, so one worker wakes for a new connection
// and keeps it until it ends: no connection moves between threads. Deadlines
// are checked by a periodic scan of the worker's connections instead of a
// timer per connection.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "controller/core/logbudget.h"
#include "controller/steering/router.h"

namespace zelk {

namespace sni {
using Clock = std::chrono::steady_clock;

// Distinct once-per-reload log lines kept at most.
inline constexpr int64_t kOnceCap = 1000;
// A direction copies through a buffer until it has moved this much; larger
// transfers go on through a pipe with splice(2).
inline constexpr int64_t kSpliceAfter = 128 * 1024;
// Bytes asked of one splice into a pipe (a pipe's default capacity; larger
// pipes measured no faster).
inline constexpr int kPipeSize = 64 * 1024;
// Reusable pipes kept per worker.
inline constexpr size_t kPipePoolCap = 64;
// Copy buffer per worker (one read's worth).
inline constexpr size_t kCopyChunk = 32 * 1024;

struct Pipe {
  int r = -1, w = -1;
};

// Pipes of one worker: an empty pipe goes back to the pool for the next
// large transfer; one that still holds bytes is closed.
class PipePool {
 public:
  PipePool() = default;
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;
  ~PipePool();
  // A pipe from the pool, or a new one; false when none can be made.
  bool take(Pipe& p);
  // Returns an empty pipe (held == 0) or closes one that holds data.
  void give(Pipe& p, size_t held);
  size_t idle() const { return free_.size(); }

 private:
  std::vector<Pipe> free_;
};

struct Worker;
struct Conn;

std::string endpointText(const sockaddr_in& a);
// Local and remote address of a socket for error messages ("" when unknown).
std::string localText(int fd);
std::string remoteText(int fd);
// TCP keep-alive with a 30 s period.
void setKeepAlive(int fd);
bool isLoopback(const sockaddr_in& a);
}  // namespace sni

// The router's state, shared by its workers.
struct SniRouter::Impl {
  using Clock = sni::Clock;
  RouterOptions opt;
  int listenFd = -1;
  int statsFd = -1;
  std::vector<std::unique_ptr<sni::Worker>> workers;
  std::atomic<bool> stopped{false};

  std::atomic<std::shared_ptr<const RouterConfig>> cfg;
  std::atomic<uint64_t> cfgGen{0};
  std::atomic<bool> logOn{false};
  std::mutex logMu;
  LogBudget budget;

  // Once-only log keys of the current configuration; workers keep a copy of
  // the keys they saw, valid while onceGen is unchanged.
  std::mutex onceMu;
  std::unordered_set<std::string> onceKeys;
  int64_t onceCount = 0;
  std::atomic<uint64_t> onceGen{0};

  // Connection slots in use.
  std::atomic<size_t> active{0};
  RouterStats stats;
  RouterTotals totals;
  struct timespec mtime {};
  Clock::time_point nextWatch{};
  GwFailMemory gwFail;

  explicit Impl(const RouterOptions& o) : opt(o), budget(o.logLines, o.logBytes, o.logWindow) {}
  ~Impl();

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
  // Whether the once-only line of this key is to be printed now; w caches
  // keys already seen.
  bool onceFirst(sni::Worker& w, const std::string& fullKey);
  template <class... Args>
  void logOnce(sni::Worker& w, const std::string& key, fmt::format_string<Args...> f, Args&&... args) {
    // With logging off nothing would be printed; a reload that turns it on
    // starts a new key set anyway.
    if (!logOn.load(std::memory_order_relaxed)) return;
    if (onceFirst(w, key)) logf(f, std::forward<Args>(args)...);
  }
  void install(std::shared_ptr<const RouterConfig> c) {
    logOn.store(c->Log);
    cfg.store(std::move(c));
    cfgGen.fetch_add(1, std::memory_order_release);
  }

  void gwFailed(const std::string& host) { gwFail.mark(host, Clock::now()); }
  bool gwFailedRecently(const std::string& host) { return gwFail.recent(host, Clock::now()); }

  // The app's destination of an accepted connection; false (logged when
  // logging is on) when it has none the router may serve.
  bool takeDestination(int fd, sockaddr_in& dst);
  // Reload check and host-file flush; run by the first worker.
  void watch(Clock::time_point now);
  void serveStatsOnce();
};

namespace sni {

// One relayed connection, owned by the worker that accepted it.
struct Conn {
  enum class State : uint8_t { Hello, Dial, Socks, SendHello, Relay, Dead };
  enum Side : uint8_t { kClient = 0, kUpstream = 1 };

  // One direction of the relay: src to dst.
  struct Dir {
    Pipe pipe;                       // while splicing (pipe.r >= 0)
    size_t held = 0;                 // bytes in the pipe
    std::unique_ptr<char[]> pend;    // bytes read but not yet written
    uint32_t pendLen = 0, pendOff = 0;
    int64_t written = 0;
    Clock::time_point until{};       // the wait in progress ends here
    bool done = false;
  };

  // The SOCKS handshake in progress.
  struct Socks {
    enum Step : uint8_t { Greet, Method, Request, Reply, NameLen, Rest };
    Step step = Greet;
    std::string out, request;
    size_t outOff = 0;
    char in[262] = {};
    size_t need = 0, got = 0;
    bool connected = false;
    bool fallback = false;  // a failure goes on to the gateway
    Clock::time_point start{};
  };

  Worker& w;
  Conn* prev = nullptr;
  Conn* next = nullptr;
  int fd[2] = {-1, -1};
  // Readiness as far as we know (edge-triggered): set by events, cleared
  // by EAGAIN or by a short read that drained the socket.
  bool rd[2] = {false, false};
  bool wr[2] = {false, false};
  bool hup[2] = {false, false};  // the peer's end of stream or an error is pending
  State state = State::Hello;
  bool upKeepAlive = false;
  sockaddr_in dst{};
  Clock::time_point born{};
  Clock::time_point until{};  // hello, dial and handshake deadline
  std::string hello;          // the ClientHello; freed once sent
  size_t helloOff = 0;
  std::string host, route;
  int64_t helloLen = 0;
  sockaddr_in upTo{};       // where the upstream was dialled
  bool relayCounted = false;  // counted among the live relays
  std::unique_ptr<Socks> socks;
  std::string gwKey;  // the gateway line's key after a failed SOCKS dial
  std::string gateway, group;
  Dir dirs[2];

  Conn(Worker& wk, int client, const sockaddr_in& d, Clock::time_point now);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void onEvent(int side, uint32_t events);
  void onDeadline(Clock::time_point now);
  Clock::time_point nextDeadline() const;

  // Steps; each returns once it has to wait or the connection is over.
  void readHello();
  void helloFailed(const Error& err);
  void routeHello();
  void dial(const sockaddr_in& to, Clock::duration timeout);
  void dialDone(int err);
  void dialFailed(const Error& err);
  void startSocks(const std::string& socksAddr, bool fallback);
  void socksStep();
  void socksFailed(const Error& err);
  void toGateway(const std::string& key);
  void sendHello();
  void startRelay();
  void pump(int i);
  void finish(int i);
  void relayDone();
  // Ends the connection: closes both sockets; freed after the event batch.
  void close();

  Error readErr(int side, int errnum) const;
  Error writeErr(int side, int errnum) const;
  // Sends out[off..] upstream while the socket takes it, advancing off.
  // Returns 0 once all is sent or the socket is full, else the errno.
  int sendUp(const std::string& out, size_t& off);
};

struct Worker {
  SniRouter::Impl& rt;
  int index = 0;
  int ep = -1;
  int wake = -1;
  std::thread th;
  Conn* head = nullptr;  // live connections, for the deadline scan
  size_t count = 0;
  std::vector<Conn*> dead;
  PipePool pipes;
  std::unique_ptr<char[]> buf{new char[kCopyChunk]};
  Clock::time_point now{};
  Clock::time_point nextScan{};
  Clock::duration tick{};
  Clock::time_point acceptPausedUntil{};
  bool acceptPaused = false;

  // Host records waiting to go into the shared table.
  std::vector<HostNote> notes;
  Clock::time_point notesSince{};

  // The configuration as of cfgGen, taken once per reload rather than once
  // per connection.
  std::shared_ptr<const RouterConfig> conf;
  uint64_t confGen = ~uint64_t{0};
  const RouterConfig& config();

  // Once-only keys this worker already found in the shared set.
  std::unordered_set<std::string> onceSeen;
  uint64_t onceGen = 0;

  Worker(SniRouter::Impl& r, int i);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool open();
  void run();
  void acceptSome();
  void link(Conn* c);
  void unlink(Conn* c);
  void reap();
  void scan();
  void note(std::string host, std::string route, int64_t up, int64_t down, bool failed);
  void flushNotes();
  int waitMs() const;
  bool watchListener(bool on);
};

// Event tags for the epoll data word: connections are pointers (8-aligned),
// their upstream side marked by the low bit; the listeners and the wake-up
// descriptor use small numbers.
inline constexpr uint64_t kTagWake = 1 << 1;
inline constexpr uint64_t kTagListen = 2 << 1;
inline constexpr uint64_t kTagStats = 3 << 1;

}  // namespace sni

}  // namespace zelk

/*
 * Accepts TCP connections redirected to a loopback port and hands each one, with its original
 * destination, to a Conn driven by an epoll worker thread. A connection stays on the worker that
 * accepted it, so the worker's list, notes and config copy need no lock; state shared by workers
 * sits in Impl behind atomics and mutexes. The first worker also reloads the config, flushes
 * statistics and answers the totals port. Start opens the listener and all workers before any
 * thread runs; stop sets a flag, wakes the workers and joins them.
 */
#include "controller/steering/router.h"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/gostr.h"
#include "common/sockdiag.h"
#include "controller/core/paths.h"
#include "controller/steering/clienthello.h"
#include "controller/steering/router_conn.h"

namespace zelk {

using namespace sni;
using Clock = sni::Clock;

// ---------------------------------------------------------------------------
// Pure helpers

std::string procTCPKey(const in_addr& a, uint16_t port) {
  const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}:{:04X}", b[3], b[2], b[1], b[0], port);
}

// Finds the owner of the peer's socket by looking for the peer's address in the local-address
// column of a /proc/net/tcp style table. The result is "?" when the address is not IPv4, the table
// cannot be opened or no row matches.
std::string peerUID(const sockaddr_storage& addr, const std::string& table) {
  in_addr a{};
  uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(addr);
    a = sin.sin_addr;
    port = ntohs(sin.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (!IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) return "?";
    std::memcpy(&a.s_addr, &sin6.sin6_addr.s6_addr[12], 4);
    port = ntohs(sin6.sin6_port);
  } else {
    return "?";
  }
  std::string want = procTCPKey(a, port);
  std::ifstream f(table);
  if (!f) return "?";
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream is(line);
    std::vector<std::string> fields;
    std::string w;
    while (is >> w) fields.push_back(w);
    // Column 1 is the local address and column 7 the uid. The header row cannot match, as its
    // column 1 is a title and not an address.
    if (fields.size() >= 8 && fields[1] == want) return fields[7];
  }
  return "?";
}

// Keeps one message on one log line: a newline turns into the four characters \x0a. Bytes from
// 0x80 up pass unchanged, so UTF-8 text stays readable.
std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// At most max bytes are shown, with no sign that more followed: the bytes 16 03 01 with max 2 give
// "16 03".
std::string hexPrefix(std::string_view bytes, size_t max) {
  std::string out;
  size_t n = std::min(bytes.size(), max);
  for (size_t i = 0; i < n; i++) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

// Builds a SOCKS5 CONNECT request that carries the host as a name, leaving its resolution to the
// proxy. The length field is one byte, hence the limit of 255.
Result<std::string> socksConnectRequest(std::string_view host, uint16_t port) {
  if (host.empty() || host.size() > 255)
    return {{}, errorf("socks: имя узла не помещается в запрос ({} байт)", host.size())};
  // The explicit length is needed because the third byte is zero and would end a C string there.
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req.append(host);
  // The port goes high byte first: 443 is sent as 01 bb.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  return {std::move(req), {}};
}

// Asks netfilter for the address the app dialled before the redirect. dst is written on success
// alone, so after an error it still holds what the caller put there.
Error originalDst(int fd, sockaddr_in& dst) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0) return Error(errnoText(EINVAL), EINVAL);
  if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len) != 0) {
    int e = errno;
    return Error(errnoText(e), e);
  }
  if (ss.ss_family != AF_INET) return Error("SO_ORIGINAL_DST: not IPv4");
  std::memcpy(&dst, &ss, sizeof dst);
  return {};
}

// Records or refreshes the failure time of a host. Expired entries are left in place until the map
// outgrows cap_, because recent() checks the age itself; pruning then drops the expired ones first
// and after that the oldest.
void GwFailMemory::mark(const std::string& host, Clock::time_point now) {
  std::lock_guard lk(mu_);
  at_[host] = now;
  // Stored before the early return as well, since recent() skips the map when this counter is zero
  // and would miss the first entry.
  n_.store(at_.size(), std::memory_order_relaxed);
  if (at_.size() <= cap_) return;
  for (auto it = at_.begin(); it != at_.end();) {
    it = now - it->second >= std::chrono::minutes(30) ? at_.erase(it) : std::next(it);
  }
  while (at_.size() > cap_) {
    auto oldest = at_.begin();
    for (auto it = at_.begin(); it != at_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    at_.erase(oldest);
  }
  n_.store(at_.size(), std::memory_order_relaxed);
}

// True for less than 30 minutes after the last mark: at 29 minutes the host still counts as
// failed, at exactly 30 it does not.
bool GwFailMemory::recent(const std::string& host, Clock::time_point now) const {
  // Most routers never see a gateway fail: no lock for an empty memory.
  if (n_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lk(mu_);
  auto it = at_.find(host);
  return it != at_.end() && now - it->second < std::chrono::minutes(30);
}

size_t GwFailMemory::size() const {
  std::lock_guard lk(mu_);
  return at_.size();
}

namespace sni {

std::string endpointText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return joinHostPort(buf, ntohs(a.sin_port));
}

// Gives an empty string for a bad descriptor, a failed call or a socket that is not IPv4, so
// callers can put the result in a log line without checks.
std::string localText(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return "";
  return endpointText(a);
}

std::string remoteText(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return "";
  return endpointText(a);
}

// The first probe goes out after 30 idle seconds and later ones 30 seconds apart. Results are
// ignored: a socket without keep-alive still carries data.
void setKeepAlive(int fd) {
  int on = 1, period = 30;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

bool isLoopback(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

}  // namespace sni

namespace {

std::string logStamp() {
  tm lt = localTm(::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &lt);
  return buf;
}

// A loopback listening socket; the errno of the failed step and its name.
int listenLoopback(int port, int& err, const char*& step) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // A failed socket() is also reported under this name; bind alone has its own.
  step = "listen";
  if (fd < 0) {
    err = errno;
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved before close(), which may overwrite errno.
    err = errno;
    step = "bind";
    ::close(fd);
    return -1;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared state

SniRouter::Impl::~Impl() {
  // Destroying the workers joins their threads, so it has to come before the descriptors those
  // threads use are closed.
  workers.clear();
  if (listenFd >= 0) ::close(listenFd);
  if (statsFd >= 0) ::close(statsFd);
}

// Writes one message as a stamped line if the log budget admits it. A notice from the budget goes
// out first, even when the message itself is refused, and both leave in one write under logMu so
// that lines of different workers do not mix.
void SniRouter::Impl::print(std::string_view msg) {
  std::string text = escapeControls(msg);
  std::string notice;
  // 21 covers what is added around the text: 19 characters of time stamp, a space and a newline.
  bool admitted = budget.admit(text.size() + 21, notice);
  std::string out;
  if (!notice.empty()) out += logStamp() + ' ' + notice + '\n';
  if (admitted) out += logStamp() + ' ' + text + '\n';
  if (out.empty()) return;
  std::lock_guard lk(logMu);
  std::fwrite(out.data(), 1, out.size(), opt.logOut);
  std::fflush(opt.logOut);
}

void SniRouter::Impl::drainBudget() {
  // The notice is taken before the log switch is checked, so with logging off it is dropped and
  // not kept for later.
  std::string notice = budget.drain();
  if (notice.empty() || !logOn.load(std::memory_order_relaxed)) return;
  std::string out = logStamp() + ' ' + notice + '\n';
  std::lock_guard lk(logMu);
  std::fwrite(out.data(), 1, out.size(), opt.logOut);
  std::fflush(opt.logOut);
}

// Looks the connection up from the app's side: the client's peer address is the app's local end,
// and appDst is the address the app believes it is connected to. Any failure gives "?".
std::string SniRouter::Impl::appUID(int client, const sockaddr_in& appDst) {
  sockaddr_in src{};
  socklen_t len = sizeof src;
  if (::getpeername(client, reinterpret_cast<sockaddr*>(&src), &len) != 0 || src.sin_family != AF_INET) return "?";
  auto r = findTcpSocket(src, appDst);
  int64_t uid = r.what == TcpLookup::Found ? socketOwnerUID(r.info) : -1;
  return uid < 0 ? "?" : std::to_string(uid);
}

// Tells whether a key is new across all workers since the last config reload, for messages that
// should appear once. The worker's own set answers repeats without a lock; onceKeys under onceMu
// decides which worker is first.
bool SniRouter::Impl::onceFirst(Worker& w, const std::string& fullKey) {
  // Keys carry names apps choose: a long one is kept as its start and a hash.
  std::string key = fullKey.size() <= 300
                        ? fullKey
                        : fullKey.substr(0, 256) + fmt::format("#{:x}", std::hash<std::string>{}(fullKey));
  uint64_t gen = onceGen.load(std::memory_order_acquire);
  // A reload has emptied the shared set, so this worker's copy is out of date and would go on
  // hiding messages that may be printed again.
  if (w.onceGen != gen) {
    w.onceSeen.clear();
    w.onceGen = gen;
  }
  if (w.onceSeen.count(key)) return false;
  bool first = false;
  {
    std::lock_guard lk(onceMu);
    if (onceKeys.count(key)) {
      // Seen by another worker: remembered here below.
    } else if (onceCount >= kOnceCap) {
      // Past the cap nothing more is printed, so nothing more is kept.
      return false;
    } else {
      onceKeys.insert(key);
      onceCount++;
      first = true;
    }
  }
  // Bounds the local copy. Emptying it loses nothing, because forgotten keys are still found in
  // onceKeys.
  if (w.onceSeen.size() >= static_cast<size_t>(kOnceCap)) w.onceSeen.clear();
  w.onceSeen.insert(std::move(key));
  return first;
}

// Returns true when dst holds a usable original destination. On false the descriptor is still open
// and the caller has to close it.
bool SniRouter::Impl::takeDestination(int fd, sockaddr_in& dst) {
  Error dstErr = originalDst(fd, dst);
  if (!dstErr && !isLoopback(dst)) return true;
  if (logOn.load(std::memory_order_relaxed)) {
    // With no original destination, the socket's own local address is what the app connected to,
    // so it replaces dst in the uid lookup.
    sockaddr_in appDst = dst;
    if (dstErr) {
      socklen_t len = sizeof appDst;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&appDst), &len);
    }
    logf("uid {}: исходный адрес недоступен ({}), соединение закрыто", appUID(fd, appDst), dstErr.str());
  }
  return false;
}

namespace {
bool readMtime(const std::string& path, struct timespec& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = st.st_mtim;
  return true;
}
bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

// Periodic work of the first worker, at most once per reloadEvery. It alone touches nextWatch and
// mtime once the threads run, so they need no lock.
void SniRouter::Impl::watch(Clock::time_point now) {
  if (now < nextWatch) return;
  nextWatch = now + opt.reloadEvery;
  struct timespec t {};
  if (readMtime(opt.configPath, t) && !sameTime(t, mtime)) {
    // Stored before the load, so a broken file is tried once and not at every check; the running
    // config stays until the file changes again.
    mtime = t;
    auto [c, err] = loadRouterConfig(opt.configPath);
    if (!err) {
      size_t routes = c.Routes.size();
      install(std::make_shared<const RouterConfig>(std::move(c)));
      {
        // The keys, their count and the generation change under one lock. The new generation tells
        // each worker to empty its own set on its next onceFirst() call.
        std::lock_guard lk(onceMu);
        onceKeys.clear();
        onceCount = 0;
        onceGen.fetch_add(1, std::memory_order_release);
      }
      logf("router: config reloaded ({} routes)", routes);
    }
  }
  if (cfg.load()->Log) stats.flush(opt.hostsPath);
  drainBudget();
}

void SniRouter::Impl::serveStatsOnce() {
  // Bounds the time taken from the worker's connections. The stats socket is level-triggered, so
  // clients beyond 16 are reported again by the next wait.
  for (int i = 0; i < 16; i++) {
    int fd = ::accept4(statsFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string line = routerTotalsLine(totals);
    // A fresh socket's buffer takes one short line.
    ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    (void)n;
    ::close(fd);
  }
}

// ---------------------------------------------------------------------------
// Workers

namespace sni {

Worker::Worker(SniRouter::Impl& r, int i) : rt(r), index(i) {}

// The join comes first, as the thread owns the list and the descriptors until it ends. The loop
// relies on close() taking the connection off the list. Notes are flushed after that, so any added
// while closing are handed over too.
Worker::~Worker() {
  if (th.joinable()) th.join();
  while (head) {
    Conn* c = head;
    c->close();
  }
  reap();
  flushNotes();
  if (ep >= 0) ::close(ep);
  if (wake >= 0) ::close(wake);
}

// On failure the descriptors opened so far are left to the destructor, and errno holds the cause
// for start().
bool Worker::open() {
  ep = ::epoll_create1(EPOLL_CLOEXEC);
  wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ep < 0 || wake < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kTagWake;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) return false;
  if (!watchListener(true)) return false;
  if (index == 0 && rt.statsFd >= 0) {
    ev.events = EPOLLIN;
    ev.data.u64 = kTagStats;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, rt.statsFd, &ev) != 0) return false;
  }
  // The deadline scan runs often enough for the shortest deadline.
  auto shortest = std::min<Clock::duration>({rt.opt.helloTimeout, rt.opt.idleTimeout, std::chrono::seconds(5)});
  // A deadline is noticed at most about an eighth late: a 2 s timeout gives a 250 ms tick, and the
  // 5 s ceiling above gives 625 ms. A 40 ms timeout would give 5 ms and is raised to 10.
  tick = std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(10), std::chrono::seconds(1));
  return true;
}

// Only one waiting worker wakes for a new connection.
bool Worker::watchListener(bool on) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = kTagListen;
  // Pausing removes the listener from epoll and resuming adds it again, because EPOLL_CTL_MOD does
  // not accept EPOLLEXCLUSIVE.
  if (!on) return ::epoll_ctl(ep, EPOLL_CTL_DEL, rt.listenFd, &ev) == 0;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, rt.listenFd, &ev) == 0) return true;
  // Kernels before 4.5 know no EPOLLEXCLUSIVE: every worker wakes, one
  // accepts, the others find nothing.
  ev.events = EPOLLIN;
  return errno == EINVAL && ::epoll_ctl(ep, EPOLL_CTL_ADD, rt.listenFd, &ev) == 0;
}

void Worker::link(Conn* c) {
  c->next = head;
  if (head) head->prev = c;
  head = c;
  count++;
}

// Handles head, middle and tail alike. The links are cleared, so a loop that closes connections
// must read next beforehand, as scan() does.
void Worker::unlink(Conn* c) {
  if (c->prev) c->prev->next = c->next;
  if (c->next) c->next->prev = c->prev;
  if (head == c) head = c->next;
  c->prev = c->next = nullptr;
  count--;
}

// Deletes connections that have ended. It runs between event batches, since events later in a
// batch may still carry a pointer to a connection that ended earlier in it.
void Worker::reap() {
  for (Conn* c : dead) delete c;
  dead.clear();
}

// Walks all connections of this worker once per tick and fires the deadlines that have passed.
void Worker::scan() {
  if (now < nextScan) return;
  nextScan = now + tick;
  for (Conn* c = head; c;) {
    // Read first, because onDeadline() may close the connection and unlinking clears its next
    // pointer.
    Conn* next = c->next;
    if (c->nextDeadline() <= now) {
      try {
        c->onDeadline(now);
      } catch (const std::exception& e) {
        rt.logf("router: panic: {}", e.what());
        c->close();
      }
    } else if (c->state == Conn::State::Relay && !c->upKeepAlive && now - c->born >= std::chrono::seconds(1)) {
      // Keep-alive matters only to relays that outlive their first second;
      // app sockets have it from the listener.
      c->upKeepAlive = true;
      setKeepAlive(c->fd[Conn::kUpstream]);
    }
    c = next;
  }
}

// Queues one result for the host statistics, so the shared store is not entered for each
// connection. Results without a host name are dropped. The first note of a batch starts the 100 ms
// clock that run() and waitMs() use.
void Worker::note(std::string host, std::string route, int64_t up, int64_t down, bool failed) {
  if (host.empty()) return;
  if (notes.empty()) notesSince = now;
  notes.push_back(HostNote{std::move(host), std::move(route), up, down, failed});
  if (notes.size() >= 256) flushNotes();
}

const RouterConfig& Worker::config() {
  // The generation is read before the pointer: a config installed in between is loaded again on
  // the next call and not missed. That later load replaces conf, so do not keep the returned
  // reference across calls.
  uint64_t gen = rt.cfgGen.load(std::memory_order_acquire);
  if (gen != confGen || !conf) {
    conf = rt.cfg.load();
    confGen = gen;
  }
  return *conf;
}

void Worker::flushNotes() {
  if (notes.empty()) return;
  rt.stats.noteMany(notes);
  notes.clear();
}

// How long the loop may sleep: until the next scan while there are
// connections or records to hand over, until the next reload check on the
// first worker, for ever otherwise.
static int waitUntil(Clock::time_point now, Clock::time_point at) {
  if (at <= now) return 0;
  // The cast rounds down, so 1 ms is added to avoid waking just before the deadline: 0.4 ms left
  // gives 1, not a busy loop of zeros. The 60 s cap keeps the value within int.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60000));
}

int Worker::waitMs() const {
  Clock::time_point at = Clock::time_point::max();
  if (count > 0) at = std::min(at, nextScan);
  if (!notes.empty()) at = std::min(at, notesSince + std::chrono::milliseconds(100));
  if (index == 0) at = std::min(at, rt.nextWatch);
  if (acceptPaused) at = std::min(at, acceptPausedUntil);
  return at == Clock::time_point::max() ? -1 : waitUntil(now, at);
}

// Takes new connections until none is left, a batch is full or accept fails for good. Each passes
// the destination check, then the connection limit, and then becomes a Conn on this worker.
void Worker::acceptSome() {
  const int lfd = rt.listenFd;
  // A few at a time: the rest wake another worker or the next round.
  for (int batch = 0; batch < 8; batch++) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (rt.stopped) return;
      rt.logf("router: accept: accept tcp {}: accept4: {}", joinHostPort("127.0.0.1", rt.opt.port), errnoText(e));
      // Out of descriptors and the like: pause this worker's accepting.
      if (watchListener(false)) {
        acceptPaused = true;
        acceptPausedUntil = now + std::chrono::milliseconds(100);
      }
      return;
    }
    // The app's destination first: a connection the rule set did not
    // redirect here (or redirected from a loopback address) has nowhere to
    // go; it is closed before it takes a slot or waits for a ClientHello.
    sockaddr_in dst{};
    if (!rt.takeDestination(fd, dst)) {
      ::close(fd);
      continue;
    }
    // Adding first and undoing on refusal keeps two workers from both taking the last slot. With
    // maxConns 2 and two active, fetch_add returns 2 and the connection is refused.
    if (rt.active.fetch_add(1, std::memory_order_relaxed) >= rt.opt.maxConns) {
      rt.active.fetch_sub(1, std::memory_order_relaxed);
      ::close(fd);
      continue;
    }
    Conn* c = nullptr;
    try {
      c = new Conn(*this, fd, dst, now);
    } catch (const std::exception& e) {
      // No Conn exists to clean up after itself here, so the slot and the descriptor are given
      // back by hand.
      rt.active.fetch_sub(1, std::memory_order_relaxed);
      ::close(fd);
      rt.logf("router: panic: {}", e.what());
      continue;
    }
    epoll_event ev{};
    // Edge-triggered for both directions: readiness is reported when it changes, so Conn must
    // remember it or read and write until EAGAIN.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    // The tag is the pointer itself with its low bit clear, which marks the client side; run()
    // splits the two apart again.
    ev.data.u64 = reinterpret_cast<uint64_t>(c);
    // A ClientHello already there is reported by the next wait at once.
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) c->close();
  }
}

// The worker's loop: wait, handle the batch, free ended connections, run deadlines, hand over
// notes. The clock is read once per round into now, and everything called from here uses that
// value.
void Worker::run() {
  constexpr int kEvents = 128;
  epoll_event evs[kEvents];
  now = Clock::now();
  nextScan = now + tick;
  while (!rt.stopped.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(ep, evs, kEvents, waitMs());
    now = Clock::now();
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; i++) {
      uint64_t tag = evs[i].data.u64;
      if (tag == kTagWake) {
        uint64_t v;
        // Resets the eventfd counter; otherwise the level-triggered descriptor would end every
        // later wait at once.
        ssize_t r = ::read(wake, &v, sizeof v);
        (void)r;
        continue;
      }
      if (tag == kTagListen) {
        acceptSome();
        continue;
      }
      if (tag == kTagStats) {
        rt.serveStatsOnce();
        continue;
      }
      // Objects of this size are aligned, so the lowest pointer bit is free to say which of the
      // connection's two sides has the event. The fixed tags have to be ruled out before this
      // cast.
      auto* c = reinterpret_cast<Conn*>(tag & ~uint64_t{1});
      if (c->state == Conn::State::Dead) continue;  // ended earlier in this batch
      try {
        c->onEvent(static_cast<int>(tag & 1), evs[i].events);
      } catch (const std::exception& e) {
        // One connection's fault ends that connection only.
        rt.logf("router: panic: {}", e.what());
        c->close();
      }
    }
    reap();
    // Resuming comes after the reap, so descriptors released in this round can serve the next
    // accept.
    if (acceptPaused && now >= acceptPausedUntil && watchListener(true)) acceptPaused = false;
    if (count > 0) scan();
    // Deadlines may have closed connections, and they are freed now instead of waiting for the
    // next round.
    reap();
    if (!notes.empty() && (notes.size() >= 64 || now - notesSince >= std::chrono::milliseconds(100))) flushNotes();
    if (index == 0) rt.watch(now);
  }
}

}  // namespace sni

// ---------------------------------------------------------------------------
// Start and stop

SniRouter::SniRouter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SniRouter::~SniRouter() { stop(); }

// Builds the whole router and returns it with its threads running. Every early return happens
// before the first thread starts, so dropping impl is enough to clean up.
Result<std::unique_ptr<SniRouter>> SniRouter::start(const RouterOptions& opt) {
  // splice(2) into a socket the peer has closed raises SIGPIPE; the error
  // return is what the relay acts on.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>(opt);
  // Taken before the load: if the file changes in between, its time differs from this one and
  // watch() loads it again.
  readMtime(opt.configPath, impl->mtime);
  auto [conf, err] = loadRouterConfig(opt.configPath);
  if (err) return {nullptr, err};
  // Counted here because conf is moved away on the next line.
  size_t routes = conf.Routes.size(), groups = conf.Groups.size();
  impl->install(std::make_shared<const RouterConfig>(std::move(conf)));

  impl->stats.seed(loadAIHostsFrom(opt.hostsPath), fileExists(opt.hostsPath));

  int lerrno = 0;
  const char* step = "listen";
  impl->listenFd = listenLoopback(opt.port, lerrno, step);
  if (impl->listenFd < 0) {
    Error lerr(fmt::format("listen tcp {}: {}: {}", joinHostPort("127.0.0.1", opt.port), step, errnoText(lerrno)),
               lerrno);
    impl->logf("router: listen: {}", lerr.str());
    return {nullptr, lerr};
  }
  // Accepted sockets inherit keep-alive from the listener.
  setKeepAlive(impl->listenFd);
  impl->logf("router ready: {} routes, {} groups", routes, groups);
  // Without the totals port the router still serves.
  int serr = 0;
  impl->statsFd = listenLoopback(opt.statsPort, serr, step);

  // Workers keep a reference to this object. Moving the unique_ptr into SniRouter later does not
  // move the object, so the reference stays valid.
  Impl* p = impl.get();
  p->nextWatch = Clock::now() + opt.reloadEvery;
  for (int i = 0; i < std::max(1, opt.threads); i++) {
    auto w = std::make_unique<Worker>(*p, i);
    if (!w->open()) {
      int e = errno;
      return {nullptr, Error(fmt::format("router: epoll: {}", errnoText(e)), e)};
    }
    p->workers.push_back(std::move(w));
  }
  // A separate loop, so that no thread runs while a later worker can still fail to open.
  for (auto& w : p->workers) {
    Worker* wp = w.get();
    wp->th = std::thread([wp] { wp->run(); });
  }
  return {std::unique_ptr<SniRouter>(new SniRouter(std::move(impl))), {}};
}

void SniRouter::wait() {
  for (auto& w : impl_->workers) {
    if (w->th.joinable()) w->th.join();
  }
}

// The flag is set before the wake-ups, so a woken worker finds it on its next loop check. Without
// the write an idle worker could sleep in epoll_wait for ever. After the first call no thread is
// left to join, and the destructor's call does no harm.
void SniRouter::stop() {
  if (!impl_) return;
  impl_->stopped = true;
  for (auto& w : impl_->workers) {
    uint64_t one = 1;
    ssize_t n = ::write(w->wake, &one, sizeof one);
    (void)n;
  }
  wait();
}

const RouterTotals& SniRouter::totals() const { return impl_->totals; }
RouterStats& SniRouter::stats() { return impl_->stats; }
size_t SniRouter::activeConns() const { return impl_->active.load(); }

int runRouter(const std::vector<std::string>& args) {
  RouterOptions opt;
  opt.configPath = runFile("router.json");
  if (args.size() >= 2 && args[0] == "-c") opt.configPath = args[1];
  opt.hostsPath = runFile("ai_hosts.json");
  // Room for every slot's client, upstream and pipes.
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    // Raises the soft descriptor limit to the hard one, which needs no privilege. If that fails
    // the router runs with the old limit.
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // A trial load whose result is thrown away: it puts a config error on stderr before start()
  // loads the file again.
  if (auto [conf, cerr] = loadRouterConfig(opt.configPath); cerr) {
    std::string line = logStamp() + " router: config: " + escapeControls(cerr.str()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  auto [router, err] = SniRouter::start(opt);
  if (err) return 1;
  router->wait();
  return 0;
}

}  // namespace zelk

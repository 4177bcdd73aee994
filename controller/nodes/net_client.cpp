/*
 * Sends HTTP and HTTPS requests through libcurl under one overall deadline, doing its own DNS
 * lookups and supplying its own set of root certificates. A client resolves the host by asking DNS
 * servers over UDP, or TCP when an answer is truncated, hands the addresses to libcurl and follows
 * redirects one request at a time. Callbacks record headers, body and phase timeouts in a
 * per-transfer struct, from which error texts are then chosen. The root pool and its PEM text are
 * built once per process, and copies of a resolver share the counter that picks the first server.
 */
#include "controller/nodes/net_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/dnswire.h"
#include "common/gostr.h"
#include "controller/nodes/endpoints.h"
#include "controller/nodes/root_bundle.h"

namespace zelk {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Root pool

namespace {

// Adds every certificate the reader finds in a PEM text. The store takes its own reference, so the
// local one is freed right after; text without certificates adds nothing.
void addPEM(X509_STORE* st, const char* data, size_t len) {
  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(len));
  if (!bio) return;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) break;  // other PEM blocks are skipped by the reader; this is the end
    X509_STORE_add_cert(st, cert);  // duplicates are ignored by OpenSSL
    X509_free(cert);
  }
  // The loop ends on a failed read, which leaves an entry in this thread's OpenSSL error queue.
  // Without the clearing, a later OpenSSL call could appear to have failed.
  ERR_clear_error();
  BIO_free(bio);
}

// Returns an empty string when the file cannot be opened. O_NONBLOCK keeps the open from hanging
// on a FIFO that has no writer.
std::string readSmallFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Reading stops once more than 4 MiB (4 << 20 = 4194304 bytes) is held; what was read so far
    // is still returned.
    if (out.size() > (4u << 20)) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

const std::vector<std::string>& androidCertDirs() {
  static const std::vector<std::string> dirs = {"/apex/com.android.conscrypt/cacerts",
                                                "/system/etc/security/cacerts",
                                                "/data/misc/user/0/cacerts-added"};
  return dirs;
}

// The caller owns the returned store. The built-in bundle goes in first and directories that
// cannot be opened are skipped, so the bundle is there even when no directory is.
X509_STORE* buildRootPool(const std::vector<std::string>& dirs) {
  X509_STORE* st = X509_STORE_new();
  addPEM(st, kRootBundlePEM, std::strlen(kRootBundlePEM));
  for (const auto& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string text = readSmallFile(dir + "/" + e->d_name);
      if (!text.empty()) addPEM(st, text.data(), text.size());
    }
    ::closedir(d);
  }
  return st;
}

// The pool belongs to the process and must not be freed by callers. It is built on first use, so
// certificates installed on the device afterwards are not seen until the process restarts.
X509_STORE* rootCAs() {
  static std::once_flag once;
  static X509_STORE* pool = nullptr;
  std::call_once(once, [] { pool = buildRootPool(androidCertDirs()); });
  return pool;
}

std::string poolPEM(X509_STORE* st) {
  std::string out;
  // get1 hands out a new reference to each certificate, which is why both the list and its
  // elements are released at the end.
  STACK_OF(X509)* certs = X509_STORE_get1_all_certs(st);
  if (!certs) return out;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio) {
    for (int i = 0; i < sk_X509_num(certs); ++i) PEM_write_bio_X509(bio, sk_X509_value(certs, i));
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text has to be copied before BIO_free.
    if (n > 0 && data) out.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  sk_X509_pop_free(certs, X509_free);
  ERR_clear_error();
  return out;
}

const std::string& rootCAsPEM() {
  static std::once_flag once;
  // The string is allocated once and never deleted, so pointers into it stay valid even while
  // static objects are destroyed at exit.
  static std::string* pem = nullptr;
  std::call_once(once, [] { pem = new std::string(poolPEM(rootCAs())); });
  return *pem;
}

// ---------------------------------------------------------------------------
// Sockets

namespace {

bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}
bool isIP(const std::string& s) { return isIPv4(s) || isIPv6(s); }

// host:port split of "1.2.3.4:53" / "[::1]:53".
bool splitHostPort(const std::string& hp, std::string& host, int& port) {
  // The last colon is the separator, because an IPv6 address has colons of its own.
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  host = hp.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // atoi gives 0 for text that is not a number, so ":dns" fails the range check below just as ":0"
  // and ":70000" do.
  port = std::atoi(hp.c_str() + colon + 1);
  return port > 0 && port < 65536;
}

// Takes IP literals only and never resolves a name. len is set to the size of the chosen family's
// structure, not of sockaddr_storage, as connect expects.
bool fillAddr(const std::string& ip, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  if (isIPv4(ip)) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
    return true;
  }
  if (isIPv6(ip)) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
    return true;
  }
  return false;
}

// Clamped to 0 because poll takes a negative timeout as "wait forever". The value is rounded down,
// so 0.7 ms left already counts as none.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// On success the caller owns a connected socket in blocking mode and must close it; on error the
// value is -1 and nothing stays open. The socket is non-blocking only during the connect, so that
// the timeout can be kept.
Result<int> dialTCP(const std::string& ip, int port, milliseconds timeout) {
  std::string addr = joinHostPort(ip, port);
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!fillAddr(ip, port, ss, len)) return {-1, Error("dial tcp " + addr + ": invalid address")};
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, Error(dialErrorText("tcp", addr, errno), errno)};
  auto deadline = Clock::now() + timeout;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // EINPROGRESS is the normal answer of a non-blocking connect. errno is saved first because close
  // may overwrite it.
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return {-1, Error(dialErrorText("tcp", addr, e), e)};
  }
  if (rc != 0) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, msLeft(deadline));
      // A signal only restarts the wait; msLeft is computed again, so interruptions do not extend
      // the deadline.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return {-1, Error(dialErrorText("tcp", addr, ETIMEDOUT), ETIMEDOUT)};
      }
      break;
    }
    // A writable socket means the connect has finished, not that it worked. SO_ERROR holds the
    // outcome: 0, or a code such as ECONNREFUSED.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      ::close(fd);
      return {-1, Error(dialErrorText("tcp", addr, soerr), soerr)};
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {fd, {}};
}

// Judges by whether something accepts a connection on the local mixed port within 500 ms; no data
// is exchanged.
bool coreRunning() {
  auto [fd, err] = dialTCP("127.0.0.1", kMixedPort, milliseconds(500));
  if (err) return false;
  ::close(fd);
  return true;
}

// ---------------------------------------------------------------------------
// Resolver

struct Resolver::State {
  // Filled by the constructor and not changed afterwards, so it is read without the lock; mu
  // guards counter alone.
  std::vector<std::string> servers;
  std::mutex mu;
  size_t counter = 0;
};

Resolver::Resolver(std::vector<std::string> servers) : st_(std::make_shared<State>()) {
  st_->servers = std::move(servers);
}

const std::vector<std::string>& Resolver::servers() const { return st_->servers; }

size_t Resolver::start() const {
  std::lock_guard lk(st_->mu);
  // With counter 7 and three servers the index is 1. The empty case is handled apart because a
  // modulo by zero is undefined.
  return st_->servers.empty() ? 0 : st_->counter % st_->servers.size();
}

std::vector<std::string> resolverServers(const Settings& s) {
  std::vector<std::string> out;
  std::string d = s.dns_direct;
  if (hasPrefix(d, "udp://")) d = d.substr(6);
  if (hasPrefix(d, "tcp://")) d = d.substr(6);
  if (isIP(d)) out.push_back(joinHostPort(d, 53));
  for (const auto& f : endpoints().dnsFallback) out.push_back(f);
  return out;
}

Resolver resolver(const Settings& s) { return Resolver(resolverServers(s)); }

namespace {

// Waits for fd to become ready for `events` until deadline; 0 ok, else errno.
int waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // When the deadline has already passed, poll still checks once without waiting, so data that
    // is ready is not reported as a timeout.
    if (n == 0) return ETIMEDOUT;
    return 0;
  }
}

// One query over TCP to server (ip, port); the parsed answer or an error.
Result<DnsMessage> exchangeTCP(const std::string& ip, int port, const std::string& query,
                               uint16_t id, Clock::time_point deadline) {
  auto [fd, err] = dialTCP(ip, port, milliseconds(msLeft(deadline)));
  if (err) return {{}, err};
  std::string addr = joinHostPort(ip, port);
  std::string out;
  // DNS over TCP puts a two-byte length, high byte first, before each message: a 300-byte query
  // starts with 0x01 0x2c.
  out.push_back(static_cast<char>(query.size() >> 8));
  out.push_back(static_cast<char>(query.size() & 0xff));
  out += query;
  // dialTCP returns a blocking socket. It is switched back so that a send or recv after waitFd
  // cannot block past the deadline.
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  auto fail = [&](const char* op, int e) -> Result<DnsMessage> {
    ::close(fd);
    return {{}, Error(opErrorText(op, "tcp", "", addr, e), e)};
  };
  size_t off = 0;
  // send may take only part of the buffer, so off tracks how much has gone out.
  while (off < out.size()) {
    if (int e = waitFd(fd, POLLOUT, deadline)) return fail("write", e);
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  std::string in;
  // Two bytes are wanted at first. Once they are in, want grows to the full size: a prefix of 0x00
  // 0x40 makes it 2 + 64 = 66.
  size_t want = 2;
  while (in.size() < want) {
    if (int e = waitFd(fd, POLLIN, deadline)) return fail("read", e);
    char buf[4096];
    // Asking for no more than is missing keeps the two-byte prefix in a read of its own and stops
    // at the end of the message.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - in.size()), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail("read", errno);
    }
    if (n == 0) {
      ::close(fd);
      return {{}, Error("read tcp " + addr + ": EOF")};
    }
    in.append(buf, static_cast<size_t>(n));
    if (want == 2 && in.size() == 2) {
      want = 2 + ((static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]));
    }
  }
  ::close(fd);
  auto [m, perr] = dnsParse(std::string_view(in).substr(2));
  if (perr) return {{}, perr};
  if (m.id != id || !m.response) return {{}, Error("dns: response does not match query")};
  return {m, {}};
}

// One query over UDP; a truncated answer is asked again over TCP.
Result<DnsMessage> exchangeUDP(const std::string& ip, int port, const std::string& query,
                               uint16_t id, const std::string& qname, uint16_t qtype,
                               Clock::time_point deadline) {
  std::string addr = joinHostPort(ip, port);
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!fillAddr(ip, port, ss, len)) return {{}, Error("dial udp " + addr + ": invalid address")};
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {{}, Error(dialErrorText("udp", addr, errno), errno)};
  // Connecting a UDP socket sends nothing, but it limits recv to datagrams from this server and
  // lets an unreachable port show up as an error instead of a timeout.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return {{}, Error(dialErrorText("udp", addr, e), e)};
  }
  auto fail = [&](const char* op, int e) -> Result<DnsMessage> {
    ::close(fd);
    return {{}, Error(opErrorText(op, "udp", "", addr, e), e)};
  };
  if (::send(fd, query.data(), query.size(), 0) < 0) return fail("write", errno);
  char buf[4096];
  for (;;) {
    // The deadline is not restarted by unrelated packets, so a stream of them cannot keep the loop
    // going beyond it.
    if (int e = waitFd(fd, POLLIN, deadline)) return fail("read", e);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail("read", errno);
    }
    auto [m, perr] = dnsParse(std::string_view(buf, static_cast<size_t>(n)));
    // Anything that is not the answer to this question is ignored.
    if (perr || !m.response || m.id != id || m.qtype != qtype || !dnsSameName(m.qname, qname)) continue;
    ::close(fd);
    // The TCP attempt reuses the same query and id and gets only the time left until the same
    // deadline.
    if (m.truncated) return exchangeTCP(ip, port, query, id, deadline);
    return {m, {}};
  }
}

std::atomic<uint32_t> g_dnsID{0};

uint16_t nextID() {
  // Each thread has its own state, seeded from the clock and the variable's address, so no lock is
  // needed here and threads start from different values.
  static thread_local uint32_t seed = static_cast<uint32_t>(Clock::now().time_since_epoch().count()) ^
                                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&seed));
  seed = seed * 1664525u + 1013904223u + g_dnsID.fetch_add(1);
  // The upper half is used because the low bits of a linear congruential generator repeat after a
  // short period.
  return static_cast<uint16_t>(seed >> 16);
}

}  // namespace

// An IP literal, with or without brackets, is returned as it is without any query. Otherwise A
// records come first and AAAA records after them; a result without an error holds at least one
// address.
Result<std::vector<std::string>> Resolver::lookupHost(const std::string& host,
                                                      milliseconds timeout) const {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (isIP(h)) return {{h}, {}};
  // One deadline covers both record types and every server tried.
  auto deadline = Clock::now() + timeout;
  const auto& servers = st_->servers;
  size_t n = servers.size();
  if (n == 0) return {{}, Error("lookup " + host + ": no DNS servers")};

  std::vector<std::string> addrs;
  Error lastErr;
  bool nxdomain = false;
  bool answered = false;
  for (uint16_t qtype : {kDnsA, kDnsAAAA}) {
    uint16_t id = nextID();
    auto [query, qerr] = dnsQuery(id, h, qtype);
    if (qerr) return {{}, Error("lookup " + host + ": no such host")};
    bool got = false;
    // The start is read once per exchange: each failure moves later lookups
    // one server on, while this one walks every server once in order.
    size_t c;
    {
      std::lock_guard lk(st_->mu);
      c = st_->counter;
    }
    for (size_t i = 0; i < n && !got; i++) {
      // With counter 4 and three servers the order is 1, 2, 0.
      const std::string& server = servers[(c + i) % n];
      std::string ip;
      int port = 0;
      Error err;
      DnsMessage m;
      if (!splitHostPort(server, ip, port)) {
        err = Error("dial udp " + server + ": invalid address");
      } else if (msLeft(deadline) == 0) {
        err = Error(dialErrorText("udp", server, ETIMEDOUT), ETIMEDOUT);
      } else {
        // A silent server may use up 3 seconds at most, leaving time for the next. With a 5-second
        // timeout, the first gets 3 and the second the remaining 2.
        auto serverDeadline = std::min(deadline, Clock::now() + milliseconds(3000));
        auto r = exchangeUDP(ip, port, query, id, h, qtype, serverDeadline);
        m = std::move(r.value);
        err = r.err;
        // Codes such as SERVFAIL say nothing about the name, so the next server is asked. NXDOMAIN
        // is a real answer and ends the search.
        if (!err && m.rcode != kDnsNoError && m.rcode != kDnsNXDomain) {
          err = Error("server misbehaving");
        }
      }
      if (err) {
        lastErr = err;
        std::lock_guard lk(st_->mu);
        st_->counter++;
        continue;
      }
      got = true;
      answered = true;
      if (m.rcode == kDnsNXDomain) {
        nxdomain = true;
      } else {
        for (auto& a : dnsAddresses(m)) addrs.push_back(a);
      }
    }
    // NXDOMAIN applies to the name as a whole, whatever the record type, so a negative answer to
    // the A query makes the AAAA query pointless.
    if (nxdomain) break;
  }
  if (!addrs.empty()) return {addrs, {}};
  // If at least one server answered, the name has no addresses. The last transport error is
  // reported only when neither query got an answer.
  if (answered) return {{}, Error("lookup " + host + ": no such host")};
  return {{}, Error("lookup " + host + ": " + lastErr.msg(), lastErr.sys())};
}

// ---------------------------------------------------------------------------
// HTTP client

std::string HttpResponse::header(std::string_view name) const {
  // Header names are compared without regard to case, and the first of several equal names wins.
  for (const auto& [k, v] : headers) {
    if (toLowerASCII(k) == toLowerASCII(name)) return v;
  }
  return "";
}

namespace {

// Must run before the first curl handle is made; call_once keeps concurrent requests from
// initialising libcurl twice.
void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host, port;  // host without brackets; port "" when not given
  int portNum = 0;
  bool ok = false;
};

UrlParts parseURL(const std::string& url) {
  UrlParts p;
  CURLU* u = curl_url();
  if (!u) return p;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &v, 0) == CURLUE_OK) {
      p.scheme = toLowerASCII(v);
      curl_free(v);
    }
    if (curl_url_get(u, CURLUPART_HOST, &v, 0) == CURLUE_OK) {
      p.host = v;
      curl_free(v);
    }
    if (curl_url_get(u, CURLUPART_PORT, &v, 0) == CURLUE_OK) {
      p.port = v;
      curl_free(v);
    }
    // An https URL without a port keeps port empty and gets portNum 443. Keeping both lets
    // redactURL print a port only when the URL had one.
    p.portNum = p.port.empty() ? (p.scheme == "https" ? 443 : 80) : std::atoi(p.port.c_str());
    p.ok = !p.scheme.empty() && !p.host.empty();
  }
  curl_url_cleanup(u);
  return p;
}

// libcurl returns an IPv6 host with its brackets, while inet_pton and joinHostPort are given the
// plain address.
std::string bareHost(const std::string& h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    // This check also keeps 0 away from strchr, which would find it as the string's terminator.
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

// CR or LF would end the header line and start another one, and NUL would cut the C string passed
// to libcurl.
bool validHeaderValue(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// State of a single transfer, shared by the three callbacks. cl and h are borrowed, and the object
// must stay at its address until curl_easy_perform returns.
struct Xfer {
  const HttpClient* cl = nullptr;
  CURL* h = nullptr;
  HttpResponse resp;
  size_t maxBody = 0;
  bool gotStatus = false;
  Clock::time_point start;
  Clock::time_point readyAt{};  // connection (and TLS) ready
  bool tls = false;
  std::string abortReason;
};

// maxBody 0 means no limit. With a limit of 100, 90 bytes held and 30 arriving, 10 are kept and
// truncated is set. Returning fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR,
// which sendOnce turns back into success.
size_t onBody(char* ptr, size_t size, size_t nmemb, void* ud) {
  auto* x = static_cast<Xfer*>(ud);
  size_t n = size * nmemb;
  if (x->maxBody > 0 && x->resp.body.size() + n > x->maxBody) {
    x->resp.body.append(ptr, x->maxBody - x->resp.body.size());
    x->resp.truncated = true;
    return 0;
  }
  x->resp.body.append(ptr, n);
  return n;
}

size_t onHeader(char* ptr, size_t size, size_t nmemb, void* ud) {
  auto* x = static_cast<Xfer*>(ud);
  size_t n = size * nmemb;
  std::string_view line(ptr, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (hasPrefix(line, "HTTP/")) {
    // Every response starts with a status line, interim 1xx ones included, so clearing here leaves
    // just the headers of the last response.
    x->resp.headers.clear();
    x->gotStatus = true;
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string value = trimSpace(line.substr(colon + 1));
    x->resp.headers.emplace_back(std::move(name), std::move(value));
  }
  return n;
}

// Phase limits within one request: TCP connect, TLS handshake, response headers.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Xfer*>(ud);
  auto now = Clock::now();
  curl_off_t ct = 0, at = 0;
  // Both times are in microseconds and stay 0 until their phase is complete, which is how the
  // current phase is recognised. A non-zero return makes libcurl abort, and abortReason keeps the
  // cause for the error text.
  curl_easy_getinfo(x->h, CURLINFO_CONNECT_TIME_T, &ct);
  curl_easy_getinfo(x->h, CURLINFO_APPCONNECT_TIME_T, &at);
  if (ct == 0) {
    if (now - x->start > x->cl->connectTimeout) {
      x->abortReason = "dial timeout";
      return 1;
    }
    return 0;
  }
  if (x->tls && at == 0) {
    // The TLS phase starts when the TCP connect ended: start plus ct. If the connect took 2 s, a
    // 10 s limit runs out 12 s after start.
    if (now - x->start - std::chrono::microseconds(ct) > x->cl->tlsTimeout) {
      x->abortReason = "net/http: TLS handshake timeout";
      return 1;
    }
    return 0;
  }
  if (!x->gotStatus) {
    // Set on the first call that finds the connection ready, so the header limit runs from there
    // and not from the start of the request.
    if (x->readyAt == Clock::time_point{}) x->readyAt = now;
    if (now - x->readyAt > x->cl->headerTimeout) {
      x->abortReason = "net/http: timeout awaiting response headers";
      return 1;
    }
  }
  return 0;
}

// Turns "POST" into "Post", the form used at the head of error messages.
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + toLowerASCII(method.substr(1));
}

// Groups OpenSSL verify codes into a few texts; codes without a text of their own use OpenSSL's
// description.
std::string verifyText(long res, const std::string& host) {
  switch (res) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return "x509: certificate is not valid for " + host;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(res);
  }
}

}  // namespace

// Keeps just scheme, host and an explicit port, so credentials, path and query stay out of
// messages. A URL that cannot be parsed gives an empty string rather than the raw text.
std::string redactURL(const std::string& url) {
  UrlParts p = parseURL(url);
  if (!p.ok) return "";
  std::string host = p.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return p.scheme + "://" + host + (p.port.empty() ? "" : ":" + p.port);
}

namespace {

// One request without following redirects. On success resp holds the
// answer; `location` the absolute redirect target when there is one.
Error sendOnce(const HttpClient& cl, const HttpRequest& req, const std::string& url,
               const UrlParts& up, Clock::time_point deadline, HttpResponse& resp,
               std::string& location) {
  // Host name resolution is ours; curl only gets the addresses.
  std::string resolveEntry;
  std::string firstAddr;
  std::string host = bareHost(up.host);
  // With a proxy set, nothing is resolved here: the host name goes to the proxy, which does the
  // lookup.
  if (cl.proxy.empty()) {
    if (!isIP(host)) {
      std::vector<std::string> addrs;
      // Fixed addresses apply to their own host alone, so a redirect to another host goes through
      // the resolver.
      if (!cl.fixedAddrs.empty() && toLowerASCII(host) == toLowerASCII(cl.fixedHost)) {
        addrs = cl.fixedAddrs;
      } else {
        if (!cl.dns) return Error("lookup " + host + ": no resolver");
        auto [found, lerr] = cl.dns->lookupHost(host, milliseconds(msLeft(deadline)));
        if (lerr) return Error("dial tcp: " + lerr.msg(), lerr.sys());
        addrs = std::move(found);
      }
      std::string list;
      for (const auto& a : addrs) {
        if (!list.empty()) list += ",";
        list += isIPv6(a) ? "[" + a + "]" : a;
      }
      // The form CURLOPT_RESOLVE takes is host:port:addr,addr with IPv6 in brackets. The port must
      // be the one in use, or libcurl ignores the entry and resolves the name itself.
      resolveEntry = host + ":" + std::to_string(up.portNum) + ":" + list;
      // front() relies on a non-empty list, which both the fixedAddrs check and a successful
      // lookupHost provide. The address serves only for error texts.
      firstAddr = joinHostPort(addrs.front(), up.portNum);
    } else {
      firstAddr = joinHostPort(host, up.portNum);
    }
  }

  CURL* h = curl_easy_init();
  if (!h) return Error("http: cannot create request");
  Xfer x;
  x.cl = &cl;
  x.h = h;
  x.maxBody = req.maxBody;
  x.start = Clock::now();
  x.tls = up.scheme == "https";
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  curl_slist* resolve = nullptr;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are left to HttpClient::send, which resolves each new host and adjusts method and
  // headers.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string switches proxies off altogether; leaving the option unset would let libcurl
  // read proxy environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, cl.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // Hides the proxy's reply to CONNECT from onHeader; otherwise its status line would set
  // gotStatus before the real server had answered.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // libcurl unpacks the body before onBody sees it, so maxBody counts unpacked bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  // Clears the default certificate paths libcurl may have been built with, leaving the blob below
  // as the source of roots.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  // The root pool goes to libcurl as PEM text, never as a library object:
  // libcurl may run on a different copy of the TLS library than ours.
  curl_blob roots{};
  if (x.tls) {
    const std::string& pem = rootCAsPEM();
    roots.data = const_cast<char*>(pem.data());
    roots.len = pem.size();
    roots.flags = CURL_BLOB_NOCOPY;  // lives as long as the process
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  }
  if (cl.minTLS12) curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (cl.insecure) {
    // Turns off both the chain check and the host name check; the rest of the TLS setup stays the
    // same.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!cl.keepAlive) {
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    hdrs = curl_slist_append(hdrs, "Connection: close");
  }
  // libcurl takes 0 as "no timeout", so a deadline that has already passed must become 1 ms.
  long total = std::max(1, msLeft(deadline));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total);
  // The connect phase covers TCP and TLS; the parts are checked in onProgress.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((cl.connectTimeout + (x.tls ? cl.tlsTimeout : milliseconds(0))).count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  if (!resolveEntry.empty()) {
    resolve = curl_slist_append(resolve, resolveEntry.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  }
  const std::string& m = req.method.empty() ? std::string("GET") : req.method;
  if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Only the method word is changed here; the body still comes from POSTFIELDS.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!req.body.empty() || m == "POST" || m == "PUT") {
    // libcurl does not copy this buffer, so req.body must stay unchanged until the transfer ends.
    // An empty POST or PUT also comes here and is sent with a length of 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  bool haveCT = false;
  for (const auto& [k, v] : req.headers) {
    if (toLowerASCII(k) == "content-type") haveCT = true;
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  }
  // A header name with nothing after the colon tells libcurl to drop that header, here the form
  // content type it adds to a POST by default.
  if (!haveCT && !req.body.empty()) hdrs = curl_slist_append(hdrs, "Content-Type:");
  // Likewise drops "Expect: 100-continue", which could make libcurl wait before sending a larger
  // body.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(h);
  Error err;
  // Reaching maxBody is a wanted stop, so the cut body is returned as success with truncated set.
  if (rc == CURLE_WRITE_ERROR && x.resp.truncated) rc = CURLE_OK;
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    long ver = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &ver);
    x.resp.status = status;
    x.resp.httpVersion = ver == CURL_HTTP_VERSION_2_0 ? 2 : 1;
    char* loc = nullptr;
    // libcurl fills this in even though it does not follow redirects, and has already made a
    // relative Location absolute. The string belongs to the handle, hence the copy.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) location = loc;
    resp = std::move(x.resp);
  } else {
    curl_off_t connectT = 0, appT = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectT);
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &appT);
    long osErr = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
    std::string dialAddr = cl.proxy.empty() ? firstAddr : redactURL(cl.proxy);
    if (!cl.proxy.empty()) {
      auto pp = parseURL(cl.proxy);
      dialAddr = joinHostPort(bareHost(pp.host), pp.portNum);
    }
    // Marks connection failures as concerning the proxy and not the target host.
    std::string prefix = cl.proxy.empty() ? "" : "proxyconnect tcp: ";
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_PROXY:
        err = Error(prefix + dialErrorText("tcp", dialAddr, osErr ? static_cast<int>(osErr) : ECONNREFUSED),
                    static_cast<int>(osErr));
        break;
      case CURLE_OPERATION_TIMEDOUT:
        // The timeout code does not name a phase, so it is worked out from what was reached: no
        // connect time, no TLS time, no status line, or else the body.
        if (connectT == 0) {
          err = Error(prefix + dialErrorText("tcp", dialAddr, ETIMEDOUT), ETIMEDOUT);
        } else if (x.tls && appT == 0 && cl.proxy.empty()) {
          err = Error("net/http: TLS handshake timeout");
        } else if (!x.gotStatus) {
          err = Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
        } else {
          err = Error("context deadline exceeded (Client.Timeout or context cancellation while reading body)");
        }
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE: {
        long vr = 0;
        curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &vr);
        err = Error("tls: failed to verify certificate: " + verifyText(vr, host));
        break;
      }
      case CURLE_ABORTED_BY_CALLBACK:
        if (x.abortReason == "dial timeout") {
          err = Error(prefix + dialErrorText("tcp", dialAddr, ETIMEDOUT), ETIMEDOUT);
        } else {
          err = Error(x.abortReason);
        }
        break;
      case CURLE_GOT_NOTHING:
        err = Error("EOF");
        break;
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        err = Error(std::string(rc == CURLE_RECV_ERROR ? "read" : "write") + " tcp " + dialAddr + ": " +
                        (osErr ? netErrnoText(static_cast<int>(osErr)) : std::string("connection reset by peer")),
                    static_cast<int>(osErr));
        break;
      default: {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // curl's own texts may quote the URL; keep only the redacted form.
        size_t pos;
        while ((pos = detail.find(url)) != std::string::npos) detail.replace(pos, url.size(), redactURL(url));
        if (rc == CURLE_SSL_CONNECT_ERROR) detail = "tls: " + detail;
        if (!cl.proxy.empty() && (rc == CURLE_PROXY || rc == CURLE_RECV_ERROR)) detail = prefix + detail;
        err = Error(detail);
      }
    }
  }
  // The option lists are not copied by libcurl, so they can be freed only once the transfer is
  // over.
  curl_slist_free_all(hdrs);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(h);
  return err;
}

}  // namespace

// An error status such as 404 is a normal result here; an Error means that no usable response came
// back. The client itself is not modified.
Result<HttpResponse> HttpClient::send(const HttpRequest& req) const {
  curlInit();
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string op = opName(method);
  auto wrap = [&](const std::string& url, const Error& e) {
    return Error(op + " \"" + redactURL(url) + "\": " + e.msg(), e.sys());
  };
  // Checked once for all hops, since later hops only remove headers.
  for (const auto& [k, v] : req.headers) {
    if (!validHeaderName(k)) return {{}, Error("net/http: invalid header field name " + goQuote(k))};
    if (!validHeaderValue(v)) return {{}, Error("net/http: invalid header field value for " + goQuote(k))};
  }
  // Shared by all hops, so a chain of redirects gets no more time than a single request.
  auto deadline = Clock::now() + timeout;
  HttpRequest cur = req;
  cur.method = method;
  std::string url = req.url;
  for (int hop = 0;; hop++) {
    UrlParts up = parseURL(url);
    if (!up.ok) return {{}, Error(op + " \"" + redactURL(url) + "\": invalid URL")};
    if (up.scheme != "http" && up.scheme != "https") {
      return {{}, Error(op + " \"" + redactURL(url) + "\": unsupported protocol scheme " + goQuote(up.scheme))};
    }
    HttpResponse resp;
    std::string location;
    if (Error e = sendOnce(*this, cur, url, up, deadline, resp, location)) return {{}, wrap(url, e)};
    bool redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 ||
                    resp.status == 307 || resp.status == 308;
    // A redirect status without a usable Location is handed to the caller as an ordinary response.
    if (!redirect || location.empty()) return {std::move(resp), {}};
    // At most ten requests are sent: when the tenth (hop 9) answers with another redirect, the
    // call fails.
    if (hop + 1 >= 10) return {{}, wrap(location, Error("stopped after 10 redirects"))};
    UrlParts next = parseURL(location);
    // These three turn other methods into GET and drop the body with the headers describing it.
    // 307 and 308 skip this block and repeat the same method and body.
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (cur.method != "GET" && cur.method != "HEAD") cur.method = "GET";
      cur.body.clear();
      std::erase_if(cur.headers, [](const auto& kv) {
        std::string k = toLowerASCII(kv.first);
        return k == "content-type" || k == "content-length";
      });
    }
    // Credentials meant for one host are not passed on to another. They are erased from cur for
    // good, so a later hop back to the first host goes without them too.
    if (next.ok && toLowerASCII(next.host) != toLowerASCII(up.host)) {
      std::erase_if(cur.headers, [](const auto& kv) {
        std::string k = toLowerASCII(kv.first);
        return k == "authorization" || k == "cookie";
      });
    }
    url = location;
  }
}

HttpClient httpClient(bool viaProxy, bool insecure, milliseconds timeout, const Settings& s) {
  HttpClient c;
  c.insecure = insecure;
  c.timeout = timeout;
  // Points at the local mixed port, the same one coreRunning probes, so such a client needs the
  // core to be listening.
  c.proxy = viaProxy ? fmt::format("http://127.0.0.1:{}", kMixedPort) : "";
  // Each client gets a fresh resolver whose counter starts at 0; copies of the client share it
  // through the pointer.
  c.dns = std::make_shared<Resolver>(resolver(s));
  return c;
}

}  // namespace zelk

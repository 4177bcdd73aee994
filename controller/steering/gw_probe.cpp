/*
 * Measures how long a TCP connect plus a verified TLS handshake takes, and picks an address from
 * the results. probeAll starts one thread per address, and each thread runs probeGateway for one
 * host after another over a shared SSL_CTX. During a handshake the verify callback leaves the
 * certificate's names in a vector owned by that probeGateway call, where the error text finds
 * them. filterCandidates narrows a list for probing and best chooses from what came back; neither
 * touches the network.
 */
#include "controller/steering/gw_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/dial.h"
#include "common/gostr.h"
#include "common/shorterr.h"
#include "controller/nodes/net_client.h"

namespace zelk {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

X509_STORE* pickRoots() { return rootCAs(); }

namespace {

std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  char ip[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return joinHostPort(ip, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
  return joinHostPort(ip, ntohs(a->sin6_port));
}

// The DNS names of a certificate's subject alternative names.
std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> names;
  // This is a decoded copy that must be freed here, or null when the extension is absent. Names
  // are built from their stored length, as an ASN.1 string need not end in a zero byte.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!sans) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type != GEN_DNS) continue;
    const ASN1_IA5STRING* n = g->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n)),
                       static_cast<size_t>(ASN1_STRING_length(n)));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// Keeps the names of a leaf whose host name check failed (the connection's
// app data), for the error text: the peer certificate is not kept then.
int onVerify(int ok, X509_STORE_CTX* x) {
  // Returning ok unchanged keeps OpenSSL's verdict: the callback only records names, and turning a
  // 0 into a 1 here would accept the certificate.
  if (ok || X509_STORE_CTX_get_error(x) != X509_V_ERR_HOSTNAME_MISMATCH) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* names = ssl ? static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl)) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(x);
  if (names && cert) *names = dnsNames(cert);
  return ok;
}

// Go's wording of a host name that the certificate does not cover.
std::string hostnameErrorText(SSL* ssl, const std::string& host) {
  auto* names = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
  if (!names || names->empty()) return "x509: certificate is not valid for any names, but wanted to match " + host;
  return "x509: certificate is valid for " + join(*names, ", ") + ", not " + host;
}

SSL_CTX* probeContext() {
  static std::once_flag once;
  static SSL_CTX* ctx = nullptr;
  // Probe threads arriving together wait for one context. A failed creation is not retried: ctx
  // stays null and later probes end in an error.
  std::call_once(once, [] {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set1_cert_store(ctx, pickRoots());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, onVerify);
  });
  return ctx;
}

std::string verifyErrorText(SSL* ssl, long res, const std::string& host) {
  std::string x;
  switch (res) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
      x = hostnameErrorText(ssl, host);
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      x = "x509: certificate has expired or is not yet valid";
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      x = "x509: certificate signed by unknown authority";
      break;
    default:
      x = std::string("x509: ") + X509_verify_cert_error_string(res);
  }
  return "tls: failed to verify certificate: " + x;
}

// Text of a failed handshake step.
Error handshakeError(SSL* ssl, int rc, int fd, const std::string& host) {
  // The order matters: SSL_get_error looks at the thread's error queue, so the queue is cleared
  // only after it and the peek, and errno is saved before later calls can change it.
  int e = SSL_get_error(ssl, rc);
  int sys = errno;
  long vr = SSL_get_verify_result(ssl);
  unsigned long lib = ERR_peek_last_error();
  ERR_clear_error();
  // A rejected certificate also surfaces as a general SSL error, so the verify result is looked at
  // first to give the more precise text.
  if (vr != X509_V_OK) return Error(verifyErrorText(ssl, vr, host));
  if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && sys == 0) ||
      (e == SSL_ERROR_SSL && ERR_GET_REASON(lib) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
    return Error("EOF");
  if (e == SSL_ERROR_SYSCALL) return Error(opErrorText("read", "tcp", sockName(fd, false), sockName(fd, true), sys), sys);
  const char* reason = lib ? ERR_reason_error_string(lib) : nullptr;
  return Error(std::string("tls: ") + (reason ? reason : "handshake failure"));
}

}  // namespace

Result<nanoseconds> probeGateway(const std::string& address, const std::string& host, milliseconds timeout) {
  return probeGateway(address, host, timeout, [] { return Clock::now(); });
}

Result<nanoseconds> probeGateway(const std::string& address, const std::string& host, milliseconds timeout,
                                 const ProbeClock& now) {
  SSL_CTX* ctx = probeContext();  // the root pool is no part of the time
  auto start = now();
  auto [fd, derr] = dialTCP(address, 443, timeout);
  if (derr) return {nanoseconds(0), derr};
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) {
    ::close(fd);
    ERR_clear_error();
    return {nanoseconds(0), Error("tls: cannot create a connection")};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Must outlive the handshake, since the verify callback writes through this pointer; ssl is
  // freed before the vector goes out of scope.
  std::vector<std::string> leafNames;
  SSL_set_app_data(ssl, &leafNames);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  // The server name set above only tells the peer which host is wanted; this call is what makes
  // verification compare the certificate with host.
  SSL_set1_host(ssl, host.c_str());
  // Taken from the real clock rather than now, so an injected clock changes the reported time but
  // not the limit. It starts after the dial, which had its own timeout: with 4 s for each, a probe
  // can last about 8 s.
  auto deadline = Clock::now() + timeout;
  Error err;
  for (;;) {
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int e = SSL_get_error(ssl, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      err = handshakeError(ssl, rc, fd, host);
      break;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    // The deadline is fixed, so each wait gets only what is left, and an interrupted poll goes
    // round again without extending it. Less than a whole millisecond truncates to 0 and counts as
    // a timeout without polling.
    int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = Error(opErrorText("read", "tcp", sockName(fd, false), sockName(fd, true), ETIMEDOUT), ETIMEDOUT);
      break;
    }
  }
  // Read before the cleanup so that freeing is not measured. The descriptor needs its own close
  // because SSL_set_fd does not make ssl its owner.
  auto took = now() - start;
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  if (err) return {nanoseconds(0), err};
  return {std::chrono::duration_cast<nanoseconds>(took), {}};
}

std::vector<GwProbe> probeAll(const std::vector<std::string>& addrs, const std::vector<std::string>& hosts) {
  // Sized before the first thread starts and not resized after, so each thread writes its own slot
  // without a lock. The joins below keep out and hosts alive while threads use them.
  std::vector<GwProbe> out(addrs.size());
  std::vector<std::thread> tasks;
  tasks.reserve(addrs.size());
  for (size_t i = 0; i < addrs.size(); i++) {
    out[i].addr = addrs[i];
    tasks.emplace_back([&out, &hosts, i] {
      GwProbe& r = out[i];
      nanoseconds sum{0};
      for (const std::string& h : hosts) {
        auto [t, err] = probeGateway(r.addr, h, kGwProbeTimeout);
        if (err) {
          r.err = h + ": " + shortErr(err.msg());
          r.rtt = nanoseconds(0);
          return;
        }
        sum += t;
      }
      // Hosts at 100 ms and 140 ms give 120 ms. An empty host list leaves the address with time 0
      // and no error, which best would count as passed.
      r.rtt = hosts.empty() ? nanoseconds(0) : sum / static_cast<int64_t>(hosts.size());
    });
  }
  for (auto& t : tasks) t.join();
  return out;
}

GwChoice best(const std::vector<GwProbe>& results, const std::string& current) {
  const GwProbe* fastest = nullptr;
  const GwProbe* cur = nullptr;
  for (const GwProbe& r : results) {
    if (!r.err.empty()) continue;
    if (!fastest || r.rtt < fastest->rtt) fastest = &r;
    if (!cur && !current.empty() && r.addr == current) cur = &r;
  }
  if (!fastest) return {};
  const GwProbe* pick = fastest;
  if (cur && cur != fastest) {
    // The margin keeps small differences from moving the gateway back and forth. With the fastest
    // at 100 ms a fifth is only 20 ms, so 50 ms applies: a current one at 140 ms stays, one at 160
    // ms loses. With the fastest at 400 ms the margin is 80 ms.
    nanoseconds margin = std::max<nanoseconds>(fastest->rtt / 5, milliseconds(50));
    if (cur->rtt <= fastest->rtt + margin) pick = cur;
  }
  return {pick->addr, pick->rtt, true};
}

std::vector<std::string> filterCandidates(const std::vector<std::string>& list,
                                          const std::set<std::string>& excluded) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    if (out.size() >= kGwMaxCandidates) break;
    in_addr a4{};
    in6_addr a6{};
    std::string dotted;
    if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
      dotted = s;
    } else if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::memcpy(&a4, &a6.s6_addr[12], 4);
    } else {
      continue;
    }
    char buf[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
    dotted = buf;
    if (excluded.count(dotted) || std::find(out.begin(), out.end(), dotted) != out.end()) continue;
    out.push_back(dotted);
  }
  return out;
}

}  // namespace zelk

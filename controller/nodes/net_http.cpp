// The HTTP(S) client on libcurl: our own name resolution, the root pool as
// PEM text, phase time-outs and Go-worded errors.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "common/dial.h"
#include "common/gostr.h"
#include "common/netaddr.h"
#include "controller/nodes/net_client.h"

namespace zelk {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Both sides are folded to lower case because HTTP/2 servers send lower-case names while
    // callers may write Content-Type. With a repeated header the first one wins, so a caller that
    // needs them all walks headers itself. An absent header and one with an empty value both come
    // back as "".
    if (toLowerASCII(k) == toLowerASCII(name)) return v;
  }
  return "";
}

namespace {

// libcurl's global set-up has to come before any handle is used; call_once makes concurrent first
// calls to send wait for one initialisation instead of each starting its own.
void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ok needs both a scheme and a host. A URL can therefore have ok false and still carry a scheme,
// which send uses to report an unsupported scheme before it complains about an invalid URL.
struct UrlParts {
  std::string scheme, host, port;  // host without brackets; port "" when not given
  int portNum = 0;
  bool ok = false;
};

UrlParts parseURLWithCurl(const std::string& url) {
  UrlParts p;
  CURLU* u = curl_url();
  if (!u) return p;
  // Any scheme parses, whichever protocols the linked libcurl was built
  // with; callers check the scheme themselves.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* v = nullptr;
    // curl_url_get hands over a newly allocated string on success only, so each part is copied and
    // freed inside its own success branch. A part that is missing leaves its field empty.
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
    // port stays empty when the URL names none, while portNum gets the default: an https URL
    // without a port gives port "" and portNum 443. Error texts use the first, dialling and the
    // resolve entry the second.
    p.portNum = p.port.empty() ? (p.scheme == "https" ? 443 : 80) : std::atoi(p.port.c_str());
    p.ok = !p.scheme.empty() && !p.host.empty();
  }
  curl_url_cleanup(u);
  return p;
}

// libcurl reads some schemes its own way ("file://host/…" is refused): a URL
// of another scheme than http or https that it refuses is read generically,
// keeping its scheme, so errors can still name it.
UrlParts parseURL(const std::string& url) {
  UrlParts p = parseURLWithCurl(url);
  // A successful parse always sets the scheme, so an empty one means that curl refused the URL.
  if (!p.scheme.empty()) return p;
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return p;
  std::string scheme = toLowerASCII(url.substr(0, sep));
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return p;
  // A refused http or https URL stays refused with an empty scheme; reading it generically would
  // let a malformed web URL pass as well formed.
  if (scheme == "http" || scheme == "https") return p;
  UrlParts g = parseURLWithCurl("generic" + url.substr(sep));
  g.scheme = scheme;
  return g;
}

// curl reports an IPv6 literal host within brackets, whereas the address checks and joinHostPort
// are given the plain form. Names and IPv4 addresses pass through unchanged.
std::string bareHost(const std::string& h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// Accepts visible ASCII without separators. The range test must come before strchr, which would
// also match a zero byte against the terminator of its string.
bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

// A CR or LF would end the header line and start another one, and a NUL would cut the text short
// when it is passed to curl as a C string.
bool validHeaderValue(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

constexpr const char* kCanceled = "context canceled";

// State of one transfer, shared by the curl callbacks through their user pointer. It lives on the
// stack of sendOnce, so the handle must not be used after that function returns. cl is borrowed
// and must outlive the transfer.
struct Xfer {
  const HttpClient* cl = nullptr;
  CURL* h = nullptr;
  HttpResponse resp;
  size_t maxBody = 0;
  bool gotStatus = false;
  Clock::time_point start;
  Clock::time_point readyAt{};  // connection (and TLS) ready
  bool tls = false;
  // Set by onProgress just before it aborts the transfer; sendOnce turns it into the error text.
  std::string abortReason;
  bool refuseLocal = false;  // a redirect from a public address: local ones are not dialled
  std::string refusedAddr;   // the local address not dialled
};

std::string sockaddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, ip, sizeof ip);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, ip, sizeof ip);
  }
  return ip;
}

// Every connection curl opens passes here with the address it dials.
curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
  auto* x = static_cast<Xfer*>(ud);
  if (x->refuseLocal && purpose == CURLSOCKTYPE_IPCXN) {
    std::string ip = sockaddrText(&a->addr);
    if (isLocalAddress(ip)) {
      x->refusedAddr = ip;
      // curl treats this as a failed connection attempt to that one address, so another address of
      // the same name may still be used. Only when the whole connect fails does refusedAddr decide
      // the error.
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

std::string localRedirectText(const std::string& ip) { return "redirect to local address " + ip + " refused"; }

// Returning fewer bytes than were offered makes curl stop with CURLE_WRITE_ERROR, which is how the
// body limit ends a transfer. With maxBody 10, 8 bytes stored and 5 arriving, 2 are appended,
// truncated is set and 0 is returned. A body of exactly 10 bytes is not marked as truncated.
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
    // One transfer can bring several header blocks, such as an interim 1xx answer before the final
    // one. Each status line discards the block before it, so the caller sees the last block's
    // headers only.
    x->resp.headers.clear();
    x->gotStatus = true;
    return n;
  }
  // Lines without a colon, such as the blank line that ends the block, are ignored.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string value = trimSpace(line.substr(colon + 1));
    x->resp.headers.emplace_back(std::move(name), std::move(value));
  }
  return n;
}

// Phase limits within one request: TCP connect, TLS handshake, response headers.
// Also ends the transfer once the client's cancel fires.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Xfer*>(ud);
  if (x->cl->cancel && x->cl->cancel->cancelled()) {
    x->abortReason = kCanceled;
    return 1;
  }
  auto now = Clock::now();
  // curl reports 0 for a phase that has not finished yet, so these two values tell which phase the
  // transfer is in. A non-zero return value makes curl stop with CURLE_ABORTED_BY_CALLBACK.
  curl_off_t ct = 0, at = 0;
  curl_easy_getinfo(x->h, CURLINFO_CONNECT_TIME_T, &ct);
  curl_easy_getinfo(x->h, CURLINFO_APPCONNECT_TIME_T, &at);
  if (ct == 0) {
    if (now - x->start > x->cl->connectTimeout) {
      // sendOnce compares against this exact text to build the dial error, so the two literals
      // must be changed together.
      x->abortReason = "dial timeout";
      return 1;
    }
    return 0;
  }
  if (x->tls && at == 0) {
    // The handshake clock starts when TCP is connected, not at x->start. With a connect that took
    // 2 s and a tlsTimeout of 15 s, the abort comes once more than 17 s have passed since the
    // start. Through a proxy this span also includes the CONNECT exchange.
    if (now - x->start - std::chrono::microseconds(ct) > x->cl->tlsTimeout) {
      x->abortReason = "net/http: TLS handshake timeout";
      return 1;
    }
    return 0;
  }
  if (!x->gotStatus) {
    // The first call that finds the connection ready sets the starting point, so time spent on
    // connecting does not count against headerTimeout. Once a status line has arrived this limit
    // no longer applies, and only the overall time-out bounds the body.
    if (x->readyAt == Clock::time_point{}) x->readyAt = now;
    if (now - x->readyAt > x->cl->headerTimeout) {
      x->abortReason = "net/http: timeout awaiting response headers";
      return 1;
    }
  }
  return 0;
}

// Turns the method into the leading word of the error texts: "POST" becomes "Post", and an empty
// method counts as GET.
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + toLowerASCII(method.substr(1));
}

// Groups OpenSSL verify results into a few texts: not yet valid reads the same as expired, and the
// various missing or untrusted issuer results all become "unknown authority". Other codes keep
// OpenSSL's own wording.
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

std::string redactURL(const std::string& url) {
  UrlParts p = parseURL(url);
  if (p.scheme.empty()) return "";
  std::string host = p.host;
  // An IPv6 host needs brackets, or its colons would run into the port. User info is dropped as
  // well, since UrlParts never holds it, and the port appears only if the URL spelled it out.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return p.scheme + "://" + host + (p.port.empty() ? "" : ":" + p.port);
}

namespace {

// One request without following redirects. On success resp holds the
// answer; `location` the absolute redirect target when there is one, and
// `peer` the address connected to. With refuseLocal no local address is
// dialled.
Error sendOnce(const HttpClient& cl, const HttpRequest& req, const std::string& url,
               const UrlParts& up, Clock::time_point deadline, bool refuseLocal, HttpResponse& resp,
               std::string& location, std::string& peer) {
  if (cl.cancel && cl.cancel->cancelled()) return Error(kCanceled);
  // Host name resolution is ours; curl only gets the addresses.
  std::string resolveEntry;
  std::string firstAddr;
  std::string host = bareHost(up.host);
  // Only direct requests are resolved here. With a proxy both resolveEntry and firstAddr stay
  // empty, and error texts name the proxy's address instead.
  if (cl.proxy.empty()) {
    if (!isIP(host)) {
      std::vector<std::string> addrs;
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
      // This is curl's host:port:address list format. Host h on port 443 with an IPv4 address a
      // and an IPv6 address b gives "h:443:a,[b]". The port has to be the one curl will dial,
      // hence portNum with its default; otherwise the entry would not match and curl would resolve
      // the name itself.
      resolveEntry = host + ":" + std::to_string(up.portNum) + ":" + list;
      // Needs at least one address: fixedAddrs was checked above, and a lookup without an error
      // must have returned one. Only the first is named in error texts, even if curl went on to
      // try others.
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
  // Through a proxy the socket being opened leads to the proxy, which normally sits on loopback,
  // so the check on dialled addresses would refuse the proxy itself. send checks the target's host
  // in that case.
  x.refuseLocal = refuseLocal && cl.proxy.empty();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  curl_slist* resolve = nullptr;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are handled in send, which has to adjust method, body and headers and apply the
  // local address rule before each hop.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string, unlike an unset option, tells curl to ignore the proxy variables of the
  // environment. The empty no-proxy list below likewise keeps the environment from exempting hosts
  // from a proxy that is set.
  curl_easy_setopt(h, CURLOPT_PROXY, cl.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // Without this the proxy's answer to CONNECT would reach onHeader and set gotStatus, ending the
  // header time-out before the real server has answered.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // curl unpacks the body before it calls onBody, so maxBody limits the unpacked size, not the
  // bytes on the wire.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
  // Clears the default certificate file and directory built into curl, so that the pool set below
  // is the only source of roots.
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
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!cl.keepAlive) {
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    hdrs = curl_slist_append(hdrs, "Connection: close");
  }
  // curl takes 0 as no time-out at all, so a deadline that has already passed is turned into 1 ms.
  long total = std::max(1, msLeft(deadline));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total);
  // The connect phase covers TCP and TLS; the parts are checked in onProgress.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((cl.connectTimeout + (x.tls ? cl.tlsTimeout : milliseconds(0))).count()));
  // curl calls the progress function only while this option is off; without it neither the phase
  // limits nor the cancel would take effect.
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
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!req.body.empty() || m == "POST" || m == "PUT") {
    // curl does not copy this buffer, so req.body must stay unchanged until the transfer is over.
    // The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  bool haveCT = false;
  for (const auto& [k, v] : req.headers) {
    if (toLowerASCII(k) == "content-type") haveCT = true;
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  }
  // A header name with nothing after the colon removes curl's own header. Here it stops curl from
  // labelling the body as form data when the caller gave no type; the empty Expect below avoids
  // the wait for a 100 Continue answer.
  if (!haveCT && !req.body.empty()) hdrs = curl_slist_append(hdrs, "Content-Type:");
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(h);
  Error err;
  // Stopping at maxBody is a success with a shortened body, not an error.
  if (rc == CURLE_WRITE_ERROR && x.resp.truncated) rc = CURLE_OK;
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    long ver = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &ver);
    x.resp.status = status;
    x.resp.httpVersion = ver == CURL_HTTP_VERSION_2_0 ? 2 : 1;
    char* loc = nullptr;
    // With following switched off, curl gives the absolute URL it would have gone to next. This
    // string and the address below belong to the handle, so they are copied before the clean-up.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) location = loc;
    char* ip = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) peer = ip;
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
    std::string prefix = cl.proxy.empty() ? "" : "proxyconnect tcp: ";
    // When a local address was refused and no other one connected, the failure is sent to the
    // abort case, so the error names the refusal instead of a refused connection.
    if (rc == CURLE_COULDNT_CONNECT && !x.refusedAddr.empty()) rc = CURLE_ABORTED_BY_CALLBACK;
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_PROXY:
        // If curl reports no system error the text falls back to "connection refused" wording,
        // while the code stored in the error stays 0.
        err = Error(prefix + dialErrorText("tcp", dialAddr, osErr ? static_cast<int>(osErr) : ECONNREFUSED),
                    static_cast<int>(osErr));
        break;
      case CURLE_OPERATION_TIMEDOUT:
        // The time-outs are told apart by how far the transfer got: no TCP connection, no finished
        // handshake, no status line, or a body that was still arriving.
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
        if (!x.refusedAddr.empty()) {
          err = Error(localRedirectText(x.refusedAddr));
        } else if (x.abortReason == "dial timeout") {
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
  // curl keeps only pointers to both lists, so they can be freed only now that the transfer is
  // over. Success and failure both pass through here.
  curl_slist_free_all(hdrs);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(h);
  return err;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& req) const {
  curlInit();
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string op = opName(method);
  auto wrap = [&](const std::string& url, const Error& e) {
    return Error(op + " \"" + redactURL(url) + "\": " + e.msg(), e.sys());
  };
  for (const auto& [k, v] : req.headers) {
    if (!validHeaderName(k)) return {{}, Error("net/http: invalid header field name " + goQuote(k))};
    if (!validHeaderValue(v)) return {{}, Error("net/http: invalid header field value for " + goQuote(k))};
  }
  // Fixed once for the whole chain: each hop's lookup and transfer get only the time that earlier
  // hops left over.
  auto deadline = Clock::now() + timeout;
  HttpRequest cur = req;
  cur.method = method;
  std::string url = req.url;
  bool publicOrigin = false;  // the first request went to an address that is not local
  for (int hop = 0;; hop++) {
    UrlParts up = parseURL(url);
    // The scheme first: "file:///…" has no host, but its scheme is the fault.
    if (!up.scheme.empty() && up.scheme != "http" && up.scheme != "https") {
      return {{}, Error(op + " \"" + redactURL(url) + "\": unsupported protocol scheme " + goQuote(up.scheme))};
    }
    if (!up.ok) return {{}, Error(op + " \"" + redactURL(url) + "\": invalid URL")};
    std::string host = bareHost(up.host);
    bool refuseLocal = hop > 0 && publicOrigin;
    // Through the proxy only the target's own text can be checked.
    if (refuseLocal && !proxy.empty() && isLocalAddress(host)) return {{}, wrap(url, Error(localRedirectText(host)))};
    HttpResponse resp;
    std::string location, peer;
    if (Error e = sendOnce(*this, cur, url, up, deadline, refuseLocal, resp, location, peer)) return {{}, wrap(url, e)};
    // A direct request is judged by the address that was really connected to, so a name that
    // resolves to a private address counts as local and may redirect to local ones. Through the
    // proxy the peer is the proxy, so the host text is used, and a plain name there counts as
    // public.
    if (hop == 0) publicOrigin = !isLocalAddress(proxy.empty() ? peer : host);
    bool redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 ||
                    resp.status == 307 || resp.status == 308;
    if (!redirect || location.empty()) return {std::move(resp), {}};
    // hop starts at 0, so the tenth request has hop 9 and 9 + 1 reaches the limit: if that answer
    // redirects again, the chain ends in an error. The error names the target that was not
    // requested.
    if (hop + 1 >= 10) return {{}, wrap(location, Error("stopped after 10 redirects"))};
    UrlParts next = parseURL(location);
    // After these codes a POST goes on as a GET without its body, and the headers describing that
    // body go too; HEAD stays HEAD. 307 and 308 skip this block and repeat the method and body
    // unchanged.
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (cur.method != "GET" && cur.method != "HEAD") cur.method = "GET";
      cur.body.clear();
      std::erase_if(cur.headers, [](const auto& kv) {
        std::string k = toLowerASCII(kv.first);
        return k == "content-type" || k == "content-length";
      });
    }
    // Credentials meant for one host must not be sent to another. They are erased from cur for
    // good, so a later redirect back to the first host does not restore them.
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
  c.proxy = viaProxy ? fmt::format("http://127.0.0.1:{}", portMixed) : "";
  // The resolver is built from the settings as they are now; a client made earlier does not pick
  // up a later change of the DNS server.
  c.dns = std::make_shared<Resolver>(resolver(s));
  return c;
}

bool coreRunning() {
  // Only a TCP connect is tried and no data is exchanged, so any listener on that port counts as
  // running. The descriptor belongs to this function and is closed at once.
  auto [fd, err] = dialTCP("127.0.0.1", portMixed, milliseconds(500));
  if (err) return false;
  ::close(fd);
  return true;
}

}  // namespace zelk

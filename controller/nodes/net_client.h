// Outgoing network access of the controller: the process-wide root
// certificate pool, a DNS resolver that asks the user's direct DNS server
// first and then fixed fallback resolvers, and an HTTP(S) client with fixed
// time-outs that goes direct or through the core's mixed inbound.
// Environment proxies are never used. Error texts name at most
// scheme://host[:port] of a URL, never its path or query.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/error.h"
#include "controller/core/numbers.h"
#include "controller/core/store.h"

namespace zelk {

// The root pool: built-in bundle plus the Android certificate directories;
// built on first use, shared (read-only) for the life of the process.
X509_STORE* rootCAs();
// True once the pool has been built in this process.
bool rootCAsBuilt();
// The same pool as PEM text (every certificate once), built on first use;
// this is what libcurl gets, so no TLS library object crosses into libcurl.
const std::string& rootCAsPEM();
// Builds a pool from the built-in bundle and the given directories (every
// PEM certificate of every readable file; anything else is skipped).
X509_STORE* buildRootPool(const std::vector<std::string>& dirs);
// The Android certificate directories, in reading order.
const std::vector<std::string>& androidCertDirs();

// DNS resolver with its own rotation counter. Copies share the counter.
class Resolver {
 public:
  explicit Resolver(std::vector<std::string> servers);
  const std::vector<std::string>& servers() const;
  // Index the next lookup starts at (counter mod number of servers).
  size_t start() const;
  // Addresses of host (IPv4 first, then IPv6); an IP literal is returned as is.
  // Each server gets 3 s; a server that fails (no usable answer, refused,
  // server failure) advances the counter and the next one is tried.
  Result<std::vector<std::string>> lookupHost(const std::string& host,
                                              std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Server list for the settings: dns_direct when the core configuration reads
// it as a UDP or TCP server given by IP address (its own port, else 53), then
// the fallback servers.
std::vector<std::string> resolverServers(const Settings& s);
Resolver resolver(const Settings& s);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t maxBody = 0;  // read at most this many body bytes (0: no limit)
};

struct HttpResponse {
  long status = 0;
  int httpVersion = 0;  // 1 or 2
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool truncated = false;  // body cut at maxBody
  // First value of a header (case-insensitive name), "" when absent.
  std::string header(std::string_view name) const;
};

// Loopback, unspecified, link-local or private (RFC 1918, fc00::/7) address;
// IPv4-mapped IPv6 forms count as their IPv4 address. False for non-addresses.
bool isLocalAddress(const std::string& ip);

class HttpClient {
 public:
  // Follows up to 10 redirects; the overall time-out covers all of them.
  // When the first request went to an address that is not local
  // (isLocalAddress), a redirect never reaches a local one: directly, the
  // check is on each address dialled, so a name resolving there counts too;
  // through the proxy, on the target's host when it is an IP literal.
  Result<HttpResponse> send(const HttpRequest& req) const;

  bool insecure = false;
  std::chrono::milliseconds timeout{30000};
  // "" for direct, else the proxy URL ("http://" + loopbackAddr(portMixed), "socks5://…").
  std::string proxy;
  bool keepAlive = true;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds tlsTimeout{15000};
  std::chrono::milliseconds headerTimeout{30000};
  std::shared_ptr<Resolver> dns;  // resolves host names (none: IP literals only)
  // When set, requests to the host name fixedHost connect to these addresses,
  // tried in order, instead of asking the resolver.
  std::string fixedHost;
  std::vector<std::string> fixedAddrs;
  bool minTLS12 = false;  // refuse TLS versions below 1.2
  // When set, a request not yet made fails at once and one in flight ends
  // within about a second of the cancel, in whatever phase it is:
  // "context canceled".
  std::optional<Cancel> cancel;
};

HttpClient httpClient(bool viaProxy, bool insecure, std::chrono::milliseconds timeout,
                      const Settings& s);

// scheme://host[:port] of a URL, for error texts ("" when it does not parse).
std::string redactURL(const std::string& url);

// True when the core's mixed inbound accepts connections (500 ms).
bool coreRunning();

}  // namespace zelk

// Probing AI gateways: a gateway is an IPv4 address of a TLS front that
// completes verified handshakes (chain and host name against the root pool,
// TLS 1.2 or later) for a group's probe host names on port 443. Nothing here
// can turn verification off. Choosing among probed candidates and filtering
// candidate lists are pure functions.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"

namespace zelk {

inline constexpr std::chrono::milliseconds kGwProbeTimeout{4000};
inline constexpr size_t kGwMaxCandidates = 12;

// The root certificates of gateway and DoH handshakes (the process's pool).
X509_STORE* pickRoots();

// One probe: TCP to address:443 within timeout, then the handshake with host
// as server name within timeout more. The time covers both, on the steady
// clock. Errors read like Go's ("... i/o timeout", "connect: connection
// refused", "tls: failed to verify certificate: x509: ...").
// The TLS context and with it the root pool are built (once per process)
// before the clock starts, so the first probe of a process costs no more than
// the others.
Result<std::chrono::nanoseconds> probeGateway(const std::string& address, const std::string& host,
                                              std::chrono::milliseconds timeout);
// The same with the clock the time is read from.
using ProbeClock = std::function<std::chrono::steady_clock::time_point()>;
Result<std::chrono::nanoseconds> probeGateway(const std::string& address, const std::string& host,
                                              std::chrono::milliseconds timeout, const ProbeClock& now);

struct GwProbe {
  std::string addr;
  std::chrono::nanoseconds rtt{0};  // mean over the host names; 0 on error
  std::string err;                  // "<host>: <short error>" of the first failure
};
// Probes every address at once (a thread each), each with every host in
// order, 4 s per probe. One result per address, in the order given.
std::vector<GwProbe> probeAll(const std::vector<std::string>& addrs, const std::vector<std::string>& hosts);

struct GwChoice {
  std::string addr;
  std::chrono::nanoseconds rtt{0};
  bool found = false;
};
// The fastest result without error (ties: the earlier); current stays when it
// passed and is within max(fastest / 5, 50 ms) of the fastest.
GwChoice best(const std::vector<GwProbe>& results, const std::string& current);

// Keeps IPv4 entries (IPv4-mapped IPv6 counts, written dotted), drops
// excluded addresses and repeats, keeps the first 12.
std::vector<std::string> filterCandidates(const std::vector<std::string>& list,
                                          const std::set<std::string>& excluded);

}  // namespace zelk

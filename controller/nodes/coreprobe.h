// Client of the core's Clash-compatible control API on loopbackAddr(portCoreAPI)
// (bearer secret = clash_secret), the two probes of a running core (the full
// path through its mixed inbound, and the bare control API) and a TCP
// latency test for when the core cannot test a node itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/error.h"
#include "common/jsonutil.h"
#include "controller/core/store.h"

namespace zelk {

// One live connection as the API command `conns` shows it.
struct ConnView {
  std::string ID;
  std::string Host;
  std::string Network;
  std::string Node;
  std::string Rule;
  int64_t Up = 0;
  int64_t Down = 0;
  int64_t Age = 0;
};
ojson connViewToJSON(const ConnView& c);

struct ClashReply {
  std::string body;  // at most 8 MiB
  long status = 0;   // 0 after a transport error
  Error err;
};

// method on "http://" + loopbackAddr(portCoreAPI) + path; body (when not null) is sent as
// JSON. A fresh client per call, no proxy; it ends early once cancel fires.
ClashReply clashDo(const std::string& method, const std::string& path, const json* body,
                   std::chrono::milliseconds limit, const Settings& s,
                   const std::optional<Cancel>& cancel = std::nullopt);
Error clashSelect(const std::string& tag, const Settings& s);
// The group's "now", or "" on any failure (a cancelled ask is one).
std::string clashNow(const std::string& group, const Settings& s, const std::optional<Cancel>& cancel = std::nullopt);
Result<int64_t> clashDelay(const std::string& tag, int64_t timeoutMs, const Settings& s);

struct ClashTraffic {
  int64_t up = 0;
  int64_t down = 0;
  int64_t conns = 0;
  bool ok = false;
};
ClashTraffic clashTraffic(const Settings& s);
// {"up","down","total","conns","t"}; limit > 0 keeps the youngest limit views.
Result<ojson> clashConns(int64_t limit, const Settings& s);

// GET /version through the core's own mixed inbound (SOCKS5); none when healthy.
Error coreResponds(const Settings& s);
// True when the control API answers /version with 200.
bool coreAPIResponds(const Settings& s);

// Connect time to server:port in whole milliseconds (at least 1).
Result<int64_t> tcpPing(const std::string& server, int port, std::chrono::milliseconds timeout,
                        const Settings& s);

// Escaping as Go's url.PathEscape and url.QueryEscape do it.
std::string pathEscape(std::string_view s);
std::string queryEscape(std::string_view s);

}  // namespace zelk

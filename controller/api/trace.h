// Trace pages: a plain-text page of "name=value" lines that reports the
// public address ("ip=") and country ("loc=") a request came from. Fetched
// directly, through the core and, inside the probe child, as an app.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "controller/nodes/net_client.h"

namespace zelk {

struct Trace {
  std::string ip;
  std::string loc;
  int64_t ms = 0;
  Error err;
};

// The "ip=" and "loc=" values of a page (trimmed; the last of a repeated name).
struct TraceFields {
  std::string ip;
  std::string loc;
};
TraceFields parseTrace(std::string_view page);

// GETs url (at most 8192 body bytes are read). A transport error is returned
// as it came; a page without an address: "HTTP <status> без ответа trace".
Trace cfTrace(const HttpClient& cl, const std::string& url);
// The first general trace page, else the second; when both fail, the first
// one's result and error.
Trace cfTraceAny(const HttpClient& cl);
// The same with a fetch of one's own for each page.
Trace cfTraceAny(const std::function<Trace(const std::string& url)>& fetch);

// "1.2.3.4 (DE), 120 мс", or "1.2.3.4, 120 мс" without a location.
std::string traceStr(const std::string& ip, const std::string& loc, int64_t ms);

}  // namespace zelk

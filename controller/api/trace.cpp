/*
 * Fetches a trace page and turns it into an address, a country and a time, or an error. cfTrace
 * sends the request and hands the body to parseTrace, while cfTraceAny chooses between the first
 * two configured pages and leaves the fetching to a callback.
 */
#include "controller/api/trace.h"

#include <fmt/format.h>

#include "common/gostr.h"
#include "controller/nodes/endpoints.h"

namespace zelk {

namespace {
constexpr size_t kTraceBodyMax = 8192;
}

TraceFields parseTrace(std::string_view page) {
  TraceFields f;
  for (const auto& line : split(page, "\n")) {
    if (hasPrefix(line, "ip="))
      f.ip = trimSpace(std::string_view(line).substr(3));
    else if (hasPrefix(line, "loc="))
      f.loc = trimSpace(std::string_view(line).substr(4));
  }
  return f;
}

Trace cfTrace(const HttpClient& cl, const std::string& url) {
  auto start = std::chrono::steady_clock::now();
  HttpRequest req;
  req.url = url;
  req.maxBody = kTraceBodyMax;
  auto [resp, err] = cl.send(req);
  Trace t;
  if (err) {
    t.err = err;
    return t;
  }
  TraceFields f = parseTrace(resp.body);
  t.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A body without an address is a failure whatever the HTTP status, and ms goes back to 0 so that
  // the result carries only the error.
  if (f.ip.empty()) {
    t.err = errorf("HTTP {} без ответа trace", resp.status);
    t.ms = 0;
    return t;
  }
  t.ip = f.ip;
  t.loc = f.loc;
  return t;
}

Trace cfTraceAny(const std::function<Trace(const std::string& url)>& fetch) {
  const auto& urls = endpoints().traceURLs;
  if (urls.empty()) return Trace{"", "", 0, Error("нет адресов trace")};
  Trace first = fetch(urls[0]);
  // With a single configured page its failure is final.
  if (!first.err || urls.size() < 2) return first;
  Trace second = fetch(urls[1]);
  if (!second.err) return second;
  return first;
}

Trace cfTraceAny(const HttpClient& cl) {
  return cfTraceAny([&](const std::string& url) { return cfTrace(cl, url); });
}

std::string traceStr(const std::string& ip, const std::string& loc, int64_t ms) {
  std::string who = loc.empty() ? ip : ip + " (" + loc + ")";
  return fmt::format("{}, {} мс", who, ms);
}

}  // namespace zelk

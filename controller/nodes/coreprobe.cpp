#include "controller/nodes/coreprobe.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "common/dial.h"
#include "common/gostr.h"
#include "controller/nodes/net_client.h"

namespace zelk {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr size_t kMaxReply = 8u << 20;

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so a UTF-8 character gives one %XX group per byte. "a/b c" becomes
// "a%2Fb%20c" with path set and "a%2Fb+c" without; escaping "/" keeps a tag from splitting into
// two path segments. The loop variable is unsigned so that bytes above 127 give a valid index into
// hexd.
std::string escape(std::string_view s, bool path) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || (path && (c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=' ||
                                   c == ':' || c == '@'))) {
      out.push_back(static_cast<char>(c));
    } else if (!path && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hexd[c >> 4]);
      out.push_back(hexd[c & 15]);
    }
  }
  return out;
}

HttpClient apiClient(milliseconds limit) {
  HttpClient c;
  c.timeout = limit;
  c.proxy = "";
  return c;
}

std::string bearer(const Settings& s) { return "Bearer " + s.clash_secret; }

// Seconds since the Unix epoch of an RFC 3339 time; false when unreadable.
bool parseRFC3339(const std::string& t, double& out) {
  int y, mo, d, h, mi;
  double sec;
  int n = 0;
  // %n is not counted among the six fields; it stores how many characters were consumed, which is
  // where the zone suffix starts. The seconds are read as a double to keep a fraction such as
  // 05.25.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6) return false;
  struct tm tmv {};
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = 0;
  // timegm reads the fields as UTC whatever the machine's local zone is. The seconds are added
  // afterwards because tm_sec cannot hold a fraction.
  double v = static_cast<double>(timegm(&tmv)) + sec;
  std::string zone = t.substr(static_cast<size_t>(n));
  if (zone == "Z" || zone == "z") {
    out = v;
    return true;
  }
  int zh = 0, zm = 0;
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && std::sscanf(zone.c_str() + 1, "%2d:%2d", &zh, &zm) == 2) {
    int off = (zh * 60 + zm) * 60;
    // A positive offset is ahead of UTC and is therefore subtracted: 12:00:00+03:00 has off =
    // 10800 and yields 09:00:00 UTC.
    out = zone[0] == '+' ? v - off : v + off;
    return true;
  }
  return false;
}

// Accepts a port given as a string or as an integer; anything else gives "", which clashConns
// treats as no port to show.
std::string textOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return "";
}

int64_t intOf(const json& obj, const char* key) {
  int64_t v = 0;
  getInt(obj, key, v);
  return v;
}

}  // namespace

std::string pathEscape(std::string_view s) { return escape(s, true); }
std::string queryEscape(std::string_view s) { return escape(s, false); }

ojson connViewToJSON(const ConnView& c) {
  ojson j = ojson::object();
  j["id"] = c.ID;
  j["host"] = c.Host;
  j["net"] = c.Network;
  j["node"] = c.Node;
  j["rule"] = c.Rule;
  j["up"] = c.Up;
  j["down"] = c.Down;
  j["age"] = c.Age;
  return j;
}

// An HTTP status such as 404 is not an error here: err is set only when send fails, so callers
// test err first and then status. The path goes into the URL as it is, so names in it must be
// escaped beforehand.
ClashReply clashDo(const std::string& method, const std::string& path, const json* body, milliseconds limit,
                   const Settings& s, const std::optional<Cancel>& cancel) {
  HttpRequest req;
  req.method = method;
  req.url = fmt::format("http://127.0.0.1:{}{}", portCoreAPI, path);
  req.maxBody = kMaxReply;
  if (body) {
    req.body = dumpJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("Authorization", bearer(s));
  ClashReply r;
  HttpClient cl = apiClient(limit);
  cl.cancel = cancel;
  auto [resp, err] = cl.send(req);
  if (err) {
    r.err = err;
    return r;
  }
  r.status = resp.status;
  r.body = std::move(resp.body);
  return r;
}

// Switches the selector tagged "proxy" that GenerateConfigsAI writes. It takes an outbound tag,
// not a node id, and the tag travels in the JSON body, so it needs no URL escaping.
Error clashSelect(const std::string& tag, const Settings& s) {
  json body = {{"name", tag}};
  ClashReply r = clashDo("PUT", "/proxies/proxy", &body, milliseconds(3000), s);
  if (r.err) return r.err;
  if (r.status == 200 || r.status == 204) return {};
  return errorf("clash api: HTTP {}", r.status);
}

std::string clashNow(const std::string& group, const Settings& s, const std::optional<Cancel>& cancel) {
  ClashReply r = clashDo("GET", "/proxies/" + pathEscape(group), nullptr, milliseconds(2000), s, cancel);
  if (r.err || r.status != 200) return "";
  auto [j, err] = parseJSON(r.body);
  if (err) return "";
  std::string now;
  getString(j, "now", now);
  return now;
}

Result<int64_t> clashDelay(const std::string& tag, int64_t timeoutMs, const Settings& s) {
  std::string path = "/proxies/" + pathEscape(tag) + "/delay?timeout=" + std::to_string(timeoutMs) +
                     "&url=" + queryEscape(s.test_url);
  // The HTTP limit is 3 seconds longer than the test limit given to the core, so that the core's
  // own timeout answer can arrive before the client gives up: 5000 ms for the test means 8000 ms
  // here.
  ClashReply r = clashDo("GET", path, nullptr, milliseconds(timeoutMs + 3000), s);
  if (r.err) return {0, r.err};
  int64_t delay = 0;
  std::string message;
  // The body is parsed whatever the status is, because a failed test explains itself in "message".
  // A 200 without a positive delay also counts as a failure.
  auto [j, err] = parseJSON(r.body);
  if (!err) {
    getInt(j, "delay", delay);
    getString(j, "message", message);
  }
  if (r.status == 200 && delay > 0) return {delay, {}};
  if (!message.empty()) return {0, Error(message)};
  return {0, errorf("HTTP {}", r.status)};
}

ClashTraffic clashTraffic(const Settings& s) {
  ClashTraffic t;
  ClashReply r = clashDo("GET", "/connections", nullptr, milliseconds(2000), s);
  if (r.err || r.status != 200) return t;
  t.ok = true;
  auto [j, err] = parseJSON(r.body);
  if (err) return t;
  t.up = intOf(j, "uploadTotal");
  t.down = intOf(j, "downloadTotal");
  // Counts every entry, including the mixed-inbound ones that clashConns leaves out, so this
  // number can be higher than the "total" there.
  if (auto it = j.find("connections"); it != j.end() && it->is_array()) t.conns = static_cast<int64_t>(it->size());
  return t;
}

Result<ojson> clashConns(int64_t limit, const Settings& s) {
  ClashReply r = clashDo("GET", "/connections", nullptr, milliseconds(3000), s);
  if (r.err) return {{}, Error("ядро не отвечает: " + r.err.msg())};
  if (r.status != 200) return {{}, errorf("clash api: HTTP {}", r.status)};
  auto [j, err] = parseJSON(r.body);
  if (err) return {{}, err};
  // One clock reading serves both the ages and "t", so they agree with each other.
  auto nowSys = std::chrono::system_clock::now();
  double now = std::chrono::duration<double>(nowSys.time_since_epoch()).count();
  std::vector<ConnView> views;
  if (auto it = j.find("connections"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      json meta = c.contains("metadata") && c["metadata"].is_object() ? c["metadata"] : json::object();
      std::string type;
      getString(meta, "type", type);
      // Connections that came in through the mixed inbound, such as the probe of coreResponds, are
      // neither listed nor counted in total.
      if (hasPrefix(type, "mixed")) continue;
      ConnView v;
      getString(c, "id", v.ID);
      std::string host, dstIP;
      getString(meta, "host", host);
      getString(meta, "destinationIP", dstIP);
      v.Host = host.empty() ? dstIP : host;
      std::string port = meta.contains("destinationPort") ? textOf(meta["destinationPort"]) : "";
      // The port is shown only when it is not 443 or 80: example.org with 8443 becomes
      // "example.org:8443".
      if (!port.empty() && port != "443" && port != "80") v.Host += ":" + port;
      getString(meta, "network", v.Network);
      // The first chain entry that is not one of the two built-in groups is taken as the node:
      // ["nl-1", "auto", "proxy"] gives "nl-1". If nothing else is in the chain, Node stays empty.
      if (auto ch = c.find("chains"); ch != c.end() && ch->is_array()) {
        for (const auto& e : *ch) {
          if (!e.is_string()) continue;
          std::string name = e.get<std::string>();
          if (name != "proxy" && name != "auto") {
            v.Node = name;
            break;
          }
        }
      }
      getString(c, "rule", v.Rule);
      v.Up = intOf(c, "upload");
      v.Down = intOf(c, "download");
      std::string start;
      double st = 0;
      // Age is in whole seconds. It stays 0 when the start time is missing or unreadable, and a
      // start ahead of the local clock is raised to 0 as well.
      if (getString(c, "start", start) && parseRFC3339(start, st)) {
        v.Age = static_cast<int64_t>(now - st);
        if (v.Age < 0) v.Age = 0;
      }
      views.push_back(std::move(v));
    }
  }
  // Sorting must come before the cut below, or the limit would not keep the youngest. Connections
  // of equal age stay in the core's order.
  std::stable_sort(views.begin(), views.end(), [](const ConnView& a, const ConnView& b) { return a.Age < b.Age; });
  // Taken before the cut, so the caller still learns the full count: 300 views with a limit of 50
  // give total 300 and 50 conns.
  int64_t total = static_cast<int64_t>(views.size());
  if (limit > 0 && limit < total) views.resize(static_cast<size_t>(limit));
  ojson list = ojson::array();
  for (const auto& v : views) list.push_back(connViewToJSON(v));
  ojson out = ojson::object();
  out["up"] = intOf(j, "uploadTotal");
  out["down"] = intOf(j, "downloadTotal");
  out["total"] = total;
  out["conns"] = list;
  out["t"] = std::chrono::duration_cast<milliseconds>(nowSys.time_since_epoch()).count();
  return {out, {}};
}

// The request enters the mixed inbound and is forwarded back to the API on loopback, so a 200
// needs the inbound, the forwarding and the API all to work.
Error coreResponds(const Settings& s) {
  HttpClient c = apiClient(milliseconds(3000));
  c.proxy = fmt::format("socks5://127.0.0.1:{}", portMixed);
  c.keepAlive = false;
  HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/version", portCoreAPI);
  req.headers.emplace_back("Authorization", bearer(s));
  req.maxBody = kMaxReply;
  auto [resp, err] = c.send(req);
  if (err) return err;
  if (resp.status != 200) return errorf("HTTP {}", resp.status);
  return {};
}

// Skips the mixed inbound. When this is true while coreResponds fails, the API is alive and the
// trouble lies on the path through the inbound.
bool coreAPIResponds(const Settings& s) {
  ClashReply r = clashDo("GET", "/version", nullptr, milliseconds(3000), s);
  return !r.err && r.status == 200;
}

Result<int64_t> tcpPing(const std::string& server, int port, milliseconds timeout, const Settings& s) {
  // The port is checked before any lookup.
  if (port < 1 || port > 65535) return {0, Error(fmt::format("dial tcp: address {}: invalid port", port))};
  // One deadline covers lookup and connect together: with a timeout of 3000 ms, a lookup of 1200
  // ms leaves 1800 ms for the dial.
  auto deadline = Clock::now() + timeout;
  Resolver r = resolver(s);
  auto [addrs, err] = r.lookupHost(server, timeout);
  std::string ip;
  if (!err && !addrs.empty()) {
    ip = addrs.front();
  } else {
    // When the lookup yields nothing, the server may still be a literal address, so it is tried
    // again without the configured resolver and with the brackets of a form like "[2001:db8::1]"
    // removed. If that fails too, the message of the first lookup is the one reported.
    std::string bare = server;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    auto [lit, lerr] = Resolver({}).lookupHost(bare, milliseconds(1));
    if (lerr) return {0, Error("DNS: " + (err ? err.msg() : std::string("no addresses")))};
    ip = lit.front();
  }
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  // A lookup that used up the whole timeout still leaves the dial a positive limit.
  if (left.count() <= 0) left = milliseconds(1);
  // The clock starts after the lookup, so DNS time is not part of the latency.
  auto t0 = Clock::now();
  auto [fd, derr] = dialTCP(ip, port, left);
  if (derr) return {0, derr};
  auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
  ::close(fd);
  // A connect faster than 1 ms is truncated to 0, which would look like the value returned with
  // errors.
  return {std::max<int64_t>(1, ms), {}};
}

}  // namespace zelk

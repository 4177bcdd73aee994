/*
 * Counts the router's connections per host, stores the counts as JSON and reads them back, and
 * fetches live traffic totals over loopback. In the router, seed fills the table at start, note
 * and noteMany add to it, and flush writes it out; mu_ guards the table and both flags but is not
 * held during the file write. Readers take the stored file through loadAIHosts or aiHostList,
 * while routerLive asks a running router for one line shaped like routerTotalsLine's.
 */
#include "controller/steering/ai_hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "controller/core/paths.h"

namespace zelk {

ojson aiHostToJSON(const AIHost& h) {
  ojson o = ojson::object();
  o["host"] = h.Host;
  o["route"] = h.Route;
  o["count"] = h.Count;
  // Zero counters are left out; aiHostFromJSON starts from an AIHost whose counters are 0, so the
  // round trip loses nothing.
  if (h.Fail != 0) o["fail"] = h.Fail;
  if (h.Up != 0) o["up"] = h.Up;
  if (h.Down != 0) o["down"] = h.Down;
  o["last"] = h.Last;
  return o;
}

AIHost aiHostFromJSON(const json& obj) {
  AIHost h;
  getString(obj, "host", h.Host);
  getString(obj, "route", h.Route);
  getInt(obj, "count", h.Count);
  getInt(obj, "fail", h.Fail);
  getInt(obj, "up", h.Up);
  getInt(obj, "down", h.Down);
  getInt(obj, "last", h.Last);
  return h;
}

void RouterStats::seed(const std::map<std::string, AIHost>& stored, bool fileExisted) {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : stored) {
    // A full table still accepts keys it already holds, so stored values can replace them; only
    // new keys are skipped.
    if (hosts_.size() >= kMaxAIHosts && !hosts_.count(k)) continue;
    hosts_[k] = v;
  }
  fileKnown_ = fileKnown_ || fileExisted;
}

namespace {
// Adds one connection to the table; the caller holds its lock.
bool noteLocked(std::map<std::string, AIHost>& hosts, const std::string& host, const std::string& route, int64_t up,
                int64_t down, bool failed, int64_t now) {
  if (host.empty()) return false;
  auto it = hosts.find(host);
  if (it == hosts.end()) {
    // At the limit known hosts go on counting and only new names are refused, which bounds both
    // memory and file size.
    if (hosts.size() >= kMaxAIHosts) return false;
    it = hosts.emplace(host, AIHost{}).first;
    it->second.Host = host;
  }
  AIHost& h = it->second;
  h.Route = route;
  h.Count++;
  h.Up += up;
  h.Down += down;
  if (failed) h.Fail++;
  h.Last = now;
  return true;
}
}  // namespace

void RouterStats::note(const std::string& host, const std::string& route, int64_t up, int64_t down, bool failed) {
  if (host.empty()) return;
  std::lock_guard lk(mu_);
  // Only a recorded connection marks the table as changed, so refused hosts cause no write.
  if (noteLocked(hosts_, host, route, up, down, failed, static_cast<int64_t>(::time(nullptr)))) changed_ = true;
}

void RouterStats::noteMany(const std::vector<HostNote>& notes) {
  // One timestamp serves the whole batch, so all its hosts get the same Last.
  auto now = static_cast<int64_t>(::time(nullptr));
  std::lock_guard lk(mu_);
  for (const HostNote& n : notes) {
    if (noteLocked(hosts_, n.host, n.route, n.up, n.down, n.failed, now)) changed_ = true;
  }
}

bool RouterStats::flush(const std::string& path) {
  std::map<std::string, AIHost> copy;
  {
    std::lock_guard lk(mu_);
    if (fileKnown_ && !fileExists(path)) {
      // Removed by someone else: the records were cleared on purpose.
      hosts_.clear();
      // Forgetting the file makes the clearing happen once; otherwise each later flush would empty
      // the table again until a write succeeded.
      fileKnown_ = false;
    }
    if (!changed_) return false;
    // The copy lets the slow file write run without the lock, so note does not wait for the disk.
    copy = hosts_;
    // Reset before the write, not after: a note that arrives while the file is being written sets
    // the flag again and reaches the next flush.
    changed_ = false;
  }
  ojson doc = ojson::object();
  for (const auto& [k, v] : copy) doc[k] = aiHostToJSON(v);
  Error err = writeJSON(path, doc);
  std::lock_guard lk(mu_);
  if (err) {
    changed_ = true;
  } else {
    fileKnown_ = true;
  }
  return true;
}

std::map<std::string, AIHost> RouterStats::snapshot() const {
  std::lock_guard lk(mu_);
  return hosts_;
}

std::string routerTotalsLine(const RouterTotals& t) {
  // Doubled braces are fmt's escape for literal ones. The three loads are separate, so a
  // connection counted in between may show in one number and not in another.
  return fmt::format("{{\"up\":{},\"down\":{},\"conns\":{}}}\n", t.up.load(), t.down.load(), t.conns.load());
}

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because poll takes a negative timeout as waiting without end.
  return left < 0 ? 0 : static_cast<int>(left);
}

// Case-insensitive key lookup of an integer, as a lenient decoder would.
bool getIntFold(const json& obj, std::string_view key, int64_t& dst) {
  // Only the document's keys are folded, so key must be given in lower case. An absent key leaves
  // dst alone and still returns true; if several spellings match, the last one visited wins.
  for (const auto& [k, v] : obj.items()) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size(); i++) {
      if (std::tolower(static_cast<unsigned char>(k[i])) != key[i]) same = false;
    }
    if (!same) continue;
    json one = json::object();
    one["v"] = v;
    if (!getInt(one, "v", dst)) return false;
  }
  return true;
}

}  // namespace

// Every failure, from the socket to the JSON, returns a record with ok false and zero totals. The
// do/while(false) lets each failing step break out to the single close.
RouterLive routerLive(int port) {
  RouterLive r;
  auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string data;
  bool fine = false;
  do {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // A non-blocking connect normally reports EINPROGRESS and finishes later; any other error is
      // final.
      if (errno != EINPROGRESS) break;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, msLeft(start + std::chrono::milliseconds(300))) != 1) break;
      // A failed connect also wakes poll, so SO_ERROR has to tell success from refusal.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) break;
    }
    // One deadline covers the whole read loop, so a peer that sends a byte at a time cannot extend
    // it.
    auto deadline = Clock::now() + std::chrono::milliseconds(500);
    char buf[256];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, msLeft(deadline)) != 1) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        // End of stream counts as a full answer even without a line feed; a read error does not.
        fine = n == 0;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
      // The size check ends the loop for a peer that keeps sending without a line feed.
      if (data.find('\n') != std::string::npos || data.size() > 4096) {
        fine = true;
        break;
      }
    }
  } while (false);
  ::close(fd);
  if (!fine) return r;
  auto [doc, err] = parseJSON(data);
  if (err || !doc.is_object()) return r;
  // A fresh record is returned because r may already hold some of the totals.
  if (!getIntFold(doc, "up", r.up) || !getIntFold(doc, "down", r.down) || !getIntFold(doc, "conns", r.conns))
    return RouterLive{};
  r.ok = true;
  return r;
}

std::map<std::string, AIHost> loadAIHosts() { return loadAIHostsFrom(runFile("ai_hosts.json")); }

std::map<std::string, AIHost> loadAIHostsFrom(const std::string& path) {
  std::map<std::string, AIHost> out;
  json doc;
  // readJSON's result is true on error, so a missing or unreadable file gives the empty map.
  // Below, entries that are not objects are skipped one by one.
  if (readJSON(path, doc) || !doc.is_object()) return out;
  for (const auto& [k, v] : doc.items()) {
    if (v.is_object()) out[k] = aiHostFromJSON(v);
  }
  return out;
}

std::mutex& aiHostsFileMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<AIHost> aiHostList() {
  std::map<std::string, AIHost> stored;
  {
    // The lock covers only the file read; sorting works on a private copy.
    std::lock_guard lk(aiHostsFileMutex());
    stored = loadAIHosts();
  }
  std::vector<AIHost> list;
  list.reserve(stored.size());
  for (auto& [k, v] : stored) list.push_back(std::move(v));
  auto rank = [](const AIHost& h) {
    // At least half failed puts a host first: 2 of 4 qualifies (4 >= 4), 1 of 3 does not (2 < 3).
    if (h.Fail > 0 && 2 * h.Fail >= h.Count) return 0;
    if (h.Route == "direct") return 1;
    return 2;
  };
  // Stable, so records equal in rank and time keep the map's key order.
  std::stable_sort(list.begin(), list.end(), [&](const AIHost& a, const AIHost& b) {
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return a.Last > b.Last;
  });
  return list;
}

}  // namespace zelk

/*
 * Samples the traffic counters and writes them as a stream of JSON lines. apiStream owns the loop,
 * the counter and the Settings object; streamLine uses those settings for the totals of trafficNow
 * and refreshes them in place for later lines.
 */
#include "controller/api/traffic.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "controller/api/status.h"
#include "controller/nodes/coreprobe.h"
#include "controller/steering/ai_hosts.h"

namespace zelk {

TrafficTotals trafficNow(const Settings& s) {
  // The router is asked on its own thread while this one asks the core, so a sample takes as long
  // as the slower answer, not the sum of both.
  auto router = std::async(std::launch::async, [] { return routerLive(); });
  ClashTraffic core = clashTraffic(s);
  RouterLive r = router.get();
  TrafficTotals t;
  t.up = core.up;
  t.down = core.down;
  t.conns = core.conns;
  if (r.ok) {
    t.up += r.up;
    t.down += r.down;
    t.conns += r.conns;
  }
  t.ok = core.ok || r.ok;
  t.t = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
  return t;
}

json trafficToJSON(const TrafficTotals& t) {
  json j = json::object();
  j["conns"] = t.conns;
  j["down"] = t.down;
  j["ok"] = t.ok;
  j["t"] = t.t;
  j["up"] = t.up;
  return j;
}

std::string streamLine(int64_t n, Settings& s) {
  ojson line = ojson::object();  // "s" before "tr"
  if (n % 3 == 0) line["s"] = statusToJSON(getStatus());
  line["tr"] = trafficToJSON(trafficNow(s));
  if (n % 3 == 0) s = loadSettings();
  return dumpJSON(line);
}

int apiStream(const StreamOptions& opt) {
  ::signal(SIGPIPE, SIG_IGN);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const pid_t parent = ::getppid();
  auto orphaned = [parent] {
    pid_t p = ::getppid();
    // Parent pid 1 counts as orphaned even when it was already 1 at the start, a case the
    // comparison alone would miss.
    return p != parent || p == 1;
  };
  Settings s;
  if (!opt.line) s = loadSettings();
  for (int64_t n = 0;; n++) {
    if (Clock::now() - start >= opt.limit) return 0;
    if (orphaned()) return 0;
    std::string line = opt.line ? opt.line(n) : streamLine(n, s);
    line += '\n';
    if (orphaned()) return 0;
    // A short write leaves its remainder in rest and the loop goes on from there. SIGPIPE is
    // ignored, so a closed pipe arrives here as a failed write.
    for (std::string_view rest = line; !rest.empty();) {
      ssize_t w = ::write(opt.fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return 0;  // the reader has gone
      rest.remove_prefix(static_cast<size_t>(w));
    }
    // Sleep in short steps so that a parent's end is seen within a moment.
    auto wake = Clock::now() + opt.interval;
    while (Clock::now() < wake) {
      if (orphaned()) return 0;
      std::this_thread::sleep_for(std::min<Clock::duration>(wake - Clock::now(), std::chrono::milliseconds(200)));
    }
  }
}

}  // namespace zelk

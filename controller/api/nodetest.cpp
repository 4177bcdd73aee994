/*
 * Measures node latency on demand through testNodes, or gathers delays the core has already
 * recorded through autoDelays, and builds the JSON and favourites key that go with them. testNodes
 * takes one snapshot of settings, nodes and tags, then worker threads run testOne on the chosen
 * nodes. The tag map links both routes to the core: testOne needs a node's tag to ask for a delay,
 * and parseAutoDelays inverts the map to get back to node IDs. Both routes consult coreCanBeAsked
 * before turning to the core.
 */
#include "controller/api/nodetest.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "controller/api/reload.h"
#include "common/shorterr.h"
#include "controller/core/daemon_state.h"
#include "controller/core/process.h"
#include "controller/nodes/coreprobe.h"

namespace zelk {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxTesting = 12;
constexpr int64_t kDelayTestMs = 6000;
constexpr auto kConnectLimit = 4s;

// The core can be asked only while a daemon runs and its core is up.
bool coreCanBeAsked() { return daemonPid() > 0 && readState().phase == "running"; }

NodeResult testOne(const NodeLite& n, bool coreAsked, const std::map<std::string, std::string>& tags,
                   const Settings& s) {
  NodeResult r;
  r.kind = testKind(n, coreAsked, tags);
  if (r.kind == "udp") {
    r.error = kUDPOnlyText;
    return r;
  }
  Result<int64_t> res;
  if (r.kind == "real") {
    // at() finds its key here, because testKind answers "real" just when tags holds this ID.
    res = clashDelay(tags.at(n.id), kDelayTestMs, s);
  } else if (n.port < 1 || n.port > 65535) {
    // Never narrowed to 16 bits: that would time another port's service.
    res.err = Error(fmt::format("dial tcp: address {}: invalid port", n.port));
  } else {
    res = tcpPing(n.server, static_cast<int>(n.port), kConnectLimit, s);
  }
  if (res.err)
    r.error = shortErr(res.err.msg());
  else
    r.ms = res.value;
  return r;
}

}  // namespace

json nodeResultToJSON(const NodeResult& r) {
  json j = {{"kind", r.kind}};
  // ms is an optional, so a measured 0 is still written, while a failed test leaves the key out.
  if (r.ms) j["ms"] = *r.ms;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

bool udpOnlyType(std::string_view type) {
  return type == "hysteria2" || type == "tuic" || type == "wireguard" || type == "hysteria";
}

std::string testKind(const NodeLite& n, bool coreAsked, const std::map<std::string, std::string>& tags) {
  // The tag check comes first, so a hysteria2 node carried by the running core gets a real delay
  // test instead of "udp".
  if (coreAsked && tags.count(n.id)) return "real";
  if (udpOnlyType(n.type)) return "udp";
  return "tcp";
}

std::map<std::string, NodeResult> testNodes(const std::vector<std::string>& ids) {
  // Everything the tests read is read once, before the first one starts.
  Settings s = loadSettings();
  std::vector<NodeLite> nodes = loadNodesLite();
  bool coreAsked = coreCanBeAsked();
  std::map<std::string, std::string> tags;
  if (coreAsked) tags = loadTags();

  std::unordered_set<std::string> want(ids.begin(), ids.end());
  std::unordered_set<std::string_view> seen;
  std::vector<const NodeLite*> todo;
  for (const auto& n : nodes)
    if ((want.empty() || want.count(n.id)) && seen.insert(n.id).second) todo.push_back(&n);

  std::map<std::string, NodeResult> out;
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      // fetch_add hands each index to one thread alone. The snapshot is read without a lock
      // because nothing changes it once the threads start.
      size_t k = next.fetch_add(1);
      if (k >= todo.size()) return;
      NodeResult r;
      // An exception escaping a thread function would terminate the process, so it becomes this
      // node's error instead.
      try {
        r = testOne(*todo[k], coreAsked, tags, s);
      } catch (const std::exception& e) {
        r.kind = testKind(*todo[k], coreAsked, tags);
        r.error = shortErr(e.what());
      }
      // The lock covers just the store into the map; the slow network test runs outside it.
      std::lock_guard lk(mu);
      out[todo[k]->id] = std::move(r);
    }
  };
  // A fixed pool: at most 12 tests at once whatever the catalogue's size.
  size_t workers = std::min(todo.size(), kMaxTesting);
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread works too: 5 nodes mean 4 new threads plus the
  // caller. With nothing to test, no thread starts and work returns at once.
  for (size_t i = 1; i < workers; i++) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads share the work
    }
  }
  work();
  // The threads hold references to locals of this function, so they must end before it returns.
  for (auto& t : pool) t.join();
  return out;
}

json parseAutoDelays(std::string_view body, const std::map<std::string, std::string>& tags) {
  // These defaults are the reply for input that fails the checks. The first loop validates without
  // writing, so a bad entry late in the list cannot leave half-filled delays.
  json out = {{"delays", json::object()}, {"now", ""}};
  auto [doc, err] = parseJSON(body);
  if (err || !doc.is_object()) return out;
  auto px = doc.find("proxies");
  if (px == doc.end() || px->is_null()) return out;
  if (!px->is_object()) return out;
  // The whole list decodes or none of it counts.
  for (const auto& [name, p] : px->items()) {
    if (p.is_null()) continue;
    if (!p.is_object()) return out;
    if (auto n = p.find("now"); n != p.end() && !n->is_null() && !n->is_string()) return out;
    auto h = p.find("history");
    if (h == p.end() || h->is_null()) continue;
    if (!h->is_array()) return out;
    for (const auto& e : *h) {
      if (e.is_null()) continue;
      if (!e.is_object()) return out;
      auto d = e.find("delay");
      if (d != e.end() && !d->is_null() && !d->is_number_integer()) return out;
    }
  }

  std::map<std::string, std::string> rev;
  // If two nodes share a tag, the greater ID wins, since the map is walked in ascending order.
  for (const auto& [id, tag] : tags) rev[tag] = id;
  for (const auto& [name, p] : px->items()) {
    auto id = rev.find(name);
    if (id == rev.end() || !p.is_object()) continue;
    auto h = p.find("history");
    if (h == p.end() || !h->is_array() || h->empty()) continue;
    int64_t last = 0;
    // Only the newest position in the list counts: recorded delays of 120 and then 0 give no
    // figure for the node.
    getInt(h->back(), "delay", last);
    if (last > 0) out["delays"][id->second] = {{"kind", "auto"}, {"ms", last}};
  }
  if (auto a = px->find("auto"); a != px->end()) {
    std::string now;
    getString(*a, "now", now);
    // A selected name with no matching tag leaves "now" at its default.
    if (auto id = rev.find(now); id != rev.end()) out["now"] = id->second;
  }
  return out;
}

json autoDelays() {
  // With an empty tag map no outbound name can lead to a node, so the result keeps its usual shape
  // but carries no figures.
  if (!coreCanBeAsked()) return parseAutoDelays("", {});
  Settings s = loadSettings();
  ClashReply r = clashDo("GET", "/proxies", nullptr, 3s, s);
  if (r.err || r.status != 200) return parseAutoDelays("", {});
  return parseAutoDelays(r.body, loadTags());
}

std::string favKeyOf(const Settings& s, const std::vector<NodeLite>& nodes, const std::vector<Subscription>& subs) {
  std::unordered_set<std::string_view> usable;
  for (const NodeLite* n : activeNodesLite(nodes, subs)) usable.insert(n->id);
  std::vector<std::string> keep;
  for (const auto& f : s.favorites)
    if (usable.count(f)) keep.push_back(f);
  // Sorting makes the key independent of the order in settings: favourites b,a and a,b both give
  // "a,b". Disabling a favourite's subscription changes the key, because the node stops being
  // usable.
  std::sort(keep.begin(), keep.end());
  std::string out;
  for (size_t i = 0; i < keep.size(); i++) {
    if (i) out += ',';
    out += keep[i];
  }
  return out;
}

std::string favKey(const Settings& s) { return favKeyOf(s, loadNodesLite(), loadSubs()); }

// The caller supplies active because a NodeLite does not know the state of its subscription.
// sb_kind and the two fragment flags stay out of the view.
ojson nodeViewToJSON(const NodeLite& n, bool active) {
  ojson j = ojson::object();
  j["id"] = n.id;
  j["sub_id"] = n.sub_id;
  j["name"] = n.name;
  j["type"] = n.type;
  j["server"] = n.server;
  j["port"] = n.port;
  j["engine"] = n.engine;
  j["network"] = n.network;
  j["security"] = n.security;
  j["warn"] = n.warn;
  j["active"] = active;
  return j;
}

}  // namespace zelk

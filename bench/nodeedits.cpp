// How long the node-edit command holds store.lock on a 10,000-node catalogue
// with 100 edits, against the controller's own loadNodes + saveNodes of the
// same file (what the controller does under the same lock).
//
//   bench_nodeedits [nodes] [edits] [runs]
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "bridge/nodeedits.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "common/fsutil.h"

using namespace zelk;

namespace {

// The id, server, port and engine depend on k alone, while variant changes the name and parts of
// the fragment. Catalogues "a" and "b" therefore hold the same nodes by id with different
// contents, which is how main imitates a subscription update.
Node makeNode(int k, const std::string& variant) {
  Node n;
  n.id = fmt::format("{:012x}", 0x100000 + k);
  // Every tenth node belongs to no subscription. The others use one of the three ids that main
  // saves as subscriptions: k = 14 gives "sub2".
  n.sub_id = k % 10 == 0 ? "" : fmt::format("sub{}", k % 3);
  n.name = fmt::format("Узел {} {}", k, variant);
  n.port = 443 + k % 1000;
  n.server = fmt::format("srv{}.example.net", k);
  if (k % 4 == 3) {
    n.type = "vmess";
    n.engine = "xray";
    n.network = "ws";
    n.security = "tls";
    n.xray = fmt::format(
        R"({{"main":{{"protocol":"vmess","settings":{{"vnext":[{{"address":"{}","port":{},"users":[{{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"security":"auto"}}]}}]}},)"
        R"("streamSettings":{{"network":"ws","security":"tls","wsSettings":{{"path":"/ws{}","headers":{{"Host":"{}"}}}},"tlsSettings":{{"serverName":"{}","allowInsecure":false}}}},"mux":{{"enabled":false,"concurrency":8.0}}}},"extra":null}})",
        n.server, n.port, variant, n.server, n.server);
  } else {
    n.type = "vless";
    n.engine = "sing-box";
    n.security = "reality";
    n.network = "grpc";
    n.singbox = fmt::format(
        R"({{"type":"vless","server":"{}","server_port":{},"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"",)"
        R"("tls":{{"enabled":true,"server_name":"www.{}.example","utls":{{"enabled":true,"fingerprint":"chrome"}},"reality":{{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"0123abcd"}}}},)"
        R"("transport":{{"type":"grpc","service_name":"grpc{}"}},"multiplex":{{"enabled":false,"max_streams":1e3}},"up_mbps":1.0}})",
        n.server, n.port, variant, variant);
  }
  return n;
}

std::vector<Node> catalogue(int count, const std::string& variant) {
  std::vector<Node> nodes;
  nodes.reserve(static_cast<size_t>(count));
  for (int k = 0; k < count; k++) nodes.push_back(makeNode(k, variant));
  return nodes;
}

// One verb from taking the lock to releasing it.
template <class Verb>
double lockedMs(const std::string& dir, Verb verb) {
  auto t0 = std::chrono::steady_clock::now();
  {
    // The inner block ends the store's life before the clock is read again, so the work of its
    // destructor is part of the measured time.
    bridge::NodeStore st;
    st.now = [] { return static_cast<int64_t>(::time(nullptr)); };
    // A failure ends the whole program, here and after the verb, so no time of a failed call gets
    // into a median.
    if (Error err = bridge::openStore(st, dir)) {
      std::fprintf(stderr, "open: %s\n", err.msg().c_str());
      std::exit(1);
    }
    auto r = verb(st);
    if (r.err) {
      std::fprintf(stderr, "verb: %s\n", r.err.msg().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A file that can't be read gives an empty string, which main would print as a size of 0 bytes.
std::string readFileOr(const std::string& path) {
  auto [data, err] = readFile(path);
  return err ? std::string() : data;
}

// Takes a copy, so sorting leaves the caller's order alone. For an even count it returns the upper
// of the two middle values: of 100 times, the 51st smallest. The vector must not be empty, so
// edits and runs have to be at least 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  int edits = argc > 2 ? std::atoi(argv[2]) : 100;
  int runs = argc > 3 ? std::atoi(argv[3]) : 7;
  char tmpl[] = "/tmp/bench_nodeedits.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  // Has to come before the first load or save: those functions take no path, and lockedMs must
  // open the same directory that they write to.
  setPaths(dir + "/mod", dir);
  ::mkdir((dir + "/run").c_str(), 0700);

  Subscription s0, s1, s2;
  s0.id = "sub0";
  s1.id = "sub1";
  s2.id = "sub2";
  if (saveSubs({s0, s1, s2}) || saveNodes(catalogue(count, "a"))) return 1;
  std::string nodesPath = dir + "/nodes.json";
  std::string editsPath = dir + "/node_edits.json";
  std::printf("catalogue: %d nodes, %zu bytes; %d edits; median of %d runs\n", count,
              readFileOr(nodesPath).size(), edits, runs);

  // The controller's read-modify-write of the same file.
  double ctl = bench::medianMs(runs, [] {
    std::vector<Node> nodes = loadNodes();
    // The nodes go back as they were loaded, so every run handles the same catalogue.
    if (saveNodes(nodes)) std::exit(1);
  });

  // "set" on nodes spread over the catalogue: each one a new edit.
  std::vector<Node> base = catalogue(count, "a");
  std::vector<double> setMs;
  for (int e = 0; e < edits; e++) {
    // Multiplying before dividing spreads the edits evenly: with the defaults, e = 1 picks index
    // 100 and e = 99 picks 9900. The indices differ from one another as long as there are no more
    // edits than nodes.
    const Node& n = base[static_cast<size_t>(e) * static_cast<size_t>(count) / static_cast<size_t>(edits)];
    std::string frag = n.engine == "xray" ? n.xray : n.singbox;
    // makeNode writes the server into both kinds of fragment, so the search finds it, and its
    // first occurrence is the address itself. frag is a copy, so base keeps the old server.
    size_t at = frag.find(n.server);
    frag.replace(at, n.server.size(), "edited" + std::to_string(e) + ".example.org");
    std::string input = fmt::format(R"({{"name":"Правка {}","config":{}}})", e, frag);
    // Each edit opens the store anew and stays in the file, so later calls work with a longer list
    // of edits than earlier ones.
    setMs.push_back(lockedMs(dir, [&](bridge::NodeStore& st) { return bridge::nodesSet(st, n.id, input); }));
  }
  // Keeps the complete edits file, so that the loop at the end can put it back before each run.
  std::string editsText = readFileOr(editsPath);

  // "apply" with every edit in place: reads, hashes, writes nothing.
  double applyIdle = 0;
  {
    std::vector<double> v;
    for (int r = 0; r < runs; r++)
      v.push_back(lockedMs(dir, [](bridge::NodeStore& st) { return bridge::nodesApply(st); }));
    applyIdle = median(v);
  }

  // "apply" after a subscription update that lost every edit.
  std::vector<Node> fresh = catalogue(count, "b");
  std::vector<double> applyMs;
  for (int r = 0; r < runs; r++) {
    // Both files are reset outside the measured time. Without this, the second run would find the
    // edits already in place and measure the idle case again.
    if (saveNodes(fresh) || writeFileAtomic(editsPath, editsText, 0600)) return 1;
    applyMs.push_back(lockedMs(dir, [&](bridge::NodeStore& st) {
      auto res = bridge::nodesApply(st);
      // Checks that the verb did the full work: a run that changed fewer nodes than there are
      // edits would give a time that looks too good. The count is compared as text.
      if (!res.err && res.value.find("changed")->s != std::to_string(edits)) {
        std::fprintf(stderr, "apply changed %s nodes\n", res.value.find("changed")->s.c_str());
        std::exit(1);
      }
      return res;
    }));
  }
  // Sets and applies may change nodes but must not add or lose any.
  if (loadNodes().size() != static_cast<size_t>(count)) return 1;

  double set = median(setMs), apply = median(applyMs);
  std::printf("controller loadNodes+saveNodes: %8.1f ms\n", ctl);
  std::printf("set (lock held):                %8.1f ms  %.2fx\n", set, set / ctl);
  std::printf("apply, 100 edits re-applied:    %8.1f ms  %.2fx\n", apply, apply / ctl);
  std::printf("apply, nothing to do:           %8.1f ms  %.2fx\n", applyIdle, applyIdle / ctl);
  std::string cmd = "rm -rf " + dir;
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}

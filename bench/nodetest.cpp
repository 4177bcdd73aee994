// Node latency tests of 1,000 hand-added nodes (TCP connects) inside a
// private network namespace: all answering (1,000 listening loopback
// ports), all refusing, and all silent (dropped); wall time in units of the
// 4 s connect limit and the peak number of threads. Then the CPU time of one
// route sample over 5,000 connections.
// Also 1,000 nodes that the running configuration carries, tested through
// the stand-in core (tests/fakes: its Python control API, so no aim).
//   Usage: bench_nodetest [answering] [refusing] [silent] [real] [sample]
//   (no argument: all five; "silent" alone takes about six minutes)
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "controller/api/nodetest.h"
#include "controller/api/route_stats.h"
#include "controller/core/paths.h"

using namespace zelk;
using Clock = std::chrono::steady_clock;

namespace {

// Also the width of each port range: 20000 to 20999, for example. The iptables rule in main spells
// out its range, so it must change together with this number.
constexpr int kNodes = 1000;
// Only converts the printed seconds into time-outs; it doesn't set the limit that the tests use.
constexpr double kLimitSec = 4.0;

// Reads the number after the 8 characters of "Threads:"; atoi skips the blank space before it.
// Gives -1 if the line isn't found.
int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// Replaces the stored nodes with kNodes loopback ones on consecutive ports. The id is the port in
// hex, so 50000 becomes "00000000c350"; runReal builds the keys of tags.json by the same formula,
// and the two must agree.
void nodesOn(int firstPort) {
  std::vector<Node> nodes;
  for (int i = 0; i < kNodes; i++) {
    Node n;
    n.id = fmt::format("{:012x}", firstPort + i);
    n.name = fmt::format("N{}", i);
    n.type = "trojan";
    n.server = "127.0.0.1";
    n.port = firstPort + i;
    n.engine = "sing-box";
    n.singbox = R"({"type":"trojan"})";
    nodes.push_back(std::move(n));
  }
  if (Error err = saveNodes(nodes)) {
    std::fprintf(stderr, "nodes: %s\n", err.msg().c_str());
    std::exit(1);
  }
}

// One full test of the stored nodes; prints time, results and peak threads.
void run(const char* what, int firstPort) {
  nodesOn(firstPort);
  // Counted before the watcher starts, so that the difference printed below leaves out threads
  // that were there already.
  int base = threadCount();
  std::atomic<bool> done{false};
  std::atomic<int> peak{0};
  // Samples about every 2 ms, so a shorter peak can be missed. Only this thread writes peak, which
  // is why a separate compare and store is enough.
  std::thread watch([&] {
    while (!done) {
      int t = threadCount();
      if (t > peak) peak = t;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto t0 = Clock::now();
  auto res = testNodes({});
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Set after the time is taken, so stopping the watcher isn't measured. The join must come before
  // peak is read for printing.
  done = true;
  watch.join();
  int ok = 0;
  // A set, so a thousand equal messages are printed once.
  std::set<std::string> errors;
  for (const auto& [id, r] : res) {
    if (r.ms)
      ok++;
    else
      errors.insert(r.error);
  }
  // The watcher is one thread more than base; the calling thread measures too.
  std::printf("%-10s %4zu nodes, %4d with ms, %6.2f s = %6.2f time-outs, measuring threads at most %d%s%s\n", what,
              res.size(), ok, secs, secs / kLimitSec, peak - base, errors.empty() ? "" : ", errors: ",
              errors.empty() ? "" : fmt::format("{}", fmt::join(errors, " | ")).c_str());
  // runReal forks later, and text still in the buffer would be copied into the child and written a
  // second time when freopen flushes it there.
  std::fflush(stdout);
}

// Starts argv in the background with extra environment; its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // putenv keeps the pointer instead of copying the string. The strings belong to env, which
    // stays alive in the child until execv replaces it.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    FILE* f = std::freopen(log.c_str(), "a", stdout);
    (void)f;
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    // execv wants an array of pointers ended by a null one. The pointers refer to the strings in
    // argv, so nothing is copied.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only if execv fails. _exit leaves out the exit handlers and buffers inherited from
    // the parent; 127 is the shell's code for a command that wasn't found.
    _exit(127);
  }
  return pid;
}

// Tries ok about every 50 ms until it succeeds or the time is up. The deadline is checked only
// between calls, so a slow ok can overrun it.
bool waitFor(const std::function<bool()>& ok, double secs) {
  auto end = Clock::now() + std::chrono::duration<double>(secs);
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// On loopback a port without a listener refuses at once, so this is quick enough to be polled by
// waitFor.
bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// 1,000 nodes in tags.json, a stand-in core carrying them and a stand-in
// daemon in phase "running".
void runReal(const std::string& root, const std::string& data) {
  std::string src = ZELK_BENCH_SRC_DIR;
  std::string core = root + "/sing-box";
  if (::symlink((src + "/tests/fakes/fakecore/fakecore.py").c_str(), core.c_str()) != 0) return;
  // The port must match the one that portOpen waits for below, and the secret must equal the
  // clash_secret saved in the settings.
  json doc = {{"outbounds", json::array()},
              {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:17892"}, {"secret", "s3cret"}}}}}};
  json tags = json::object();
  // Starts at 50000 like the run call below, so that each stored node has an entry: "00000000c350"
  // maps to "node-0".
  for (int i = 0; i < kNodes; i++) {
    doc["outbounds"].push_back({{"type", "trojan"}, {"tag", fmt::format("node-{}", i)}});
    tags[fmt::format("{:012x}", 50000 + i)] = fmt::format("node-{}", i);
  }
  if (writeJSON(root + "/sb.json", doc) || writeJSON(runFile("tags.json"), tags)) return;
  // Loads and changes the settings rather than starting from new ones, which keeps the dns_direct
  // that main has saved.
  Settings s = loadSettings();
  s.clash_secret = "s3cret";
  if (saveSettings(s)) return;
  pid_t corePid = spawn({"/usr/bin/python3", core, "run", "-c", root + "/sb.json"}, {}, root + "/core.log");
  pid_t daemonPid = spawn({src + "/tests/fakes/fakedaemon/fakedaemon.py", "zelkctl", "daemon"},
                          {"ZELK_DATA=" + data}, root + "/daemon.log");
  if (waitFor([] { return portOpen(17892); }, 10) &&
      waitFor([] { return ::access(runFile("daemon.pid").c_str(), F_OK) == 0; }, 10))
    run("real", 50000);
  else
    std::printf("real: the stand-ins did not start\n");
  for (pid_t p : {corePid, daemonPid}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

// The ids don't depend on round, so two bodies describe the same connections with grown counters.
// Connection 7 goes from 7000 to 8000 bytes up and from 35000 to 40000 down between rounds 0 and
// 1.
std::string connectionsBody(int n, int round) {
  std::string out = R"({"downloadTotal":0,"uploadTotal":0,"connections":[)";
  for (int i = 0; i < n; i++) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"id":"c{0:08d}-3c1d-4a51-9d0f-6e1b2a3c4d5e","metadata":{{"network":"tcp","type":"{1}","sourceIP":"10.0.0.2",)"
        R"("destinationIP":"203.0.113.{2}","host":"h{0}.example.com","dnsMode":"normal","processPath":""}},)"
        R"("upload":{3},"download":{4},"start":"2026-01-01T00:00:00Z","chains":["{5}","proxy"],"rule":"final","rulePayload":""}})",
        i, i % 3 == 0 ? fmt::format("tproxy-g{}", i % 4) : "tun", i % 250, 1000 * (i + round), 5000 * (i + round),
        i % 5 == 0 ? "direct" : "node-x");
  }
  return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> want;
  for (int i = 1; i < argc; i++) want.insert(argv[i]);
  if (want.empty()) want = {"answering", "refusing", "silent", "real", "sample"};

  // Done before any thread or child is started, since those inherit the namespaces of the thread
  // that creates them. The commands run through system therefore act on the private network too.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::perror("unshare (needs root)");
    return 1;
  }
  ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  // A new network namespace starts with its loopback interface down, and every test here connects
  // to 127.0.0.1.
  if (std::system("ip link set lo up") != 0) return 1;
  // Enough descriptors for 1,000 listeners and the tests' own sockets.
  char tmpl[] = "/tmp/zelk-bench-nodetest-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string data = root + "/data", mod = root + "/module";
  for (const auto& d : {data, mod, data + "/run", data + "/logs"}) ::mkdir(d.c_str(), 0700);
  // Must come before loadSettings and saveSettings, which take no path of their own.
  setPaths(mod, data);
  Settings s = loadSettings();
  s.dns_direct = "127.0.0.1";
  if (Error err = saveSettings(s)) return 1;

  if (want.count("answering")) {
    std::vector<int> fds;
    for (int i = 0; i < kNodes; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(20000 + i));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Nothing calls accept: the kernel completes the handshake for a listening socket by itself,
      // and that is all a connect needs. The sockets must stay open until the run is over.
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        std::perror("listen");
        return 1;
      }
      fds.push_back(fd);
    }
    run("answering", 20000);
    for (int fd : fds) ::close(fd);
  }
  // No socket listens on these ports in the new namespace, so the kernel answers each connect with
  // a reset.
  if (want.count("refusing")) run("refusing", 30000);
  if (want.count("silent")) {
    // A dropped packet gets no answer at all, unlike a closed port, so each connect waits for its
    // full limit. The rule lives in the private namespace and disappears with it.
    if (std::system("iptables -A INPUT -p tcp --dport 40000:40999 -j DROP") != 0) return 1;
    run("silent", 40000);
  }
  if (want.count("real")) runReal(root, data);
  if (want.count("sample")) {
    std::vector<std::string> groups = {"proxy", "g-one", "direct", "g-three"};
    std::string b1 = connectionsBody(5000, 0), b2 = connectionsBody(5000, 1);
    std::vector<double> cpu;
    for (int r = 0; r < 9; r++) {
      RouteSampler rs;
      // The time is an argument, so the first sample can be dated two seconds back without
      // waiting. It gives the new sampler the earlier counters that the measured sample is
      // compared with.
      rs.sampleBody(b1, groups, Clock::now() - std::chrono::seconds(2));
      timespec t0{}, t1{};
      // Counts only the CPU time of this thread, so waiting and other processes don't add to the
      // figure.
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
      auto st = rs.sampleBody(b2, groups, Clock::now());
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
      if (!st) return 1;
      // The nanosecond part may be negative, and the sum is still right: from 1.9 s to 2.1 s it is
      // 1000 - 800 = 200 ms.
      cpu.push_back((t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6);
    }
    std::sort(cpu.begin(), cpu.end());
    std::printf("sample     5000 connections (%.1f MiB body): %.1f ms CPU (median of 9)\n", b2.size() / 1048576.0,
                cpu[cpu.size() / 2]);
  }
  std::string cleanup = "rm -rf " + root;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

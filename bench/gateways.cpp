// Gateway refresh of all six AI groups, 12 valid candidates each, every
// stand-in front delaying its handshake by a fixed d. Reports the wall time
// as a ratio to the floor (one candidate's probe hosts in sequence plus the
// DNS round trips of one group), and the peak numbers of open sockets and
// threads of this process while the refresh runs.
//
// Run as root from the source tree:  build-release/bin/bench_gateways [d_ms]
// It works in its own network and mount namespaces with the stand-ins of
// tests/fakes/netfakes on 127.0.x.x; /data is a tmpfs there (created as an
// empty directory for the run when the machine has none). Not a test.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "controller/steering/ai.h"
#include "controller/steering/gw_probe.h"
#include "controller/steering/gw_refresh.h"
#include "controller/steering/smartdns.h"

using namespace std::chrono;
using namespace zelk;

namespace {

// Finds the source tree from the program's own location, so the working directory does not matter.
// Each of the three passes cuts one path part: /src/build-release/bin/bench_gateways becomes
// /src/build-release/bin, then /src/build-release, then /src. A failed readlink gives an empty
// string.
std::string srcRoot() {
  char buf[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  // <root>/build-release/bin/bench_gateways
  for (int i = 0; i < 3 && !exe.empty(); i++) exe = exe.substr(0, exe.rfind('/'));
  return exe;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // execv wants a null-terminated array of char pointers. These point into the strings of argv,
    // which stay alive until the new program replaces the process image.
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

// Polls 400 times with 50 ms between tries, so it gives up after about 20 seconds for each file.
bool waitFile(const std::string& path) {
  for (int i = 0; i < 400; i++) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// Counts the descriptors whose link target starts with "socket:". The entries "." and ".." are not
// links, so readlink fails on them and they are skipped; the descriptor opened for this listing
// points to a directory and is not counted either.
int countSockets() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(p.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) n++;
  }
  ::closedir(d);
  return n;
}

// Reads the kernel's own thread count, which includes the main thread and the monitor thread of
// run(). The label is 8 characters long, and atoi skips the blank space after it.
int countThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

int run(int delayMs) {
  std::string root = srcRoot(), work = "/data/bench";
  ::mkdir(work.c_str(), 0700);
  ::mkdir("/data/misc", 0755);
  ::mkdir("/data/misc/user", 0755);
  ::mkdir("/data/misc/user/0", 0755);
  ::mkdir("/data/misc/user/0/cacerts-added", 0755);
  std::vector<std::string> hosts;
  for (const AIGroup& g : aiGroups())
    for (auto h : g.Probe) hosts.emplace_back(h);
  // All fronts and the DoH service share one leaf certificate, so its alternative names must cover
  // every probe host, in the form "DNS:a,DNS:b".
  std::string san;
  for (const auto& h : hosts) san += (san.empty() ? "DNS:" : ",DNS:") + h;
  san += ",DNS:doh.bench";  // the DoH service is reached by this name
  std::string ssl = "cd " + work + " && openssl";
  // Each step needs the files of the one before: the CA, the leaf request, then the signed leaf.
  // The || chain stops at the first failure.
  if (sh(ssl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
               " -days 2 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE 2>/dev/null") != 0 ||
      sh(ssl + " req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr"
               " -subj /CN=front 2>/dev/null") != 0 ||
      sh("cd " + work + " && printf 'subjectAltName=" + san + "\\n' > leaf.ext && openssl x509 -req -in leaf.csr"
               " -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext 2>/dev/null") != 0 ||
      sh("cp " + work + "/ca.pem /data/misc/user/0/cacerts-added/bench.0") != 0) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  // 12 fronts per group: 127.0.<group+10>.<1..12>; smart DNS answers them.
  std::vector<std::string> gwArgs = {"/usr/bin/python3", root + "/tests/fakes/netfakes/gwfake.py", "--log",
                                     work + "/gw.log", "--ready", work + "/gw.ready", "--control", work + "/gw.ctl"};
  std::vector<std::string> dnsArgs = {"/usr/bin/python3", root + "/tests/fakes/netfakes/dnsfake.py", "--listen",
                                      "127.0.0.53:53", "--log", work + "/dns.log", "--ready", work + "/dns.ready",
                                      "--doh", "127.0.0.53:443", work + "/leaf.pem", work + "/leaf.key"};
  std::string ctl;
  std::vector<std::string> groups;
  int gi = 0;
  for (const AIGroup& g : aiGroups()) {
    groups.emplace_back(g.ID);
    std::string list;
    for (int k = 1; k <= 12; k++) {
      std::string ip = "127.0." + std::to_string(gi + 10) + "." + std::to_string(k);
      gwArgs.insert(gwArgs.end(), {"--front", ip + "=" + work + "/leaf.pem," + work + "/leaf.key"});
      ctl += ip + " " + std::to_string(delayMs) + "\n";
      list += (list.empty() ? "" : ",") + ip;
    }
    dnsArgs.insert(dnsArgs.end(), {"--a", std::string(g.Probe.front()) + "=" + list});
    gi++;
  }
  std::ofstream(work + "/gw.ctl") << ctl;
  std::ofstream(work + "/endpoints.json")
      << R"({"doh_urls":["https://doh.bench/dns-query"],"dns_bootstrap":["127.0.0.54"],"smartdns_plain":["127.0.0.54"],)"
      << R"("dns_exclude":"127.0.0.55","gw_pool":[]})";
  std::vector<std::string> bootArgs = {"/usr/bin/python3", root + "/tests/fakes/netfakes/dnsfake.py", "--listen",
                                       "127.0.0.54:53", "--a", "doh.bench=127.0.0.53", "--log", work + "/boot.log",
                                       "--ready", work + "/boot.ready"};
  std::vector<std::string> exArgs = {"/usr/bin/python3", root + "/tests/fakes/netfakes/dnsfake.py", "--listen",
                                     "127.0.0.55:53", "--log", work + "/ex.log", "--ready", work + "/ex.ready"};
  pid_t p1 = spawn(gwArgs, work + "/gw.err"), p2 = spawn(dnsArgs, work + "/dns.err"),
        p3 = spawn(bootArgs, work + "/boot.err"), p4 = spawn(exArgs, work + "/ex.err");
  if (!waitFile(work + "/gw.ready") || !waitFile(work + "/dns.ready") || !waitFile(work + "/boot.ready") ||
      !waitFile(work + "/ex.ready")) {
    std::fprintf(stderr, "stand-ins did not start (see %s/*.err)\n", work.c_str());
    return 1;
  }
  ::setenv("ZELK_ENDPOINTS", (work + "/endpoints.json").c_str(), 1);
  ::chmod((work + "/endpoints.json").c_str(), 0644);
  setPaths(work + "/mod", work + "/data");
  initPaths();

  // Floor: the DNS round trips of one group, then one candidate's three
  // probe hosts in sequence (the longest probe list).
  const AIGroup* gem = aiGroupByID("gemini");
  std::vector<std::string> gemHosts(gem->Probe.begin(), gem->Probe.end());
  // The floor is timed before the monitor thread starts, so its sockets do not enter the peaks.
  auto t0 = steady_clock::now();
  ignoreError(dnsQueryA("127.0.0.55", gemHosts[0], milliseconds(2500)), "only the round trip is timed");
  SmartDNSAnswer sd = smartDNS(gemHosts[0]);
  (void)probeAll({sd.addrs.front()}, gemHosts);
  double floorMs = duration<double, std::milli>(steady_clock::now() - t0).count();

  Settings s = defaultSettings();
  s.ai_enabled = true;
  s.ai_services = groups;
  std::atomic<bool> done{false};
  // Plain integers are enough: only the monitor writes them, and they are read after join().
  // Sampling happens about every 2 ms, so a shorter spike can be missed.
  int peakSockets = 0, peakThreads = 0;
  std::thread mon([&] {
    while (!done) {
      peakSockets = std::max(peakSockets, countSockets());
      peakThreads = std::max(peakThreads, countThreads());
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  int baseSockets = countSockets();
  t0 = steady_clock::now();
  GwRefresh r = refreshGateways(s);
  // Taken before the monitor is stopped, so the wait in join() is not part of the result.
  double wallMs = duration<double, std::milli>(steady_clock::now() - t0).count();
  done = true;
  mon.join();
  int found = 0;
  for (const auto& [id, e] : r.state) found += !e.IP.empty();
  std::printf("handshake delay d        %d ms\n", delayMs);
  std::printf("groups with a gateway    %d of %zu (error: %s)\n", found, groups.size(), r.err.str().c_str());
  std::printf("floor                    %.0f ms\n", floorMs);
  // With a floor of 400 ms, a refresh of 600 ms prints as 1.50x.
  std::printf("refresh wall time        %.0f ms (%.2fx the floor)\n", wallMs, wallMs / floorMs);
  std::printf("peak open sockets        %d (candidates 72; %d before)\n", peakSockets, baseSockets);
  std::printf("peak threads             %d\n", peakThreads);
  for (pid_t p : {p1, p2, p3, p4}) ::kill(-p, SIGKILL);
  return 0;
}

}  // namespace

// Exit codes: 2 without root, 3 when the namespaces, the tmpfs or the loopback cannot be set up, 1
// when run() fails or the child dies from a signal, otherwise 0.
int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root (network namespace, port 53 and 443)\n");
    return 2;
  }
  int delayMs = argc > 1 ? std::atoi(argv[1]) : 100;
  // Remembers whether the directory was created here, so that an existing /data is never removed
  // at the end.
  bool madeData = ::access("/data", F_OK) != 0 && ::mkdir("/data", 0755) == 0;
  // Only the child enters the new namespaces. The parent keeps the original view, in which /data
  // is still the plain directory it can remove.
  pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) _exit(3);
    ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    // The mounts were made private just above; with shared propagation this tmpfs would also
    // appear over /data outside the namespace.
    if (::mount("tmpfs", "/data", "tmpfs", 0, "mode=0755") != 0) _exit(3);
    if (sh("/usr/sbin/ip link set lo up") != 0) _exit(3);
    int rc = run(delayMs);
    // _exit does not flush stdio, so without this the report could be lost when stdout is a pipe
    // or a file.
    std::fflush(stdout);
    _exit(rc);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  if (madeData) ::rmdir("/data");
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

// The web UI archive of a tree of about 1,000 files and 10 MiB.
//   bench_webroot [/path/to/zelkbridge]
// Measures:
//   - webrootTar in this process against `tar -cf - .` of the same tree read
//     through a pipe (aim: median time <= 1.5x), and the peak RSS growth of a
//     process that builds the archive once (aim: <= 3x the tree);
//   - with the bridge given: the "webroot.tar" command end to end (archive,
//     base64, one reply line read by the client) and the bridge's peak RSS
//     growth, in a private network namespace of its own (needs root).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bridge/webroot.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const int kPort = 17830;

long statusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string l;
  while (std::getline(f, l)) {
    if (l.rfind(key, 0) == 0) return std::atol(l.c_str() + std::strlen(key));
  }
  return -1;
}

// 1,000 files in 40 directories (some two levels deep), sizes from 0 to
// about 40 KiB summing to 10 MiB, a few long and Cyrillic names.
uint64_t makeTree(const std::string& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root);
  const uint64_t total = 10u << 20;
  const int files = 1000;
  std::vector<uint64_t> sizes(files);
  uint64_t seed = 12345, sum = 0;
  for (auto& s : sizes) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    s = (seed >> 33) % (2 * total / files);
    sum += s;
  }
  for (auto& s : sizes) s = s * total / sum;
  uint64_t written = 0;
  std::string chunk(64 << 10, '\0');
  for (size_t i = 0; i < chunk.size(); i++) chunk[i] = char('a' + (i * 7) % 26);
  for (int i = 0; i < files; i++) {
    int d = i % 40;
    std::string dir = root + "/" + (d % 5 == 0 ? "каталог" : "dir") + std::to_string(d);
    if (d % 3 == 0) dir += "/sub" + std::string(d % 2 ? 110 : 4, 's');
    fs::create_directories(dir);
    std::string name = dir + "/" + (i % 50 == 0 ? std::string(120, 'f') : "file") + std::to_string(i) + ".js";
    std::ofstream o(name, std::ios::binary);
    uint64_t left = sizes[size_t(i)];
    while (left > 0) {
      size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
      o.write(chunk.data(), std::streamsize(n));
      left -= n;
    }
    written += sizes[size_t(i)];
  }
  return written;
}

struct TarRun {
  double ms = 0;
  long maxrssKiB = 0;
  size_t bytes = 0;
};

// `tar -cf - .` in root, its output read and dropped here (GNU tar skips
// reading the files when it writes to /dev/null itself).
TarRun gnuTar(const std::string& root, bool b64 = false) {
  int p[2];
  if (::pipe(p) != 0) std::exit(3);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    if (b64) {
      ::execl("/bin/sh", "sh", "-c", "tar -cf - . | base64 -w0", nullptr);
    } else {
      ::execlp("tar", "tar", "-cf", "-", ".", nullptr);
    }
    ::_exit(127);
  }
  ::close(p[1]);
  TarRun r;
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = ::read(p[0], buf.data(), buf.size())) > 0;) r.bytes += size_t(n);
  ::close(p[0]);
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.maxrssKiB = ru.ru_maxrss;
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "tar failed: %d\n", st);
    std::exit(4);
  }
  return r;
}

// Peak RSS growth of a fresh process that builds the archive once.
long ownPeakGrowthKiB(const std::string& root) {
  int p[2];
  if (::pipe(p) != 0) std::exit(3);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    long before = statusKiB(::getpid(), "VmRSS:");  // the high-water mark is the parent's
    auto [tar, err] = zelk::bridge::webrootTar(root);
    long after = statusKiB(::getpid(), "VmHWM:");
    long growth = err ? -1 : after - before;
    (void)!::write(p[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(p[1]);
  long growth = -1;
  (void)!::read(p[0], &growth, sizeof growth);
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return growth;
}

// Sends one request and reads its reply line; the line's length.
size_t roundTrip(int fd, const std::string& req) {
  std::string l = req + "\n";
  if (::send(fd, l.data(), l.size(), MSG_NOSIGNAL) != ssize_t(l.size())) std::exit(2);
  std::vector<char> buf(1 << 20);
  size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) std::exit(2);
    got += size_t(n);
    if (buf[size_t(n) - 1] == '\n') return got;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/bench_webroot.XXXXXX";
  std::string top = ::mkdtemp(tmpl);
  std::string root = top + "/mod/webroot";
  uint64_t treeBytes = makeTree(root);
  std::printf("tree: 1000 files, %.1f MiB\n", double(treeBytes) / (1 << 20));

  // Memory first, while this process is still small (a forked child starts
  // with its parent's pages, and tar's figure counts them until its exec).
  long tarRss = gnuTar(root).maxrssKiB;
  long growth = ownPeakGrowthKiB(root);
  // Warm the page cache and the allocator, then alternate the two.
  {
    auto [warm, err] = zelk::bridge::webrootTar(root);
    if (err) {
      std::fprintf(stderr, "webrootTar: %s\n", err.msg().c_str());
      return 1;
    }
    std::printf("archive: %.1f MiB (GNU tar: %.1f MiB)\n", double(warm.size()) / (1 << 20),
                double(gnuTar(root).bytes) / (1 << 20));
  }
  std::vector<double> ours, theirs;
  for (int i = 0; i < 15; i++) {
    TarRun g = gnuTar(root);
    theirs.push_back(g.ms);
    auto t0 = Clock::now();
    auto r = zelk::bridge::webrootTar(root);
    if (r.err) std::exit(5);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  double o = ours[ours.size() / 2], t = theirs[theirs.size() / 2];
  std::printf("webrootTar median %.2f ms, tar -cf - median %.2f ms: ratio %.2f (aim <= 1.5)\n", o, t, o / t);
  std::printf("webrootTar peak RSS growth %ld KiB = %.2fx the tree (aim <= 3); tar's own max RSS %ld KiB\n", growth,
              double(growth) * 1024 / double(treeBytes), tarRss);

  if (argc >= 2) {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare (needs root)");
      return 1;
    }
    if (std::system("ip link set lo up") != 0) return 1;
    std::string mod = top + "/mod", data = top + "/data";
    ::mkdir(data.c_str(), 0755);
    pid_t bridge = ::fork();
    if (bridge == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execl(argv[1], argv[1], "-moddir", mod.c_str(), "-data", data.c_str(), "-sh", "/bin/sh", "-no-fw", "-wd",
              (top + "/wd").c_str(), "-packages", (top + "/none").c_str(), nullptr);
      ::_exit(127);
    }
    int fd = zelk::bench::connectOrExit("127.0.0.1", kPort);
    roundTrip(fd, "{\"cmd\":\"ping\"}");
    std::this_thread::sleep_for(500ms);
    long base = statusKiB(bridge, "VmRSS:");
    long hwmBefore = statusKiB(bridge, "VmHWM:");
    std::vector<double> cmd;
    size_t line = 0;
    for (int i = 0; i < 10; i++) {
      auto t0 = Clock::now();
      line = roundTrip(fd, "{\"cmd\":\"webroot.tar\",\"id\":1}");
      cmd.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(cmd.begin(), cmd.end());
    long hwm = statusKiB(bridge, "VmHWM:");
    std::vector<double> piped;
    for (int i = 0; i < 10; i++) piped.push_back(gnuTar(root, true).ms);
    std::sort(piped.begin(), piped.end());
    double c = cmd[cmd.size() / 2], b = piped[piped.size() / 2];
    std::printf("\"webroot.tar\" through the bridge: median %.2f ms (%.2fx tar -cf -; %.2fx tar -cf - | base64 -w0 "
                "at %.2f ms), reply line %.1f MiB\n",
                c, c / t, c / b, b, double(line) / (1 << 20));
    std::printf("bridge RSS before %ld KiB, peak %ld KiB (peak before %ld): growth %.2fx the tree, RSS after %ld KiB\n",
                base, hwm, hwmBefore, double(hwm - base) * 1024 / double(treeBytes), statusKiB(bridge, "VmRSS:"));
    ::kill(bridge, SIGTERM);
    ::waitpid(bridge, nullptr, 0);
  }
  std::filesystem::remove_all(top);
  return 0;
}

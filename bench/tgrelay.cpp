// CPU cost of the Telegram relay per GB carried through its direct-TCP
// bridge, compared with one core's AES-256-CTR speed (`openssl speed`).
// Runs as root in a private network namespace of its own: a client with an
// init block sealed with the relay secret, the relay (`zelkctl tgws`, given
// as the first argument), and a local data centre that echoes every byte.
//   bench_tgrelay /path/to/zelkctl [GiB per direction, default 2]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/steering/tg_transport.h"

using namespace zelk;

namespace {

const char* kSecretHex = "00112233445566778899aabbccddeeff";

int listenOn(const char* ip, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return s;
}

int connectTo(const char* ip, int port) {
  for (int i = 0; i < 200; i++) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "cannot connect to %s:%d\n", ip, port);
  std::exit(1);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Data centre: skips the 64-byte init block, echoes everything after it.
void dataCentre(int ls) {
  int c = ::accept(ls, nullptr, nullptr);
  std::vector<char> buf(1 << 16);
  size_t skip = 64;
  for (;;) {
    ssize_t n = ::read(c, buf.data(), buf.size());
    if (n <= 0) break;
    size_t off = std::min(skip, static_cast<size_t>(n));
    skip -= off;
    if (!writeAll(c, buf.data() + off, static_cast<size_t>(n) - off)) break;
  }
  ::close(c);
}

// User and system CPU seconds of a process.
std::pair<double, double> cpuSplit(pid_t pid);

double cpuSeconds(pid_t pid) {
  auto [u, k] = cpuSplit(pid);
  return u + k;
}

std::pair<double, double> cpuSplit(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t rp = s.rfind(')');
  std::istringstream in(s.substr(rp + 2));
  std::string field;
  std::vector<std::string> v;
  while (in >> field) v.push_back(field);
  // Fields after the command: state is index 0, utime 11, stime 12.
  double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {std::stod(v.at(11)) / hz, std::stod(v.at(12)) / hz};
}

double opensslGBps() {
  FILE* p = ::popen("openssl speed -evp aes-256-ctr -bytes 16384 -seconds 3 2>/dev/null", "r");
  if (!p) return 0;
  char line[512];
  double kps = 0;
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (l.rfind("AES-256-CTR", 0) == 0 || l.rfind("aes-256-ctr", 0) == 0) {
      std::istringstream in(l.substr(11));
      std::string tok;
      while (in >> tok) {
        if (!tok.empty() && tok.back() == 'k') kps = std::stod(tok.substr(0, tok.size() - 1));
      }
    }
  }
  ::pclose(p);
  return kps * 1000 / 1e9;
}

// MB/s of the frame splitter alone (the WebSocket bridge's upward path, on
// the relay's one thread) over 64 KiB reads full of frames of one size.
double splitterMBps(size_t frame) {
  tgTag tag = frame < 8 ? kTgAbridged : kTgIntermediate;
  std::string f;
  if (tag == kTgAbridged) {
    f.push_back(static_cast<char>((frame - 1) / 4));
    f.append(frame - 1, 'x');
  } else {
    uint32_t len = static_cast<uint32_t>(frame - 4);
    for (int i = 0; i < 4; i++) f.push_back(static_cast<char>(len >> (8 * i)));
    f.append(len, 'x');
  }
  std::string stream;
  while (stream.size() < (4u << 20)) stream += f;
  tgSplitter sp(tag);
  const size_t read = 1 << 16;  // reads cut frames anywhere
  size_t total = 0, chunks = 0, pos = 0;
  auto t0 = std::chrono::steady_clock::now();
  double secs = 0;
  while (secs < 1.0) {
    for (int i = 0; i < 16; i++) {
      // The stream is whole frames, read round and round.
      size_t n = std::min(read, stream.size() - pos);
      chunks += sp.push(stream.data() + pos, n).size();
      pos = (pos + n) % stream.size();
      total += n;
    }
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (chunks == 0) std::fprintf(stderr, "no frames split\n");
  return static_cast<double>(total) / 1e6 / secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s /path/to/zelkctl [GiB]\n", argv[0]);
    return 2;
  }
  for (size_t frame : {size_t(5), size_t(1024)}) {
    std::printf("frame splitter, %zu-byte frames in 64 KiB reads: %.0f MB/s\n", frame, splitterMBps(frame));
  }
  double gib = argc > 2 ? std::atof(argv[2]) : 2.0;
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare (needs root)");
    return 1;
  }
  if (std::system("ip link set lo up") != 0) return 1;

  char tmpl[] = "/tmp/tgbenchXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string ep = dir + "/endpoints.json";
  std::ofstream(ep) << R"({"tg_dcs": {"1": "127.0.1.1"}, "tg_port": 443})";
  std::string relayBin = dir + "/tgbench-relay";
  char* real = ::realpath(argv[1], nullptr);
  if (!real || ::symlink(real, relayBin.c_str()) != 0) {
    std::fprintf(stderr, "cannot use %s\n", argv[1]);
    return 1;
  }
  std::free(real);

  int ls = listenOn("127.0.1.1", 443);
  std::thread dc(dataCentre, ls);

  pid_t relay = ::fork();
  if (relay == 0) {
    ::setenv("ZELK_DATA", dir.c_str(), 1);
    ::setenv("ZELK_MODDIR", dir.c_str(), 1);
    ::setenv("ZELK_ENDPOINTS", ep.c_str(), 1);
    ::setenv("ZELK_NO_CGROUP", "1", 1);
    ::execl(relayBin.c_str(), relayBin.c_str(), "tgws", "-secret", kSecretHex, (char*)nullptr);
    ::_exit(127);
  }
  int c = connectTo("127.0.0.1", 17895);

  // An init block for DC 1, sealed with the relay secret.
  std::string secret;
  for (int i = 0; i < 16; i++) secret.push_back(static_cast<char>(std::stoi(std::string(kSecretHex + 2 * i, 2), nullptr, 16)));
  uint8_t b[64];
  do {
    RAND_bytes(b, 64);
  } while (b[0] == 0xef || (b[4] | b[5] | b[6] | b[7]) == 0);
  std::memcpy(b + 56, kTgIntermediate.data(), 4);
  b[60] = 1;
  b[61] = 0;
  tgBytes16 ctr{};
  std::memcpy(ctr.data(), b + 40, 16);
  tgStream enc = tgCTR(tgKey(b + 8, secret), ctr);
  uint8_t sealed[64];
  std::memcpy(sealed, b, 64);
  enc.apply(sealed, 64);
  std::memcpy(b + 56, sealed + 56, 8);
  writeAll(c, reinterpret_cast<const char*>(b), 64);

  const size_t total = static_cast<size_t>(gib * (1ull << 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double cpu0 = cpuSeconds(relay);
  double user0 = cpuSplit(relay).first;
  auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < total) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  std::vector<char> chunk(1 << 16, 'x');
  for (size_t sent = 0; sent < total; sent += chunk.size()) writeAll(c, chunk.data(), chunk.size());
  reader.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSeconds(relay) - cpu0;
  double user = cpuSplit(relay).first - user0;
  ::kill(relay, SIGKILL);
  ::waitpid(relay, nullptr, 0);
  ::close(c);
  dc.join();

  double gb = static_cast<double>(total) / 1e9;  // per direction
  double perGB = cpu / (2 * gb);                 // relay CPU-seconds per GB in one direction
  double aes = opensslGBps();
  double floor = aes > 0 ? 2.0 / aes : 0;        // two AES passes per byte
  std::printf("carried %.2f GB each way in %.2f s; relay CPU %.2f s\n", gb, wall, cpu);
  std::printf("relay CPU per GB per direction: %.3f s\n", perGB);
  std::printf("openssl aes-256-ctr, 16 KiB blocks, one core: %.2f GB/s -> floor %.3f s/GB\n", aes, floor);
  if (floor > 0) {
    std::printf("ratio to floor: %.2f (target <= 2)\n", perGB / floor);
    std::printf("of which user space: %.3f s/GB, ratio %.2f (the rest is the kernel's socket copies and loopback TCP)\n",
                user / (2 * gb), user / (2 * gb) / floor);
  }
  std::string rm = "rm -rf " + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 0;
}

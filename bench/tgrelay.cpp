// CPU cost of the Telegram relay per GB carried through its direct-TCP
// bridge, against a fair floor: a plain copying relay on the same path (same
// sockets, 64 KiB buffers, no cipher) plus two passes of one core's
// AES-256-CTR speed (`openssl speed`). Then the same for the WebSocket
// bridge, whose floor adds one AES-256-GCM pass (TLS). Runs as root in
// private network and mount namespaces of its own: a client with an init
// block sealed with the relay secret, the relay (`zelkctl tgws`, given as
// the first argument), the copying relay, a local data centre that echoes
// every byte and a local TLS WebSocket endpoint that echoes every message
// (its certificate trusted through a tmpfs over /data). Rounds alternate
// between the relays; the medians are reported.
//   bench_tgrelay /path/to/zelkctl [GiB per direction, default 2] [rounds, default 3]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <functional>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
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

using bench::connectOrExit;

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Data centre: skips the 64-byte init block, echoes everything after it;
// one thread per connection, connections one after another.
void echoConn(int c) {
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

void dataCentre(int ls) {
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) return;
    std::thread(echoConn, c).detach();
  }
}

// The plain copying relay: what any user-space relay pays on this path.
// Same sockets as the relay's direct-TCP bridge (an app on loopback, the
// data centre's address on port 443), one thread, non-blocking sockets under
// edge-triggered epoll, a 64 KiB buffer per direction, no cipher. Serves one
// connection at a time, for ever; runs in a process of its own.
struct CopyDir {
  int src, dst;
  std::vector<char> buf = std::vector<char>(1 << 16);
  size_t off = 0, len = 0;
  bool ended = false;
};

// Moves bytes until either socket would block; false on an error.
bool pumpCopy(CopyDir& d) {
  while (!d.ended) {
    if (d.off < d.len) {
      ssize_t w = ::write(d.dst, d.buf.data() + d.off, d.len - d.off);
      if (w < 0) return errno == EAGAIN;
      d.off += static_cast<size_t>(w);
      continue;
    }
    d.off = d.len = 0;
    ssize_t r = ::read(d.src, d.buf.data(), d.buf.size());
    if (r < 0) return errno == EAGAIN;
    if (r == 0) {
      ::shutdown(d.dst, SHUT_WR);
      d.ended = true;
      break;
    }
    d.len = static_cast<size_t>(r);
  }
  return true;
}

[[noreturn]] void copyRelay(int ls) {
  for (;;) {
    int a = ::accept(ls, nullptr, nullptr);
    if (a < 0) ::_exit(1);
    int u = connectOrExit("127.0.1.1", 443);
    ::fcntl(a, F_SETFL, ::fcntl(a, F_GETFL) | O_NONBLOCK);
    ::fcntl(u, F_SETFL, ::fcntl(u, F_GETFL) | O_NONBLOCK);
    int ep = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.fd = a;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, a, &ev);
    ev.data.fd = u;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, u, &ev);
    CopyDir up{a, u}, down{u, a};
    epoll_event evs[4];
    bool ok = true;
    while (ok && !(up.ended && down.ended)) {
      ok = pumpCopy(up) && pumpCopy(down);
      if (ok && !(up.ended && down.ended) && ::epoll_wait(ep, evs, 4, -1) < 0 && errno != EINTR) ok = false;
    }
    ::close(ep);
    ::close(a);
    ::close(u);
  }
}

// The WebSocket endpoint: TLS with the bench's certificate, the opening
// handshake, the relay's init message skipped, every later message echoed
// as it came. One thread per connection.
namespace asio = boost::asio;
namespace beast = boost::beast;

void wsEcho(asio::ssl::context& tls, asio::ip::tcp::socket sock) {
  beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(std::move(sock), tls);
  boost::system::error_code ec;
  ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
  if (!ec) ws.accept(ec);
  if (ec) return;
  ws.binary(true);
  beast::flat_buffer fb;
  ws.read(fb, ec);
  fb.consume(fb.size());
  while (!ec) {
    ws.read(fb, ec);
    if (ec) break;
    ws.write(fb.data(), ec);
    fb.consume(fb.size());
  }
}

void wsEndpoint(const std::string& certFile, const std::string& keyFile) {
  static asio::io_context ioc;
  static asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(certFile);
  tls.use_private_key_file(keyFile, asio::ssl::context::pem);
  static asio::ip::tcp::acceptor acc(ioc, {asio::ip::make_address_v4("127.0.2.1"), 443});
  std::thread([] {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket sock(ioc);
      acc.accept(sock, ec);
      if (ec) return;
      std::thread(wsEcho, std::ref(tls), std::move(sock)).detach();
    }
  }).detach();
}

// User and system CPU seconds of a process (all its threads).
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

double opensslGBps(const std::string& cipher) {
  std::string cmd = "openssl speed -evp " + cipher + " -bytes 16384 -seconds 3 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double kps = 0;
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    std::string upper = cipher;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (l.rfind(upper, 0) == 0 || l.rfind(cipher, 0) == 0) {
      std::istringstream in(l.substr(cipher.size()));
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

// A client's init block for a DC, sealed with the relay secret, and the
// stream that encrypts the client's bytes after it.
struct ClientInit {
  uint8_t block[64];
  tgStream enc;
};

ClientInit clientInit(int dc) {
  std::string secret;
  for (int i = 0; i < 16; i++) secret.push_back(static_cast<char>(std::stoi(std::string(kSecretHex + 2 * i, 2), nullptr, 16)));
  ClientInit ci;
  uint8_t* b = ci.block;
  do {
    RAND_bytes(b, 64);
  } while (b[0] == 0xef || (b[4] | b[5] | b[6] | b[7]) == 0);
  std::memcpy(b + 56, kTgIntermediate.data(), 4);
  b[60] = static_cast<uint8_t>(dc);
  b[61] = 0;
  tgBytes16 ctr{};
  std::memcpy(ctr.data(), b + 40, 16);
  ci.enc = tgCTR(tgKey(b + 8, secret), ctr);
  uint8_t sealed[64];
  std::memcpy(sealed, b, 64);
  ci.enc.apply(sealed, 64);
  std::memcpy(b + 56, sealed + 56, 8);
  return ci;
}

// Makes this mount namespace's root a tmpfs with every top-level entry of the
// host's root bound into it and a tmpfs /data of its own, so nothing is
// created on the host (which may have no /data at all). /sys, which the bench
// does not need, serves as the staging mount point.
std::string privateRootWithData() {
  auto fail = [](const std::string& what) { return what + ": " + std::strerror(errno); };
  std::error_code cwdErr;
  std::string cwd = std::filesystem::current_path(cwdErr).string();
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
  const std::string root = "/sys";
  ::umount2("/sys", MNT_DETACH);
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return fail("mount tmpfs");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/", ec)) {
    std::string name = e.path().filename();
    if (name == "sys" || name == "data") continue;
    std::string from = "/" + name, to = root + "/" + name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      auto target = std::filesystem::read_symlink(from, lec);
      if (lec || ::symlink(target.c_str(), to.c_str()) != 0) return fail("symlink " + to);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) return fail("mkdir " + to);
    } else {
      int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return fail("create " + to);
      ::close(fd);
    }
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("bind " + from);
  }
  if (ec) return "list /: " + ec.message();
  for (const char* d : {"/sys", "/data", "/.oldroot"})
    if (::mkdir((root + d).c_str(), 0755) != 0) return fail(std::string("mkdir ") + d);
  if (::mount("tmpfs", (root + "/data").c_str(), "tmpfs", 0, "mode=0755,size=4m") != 0) return fail("mount /data");
  if (::syscall(SYS_pivot_root, root.c_str(), (root + "/.oldroot").c_str()) != 0) return fail("pivot_root");
  if (::chdir("/") != 0) return fail("chdir /");
  if (::umount2("/.oldroot", MNT_DETACH) != 0) return fail("umount the old root");
  ::rmdir("/.oldroot");
  if (cwdErr || ::chdir(cwd.c_str()) != 0) return fail("back to " + cwd);
  return "";
}

// One transfer through a relay: a fresh connection to the relay's port, the
// init block, then `chunk` written over and over until `total` bytes went
// each way (the far end echoes them). With a client stream the chunk is
// encrypted with it each time, so the relay sees real frames.
struct Transfer {
  double cpu = 0, user = 0, wall = 0, gb = 0;  // gb: both directions
};

Transfer transfer(pid_t relay, int port, ClientInit& ci, bool sealChunks, const std::string& chunk, size_t total) {
  int c = connectOrExit("127.0.0.1", port);
  writeAll(c, reinterpret_cast<const char*>(ci.block), 64);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t rounds = (total + chunk.size() - 1) / chunk.size();
  size_t sent = rounds * chunk.size();
  auto [u0, k0] = cpuSplit(relay);
  auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < sent) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  std::string out = chunk;
  for (size_t i = 0; i < rounds; i++) {
    if (sealChunks) {
      std::memcpy(out.data(), chunk.data(), chunk.size());
      ci.enc.apply(out.data(), out.size());
    }
    writeAll(c, out.data(), out.size());
  }
  reader.join();
  Transfer t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto [u1, k1] = cpuSplit(relay);
  t.user = u1 - u0;
  t.cpu = (u1 + k1) - (u0 + k0);
  t.gb = 2 * static_cast<double>(sent) / 1e9;
  ::close(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the relay wind the connection down
  return t;
}

// Whole intermediate frames of one size, at least 64 KiB of them.
std::string frames(size_t frame) {
  std::string f;
  uint32_t len = static_cast<uint32_t>(frame - 4);
  for (int i = 0; i < 4; i++) f.push_back(static_cast<char>(len >> (8 * i)));
  f.append(len, 'x');
  std::string out;
  while (out.size() < (1u << 16)) out += f;
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s /path/to/zelkctl [GiB per direction, default 2] [rounds, default 3]\n", argv[0]);
    return 2;
  }
  for (size_t frame : {size_t(5), size_t(1024)}) {
    std::printf("frame splitter, %zu-byte frames in 64 KiB reads: %.0f MB/s\n", frame, splitterMBps(frame));
  }
  double gib = argc > 2 ? std::atof(argv[2]) : 2.0;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::perror("unshare (needs root)");
    return 1;
  }
  if (std::system("ip link set lo up") != 0) return 1;
  // The endpoint's certificate goes where the relay looks for user-added
  // roots, on a /data that only this namespace sees.
  if (std::string err = privateRootWithData(); !err.empty()) {
    std::fprintf(stderr, "private root: %s\n", err.c_str());
    return 1;
  }
  std::filesystem::create_directories("/data/misc/user/0/cacerts-added");

  char tmpl[] = "/tmp/tgbenchXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=kws2.web.test "
                    "-addext subjectAltName=DNS:kws2.web.test,DNS:kws2-1.web.test -keyout " + dir + "/ws.key -out " +
                    dir + "/ws.pem 2>/dev/null";
  if (std::system(gen.c_str()) != 0) {
    std::fprintf(stderr, "cannot make the endpoint's certificate\n");
    return 1;
  }
  std::filesystem::copy_file(dir + "/ws.pem", "/data/misc/user/0/cacerts-added/0b1c2d3e.0");
  std::string ep = dir + "/endpoints.json";
  std::ofstream(ep) << R"({"tg_dcs": {"1": "127.0.1.1", "2": "127.0.1.2"}, "tg_port": 443, "tg_front": "127.0.2.1",
    "tg_ws_prefix": "kws", "tg_ws_domain": ".web.test", "tg_origin": "https://web.test"})";
  std::string relayBin = dir + "/tgbench-relay";
  char* real = ::realpath(argv[1], nullptr);
  if (!real || ::symlink(real, relayBin.c_str()) != 0) {
    std::fprintf(stderr, "cannot use %s\n", argv[1]);
    return 1;
  }
  std::free(real);

  // The copying relay is forked before any thread starts.
  const int copyPort = 17990;
  int copyLs = listenOn("127.0.0.1", copyPort);
  pid_t copier = ::fork();
  if (copier == 0) copyRelay(copyLs);
  ::close(copyLs);

  int ls = listenOn("127.0.1.1", 443);
  std::thread(dataCentre, ls).detach();
  wsEndpoint(dir + "/ws.pem", dir + "/ws.key");

  pid_t relay = ::fork();
  if (relay == 0) {
    ::setenv("ZELK_DATA", dir.c_str(), 1);
    ::setenv("ZELK_MODDIR", dir.c_str(), 1);
    ::setenv("ZELK_ENDPOINTS", ep.c_str(), 1);
    ::setenv("ZELK_NO_CGROUP", "1", 1);
    ::execl(relayBin.c_str(), relayBin.c_str(), "tgws", "-secret", kSecretHex, (char*)nullptr);
    ::_exit(127);
  }
  ::close(connectOrExit("127.0.0.1", 17895));  // the relay is up

  // Rounds alternate between the relays, so all see the same load.
  const size_t total = static_cast<size_t>(gib * (1ull << 30));
  const std::string plain(1 << 16, 'x');
  const size_t wsFrames[] = {1024, 128 * 1024};
  std::vector<double> rCpu, rUser, rWall, cCpu, cUser, cWall;
  std::vector<double> wCpu[2], wUser[2];
  for (int r = 0; r < rounds; r++) {
    ClientInit dc1 = clientInit(1);
    Transfer t = transfer(relay, 17895, dc1, false, plain, total);
    Transfer k = transfer(copier, copyPort, dc1, false, plain, total);
    rCpu.push_back(t.cpu / t.gb);
    rUser.push_back(t.user / t.gb);
    rWall.push_back(t.wall);
    cCpu.push_back(k.cpu / k.gb);
    cUser.push_back(k.user / k.gb);
    cWall.push_back(k.wall);
    std::printf("round %d: relay %.3f s/GB (user %.3f), copy %.3f s/GB (user %.3f)", r + 1, t.cpu / t.gb,
                t.user / t.gb, k.cpu / k.gb, k.user / k.gb);
    for (int i = 0; i < 2; i++) {
      ClientInit dc2 = clientInit(2);
      Transfer w = transfer(relay, 17895, dc2, true, frames(wsFrames[i]), total / 2);
      wCpu[i].push_back(w.cpu / w.gb);
      wUser[i].push_back(w.user / w.gb);
      std::printf(", WebSocket %zu B frames %.3f (user %.3f)", wsFrames[i], w.cpu / w.gb, w.user / w.gb);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  ::kill(relay, SIGKILL);
  ::waitpid(relay, nullptr, 0);
  ::kill(copier, SIGKILL);
  ::waitpid(copier, nullptr, 0);

  double aes = opensslGBps("aes-256-ctr");
  double gcm = opensslGBps("aes-256-gcm");
  double aesFloor = aes > 0 ? 2.0 / aes : 0;  // two AES passes per byte
  double gcmPass = gcm > 0 ? 1.0 / gcm : 0;    // TLS: one pass per byte each way
  double relayGB = median(rCpu), copyGB = median(cCpu);
  double floor = copyGB + aesFloor;
  std::printf("medians over %d rounds, CPU-s per GB per direction:\n", rounds);
  std::printf("  relay (zelkctl tgws, direct TCP)  %.3f  (user %.3f, kernel %.3f; %.2f s wall for %.2f GB each way)\n",
              relayGB, median(rUser), relayGB - median(rUser), median(rWall), static_cast<double>(total) / 1e9);
  std::printf("  plain copying relay               %.3f  (user %.3f, kernel %.3f; %.2f s wall)\n", copyGB,
              median(cUser), copyGB - median(cUser), median(cWall));
  std::printf("  openssl, 16 KiB blocks, one core: aes-256-ctr %.2f GB/s -> two passes %.3f; aes-256-gcm %.2f GB/s -> one pass %.3f\n",
              aes, aesFloor, gcm, gcmPass);
  if (aesFloor > 0) {
    std::printf("  floor (copy + two AES passes)     %.3f\n", floor);
    std::printf("relay / floor: %.2f (target <= 1.2); relay minus copy: %.3f s/GB, %.2f x the two AES passes\n",
                relayGB / floor, relayGB - copyGB, (relayGB - copyGB) / aesFloor);
  }
  for (int i = 0; i < 2; i++) {
    double w = median(wCpu[i]);
    std::printf("WebSocket bridge, %zu-byte frames: %.3f (user %.3f); / (floor + one GCM pass %.3f): %.2f\n", wsFrames[i], w,
                median(wUser[i]), floor + gcmPass, gcmPass > 0 ? w / (floor + gcmPass) : 0);
  }
  std::string rm = "rm -rf " + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 0;
}

/*
 * Produces real traffic, rules and replaced system tools for the netfilter tests and reports what
 * happened to them. RunDir points the program's paths at its own directories, and setupUplink
 * gives the namespace a route out. Probes run through runAs or AsyncClient in a forked child with
 * the wanted uid and gid, and their small result codes travel back as the exit status. Listener
 * plays the proxy and tells which destination a client was aiming at. The override functions swap
 * tools by mounting, with scratchDir as their common store.
 */
#include "nftest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "controller/core/paths.h"

namespace zelk::nftest {

namespace fs = std::filesystem;

Caps fullCaps() {
  Caps c;
  c.TProxy4 = c.TProxy6 = c.Nat6 = c.Owner = c.IP6 = c.Restore = true;
  return c;
}

RunDir::RunDir() {
  // The paths are set and the directories created before logging is switched on; log() and file()
  // look below the same two directories.
  setPaths(mod.path, data.path);
  fs::create_directories(data.path + "/run");
  fs::create_directories(data.path + "/logs");
  setLogging(true);
}

std::string RunDir::log() const { return test::readFileOr(data.path + "/logs/zelkctl.log"); }

std::string RunDir::file(const std::string& name) const { return data.path + "/run/" + name; }

// The added redirect binds only to the last command of a list, so error output of earlier commands
// arrives in r.err and is appended after the normal output. The exit code is that of the whole
// shell run.
std::string sh(const std::string& cmd, int* exitCode) {
  auto r = test::runProc({"/bin/sh", "-c", cmd + " 2>&1"});
  if (exitCode) *exitCode = r.exitCode;
  return r.out + r.err;
}

// The peer is named dev plus "p", so "wlan0" gets "wlan0p"; dev can have at most 14 characters, as
// Linux allows 15. The commands are joined with &&, so the first failure stops the setup and shows
// in rc. nodad makes the IPv6 address usable at once.
void setupUplink(const std::string& dev) {
  int rc = 0;
  // A veth pair: what leaves through dev arrives at its peer, which neither
  // forwards nor answers it.
  std::string out = sh("ip link add " + dev + " type veth peer name " + dev + "p && ip link set " +
                           dev + "p up && ip link set " + dev + " up && ip addr add 192.0.2.1/24 dev " + dev +
                           " && ip route add default via 192.0.2.254 dev " + dev +
                           " && ip -6 addr add 2001:db8::1/64 dev " + dev +
                           " nodad && ip -6 route add default via 2001:db8::fffe dev " + dev +
                           // Fixed neighbours: the gateways never become unreachable.
                           " && ip neigh add 192.0.2.254 lladdr 02:00:00:00:00:fe dev " + dev +
                           " nud permanent && ip -6 neigh add 2001:db8::fffe lladdr "
                           "02:00:00:00:00:fe dev " + dev + " nud permanent",
                       &rc);
  ASSERT_EQ(rc, 0) << out;
}

namespace {

std::string addrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// True also when poll reports only an error or a hang-up, so callers must still check the result
// of the read or the socket error that follows.
bool waitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// A colon in ip selects IPv6. The returned length belongs to the chosen family and is what bind
// and connect need.
socklen_t makeAddr(const std::string& ip, int port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    // "fe80::9%wlan0": a link-local address with its device.
    size_t pct = ip.find('%');
    if (pct != std::string::npos) a->sin6_scope_id = if_nametoindex(ip.substr(pct + 1).c_str());
    // Without a percent sign pct is npos, and the substring is the whole text. The device part is
    // cut off because inet_pton does not accept it.
    inet_pton(AF_INET6, ip.substr(0, pct).c_str(), &a->sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  return sizeof(sockaddr_in);
}

}  // namespace

Listener::Listener(int port, bool transparent, bool udp_, bool v6) : udp(udp_) {
  fd = ::socket(v6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (transparent) {
    // Must be set before traffic arrives and needs network admin rights; it lets the socket take
    // connections for addresses this host does not own.
    EXPECT_EQ(::setsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT,
                           &one, sizeof one),
              0)
        << strerror(errno);
  }
  // Keeps the IPv6 socket off IPv4, so a second listener can use the same port for IPv4.
  if (v6) ::setsockopt(fd, SOL_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // A datagram socket has no accepted connection to ask, so the kernel is told to attach the
  // original destination to each datagram.
  if (udp) {
    ::setsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_RECVORIGDSTADDR : IP_RECVORIGDSTADDR, &one,
                 sizeof one);
  }
  sockaddr_storage ss;
  socklen_t len = makeAddr(v6 ? "::" : "0.0.0.0", port, ss);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
  if (!udp) {
    EXPECT_EQ(::listen(fd, 16), 0);
  }
}

Listener::~Listener() {
  // Closes only the listening socket; a connection handed out by serveOne belongs to the caller.
  if (fd >= 0) ::close(fd);
}

// Serves one datagram or connection and returns the destination the client aimed at. An empty
// string means timeout or failure, "?" a datagram without destination data. The timeout applies to
// each wait, not to the whole call. UDP is not answered.
std::string Listener::serveOne(int timeoutMs, int* connFd) {
  if (udp) {
    if (!waitFd(fd, POLLIN, timeoutMs)) return "";
    char buf[2048];
    char ctrl[256];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    if (::recvmsg(fd, &msg, 0) < 0) return "";
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
        sockaddr_storage ss{};
        // The payload is the message length minus its header: on 64-bit Linux an IPv4 address has
        // 32 - 16 = 16 bytes. The minimum keeps the copy within ss.
        std::memcpy(&ss, CMSG_DATA(c), std::min<size_t>(c->cmsg_len - CMSG_LEN(0), sizeof ss));
        return addrText(ss);
      }
    }
    return "?";
  }
  if (!waitFd(fd, POLLIN, timeoutMs)) return "";
  int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return "";
  std::string got;
  char buf[256];
  // TCP may deliver the line in pieces, so reading goes on until a line feed, a timeout or the end
  // of the stream.
  while (got.find('\n') == std::string::npos && waitFd(c, POLLIN, timeoutMs)) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  (void)!::write(c, "pong\n", 5);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(c, reinterpret_cast<sockaddr*>(&ss), &len);
  if (connFd) {
    *connFd = c;
  } else {
    ::close(c);
  }
  return addrText(ss);
}

namespace {

pid_t startAs(int uid, int gid, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and gid go first, because after the uid change the process no longer has the right to
    // alter them. The child ends with _exit, so it neither runs the parent's exit handlers nor
    // flushes its copied buffers.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(kOtherError);
    }
    ::_exit(fn());
  }
  return pid;
}

// A failed fork and a child killed by a signal both become kOtherError.
int waitChild(pid_t pid) {
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return kOtherError;
  return WIFEXITED(st) ? WEXITSTATUS(st) : kOtherError;
}

}  // namespace

// Waits without a limit of its own, so fn has to bring its timeouts.
int runAs(int uid, int gid, const std::function<int()>& fn) { return waitChild(startAs(uid, gid, fn)); }

// The child runs beside the test, which can meanwhile serve it or change rules.
AsyncClient::AsyncClient(int uid, int gid, const std::function<int()>& fn)
    : pid(startAs(uid, gid, fn)) {}
int AsyncClient::wait() {
  int rc = waitChild(pid);
  // Cleared so that the destructor does not signal a pid that is already reaped and may be in use
  // again.
  pid = -1;
  return rc;
}
// Checks every 10 ms; a timeout of 100 gives 11 checks. The -1 for a killed child cannot clash
// with an exit status, which lies in 0 to 255.
int AsyncClient::waitOrKill(int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : kOtherError;
    }
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  waitChild(pid);
  pid = -1;
  return -1;
}

AsyncClient::~AsyncClient() {
  // Reached with a running child when a failed ASSERT leaves the test early.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    waitChild(pid);
  }
}

int tcpPing(const std::string& ip, int port, int timeoutMs) {
  sockaddr_storage ss;
  socklen_t len = makeAddr(ip, port, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kOtherError;
  // The socket is non-blocking, so connect normally returns EINPROGRESS and timeoutMs bounds the
  // wait instead of the kernel's long retries.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    return errno == ECONNREFUSED ? kRefused : kOtherError;
  }
  if (!waitFd(fd, POLLOUT, timeoutMs)) return kTimeout;
  // A failed connect also makes the socket writable, so only SO_ERROR tells success from refusal.
  int err = 0;
  socklen_t elen = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err == ECONNREFUSED) return kRefused;
  if (err != 0) return kOtherError;
  if (::write(fd, "ping\n", 5) != 5) return kOtherError;
  if (!waitFd(fd, POLLIN, timeoutMs)) return kTimeout;
  char buf[16] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  // A reset after the handshake counts as refused too.
  if (n < 0 && errno == ECONNRESET) return kRefused;
  return (n >= 4 && std::strncmp(buf, "pong", 4) == 0) ? kReplied : kOtherError;
}

namespace {

// Reads up to and including the next line feed; returns what came. Byte by
// byte, so a line the peer sent right after this one stays for the next call
// (a late reader finds both lines waiting).
std::string readLine(int fd, int timeoutMs) {
  std::string got;
  char c = 0;
  // On timeout or end of stream the partial text is returned, which then fails the caller's
  // comparison with a full line.
  while (c != '\n' && waitFd(fd, POLLIN, timeoutMs)) {
    if (::read(fd, &c, 1) != 1) break;
    got.push_back(c);
  }
  return got;
}

}  // namespace

// Client half of an exchange with serveOne and then serveSecondRound, so the strings must match
// theirs. kTimeout means the first round worked but "again" did not arrive.
int tcpTwoRounds(const std::string& ip, int port, int waitMs) {
  sockaddr_storage ss;
  socklen_t len = makeAddr(ip, port, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return kOtherError;
  if (::write(fd, "ping\n", 5) != 5 || readLine(fd, 5000) != "pong\n") return kOtherError;
  if (readLine(fd, waitMs) != "again\n") return kTimeout;
  if (::write(fd, "ping\n", 5) != 5 || readLine(fd, 3000) != "pong\n") return kOtherError;
  return kReplied;
}

// Takes the connection that serveOne handed out. True means the last answer was written; whether
// it arrived is shown by the client's result.
bool serveSecondRound(int connFd, int timeoutMs) {
  if (::write(connFd, "again\n", 6) != 6) return false;
  if (readLine(connFd, timeoutMs) != "ping\n") return false;
  return ::write(connFd, "pong\n", 5) == 5;
}

int udpProbe(const std::string& ip, int port, int timeoutMs) {
  sockaddr_storage ss;
  socklen_t len = makeAddr(ip, port, ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket sends nothing, but lets an ICMP port unreachable come back as
  // ECONNREFUSED.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return kOtherError;
  // A packet dropped or rejected in OUTPUT fails the send itself with EPERM.
  if (::send(fd, "q", 1, 0) != 1) {
    return errno == ECONNREFUSED || errno == EPERM ? kRefused : kOtherError;
  }
  if (!waitFd(fd, POLLIN, timeoutMs)) return kTimeout;
  char buf[64];
  if (::recv(fd, buf, sizeof buf, 0) < 0) return errno == ECONNREFUSED ? kRefused : kOtherError;
  return kReplied;
}

// kReplied here means only that every send was accepted locally; no answer is awaited.
int udpSend(const std::string& ip, int port, int count) {
  sockaddr_storage ss;
  socklen_t len = makeAddr(ip, port, ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kOtherError;
  for (int i = 0; i < count; i++) {
    if (::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len) != 1) return kOtherError;
  }
  return kReplied;
}

namespace {

// A private tmpfs over /etc/alternatives holding the same links; also the
// scratch place for saved originals and scripts.
const std::string& scratchDir() {
  // The static makes the mount happen once per process. The links are read first because the mount
  // hides them.
  static const std::string dir = [] {
    const std::string alt = "/etc/alternatives";
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& e : fs::directory_iterator(alt)) {
      if (e.is_symlink()) links.emplace_back(e.path().filename(), fs::read_symlink(e.path()));
    }
    if (::mount("tmpfs", alt.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      ADD_FAILURE() << "mount tmpfs on " << alt << ": " << strerror(errno);
    }
    for (const auto& [name, target] : links) fs::create_symlink(target, alt + "/" + name);
    return alt;
  }();
  return dir;
}

void writeScript(const std::string& path, const std::string& script) {
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // is made executable.
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  ::chmod(path.c_str(), 0755);
}

}  // namespace

void overrideAlternative(const std::string& name, const std::string& script) {
  std::string path = scratchDir() + "/" + name;
  // Removes the link itself. Writing through it would overwrite the real tool it points to.
  fs::remove(path);
  writeScript(path, script);
}

void overrideFile(const std::string& path, const std::string& script) {
  std::string base = fs::path(path).filename();
  std::string saved = scratchDir() + "/zelk-orig-" + base;
  std::string fake = scratchDir() + "/zelk-fake-" + base;
  // Copied only the first time: on a later override the path already shows the fake, and copying
  // that would lose the original.
  if (!fs::exists(saved)) fs::copy_file(path, saved);
  ::chmod(saved.c_str(), 0755);
  std::string body = script;
  // Replaces each marker, six characters long, with the path of the saved tool, so a script can
  // pass calls on to it. The loop ends because that path holds no marker.
  for (size_t pos; (pos = body.find("@ORIG@")) != std::string::npos;) body.replace(pos, 6, saved);
  writeScript(fake, body);
  ::umount2(path.c_str(), MNT_DETACH);  // an earlier override of the same file
  if (::mount(fake.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << "bind " << fake << " over " << path << ": " << strerror(errno);
  }
}

// A substring search over all tables, so ":ZELK_G5" would also match a chain named ZELK_G50.
bool savedContains(bool v6, const std::string& text) {
  return sh(v6 ? "ip6tables-save" : "iptables-save").find(text) != std::string::npos;
}

}  // namespace zelk::nftest

// The exact socket lookup against real loopback connections in a private
// network namespace: owners, states, orphaned sockets, and endpoints that
// only look alike.
#include "common/sockdiag.h"

#include <arpa/inet.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace zelk {
namespace {

// The port is given in host byte order and stored in network order.
sockaddr_in v4(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A TCP socket owned by uid (the creator's file-system uid names the owner).
int socketOf(int family, uid_t uid) {
  ::setfsuid(uid);
  // A socket gets its owner when it is created, so only this call runs under uid; connecting or
  // closing it later as root leaves the owner as it was.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(0);
  return fd;
}

int listenOn(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets the port be bound even while connections of an earlier listener linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = v4(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

// Connects a socket of uid to 127.0.0.1:port (over IPv6 to the mapped
// address when v6); the local end's port.
int connectOf(int fd, int port, bool v6) {
  int rc;
  if (v6) {
    // A mapped address makes an IPv6 socket speak IPv4. The IPv4 listener accepts it, and the
    // tests look the connection up by its IPv4 endpoints although the client's socket is AF_INET6.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    auto a = v4("127.0.0.1", port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return -1;
  // The kernel picks the local port during connect, so it is asked for afterwards. The storage
  // type has room for either family, and ss_family tells which one was filled in.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(SockDiag, OwnerStateAndOrphans) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    const int port = 18500;
    int ln = listenOn("127.0.0.1", port);
    ASSERT_GE(ln, 0);
    // What happens to the client's end after connecting. HalfClose sends the FIN but keeps the
    // descriptor, so the socket still has an owner; CloseFirst sends it and gives the socket up.
    // With the server still open, both leave the client waiting for the server's FIN, and
    // CloseThenServer supplies that too.
    enum Close { Open, HalfClose, CloseFirst, CloseThenServer };
    struct Case {
      const char* what;
      bool v6;
      Close how;
      int state;  // the TCP state the client's end settles in
      int64_t owner;
    };
    const Case cases[] = {
        {"established", false, Open, 1, 4321},
        {"established over the mapped IPv6 form", true, Open, 1, 4322},
        {"half-closed, still held", false, HalfClose, 5, 4323},
        {"closed before the server (orphaned)", false, CloseFirst, 5, -1},
        {"closed before the server, IPv6 (orphaned)", true, CloseFirst, 5, -1},
        {"closed, then the server closed (TIME_WAIT)", false, CloseThenServer, 6, -1},
    };
    // Goes up by one per case, so the owners 4321 to 4323 in the table depend on the position of
    // their rows: a row put in front of them shifts the numbers.
    int uid = 4321;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      int fd = socketOf(c.v6 ? AF_INET6 : AF_INET, uid_t(uid++));
      int local = connectOf(fd, port, c.v6);
      ASSERT_GT(local, 0);
      int srv = ::accept(ln, nullptr, nullptr);
      ASSERT_GE(srv, 0);
      // The server's own end of the same connection is root's.
      auto back = findTcpSocket(v4("127.0.0.1", port), v4("127.0.0.1", local));
      ASSERT_EQ(back.what, TcpLookup::Found);
      EXPECT_EQ(socketOwnerUID(back.info), 0);
      if (c.how == HalfClose) ::shutdown(fd, SHUT_WR);
      if (c.how == CloseFirst || c.how == CloseThenServer) ::close(fd);
      // The order matters: the side that closes first is the one that ends in TIME_WAIT. Were the
      // server closed first, that state would fall to its end and not to the one looked up below.
      if (c.how == CloseThenServer) ::close(srv);
      TcpSocketResult r;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The FINs and their acknowledgements may still be under way when close returns, so the
      // lookup is repeated every 5 ms for up to 10 seconds. If the state never arrives, r holds
      // the last answer and the checks below report it.
      do {
        r = findTcpSocket(v4("127.0.0.1", local), v4("127.0.0.1", port));
        if (r.what == TcpLookup::Found && r.info.state == c.state) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } while (std::chrono::steady_clock::now() < end);
      ASSERT_EQ(r.what, TcpLookup::Found) << r.err.str();
      EXPECT_EQ(r.info.state, c.state);
      EXPECT_EQ(socketOwnerUID(r.info), c.owner);
      // An orphaned socket belongs to no file any more, so its inode is 0 exactly where no owner
      // is expected.
      EXPECT_EQ(r.info.inode != 0, c.owner >= 0);
      // Closes just what the case has left open. A second close of the same number could hit a
      // descriptor that has since been handed out again.
      if (c.how == Open || c.how == HalfClose) ::close(fd);
      if (c.how != CloseThenServer) ::close(srv);
    }
    ::close(ln);
  });
}

TEST(SockDiag, OnlyTheExactPairIsFound) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    int ln = listenOn("127.0.0.1", 18501);
    ASSERT_GE(ln, 0);
    // A foreign listener on the port a client would use: asked for a
    // connection from that port, the kernel must not lend the listener.
    int decoy = socketOf(AF_INET, 5000);
    int one = 1;
    ::setsockopt(decoy, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto d = v4("127.0.0.1", 40100);
    ASSERT_EQ(::bind(decoy, reinterpret_cast<sockaddr*>(&d), sizeof d), 0);
    ASSERT_EQ(::listen(decoy, 4), 0);
    int fd = socketOf(AF_INET, 4400);
    int local = connectOf(fd, 18501, false);
    ASSERT_GT(local, 0);
    struct Case {
      const char* what;
      sockaddr_in local, remote;
    };
    // Two of the cases take the real connection and change a single part of it, the local address
    // or the remote port, so a lookup that ignored that part would find the client's socket.
    const Case cases[] = {
        {"a listener's endpoint", v4("127.0.0.1", 40100), v4("127.0.0.1", 18501)},
        {"the client's port on another address", v4("127.0.0.2", local), v4("127.0.0.1", 18501)},
        {"the client's endpoint towards another port", v4("127.0.0.1", local), v4("127.0.0.1", 18502)},
        {"an endpoint nobody uses", v4("127.0.0.1", 1), v4("127.0.0.1", 18501)},
    };
    for (const auto& c : cases) {
      auto r = findTcpSocket(c.local, c.remote);
      EXPECT_EQ(r.what, TcpLookup::None) << c.what << ": uid " << r.info.uid << " " << r.err.str();
    }
    // The real pair must still be found after the misses; otherwise a lookup that never finds
    // anything would pass the loop above.
    auto r = findTcpSocket(v4("127.0.0.1", local), v4("127.0.0.1", 18501));
    ASSERT_EQ(r.what, TcpLookup::Found);
    EXPECT_EQ(socketOwnerUID(r.info), 4400);
    ::close(fd);
    ::close(decoy);
    ::close(ln);
  });
}

}  // namespace
}  // namespace zelk

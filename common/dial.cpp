/*
 * Opens a TCP connection with a non-blocking connect, waits for it until a fixed deadline, and
 * hands the socket back in blocking mode. Failures after the socket exists close it before
 * returning.
 */
#include "common/dial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/gostr.h"
#include "common/netaddr.h"

namespace zelk {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int msLeft(Clock::time_point deadline) {
  // The cast truncates: 1.9 ms left gives 1, and 0.4 ms gives 0, which makes poll return at once.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

Result<int> dialTCP(const std::string& ip, int port, milliseconds timeout) {
  // A port outside the 16-bit range must not wrap around to another service.
  if (port < 1 || port > 65535) return {-1, Error(fmt::format("dial tcp: address {}: invalid port", port))};
  std::string addr = joinHostPort(ip, port);
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!sockaddrFor(ip, port, ss, len)) return {-1, Error("dial tcp " + addr + ": invalid address")};
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, Error(dialErrorText("tcp", addr, errno), errno)};
  auto deadline = Clock::now() + timeout;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno != EINPROGRESS) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return {-1, Error(dialErrorText("tcp", addr, e), e)};
  }
  if (rc != 0) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, msLeft(deadline));
      // A signal restarts the poll with the time left to the same deadline, so interruptions do
      // not stretch the timeout.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return {-1, Error(dialErrorText("tcp", addr, ETIMEDOUT), ETIMEDOUT)};
      }
      break;
    }
    // Writable only means the attempt has ended; SO_ERROR tells success (0) from a failure such as
    // ECONNREFUSED.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      ::close(fd);
      return {-1, Error(dialErrorText("tcp", addr, soerr), soerr)};
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {fd, {}};
}

}  // namespace zelk

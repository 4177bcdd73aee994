// Who owns a TCP connection: one exact question to the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) by the connection's two endpoints, so the
// answer costs the same however many sockets the system holds.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "common/error.h"

namespace zelk {

// A TCP socket as the kernel reports it.
struct TcpSocketInfo {
  int64_t uid = -1;
  int state = 0;       // the kernel's TCP state number: 1 ESTABLISHED … 6 TIME_WAIT … 10 LISTEN
  uint64_t inode = 0;  // 0 once no process holds the socket any more
};

// The owner of a socket: its uid while a process still holds it (inode not
// 0); -1 for an orphaned socket (FIN_WAIT1/2, CLOSING, LAST_ACK, TIME_WAIT
// after the close), which the kernel may show as uid 0 whoever opened it.
int64_t socketOwnerUID(const TcpSocketInfo& s);

enum class TcpLookup {
  Found,        // info holds the socket
  None,         // the kernel has no socket with these endpoints
  Unavailable,  // the question could not be asked or answered; err says why
};

struct TcpSocketResult {
  TcpLookup what = TcpLookup::Unavailable;
  TcpSocketInfo info;
  Error err;
};

// The TCP socket whose local end is `local` and remote end is `remote`
// (IPv4; an IPv6 socket connected in the IPv4-mapped form is found too).
// Never waits for long: the kernel answers while the request is sent.
[[nodiscard]] TcpSocketResult findTcpSocket(const sockaddr_in& local, const sockaddr_in& remote);

}  // namespace zelk

// Who is on the other end of a loopback connection: the owner uid of the
// peer's socket. The kernel is asked for the exact connection (microseconds,
// whatever the size of its tables); the text socket tables are read, whole
// and line by line, only when the kernel cannot be asked or when the service
// was given a table file of its own.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/sockdiag.h"

namespace zelk::bridge {

// The kernel's IPv4 TCP socket table, the default of -proc-tcp.
inline constexpr std::string_view kDefaultTCPTable = "/proc/net/tcp";

// The kernel's answer for the socket whose local end is peer:peerPort and
// whose remote end is 127.0.0.1:bridgePort.
struct KernelOwner {
  bool asked = false;  // false: the kernel could not be asked (err says why)
  int64_t uid = -1;    // the owner (socketOwnerUID), -1 for none
  Error err;
};
KernelOwner kernelOwner(in_addr peer, int peerPort, int bridgePort);

// The same socket's owner from the text table at tablePath and then from
// tablePath + "6" in the IPv4-mapped form (sockets of IPv6 clients), by the
// rule of socketOwnerUID: a line counts only while its inode is not 0. -1
// when no line has an owner. Reads the files whole, a line at a time.
int64_t tableOwner(const std::string& tablePath, in_addr peer, int peerPort, int bridgePort);

// The same look-up in the text of one table.
int64_t ownerInTable(std::string_view table, std::string_view local, std::string_view remote);
// Address and port in a table's hex form: "0100007F:1F90" (IPv4) or the
// IPv4-mapped IPv6 form "0000000000000000FFFF00000100007F:1F90".
std::string tableAddr(in_addr a, int port, bool mapped);

}  // namespace zelk::bridge

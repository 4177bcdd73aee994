// Who is on the other end of a loopback connection: the owner uid of the
// peer's socket, read from the kernel's TCP socket tables.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::bridge {

// The uid of the socket whose local end is peer:peerPort and whose remote end
// is 127.0.0.1:bridgePort, from the IPv4 table at tablePath; when it has no
// such line, from tablePath + "6" in the IPv4-mapped form (sockets of IPv6
// clients). Sockets in TIME_WAIT are skipped. -1 when not found.
int64_t socketOwner(const std::string& tablePath, in_addr peer, int peerPort, int bridgePort);

// The same look-up in the text of one table.
int64_t ownerInTable(std::string_view table, std::string_view local, std::string_view remote);
// Address and port in a table's hex form: "0100007F:1F90" (IPv4) or the
// IPv4-mapped IPv6 form "0000000000000000FFFF00000100007F:1F90".
std::string tableAddr(in_addr a, int port, bool mapped);

}  // namespace zelk::bridge

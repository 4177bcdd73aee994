// IP address texts and socket addresses. Texts are Go's forms: "1.2.3.4",
// "::1" (no brackets, no zone).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk {

bool isIPv4(const std::string& s);
bool isIPv6(const std::string& s);
bool isIP(const std::string& s);
// The IPv4 address of "1.2.3.4" or of an IPv4-mapped "::ffff:1.2.3.4", as a
// number in host order; false for anything else.
bool parseV4(const std::string& address, uint32_t& out);

// net.SplitHostPort: "host:port" or "[v6]:port". False for a missing port,
// stray brackets or a bare IPv6 address; the port text is not checked.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port);

// The socket address of an IP literal and port; false when ip is no literal.
bool sockaddrFor(const std::string& ip, int port, sockaddr_storage& ss, socklen_t& len);

}  // namespace zelk

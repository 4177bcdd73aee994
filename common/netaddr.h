// IP address texts and socket addresses. Texts are Go's forms: "1.2.3.4",
// "::1" (no brackets, no zone).
#pragma once

#include <sys/socket.h>

#include <string>

namespace zelk {

bool isIPv4(const std::string& s);
bool isIPv6(const std::string& s);
bool isIP(const std::string& s);

// The socket address of an IP literal and port; false when ip is no literal.
bool sockaddrFor(const std::string& ip, int port, sockaddr_storage& ss, socklen_t& len);

}  // namespace zelk

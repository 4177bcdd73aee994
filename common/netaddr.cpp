/*
 * Classifies IP address texts, turns them into numbers or socket addresses, and splits host and
 * port texts. The address functions leave parsing to inet_pton, so only numeric literals pass and
 * no name lookup takes place. The splitter works on the text alone and does not check that the
 * host is an address.
 */
#include "common/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace zelk {

bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool isIP(const std::string& s) { return isIPv4(s) || isIPv6(s); }

bool parseV4(const std::string& address, uint32_t& out) {
  in_addr a4{};
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1) {
    out = ntohl(a4.s_addr);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, address.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    out = (static_cast<uint32_t>(a6.s6_addr[12]) << 24) | (static_cast<uint32_t>(a6.s6_addr[13]) << 16) |
          (static_cast<uint32_t>(a6.s6_addr[14]) << 8) | a6.s6_addr[15];
    return true;
  }
  return false;
}

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so they match; in "[::1]"
    // the last colon is at 2, inside the brackets.
    if (end + 1 != i) return false;  // missing port, or text between "]" and ":"
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    // A colon left in an unbracketed host means the split point is ambiguous, as in "::1".
    if (host.find(':') != std::string::npos) return false;
  }
  // j and k step past the brackets already accepted, so any other bracket, even in the port, fails
  // the split.
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  port = std::string(hp.substr(i + 1));
  return true;
}

bool sockaddrFor(const std::string& ip, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  if (isIPv4(ip)) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
    return true;
  }
  if (isIPv6(ip)) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
    return true;
  }
  return false;
}

}  // namespace zelk

// Which addresses belong to the device or its LAN, for the redirect check of
// the HTTP client.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/netaddr.h"
#include "controller/nodes/net_client.h"

namespace zelk {

bool isLocalAddress(const std::string& ip) {
  uint32_t v4 = 0;
  if (parseV4(ip, v4)) {
    auto in = [v4](uint32_t net, int bits) { return (v4 >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7f000000, 8)       // 127.0.0.0/8 loopback
           || in(0x00000000, 8)    // 0.0.0.0/8: dialling it reaches this host
           || in(0x0a000000, 8)    // 10.0.0.0/8
           || in(0xac100000, 12)   // 172.16.0.0/12
           || in(0xc0a80000, 16)   // 192.168.0.0/16
           || in(0xa9fe0000, 16);  // 169.254.0.0/16 link-local
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, ip.c_str(), &a) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
         (a.s6_addr[0] & 0xfe) == 0xfc;  // fc00::/7 unique local
}

}  // namespace zelk

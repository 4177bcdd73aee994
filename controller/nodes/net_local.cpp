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
    static const struct {
      const char* net;
      int bits;
    } nets[] = {
        {"127.0.0.0", 8},    // loopback
        {"0.0.0.0", 8},      // dialling it reaches this host
        {"10.0.0.0", 8},     // private
        {"172.16.0.0", 12},  // private
        {"192.168.0.0", 16},  // private
        {"169.254.0.0", 16}, // link-local
    };
    for (const auto& n : nets) {
      uint32_t base = 0;
      if (parseV4(n.net, base) && (v4 >> (32 - n.bits)) == (base >> (32 - n.bits))) return true;
    }
    return false;
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, ip.c_str(), &a) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
         (a.s6_addr[0] & 0xfe) == 0xfc;  // fc00::/7 unique local
}

}  // namespace zelk

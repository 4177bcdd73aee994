// The small DNS client of the AI gateway search: A queries over UDP port 53
// to fixed resolvers and over HTTPS (RFC 8484, POST) to the smart-DNS
// service, independent of the system resolver and of the tunnel. Only IPv4
// A records are asked for and returned, as dotted-decimal text.
//
// The reply reader is deliberately narrow: it never follows compression
// pointers (a pointer just ends a name), reads nothing outside the reply and
// takes a reply id of 0 as matching any query (every address found still has
// to pass a verified TLS handshake before it is used).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zelk {

// A query for the A record of name: recursion desired, the name lower-cased,
// one trailing dot dropped, empty labels and labels over 63 bytes left out.
std::string dnsPacket(std::string_view name, uint16_t id);
// The A addresses of a reply, in answer order. id 0 skips the id check, and
// so does a reply id of 0. Errors: "short DNS response", "DNS id mismatch",
// "DNS rcode N" (also for a reply without the response bit), "bad DNS
// question", "bad DNS answer", "bad DNS rdata", "нет A-записей".
Result<std::vector<std::string>> parseDNSA(std::string_view reply, uint16_t id);
// Position after the name at pos: a zero byte or a compression pointer ends it.
Result<size_t> skipDNSName(std::string_view reply, size_t pos);
// A query id from the cryptographic random source.
uint16_t randomID();

// One query over UDP IPv4 to server (an address; port 53 is added) within timeout.
Result<std::vector<std::string>> dnsQueryA(const std::string& server, const std::string& name,
                                           std::chrono::milliseconds timeout);
// The same query to every server at once; the first success is returned as
// soon as it arrives, else the last error ("нет DNS-серверов" without
// servers). Runs on the caller's thread and leaves nothing behind.
Result<std::vector<std::string>> firstA(const std::vector<std::string>& servers, const std::string& name,
                                        std::chrono::milliseconds timeout);
// One DNS-over-HTTPS query ("неверный адрес DoH" for a URL that is not https
// with a host). A host name is looked up first through the bootstrap
// resolvers with half the time-out ("bootstrap <host>: <error>").
Result<std::vector<std::string>> dohQuery(const std::string& url, const std::string& name,
                                          std::chrono::milliseconds timeout);

struct SmartDNSAnswer {
  std::vector<std::string> addrs;
  std::string source;  // the DoH URL, "dns" for the plain resolvers, "" when nothing was found
};
// Gateway candidates for name: every DoH service at once (5 s, failures
// logged), then, when none gave an address, the service's plain resolvers (2.5 s).
SmartDNSAnswer smartDNS(const std::string& name);

}  // namespace zelk

// DNS messages on the wire (RFC 1035): building a one-question query and
// reading a response. Reading never trusts the message: every length and
// every compression pointer is bounds-checked, and pointer chains are capped
// so a crafted message cannot loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zelk {

enum : uint16_t { kDnsA = 1, kDnsCNAME = 5, kDnsTXT = 16, kDnsAAAA = 28 };
enum : int { kDnsNoError = 0, kDnsServFail = 2, kDnsNXDomain = 3, kDnsRefused = 5 };

struct DnsRecord {
  std::string name;          // owner name, dotted, without the final dot
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  std::string data;          // rdata bytes as received
  std::string target;        // CNAME target (decompressed), else empty
};

struct DnsMessage {
  uint16_t id = 0;
  bool response = false;
  bool truncated = false;
  int rcode = 0;
  std::string qname;         // first question, if any
  uint16_t qtype = 0;
  std::vector<DnsRecord> answers;
};

// A recursive query (RD set) for name and type. Fails for names whose labels
// are empty or longer than 63 bytes, or that exceed 253 bytes.
Result<std::string> dnsQuery(uint16_t id, std::string_view name, uint16_t qtype);

// Parses a message. Authority and additional sections are skipped.
Result<DnsMessage> dnsParse(std::string_view msg);

// Text forms of the A and AAAA answers ("1.2.3.4", "2001:db8::1"), in order.
std::vector<std::string> dnsAddresses(const DnsMessage& m);

// Case-insensitive comparison of two dotted names (a trailing dot ignored).
bool dnsSameName(std::string_view a, std::string_view b);

}  // namespace zelk

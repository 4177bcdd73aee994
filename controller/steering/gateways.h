// The stored AI gateways: one entry per AI group in gateways.json of the data
// directory, as the last gateway refresh left it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/error.h"
#include "common/jsonutil.h"

namespace zelk {

struct GwEntry {
  std::string IP;       // "ip": dotted-decimal, empty when none was found
  std::string Source;   // "source", left out when empty
  int64_t RTT = 0;      // "rtt_ms", left out when 0
  int64_t Checked = 0;  // "checked": Unix seconds
  std::string Error;    // "error", left out when empty
  bool Partial = false; // "partial", left out when false
};

using GwState = std::map<std::string, GwEntry>;

ojson gwEntryToJSON(const GwEntry& e);
GwEntry gwEntryFromJSON(const json& obj);

// gateways.json of the data directory; an empty map when missing or unreadable.
GwState loadGateways();
Error saveGateways(const GwState& st);
// Group id -> address, for the entries whose IP parses as an IP address.
std::map<std::string, std::string> gatewayIPs(const GwState& st);

}  // namespace zelk

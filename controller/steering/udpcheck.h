// Measurements for the daemon's periodic checks: whether UDP marked for
// TPROXY reaches the core, how many packets of the steered apps go straight
// to the fake-IP range, and which device the apps' traffic would leave
// through (and whether the tunnel is meant to idle on it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelk {

struct UDPCounters {
  int64_t marked = 0;     // UDP packets of the main route sent to the marking chain
  int64_t delivered = 0;  // UDP packets TPROXY handed to the main inbound portTProxy
  bool ok = false;        // both listings could be read
};
UDPCounters udpTproxyCounters();

struct FakeIPCount {
  int64_t packets = 0;  // packets of the main route's RETURN rule for 198.18.0.0/15
  bool ok = false;
};
FakeIPCount fakeIPPackets();

// Words of one "-nvxL" row: packets, bytes, target, protocol, options, in,
// out, source, destination, then the target's own text.
using RowTest = std::function<bool(const std::vector<std::string>& words)>;
// Packet sum of the listing rows (at least four words, first a decimal
// integer) accepted by test and containing every one of texts.
int64_t sumCounter(const std::string& listing, const RowTest& test,
                   const std::vector<std::string>& texts);
// A row whose protocol column reads "udp" or "17".
bool isUDP(const std::vector<std::string>& words);

// The device "ip route get <public address> uid <uid>" names; "" when none.
std::string currentNetDev(int uid);
// Whether the tunnel idles on dev for the tunnel_net setting.
bool netIdle(const std::string& tunnelNet, const std::string& dev);

}  // namespace zelk

// Choosing and storing the AI gateways: for every enabled AI group a gateway
// that completes verified handshakes for the group's probe host names, the
// current one kept while it still works, the result stored in gateways.json.
// Refreshes of all controller processes serialise on gw.lock.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "controller/core/store.h"
#include "controller/steering/ai.h"
#include "controller/steering/gateways.h"

namespace zelk {

// One group: the stored gateway when it still passes (full probe list, else
// the minimal one), else the best of the smart-DNS answers and then of the
// pool (aiGateways, then the built-in list), addresses the public resolver
// gives for the host never taken. No gateway: Error "шлюз не найден (…)".
GwEntry selectGateway(const AIGroup& g, const GwEntry& stored, const std::vector<std::string>& aiGateways);

struct GwRefresh {
  bool changed = false;  // some enabled group's address changed
  GwState state;         // the new state (also when saving it failed)
  Error err;             // the lock's or the save's error
};
// Under gw.lock (90 s): selects every enabled group at once, logs the
// address changes and saves the new state (disabled groups drop out).
[[nodiscard]] GwRefresh refreshGateways(const Settings& s);

// The `gateways` word's lines: per group of s.ai_services in table order
// "✓ <title padded to 18> <ip> (<source>, <rtt> мс)" or "✗ <title> <error>".
std::string gatewayLines(const Settings& s, const GwState& st);

}  // namespace zelk

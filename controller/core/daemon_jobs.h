// The daemon's background jobs: what each task does with its own copy of the
// settings (it never touches the Daemon record) and the pure scheduling
// rules the loop applies to the reports.
#pragma once

#include <chrono>

#include "controller/core/store.h"

namespace zelk {

// Report of a gateway refresh.
struct GwReport {
  bool changed = false;  // some group's gateway address changed
  int missing = 0;       // enabled groups left without a gateway (1 on failure)
};

// Waits delay, refreshes the gateways and reports; a failed refresh is
// logged ("ai: <error>") and reported as no change with one group missing.
GwReport gatewayRefreshTask(const Settings& s, std::chrono::milliseconds delay);

// Time to the next gateway refresh after `misses` refreshes in a row left a
// group without a gateway: 30 min for none, else 3 min per miss, at most 15.
std::chrono::minutes gatewayRefreshInterval(int misses);

}  // namespace zelk

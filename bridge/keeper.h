// The keeper: one turn every 10 s (the first at once) that ends the service
// when the module is disabled or removed, follows the manager app's app id
// and users, keeps the firewall chain in place, learns whether the app is a
// system app and starts the app's exemptions once per installation after
// boot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/appinfo.h"
#include "bridge/config.h"

namespace zelk::bridge {

class Server;

struct Keeper {
  const Config& cfg;
  AppInfo& app;
  // Ends the service (the module is off); does not return in the service.
  std::function<void()> end;
  // Puts the firewall chain in place for the app uids.
  std::function<void(const std::vector<int64_t>& uids)> ensureFW;
  // Starts an exemption run with the reason "boot" in a task of its own.
  std::function<void()> startExemptions;
  // The app key of the last exemption run the keeper started.
  std::string lastKey;

  // Turn n (from 0): module check, app refresh, the chain every sixth turn
  // and on an app change, the system-app check after boot every 60th turn
  // or while unknown, the exemptions after boot for a new app key.
  void turn(int64_t n);
};

// When the turn after a turn due at `due` starts: one period later, on the
// same 10 s grid. A turn that overran the period is followed by one turn at
// once; the other ticks it missed are dropped rather than run back to back.
std::chrono::steady_clock::time_point nextTurnAt(std::chrono::steady_clock::time_point due,
                                                 std::chrono::steady_clock::time_point now);

// The module directory is missing or holds a "disable" or "remove" marker.
bool moduleOff(const std::string& modDir);

// The service's keeper turn.
void keeperTurn(Server& s, int64_t n);

}  // namespace zelk::bridge

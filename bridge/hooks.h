// Features of the bridge that are still to come: the node-edit command, the
// firewall chain, the keeper's app upkeep, background exemptions, the
// system-app state and the web UI files. Until they exist these entry points
// do nothing or report that the feature is missing, so every caller is
// already wired.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "common/error.h"
#include "common/jsonutil.h"

namespace zelk::bridge {

class Server;

// The "nodes" form of the command line; returns the exit status.
int nodesCommand(const std::vector<std::string>& args);

// The firewall chain that closes the port to other apps.
void fwEnsure(const Config& cfg, int64_t port, const std::vector<int64_t>& uids);
void fwRemove(const Config& cfg);

// One turn of the keeper (every 10 s; turn n counts from 0).
void keeperTurn(Server& s, int64_t n);

// The "app.exempt" result object.
json applyExemptions(Server& s, const std::string& reason);
// Whether the manager app is installed as a system app.
bool isSystemApp();

}  // namespace zelk::bridge

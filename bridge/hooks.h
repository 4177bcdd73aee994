// Features of the bridge that are still to come: the node-edit command.
// Until it exists this entry point reports that the feature is missing, so
// every caller is already wired. The firewall chain, the keeper and the
// exemptions are in firewall.h, keeper.h and exempt.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "bridge/exempt.h"
#include "bridge/firewall.h"
#include "bridge/keeper.h"
#include "common/error.h"
#include "common/jsonutil.h"

namespace zelk::bridge {

class Server;

// The "nodes" form of the command line; returns the exit status.
int nodesCommand(const std::vector<std::string>& args);

}  // namespace zelk::bridge

// Features of the bridge that are still to come: the node-edit command and
// the web UI files (the firewall chain, the keeper and the exemptions are in
// firewall.h, keeper.h and exempt.h). Until they exist these entry points
// do nothing or report that the feature is missing, so every caller is
// already wired.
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

// The web UI root's listing, archive and files.
[[nodiscard]] Result<std::string> webrootList(const std::string& root);
[[nodiscard]] Result<std::string> webrootTar(const std::string& root);
[[nodiscard]] Result<std::string> webrootFile(const std::string& root, const std::string& rel);

}  // namespace zelk::bridge

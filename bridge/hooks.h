// The bridge's features that the server and the commands call: the firewall
// chain, the keeper and the exemptions (firewall.h, keeper.h, exempt.h). The
// node-edit command is in nodeedits.h.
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

}  // namespace zelk::bridge

// The daemon's periodic jobs that need this layer: the self-test, the test
// of every node and the route sample, packaged for setDaemonHooks.
#pragma once

#include "controller/core/daemon_jobs.h"

namespace zelk {

DaemonHooks apiDaemonHooks();

}  // namespace zelk

// Control of the daemon from every other controller process: start it and
// wait until it runs or failed, stop it and clean up after it, ask it to
// reload and wait for its answer. Starts and stops serialise on ctl.lock;
// the daemon answers through state.json.
#pragma once

#include <chrono>

#include "common/error.h"

namespace zelk {

// Starts "<own executable> daemon" detached (double fork, setsid), standard
// streams on /dev/null, working directory "/", ZELK_DATA and ZELK_MODDIR set.
Error spawnDaemon();
// Starts a daemon unless one runs; waits up to 90 s for "running" or "error".
// Success also when nothing has to run because the tunnel waits for a VPN.
Error cliStart();
// Stops the daemon (SIGTERM, SIGKILL after 15 s), removes every rule and
// stray child, removes daemon.pid, writes phase "stopped".
Error cliStop();
// Sends sig to a running daemon and waits up to timeout for a new gen in
// state.json; returns its reload_error. No daemon: success.
Error cliSignal(int sig, std::chrono::milliseconds timeout);
// The `restart` word: a full reload (SIGUSR2, 90 s) of a running daemon, else
// cliStart.
Error restartDaemon();

}  // namespace zelk

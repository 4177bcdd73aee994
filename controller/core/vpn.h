// The VPN pause and the part switch. While another VPN's interface is up and
// the setting vpn_pause is on, the marker vpn_paused in the run directory
// takes the tunnel part out of every process's effective settings; AI bypass
// and the Telegram relay keep running. The part switch stores a part's new
// state and starts, reloads or stops the daemon to match.
#pragma once

#include <string>

#include "common/error.h"
#include "controller/core/store.h"

namespace zelk {

// The first up interface of /sys/class/net (name order) whose name begins
// with "tun", "ppp" or "wg", other than zelk0; "" when there is none.
std::string vpnInterface();
// Whether the pause marker exists.
bool vpnPaused();
// Writes the marker with the current local time (RFC 3339), or removes it.
void setVPNPaused(bool on);
// One pass of the VPN check (the watchdog runs it every 3 s).
void vpnWatch();
// Brings the tunnel back after a pause: reload a running daemon, else start
// one when s.tunnel_on.
void resumeAfterVPN(const Settings& s);
// The part switch: "tunnel", "ai", "aifeature", "tg", "tgtrans".
Error setPart(const std::string& part, bool on);
// The `toggle` word: the tunnel off when it is on and a daemon runs, else on;
// the line to print ("туннель выключен" / "туннель включён").
Result<std::string> toggleTunnel();

}  // namespace zelk

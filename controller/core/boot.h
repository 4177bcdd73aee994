// Start after the phone has booted, and the watchdog that stays behind: a
// VPN check every 3 s, and every 21 s a restart of a daemon that died with
// its rules installed (or removal of those rules when the restart fails, so
// apps keep direct internet).
#pragma once

namespace zelk {

// The `boot` command: waits for sys.boot_completed, resets the run state,
// applies the autostart setting, starts the daemon when a part is on and
// becomes the watchdog. Returns only when another watchdog runs.
void bootAutostart();
// The `watchdog` command; returns at once (after 1 s) when one already runs.
void watchdog();

}  // namespace zelk

/*
 * Decides what each periodic turn does and when the next is due. The turn logic reaches the
 * outside through callbacks, which keeperTurn binds to the server, the firewall and a detached
 * exemption thread.
 */
#include "bridge/keeper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "bridge/exempt.h"
#include "bridge/firewall.h"
#include "bridge/log.h"
#include "bridge/server.h"

namespace zelk::bridge {

std::chrono::steady_clock::time_point nextTurnAt(std::chrono::steady_clock::time_point due,
                                                 std::chrono::steady_clock::time_point now) {
  constexpr auto kPeriod = std::chrono::seconds(10);
  auto next = due + kPeriod;
  // Only the latest missed tick is kept.
  if (now > next) next += (now - next) / kPeriod * kPeriod;
  return next;
}

bool moduleOff(const std::string& modDir) {
  struct stat st {};
  // Other stat errors, such as denied access, do not count as the module being off.
  if (::stat(modDir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
  for (const char* marker : {"/disable", "/remove"})
    if (::lstat((modDir + marker).c_str(), &st) == 0) return true;
  return false;
}

void Keeper::turn(int64_t n) {
  if (moduleOff(cfg.modDir)) {
    end();
    return;
  }
  bool changed = app.refresh();
  if (!cfg.noFW && (n % 6 == 0 || changed)) ensureFW(app.uids());
  bool booted = bootCompleted();
  if (booted && (n % 60 == 0 || systemAppState() == 0)) refreshSystemApp();
  if (!cfg.noExempt && booted) {
    std::string key = app.key();
    if (!key.empty() && key != lastKey) {
      // Recorded before the run starts, so a failed run is not repeated for the same key.
      lastKey = key;
      startExemptions();
    }
  }
}

void keeperTurn(Server& s, int64_t n) {
  // Made on the keeper thread's first turn; only that thread runs turns.
  static Keeper k{
      s.cfg,
      s.app,
      [&s] {
        s.shutdown("module disabled or removed");
        exitAfterShutdown();
      },
      [&s](const std::vector<int64_t>& uids) { fwEnsure(s.cfg, s.cfg.port, uids, &s.stopping); },
      [] {
        // The tools may take many seconds, so they run off the keeper thread. An exception leaving
        // a thread would end the process, hence the catch.
        std::thread([] {
          try {
            (void)applyExemptions("boot");
          } catch (const std::exception& e) {
            logf("exemptions (boot): {}", e.what());
          }
        }).detach();
      },
      {},
  };
  k.turn(n);
}

}  // namespace zelk::bridge

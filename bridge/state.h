// The state engine: one JSON document with the controller's status (through
// its tick command), the core's current node and delay, since when the
// cores run, and the state of the module's neighbours. Recomputed on kicks
// (file events, calls, requests) and periodically while somebody subscribes
// to "state"; a "state" event goes out whenever the content changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonutil.h"

namespace zelk::bridge {

class Server;
struct Config;

// The controller's status as the document shows it.
struct CoreStatus {
  bool running = false;
  bool tunnelOn = false;
  bool tunnelLive = false;
  std::string phase, activeName, nodeName, mode, error, warning;
};
ojson coreToJSON(const CoreStatus& c);
// Reads the status from the output of the tick command; nullopt when the
// output holds no usable status.
std::optional<CoreStatus> parseTick(std::string_view out);

// Which status the document shows: the fresh one, a remembered one up to
// 120 s old (stale), or none.
enum class CoreChoice { Fresh, Stale, None };
CoreChoice chooseCore(bool tickOK, bool haveLast, std::chrono::steady_clock::duration lastAge);

// The recompute period: 0 without state subscribers, pollOn while one of
// them has its screen on, pollOff otherwise.
std::chrono::nanoseconds pollInterval(int subscribers, bool screenOn, std::chrono::nanoseconds pollOn,
                                      std::chrono::nanoseconds pollOff);

// Tethered clients in the text of /proc/net/arp.
int countTetherClients(std::string_view arp);
// zapret2's hook in an iptables -S listing of mangle OUTPUT.
bool hasZapretAnchor(std::string_view listing);
// The component switches from the text of the components file (nullopt: no file).
struct Components {
  bool wd = true, z2 = true, ai = true, tg = true, hs = true;
};
Components parseComponents(const std::optional<std::string>& text);
// Whether some line of runtime.ini, trimmed, begins with "autostart=1".
bool autostartOn(std::string_view ini);
// Start time of a process from its stat text: the 20th field after the last
// ")" (clock ticks since boot); -1 when unreadable.
int64_t statStartTicks(std::string_view stat);

// Whether a process is one of this module's cores: comm "sing-box" or
// "xray" and an executable whose path holds "Zelkarn".
bool isModuleCore(std::string_view comm, std::string_view exe);
// Whether the start time cached for a core pid still belongs to that pid:
// the process is still a module core and started at the cached tick (a
// short-lived child of the module path can reuse the pid).
bool cachedCoreStillValid(std::string_view comm, std::string_view exe, int64_t startTicks, int64_t cachedTicks);

// The node the core's selector chain ends at and its last delay, walking the
// core's control API from "proxy" (at most 4 requests, 1.5 s each).
struct ClashNow {
  std::optional<std::string> tag;
  std::optional<int64_t> delay;
};
ClashNow clashNow(const std::string& singboxPath);

class StateEngine {
 public:
  explicit StateEngine(Server& s);
  ~StateEngine();
  // Starts the recompute loop and the file watcher threads.
  void start();

  void kick();
  void cadenceChanged();
  // Recomputes 1.2 s and 4 s from now.
  void kickSoon();
  // A file event: one kick 300 ms later for all events until then.
  void eventKick();
  std::chrono::nanoseconds interval();

  struct Doc {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Doc> currentDoc();
  std::optional<std::string> eventBytes();

  // One computation (the loop's step; tests call it directly).
  void compute();

 private:
  void loop();
  void watchFiles();
  std::optional<int64_t> coreSince();

  Server& s_;
  std::mutex mu_;
  std::string cur_, key_;
  int64_t seq_ = 0;
  std::chrono::steady_clock::time_point at_{};

  std::mutex sigMu_;
  std::condition_variable sigCv_;
  bool kickPending_ = false;
  bool cadPending_ = false;

  std::mutex evMu_;
  bool evPending_ = false;

  // Used only by the loop.
  std::chrono::steady_clock::time_point lastRun_{};
  std::optional<CoreStatus> lastCore_;
  std::chrono::steady_clock::time_point lastCoreAt_{};
  int corePid_ = 0;
  int64_t coreStartTicks_ = 0;
  int64_t coreSince_ = 0;
  std::string z2pid_;
  bool anchor_ = false;
  bool anchorListed_ = false;
  std::chrono::steady_clock::time_point anchorAt_{};
  std::optional<std::string> pingTag_;
  std::optional<int64_t> pingMs_;
  bool pinged_ = false;
  std::chrono::steady_clock::time_point pingAt_{};
};

}  // namespace zelk::bridge

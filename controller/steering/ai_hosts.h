// What the SNI router carried: per-host records (ai_hosts.json in the run
// directory, written by the router while logging is on) and the process-wide
// traffic totals it serves on portRouterStats to other controller processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonutil.h"
#include "controller/core/numbers.h"

namespace zelk {

struct AIHost {
  std::string Host;   // server name, or "(" + destination + ")" when no ClientHello came
  std::string Route;  // route of the most recent connection
  int64_t Count = 0;
  int64_t Fail = 0;   // omitted when 0
  int64_t Up = 0;     // omitted when 0
  int64_t Down = 0;   // omitted when 0
  int64_t Last = 0;   // Unix seconds of the most recent connection
};

ojson aiHostToJSON(const AIHost& h);
AIHost aiHostFromJSON(const json& obj);

inline constexpr size_t kMaxAIHosts = 400;

// The router's host table. note and flush may run on different threads.
// One connection's record, as note() takes it.
struct HostNote {
  std::string host, route;
  int64_t up = 0, down = 0;
  bool failed = false;
};

class RouterStats {
 public:
  // Seeds the table from a stored file (at router start); remembers that the
  // file exists so that its later removal empties the table.
  void seed(const std::map<std::string, AIHost>& stored, bool fileExisted);
  // Records one connection; an empty host, or a new host beyond the 400th,
  // records nothing.
  void note(const std::string& host, const std::string& route, int64_t up, int64_t down, bool failed);
  // Records several connections, in order, under one lock.
  void noteMany(const std::vector<HostNote>& notes);
  // Writes the table to path when it changed. When the file this table
  // wrote or loaded has been removed meanwhile (the user cleared the
  // records), the table is emptied first. A failed write keeps the table
  // marked as changed. Returns whether a write was attempted.
  bool flush(const std::string& path);
  std::map<std::string, AIHost> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, AIHost> hosts_;
  bool changed_ = false;
  bool fileKnown_ = false;  // the file was loaded or written by this table
};

// Process-wide traffic totals of the router.
struct RouterTotals {
  std::atomic<int64_t> up{0};
  std::atomic<int64_t> down{0};
  std::atomic<int64_t> conns{0};
};
// The live totals line: {"up":N,"down":N,"conns":N} and a line feed.
std::string routerTotalsLine(const RouterTotals& t);

struct RouterLive {
  int64_t up = 0, down = 0, conns = 0;
  bool ok = false;
};
// Reads the live totals from the router (300 ms to connect, 500 ms in all).
RouterLive routerLive(int port = portRouterStats);

// ai_hosts.json of the run directory; an empty map when missing or unreadable.
std::map<std::string, AIHost> loadAIHosts();
std::map<std::string, AIHost> loadAIHostsFrom(const std::string& path);
// The stored records in display order: mostly failing first, then direct
// ones, then the rest; newest first within each rank.
std::vector<AIHost> aiHostList();
// The lock this process takes around reading or removing ai_hosts.json.
std::mutex& aiHostsFileMutex();

}  // namespace zelk

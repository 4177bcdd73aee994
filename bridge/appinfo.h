// The manager app's app id and the Android users it is installed for, read
// from the packages list and the per-user data directories. The server
// admits the app's uids by it; "hello", "info" and the state document read
// the module's version through moduleVersion.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/config.h"

namespace zelk::bridge {

class AppInfo {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // now gives the time the 300 s re-read period is measured with.
  explicit AppInfo(const Config& c, Clock now = std::chrono::steady_clock::now) : c_(c), now_(std::move(now)) {}
  // Re-reads the packages list when its modification time changed or 300 s
  // have passed since the last read; true when the change key changed.
  bool refresh();
  // Empty without an app, otherwise the app id and the users.
  std::string key();
  // Whether uid (10000 or more) is the app's uid for any user; a miss
  // refreshes once and asks again.
  bool isApp(int64_t uid);
  // The app id plus 100000 times each user id, ascending by user.
  std::vector<int64_t> uids();

 private:
  std::string keyLocked() const;
  const Config& c_;
  const Clock now_;
  std::mutex mu_;
  int64_t appID_ = 0;
  std::vector<int64_t> users_;
  struct timespec mtime_ {};
  bool haveMtime_ = false;
  std::chrono::steady_clock::time_point at_{};
  bool read_ = false;
};

struct ModuleVersion {
  std::string version;
  int64_t code = 0;
};
// version= and versionCode= of module.prop in dir (later lines win).
ModuleVersion moduleVersion(const std::string& dir);

}  // namespace zelk::bridge

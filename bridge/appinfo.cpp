/*
 * Finds the manager app's id in the packages list and its users in the per-user directories, and
 * keeps both under mu_ for later questions. refresh does the reading; key, isApp and uids answer
 * from what it stored, and of these isApp alone triggers a re-read, on a miss. An app id below
 * 10000 counts as no app. moduleVersion stands apart: it reads module.prop anew on each call and
 * stores nothing.
 */
#include "bridge/appinfo.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <cstdlib>

#include "bridge/runcmd.h"
#include "common/gostr.h"

namespace zelk::bridge {

namespace {

// A decimal integer with an optional sign, within the 64-bit range.
bool parseDecimal(std::string_view s, int64_t& out) {
  // from_chars takes a minus but no plus, so the plus is removed here; "+5" gives 5, while "+-5"
  // must be refused or it would pass as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

// The whitespace-separated fields of a line.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
    if (i > b) f.emplace_back(line.substr(b, i - b));
  }
  return f;
}

}  // namespace

// The caller holds mu_. refresh compares this text before and after a read, so users_ has to be
// sorted for equal sets to give equal keys.
std::string AppInfo::keyLocked() const {
  if (appID_ < 10000) return "";
  std::vector<std::string> u;
  for (int64_t x : users_) u.push_back(std::to_string(x));
  return std::to_string(appID_) + " " + goList(u);
}

std::string AppInfo::key() {
  std::lock_guard lk(mu_);
  return keyLocked();
}

bool AppInfo::refresh() {
  std::lock_guard lk(mu_);
  struct stat st {};
  bool canStat = ::stat(c_.pkgList.c_str(), &st) == 0;
  auto now = now_();
  // When stat fails this shortcut is not taken, so a missing list clears the app at once instead
  // of leaving the old id for up to 300 s.
  if (read_ && canStat && haveMtime_ && st.st_mtim.tv_sec == mtime_.tv_sec &&
      st.st_mtim.tv_nsec == mtime_.tv_nsec && now - at_ < std::chrono::seconds(300))
    return false;
  std::string old = keyLocked();
  read_ = true;
  at_ = now;
  appID_ = 0;
  users_.clear();
  if (canStat) {
    // The time comes from the stat made before the read: if the list is replaced in between, the
    // next refresh sees a newer time and reads again.
    mtime_ = st.st_mtim;
    haveMtime_ = true;
    // The packages list has one line per package; tens of thousands of
    // lines at most.
    auto text = readSmallFile(c_.pkgList, 16u << 20);
    if (text) {
      for (const auto& line : split(*text, "\n")) {
        std::vector<std::string> f = fields(line);
        if (f.size() >= 2 && f[0] == kAppPackage) {
          int64_t id = 0;
          if (!parseDecimal(f[1], id)) id = 0;
          appID_ = id;
          break;
        }
      }
    }
  } else {
    haveMtime_ = false;
  }
  if (appID_ >= 10000) {
    if (DIR* d = ::opendir(c_.userDir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        int64_t u = 0;
        bool digits = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (!digits || !parseDecimal(name, u)) continue;
        // A uid is 32 bits: a larger user id names no user (and its uid
        // would not even fit the arithmetic).
        if (u > (int64_t(std::numeric_limits<uint32_t>::max()) - appID_) / 100000) continue;
        struct stat ps {};
        if (::lstat((c_.userDir + "/" + name + "/" + kAppPackage).c_str(), &ps) == 0) users_.push_back(u);
      }
      ::closedir(d);
    }
    // With no user directory found, the app still counts as installed for user 0, so uids is not
    // empty.
    if (users_.empty()) users_.push_back(0);
    std::sort(users_.begin(), users_.end());
  }
  return keyLocked() != old;
}

bool AppInfo::isApp(int64_t uid) {
  if (uid < 10000) return false;
  {
    std::lock_guard lk(mu_);
    // The remainder drops the user part: 1010123 % 100000 = 10123. The lock ends with this block
    // because refresh takes mu_ itself.
    if (appID_ >= 10000 && uid % 100000 == appID_) return true;
  }
  if (!refresh()) return false;
  std::lock_guard lk(mu_);
  return appID_ >= 10000 && uid % 100000 == appID_;
}

std::vector<int64_t> AppInfo::uids() {
  std::lock_guard lk(mu_);
  std::vector<int64_t> out;
  if (appID_ < 10000) return out;
  for (int64_t u : users_) out.push_back(appID_ + 100000 * u);
  return out;
}

ModuleVersion moduleVersion(const std::string& dir) {
  ModuleVersion mv;
  auto text = readSmallFile(dir + "/module.prop");
  if (!text) return mv;
  for (const auto& line : split(*text, "\n")) {
    if (hasPrefix(line, "version=")) {
      // "versionCode=" cannot match the shorter prefix, as its eighth character is C and not the
      // equals sign.
      mv.version = trimSpace(std::string_view(line).substr(8));
    } else if (hasPrefix(line, "versionCode=")) {
      int64_t v = 0;
      mv.code = parseDecimal(trimSpace(std::string_view(line).substr(12)), v) ? v : 0;
    }
  }
  return mv;
}

}  // namespace zelk::bridge

/*
 * Turns package names into the uids their apps run under, for each Android user found on the
 * device. The app table holds per-user app ids, and a full uid is the user number times 100000
 * plus that id. The resolveUIDs overload that takes a UIDTable reads nothing from the system, so
 * one table from loadUIDTable can serve many package lists; the overload with names alone gathers
 * both parts afresh on each call.
 */
#include "controller/steering/uids.h"

#include <dirent.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "common/exec.h"
#include "common/gostr.h"

namespace zelk {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kPerUser = 100000;

// A plain run of decimal digits (no sign) that fits in 64 bits.
bool parseDecimal(std::string_view s, int64_t& n) {
  // Eighteen digits always fit in an int64_t. The digit loop is needed because from_chars would
  // accept a leading minus.
  if (s.empty() || s.size() > 18) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

void addUsersFrom(const char* dir, std::set<int>& users) {
  DIR* d = ::opendir(dir);
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    int64_t n = 0;
    // The bound keeps uids within int: user 21473 reaches at most 2147399999. Entries such as "."
    // and ".." fail the parse.
    if (parseDecimal(e->d_name, n) && n < 21474) users.insert(int(n));
  }
  ::closedir(d);
}

// Lines such as "package:com.example.app uid:10123" or "... uid:10123,10124".
std::map<std::string, int> parseListOutput(const std::string& out) {
  std::map<std::string, int> m;
  for (const auto& raw : split(out, "\n")) {
    std::string_view line = raw;
    if (hasPrefix(line, "package:")) line.remove_prefix(8);
    std::string s = trimSpace(line);
    auto at = s.find(" uid:");
    if (at == std::string::npos) continue;
    std::string name = s.substr(0, at);
    std::string rest = s.substr(at + 5);
    // Only the first uid of a list is used. The others belong to other users and reduce to the
    // same app id: 10123 and 1010123 both give 10123.
    std::string uidText = trimSpace(rest.substr(0, rest.find(',')));
    int64_t n = 0;
    if (parseDecimal(uidText, n)) m[name] = int(n % kPerUser);
  }
  return m;
}

}  // namespace

std::string packagesListPath() {
  const char* env = std::getenv("ZELK_PKGLIST");
  if (env && *env) return env;
  return "/data/system/packages.list";
}

std::vector<int> androidUsers() {
  // User 0 is there from the start, so the result is never empty even if neither directory can be
  // opened. The set merges users found in both and sorts them.
  std::set<int> users{0};
  addUsersFrom("/data/user", users);
  addUsersFrom("/data/user_de", users);
  return {users.begin(), users.end()};
}

std::map<std::string, int> packageUIDs() {
  std::map<std::string, int> m;
  std::ifstream in(packagesListPath(), std::ios::binary);
  for (std::string line; in && std::getline(in, line);) {
    auto f = fields(line);
    int64_t n = 0;
    if (f.size() >= 2 && parseDecimal(f[1], n)) m[f[0]] = int(n % kPerUser);
  }
  // The package manager commands run only when the file gave no usable entry; each may take up to
  // 30 seconds, and pm is tried only if cmd printed nothing.
  if (!m.empty()) return m;

  std::string out = run(30s, "cmd", {"package", "list", "packages", "-U"}).value;
  if (out.empty()) out = run(30s, "pm", {"list", "packages", "-U"}).value;
  return parseListOutput(out);
}

std::vector<int> resolveUIDs(const std::vector<std::string>& packages) {
  if (packages.empty()) return {};
  return resolveUIDs(UIDTable{packageUIDs(), androidUsers()}, packages);
}

UIDTable loadUIDTable(const Settings& s) {
  UIDTable t;
  t.users = androidUsers();
  bool named = !s.apps.empty() || !s.ai_apps.empty() || !s.tg_apps.empty();
  for (const auto& g : s.groups) named = named || !g.apps.empty();
  // With no package named in any list, the table stays empty and the file read and possible slow
  // commands are skipped.
  if (named) t.apps = packageUIDs();
  return t;
}

std::vector<int> resolveUIDs(const UIDTable& t, const std::vector<std::string>& packages) {
  std::set<int> uids;
  for (const auto& name : packages) {
    auto it = t.apps.find(name);
    // Unknown packages are left out silently. App id 0 is skipped because for user 0 it would
    // select root's uid.
    if (it == t.apps.end() || it->second == 0) continue;
    // App id 10123 with users 0 and 10 gives 10123 and 1010123, whether or not the app is
    // installed for both.
    for (int u : t.users) uids.insert(it->second + u * int(kPerUser));
  }
  return {uids.begin(), uids.end()};
}

}  // namespace zelk

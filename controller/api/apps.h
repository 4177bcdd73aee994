// The app list of the user interface: every installed package with its app
// id, whether it is a system app and whether it is selected, plus selected
// packages that are gone. The package manager's list of user-installed
// packages is cached in pkg3.cache until the package list file changes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/jsonutil.h"

namespace zelk {

struct AppInfo {
  std::string pkg;
  int uid = -1;  // -1: selected but not installed
  bool system = false;
  bool selected = false;
};
ojson appInfoToJSON(const AppInfo& a);

// The package names of a package manager answer: only lines that begin with
// "package:" count (anything else is an error text, not a package).
std::set<std::string> userPackages(const std::string& answer);

// The answer of the package manager for the user-installed packages
// ("package:<name>" lines), from the cache when its stamp matches; "" when
// neither cmd nor pm gave a usable answer. Never fails.
std::string thirdPartyPackages();

// The list, sorted: selected first, then user apps before system apps, then
// by name. installed: package -> app id; selected: the setting "apps".
std::vector<AppInfo> buildAppList(const std::map<std::string, int>& installed,
                                  const std::vector<std::string>& selected, const std::set<std::string>& user);
std::vector<AppInfo> listApps();

}  // namespace zelk

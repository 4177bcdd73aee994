// Android package names to uids: the package list (ZELK_PKGLIST, then the
// system's packages.list, then the package manager), the Android users, and
// the sorted distinct uids of given packages for every user.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "controller/core/store.h"

namespace zelk {

// Path of the package list file (ZELK_PKGLIST when set and non-empty).
std::string packagesListPath();
// Android user ids, ascending; always contains 0.
std::vector<int> androidUsers();
// Package name -> app id (uid modulo 100000); possibly empty.
std::map<std::string, int> packageUIDs();
// Sorted distinct uids (user * 100000 + app id) of the packages for all users.
std::vector<int> resolveUIDs(const std::vector<std::string>& packages);

// The package list and the users, read once by a caller that resolves several
// app lists (one start, one reload), then handed to the planning functions.
struct UIDTable {
  std::map<std::string, int> apps;  // package name -> app id
  std::vector<int> users;
};
// Reads the users, and the package list only when one of the app lists of s
// (apps, AI apps, Telegram apps, the groups' apps) names a package.
UIDTable loadUIDTable(const Settings& s);
// resolveUIDs against a table read before.
std::vector<int> resolveUIDs(const UIDTable& t, const std::vector<std::string>& packages);

}  // namespace zelk

// Android package names to uids: the package list (ZELK_PKGLIST, then the
// system's packages.list, then the package manager), the Android users, and
// the sorted distinct uids of given packages for every user.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zelk {

// Path of the package list file (ZELK_PKGLIST when set and non-empty).
std::string packagesListPath();
// Android user ids, ascending; always contains 0.
std::vector<int> androidUsers();
// Package name -> app id (uid modulo 100000); possibly empty.
std::map<std::string, int> packageUIDs();
// Sorted distinct uids (user * 100000 + app id) of the packages for all users.
std::vector<int> resolveUIDs(const std::vector<std::string>& packages);

}  // namespace zelk

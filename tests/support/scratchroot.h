// A root of its own for a private mount namespace: every top-level entry of
// the real root shows through it, /data is an empty tmpfs, and nothing is
// ever created on the real root (which may have no /data at all). Used by
// the tests' namespaces and by benchmarks; needs no test framework.
#pragma once

#include <string>
#include <vector>

namespace zelk::test {

struct ScratchRootOptions {
  // Empty top-level directories (such as "sdcard") made on the new root.
  std::vector<std::string> extraDirs;
  // A fresh sysfs at /sys (this namespace's interfaces under
  // /sys/class/net); otherwise /sys is an empty directory.
  bool freshSysfs = false;
  // The mount options of the tmpfs at /data.
  std::string dataOptions = "mode=0755";
};

// Inside a private mount namespace whose mounts no longer propagate: builds
// the new root on /sys (a tmpfs there; the real /sys and /data are left
// out, every other entry is bound or, for a symbolic link, copied), pivots
// into it and detaches the old root. The working directory is then "/".
// Returns "" on success, else what failed.
std::string enterScratchRoot(const ScratchRootOptions& opt);

}  // namespace zelk::test

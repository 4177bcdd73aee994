/*
 * Assembles a replacement root on a tmpfs and makes it the root of the calling mount namespace.
 * The entries are bound before the pivot, while the real root's paths still resolve. A failing
 * step returns at once and undoes nothing, so the caller should then give up the namespace.
 */
#include "tests/support/scratchroot.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zelk::test {

namespace {

// Reads errno, so call it straight after the failed call.
std::string sysText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string enterScratchRoot(const ScratchRootOptions& opt) {
  const std::string root = "/sys";
  ::umount2("/sys", MNT_DETACH);
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return sysText("mount tmpfs " + root);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/", ec)) {
    std::string name = e.path().filename();
    // sys is where the new root itself is mounted, and data gets its own tmpfs; both directories
    // are made after the loop.
    if (name == "sys" || name == "data") continue;
    std::string from = "/" + name, to = root + "/" + name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    // mount would follow the link and bind its target, so the link is recreated with the same text
    // and resolves inside the new root.
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      auto target = std::filesystem::read_symlink(from, lec);
      if (lec || ::symlink(target.c_str(), to.c_str()) != 0) return sysText("symlink " + to);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) return sysText("mkdir " + to);
    } else {
      // A file can only be bound over a non-directory, so an empty one serves as the mount point.
      int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return sysText("create " + to);
      ::close(fd);
    }
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return sysText("bind " + from);
  }
  // Set when / could not be opened; the loop then had no entries.
  if (ec) return "list /: " + ec.message();
  for (const char* d : {"/sys", "/data", "/.oldroot"})
    if (::mkdir((root + d).c_str(), 0755) != 0) return sysText(std::string("mkdir ") + d);
  // Only single names pass, and one that already exists on the real root fails in mkdir.
  for (const auto& d : opt.extraDirs)
    if (d.empty() || d.find('/') != std::string::npos || ::mkdir((root + "/" + d).c_str(), 0755) != 0)
      return sysText("mkdir /" + d);
  if (opt.freshSysfs && ::mount("sysfs", (root + "/sys").c_str(), "sysfs", 0, nullptr) != 0)
    return sysText("mount sysfs");
  if (::mount("tmpfs", (root + "/data").c_str(), "tmpfs", 0, opt.dataOptions.c_str()) != 0)
    return sysText("mount /data");
  // The old root must land below the new one, hence /.oldroot; it stays reachable there until it
  // is detached.
  if (::syscall(SYS_pivot_root, root.c_str(), (root + "/.oldroot").c_str()) != 0) return sysText("pivot_root");
  if (::chdir("/") != 0) return sysText("chdir /");
  if (::umount2("/.oldroot", MNT_DETACH) != 0) return sysText("umount old root");
  ::rmdir("/.oldroot");
  return "";
}

}  // namespace zelk::test

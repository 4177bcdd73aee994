#include "common/staletemps.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/procinfo.h"

namespace zelk {

namespace {

// The kernel's largest pid (PID_MAX_LIMIT).
constexpr pid_t kPidLimit = 4194304;

// A pid in plain decimal (no sign, no leading zero); 0 otherwise.
pid_t parsePid(std::string_view s) {
  if (s.empty() || s.size() > 7 || s[0] == '0') return 0;
  pid_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v <= kPidLimit ? v : 0;
}

// The pid of what follows "<target>.": "tmp.P", "new.P" or "new.P.tmp.P".
pid_t suffixPid(std::string_view rest) {
  if (rest.substr(0, 4) == "tmp.") return parsePid(rest.substr(4));
  if (rest.substr(0, 4) != "new.") return 0;
  rest.remove_prefix(4);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return parsePid(rest);
  std::string_view pid = rest.substr(0, dot);
  std::string_view tail = rest.substr(dot);
  if (tail.substr(0, 5) != ".tmp." || tail.substr(5) != pid) return 0;
  return parsePid(pid);
}

// Removes dir's entry name, a temporary of pid, when it is a regular file and
// pid has ended. The file is looked at before the pid: a process born after
// the check with the same pid cannot have made what was seen, and one that
// has since put a new file under the name is told apart by its inode.
void removeIfStale(int dfd, const char* name, pid_t pid) {
  struct stat seen {};
  if (::fstatat(dfd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return;
  if (writerAlive(pid)) return;
  struct stat now {};
  if (::fstatat(dfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != seen.st_ino || now.st_dev != seen.st_dev)
    return;
  (void)::unlinkat(dfd, name, 0);  // a failure leaves the file for a later sweep
}

void sweep(const std::string& dir, std::string_view base) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (pid_t pid = tempWriterPid(e->d_name, base)) removeIfStale(dfd, e->d_name, pid);
  }
  ::closedir(d);  // closes dfd too
}

}  // namespace

pid_t tempWriterPid(std::string_view name, std::string_view base) {
  if (!base.empty()) {
    if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != '.') return 0;
    return suffixPid(name.substr(base.size() + 1));
  }
  // Any target: some non-empty name, a dot and one of the suffixes.
  for (size_t dot = name.find('.', 1); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    if (pid_t pid = suffixPid(name.substr(dot + 1))) return pid;
  }
  return 0;
}

bool writerAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return procState(pid) != 'Z';
}

void removeStaleTemps(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string_view base = slash == std::string::npos ? std::string_view(target) : std::string_view(target).substr(slash + 1);
  if (base.empty()) return;
  sweep(dir, base);
}

void removeStaleTempsIn(const std::string& dir) { sweep(dir, {}); }

}  // namespace zelk

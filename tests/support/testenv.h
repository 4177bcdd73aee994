// Test harness helpers: temporary directories, running the built programs,
// and running a test body as root inside a private network + mount namespace.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zelk::test {

// Skips the current test unless it runs as root.
#define ZELK_REQUIRE_ROOT()                                                  \
  do {                                                                       \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, iptables)"; \
  } while (0)

// A fresh directory below $TMPDIR, removed (recursively) when destroyed.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string readFileOr(const std::string& path, const std::string& dflt = "");
void writeFileOrDie(const std::string& path, const std::string& content, int mode = 0644);
// The permission bits of path (symbolic links followed); -1 when it cannot be
// stat'ed.
int modeOf(const std::string& path);
// The names in dir that do not start with '.', sorted; none when it cannot
// be read.
std::vector<std::string> listDir(const std::string& dir);

// Path of a built program ("zelkctl", "zelkbridge") and of the source tree.
std::string binPath(const std::string& prog);
std::string srcPath(const std::string& rel);

struct ProcResult {
  int exitCode = -1;      // exit status, or 128 + signal
  std::string out;        // standard output
  std::string err;        // standard error
};
// Runs argv (no shell) with the current environment plus `env` overrides
// (a value of "\x01unset" removes the variable), feeding `input` on standard
// input, and waits at most timeoutSec (then SIGKILLs the process group).
// Output that something the program left running writes after the program
// ended is collected for 2 s at most; such a holder never hangs the call.
ProcResult runProc(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {},
                   const std::string& input = "", int timeoutSec = 60);

// Sets (or, with value nullptr, removes) an environment variable of this
// process for the life of the object; the previous state comes back after.
struct ScopedEnv {
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  std::string name;
  bool had = false;
  std::string old;
};
// PATH with dir in front, for the life of the object.
struct ScopedPathPrefix : ScopedEnv {
  explicit ScopedPathPrefix(const std::string& dir);
};

// Environment for a black-box run of zelkctl against a temporary data and
// module directory: ZELK_DATA, ZELK_MODDIR, ZELK_NO_CGROUP=1.
std::map<std::string, std::string> ctlEnv(const TempDir& data, const TempDir& mod);

// Runs body in a forked child that has its own network and mount namespaces
// (mounts private, loopback up) and returns the child's result to the test:
// gtest failures inside the body fail the calling test. Requires root; call
// ZELK_REQUIRE_ROOT() first. tmpfsData mounts a tmpfs over /data.
void inNetns(const std::function<void()>& body, bool tmpfsData = false);

struct NsOptions {
  bool tmpfsData = false;  // a tmpfs over /data
  // A pid namespace too: the body runs as its pid 1 with a fresh /proc, so it
  // sees only its own processes (for code that scans /proc and signals what it
  // finds), and whatever it leaves running dies with it.
  bool ownPids = false;
  // Empty top-level directories (such as "sdcard") made on the private root;
  // needs tmpfsData, whose root is a tmpfs of its own, so nothing is ever
  // created on the host's root.
  std::vector<std::string> extraRootDirs;
};
// inNetns with more choices.
void inNamespaces(const std::function<void()>& body, const NsOptions& opt);

}  // namespace zelk::test

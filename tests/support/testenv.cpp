#include "tests/support/testenv.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/scratchroot.h"

namespace zelk::test {

namespace {

// The programs a test starts see the stop signals' default actions, however
// the test itself was started: a shell's background job ignores SIGINT and
// SIGQUIT, nohup ignores SIGHUP, and an ignored signal stays ignored across
// exec, so a test of how a program ends on them would fail there only.
[[maybe_unused]] const bool kStopSignalsDefault = [] {
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) ::signal(sig, SIG_DFL);
  }
  return true;
}();

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelktest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) std::abort();
  path = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string readFileOr(const std::string& path, const std::string& dflt) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return dflt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFileOrDie(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) std::abort();
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) std::abort();
    off += size_t(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string binPath(const std::string& prog) { return std::string(ZELK_TEST_BIN_DIR) + "/" + prog; }
std::string srcPath(const std::string& rel) { return std::string(ZELK_TEST_SRC_DIR) + "/" + rel; }

ProcResult runProc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& input, int timeoutSec) {
  ProcResult r;
  int inP[2], outP[2], errP[2];
  if (::pipe2(inP, O_CLOEXEC) || ::pipe2(outP, O_CLOEXEC) || ::pipe2(errP, O_CLOEXEC)) return r;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto k = kv.substr(0, kv.find('='));
    if (!env.count(k)) envs.push_back(kv);
  }
  for (auto& [k, v] : env)
    if (v != "\x01unset") envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(inP[0], 0);
    ::dup2(outP[1], 1);
    ::dup2(errP[1], 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(inP[0]);
  ::close(outP[1]);
  ::close(errP[1]);
  // A program that stops reading its input must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  // One loop feeds the input and collects both outputs. It ends when both
  // outputs are closed, or 2 s after the program ended when something it left
  // running still holds them, or at the time-out (the program's process group
  // is killed then; its output is read for a moment more).
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSec);
  int fds[3] = {inP[1], outP[0], errP[0]};
  std::string* sinks[3] = {nullptr, &r.out, &r.err};
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (input.empty()) {
    ::close(fds[0]);
    fds[0] = -1;
  }
  size_t written = 0;
  int st = 0;
  bool exited = false, killed = false;
  Clock::time_point stopAt = Clock::time_point::max();
  while (fds[1] >= 0 || fds[2] >= 0) {
    auto now = Clock::now();
    if (!exited && ::waitpid(pid, &st, WNOHANG) == pid) {
      exited = true;
      stopAt = std::min(stopAt, now + std::chrono::seconds(2));
    }
    if (!killed && now >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      stopAt = std::min(stopAt, now + std::chrono::milliseconds(200));
    }
    if (now >= stopAt) break;
    struct pollfd p[3];
    for (int i = 0; i < 3; ++i) p[i] = {fds[i], short(i == 0 ? POLLOUT : POLLIN), 0};
    if (::poll(p, 3, 20) <= 0) continue;
    if (fds[0] >= 0 && p[0].revents) {
      ssize_t n = (p[0].revents & (POLLERR | POLLHUP))
                      ? -1
                      : ::write(fds[0], input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
        ::close(fds[0]);
        fds[0] = -1;
      }
    }
    for (int i = 1; i < 3; ++i) {
      if (fds[i] < 0 || !p[i].revents) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  // The program closed its outputs but may still run: give it until the
  // time-out, then kill its group.
  while (!exited) {
    if (::waitpid(pid, &st, WNOHANG) == pid) break;
    if (!killed && Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (killed) {
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

ScopedEnv::ScopedEnv(const std::string& n, const char* value) : name(n) {
  if (const char* v = std::getenv(n.c_str())) {
    had = true;
    old = v;
  }
  if (value)
    ::setenv(n.c_str(), value, 1);
  else
    ::unsetenv(n.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had)
    ::setenv(name.c_str(), old.c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

static std::string prefixed(const std::string& dir) {
  const char* p = std::getenv("PATH");
  return dir + ":" + (p ? p : "/usr/sbin:/usr/bin:/sbin:/bin");
}

ScopedPathPrefix::ScopedPathPrefix(const std::string& dir) : ScopedEnv("PATH", prefixed(dir).c_str()) {}

std::map<std::string, std::string> ctlEnv(const TempDir& data, const TempDir& mod) {
  return {{"ZELK_DATA", data.path}, {"ZELK_MODDIR", mod.path}, {"ZELK_NO_CGROUP", "1"}};
}

// Runs body in the current process and exits with its verdict.
[[noreturn]] static void runBodyAndExit(const std::function<void()>& body) {
  body();
  int rc = ::testing::Test::HasFailure() ? 1 : 0;
  fflush(stdout);
  fflush(stderr);
  ::_exit(rc);
}

// Inside a private mount namespace: switches to a root of its own with a
// fresh sysfs and an empty tmpfs at /data (scratchroot.h), in the same
// working directory where it can. Returns "" on success.
static std::string rootWithScratchData(const std::vector<std::string>& extra) {
  char cwdBuf[4096];
  std::string cwd = ::getcwd(cwdBuf, sizeof cwdBuf) ? cwdBuf : "/";
  ScratchRootOptions opt;
  opt.extraDirs = extra;
  opt.freshSysfs = true;
  if (std::string err = enterScratchRoot(opt); !err.empty()) return err;
  if (::chdir(cwd.c_str()) != 0) (void)!::chdir("/");
  return "";
}

void inNamespaces(const std::function<void()>& body, const NsOptions& opt) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      fprintf(stderr, "unshare: %s\n", strerror(errno));
      ::_exit(3);
    }
    ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (opt.tmpfsData) {
      if (std::string err = rootWithScratchData(opt.extraRootDirs); !err.empty()) {
        fprintf(stderr, "private root with /data: %s\n", err.c_str());
        ::_exit(3);
      }
    } else {
      // A fresh sysfs shows this namespace's interfaces under /sys/class/net.
      ::umount2("/sys", MNT_DETACH);
      ::mount("sysfs", "/sys", "sysfs", 0, nullptr);
    }
    auto up = runProc({"/usr/sbin/ip", "link", "set", "lo", "up"});
    if (up.exitCode != 0) {
      fprintf(stderr, "ip link set lo up: %s\n", up.err.c_str());
      ::_exit(3);
    }
    if (!opt.ownPids) runBodyAndExit(body);

    // The body becomes pid 1 of a new pid namespace with its own /proc: it
    // sees (and can signal) only its own processes, and everything it leaves
    // running is killed when it ends.
    if (::unshare(CLONE_NEWPID) != 0) {
      fprintf(stderr, "unshare pid: %s\n", strerror(errno));
      ::_exit(3);
    }
    pid_t inner = ::fork();
    if (inner < 0) ::_exit(3);
    if (inner == 0) {
      ::umount2("/proc", MNT_DETACH);
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        fprintf(stderr, "mount /proc: %s\n", strerror(errno));
        ::_exit(3);
      }
      runBodyAndExit(body);
    }
    int st = 0;
    while (::waitpid(inner, &st, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 4);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st)) << "namespace child died: status " << st;
  ASSERT_EQ(WEXITSTATUS(st), 0) << "failures inside the namespace (see above)";
}

void inNetns(const std::function<void()>& body, bool tmpfsData) {
  NsOptions opt;
  opt.tmpfsData = tmpfsData;
  inNamespaces(body, opt);
}

}  // namespace zelk::test

/*
 * Starts, watches and stops the daemon's child programs, and finds processes through /proc.
 * startChildGID spawns a program and hands the shared Child to a detached waiter thread, which
 * alone reaps it and posts the result into Done. Exited and waitPort only look at that result,
 * while Stop consumes it. reapMu ties reaping, the reaped flag and the result together, so Signal
 * and Stop never act on half of that change. The rest reads pid files, command lines and the
 * kernel's lock table to tell a live daemon or a leftover child from an unrelated process.
 */
#include "controller/core/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "common/dial.h"
#include "common/exec.h"
#include "common/failpoint.h"
#include "common/gostr.h"
#include "controller/core/numbers.h"
#include "controller/core/paths.h"

namespace zelk {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char kDescription[] =
    "Туннель по подпискам для выбранных приложений и групп + обход блокировок ChatGPT, Claude, Gemini, Grok, "
    "Copilot. Без VPN.";

std::string baseName(const std::string& p) {
  // An empty path gives ".", a path without a slash comes back whole, and "/system/bin/xray" gives
  // "xray".
  if (p.empty()) return ".";
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Writes the whole text into an existing file (no create); errors ignored.
void writeExisting(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// The waiter: the only task that reaps the child and fills Done.
void waitChild(ChildRef c) {
  // Waits in two steps: the long wait runs without the lock and leaves the child a zombie, then
  // the short reap runs under it. Holding reapMu for the whole wait would block Signal until the
  // child had ended.
  const pid_t pid = c->Cmd.pid;
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT keeps the ended child uncollected, so its pid stays taken until waitpid below.
    rc = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  Error result;
  // A failed wait is posted as the result too, so that take does not sit out its whole time-out.
  if (rc != 0) result = sysError("waitid", errno);
  // Reaped under the lock: Signal never reaches a pid that is free again.
  // The result goes into Done under the same lock, so Stop never sees a
  // reaped child whose result is still on its way.
  std::lock_guard<std::mutex> lk(c->reapMu);
  if (rc == 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Only exit status 0 leaves the result empty; another status or death by a signal becomes an
    // error text.
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) result = Error(exitStatusText(st));
  }
  c->reaped = true;
  c->Done.put(result);
}

}  // namespace

void ExitSlot::put(Error e) {
  {
    std::lock_guard<std::mutex> lk(m_);
    v_ = std::move(e);
  }
  cv_.notify_all();
}

std::optional<Error> ExitSlot::peek() const {
  std::lock_guard<std::mutex> lk(m_);
  return v_;
}

std::optional<Error> ExitSlot::take(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait_for(lk, wait, [&] { return v_.has_value(); });
  std::optional<Error> out = std::move(v_);
  // Moving from an optional leaves it holding a value, so without the reset peek would go on
  // reporting a result that was already taken.
  v_.reset();
  return out;
}

ExitState Child::Exited() const {
  // After Stop has taken the result this gives done = false again, so false alone does not prove
  // that the child still runs.
  if (auto e = Done.peek()) return {*e, true};
  return {};
}

bool Child::Signal(int sig) {
  if (Cmd.pid <= 0) return false;
  // The lock is held across kill, so the waiter cannot reap the child between the check and the
  // signal.
  std::lock_guard<std::mutex> lk(reapMu);
  if (reaped) return false;
  return ::kill(Cmd.pid, sig) == 0;
}

void Child::Stop() {
  if (Cmd.pid <= 0) return;
  bool resultTaken;
  {
    std::lock_guard<std::mutex> lk(reapMu);
    // The waiter sets reaped and fills Done under this lock, so reaped with an empty slot can only
    // mean that an earlier take got the result. Without this test a second Stop would wait 4 s + 2
    // s for nothing. The lock ends with the block because Signal locks the same mutex.
    resultTaken = reaped && !Done.peek();
  }
  // An ended child whose result was taken already has nothing to wait for.
  if (!resultTaken) {
    Signal(SIGTERM);
    if (!Done.take(4s)) {
      Signal(SIGKILL);
      Done.take(2s);
    }
  }
  ::unlink(runFile(Name + ".pid").c_str());
}

Result<ChildRef> startChildGID(const std::string& name, gid_t gid, const std::string& path,
                               const std::vector<std::string>& args) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {nullptr, Error("не найден " + path)};
  // Only a file without a single execute bit is changed; the chmod result is not checked.
  if ((st.st_mode & 0111) == 0) ::chmod(path.c_str(), 0755);

  std::string logPath = loggingOn() ? logFile(name + ".log") : "/dev/null";
  // /dev/null is opened directly because openAppend accepts regular files only.
  int logFd = loggingOn() ? openAppend(logPath) : ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (logFd < 0) return {nullptr, pathError("open", logPath, errno)};
  static const char kMarker[] = "----- zelkctl: core start -----\n";
  (void)!::write(logFd, kMarker, sizeof kMarker - 1);

  SpawnOptions opt;
  opt.prog = path;
  opt.args = args;
  opt.dir = runDir();
  // Both streams share one descriptor, so output and errors land in one log in the order written,
  // after the marker.
  opt.stdoutFd = logFd;
  opt.stderrFd = logFd;
  opt.env = {"HOME=" + runDir(), "TMPDIR=" + runDir(), "XRAY_LOCATION_ASSET=" + dataFile("assets")};
  opt.gid = gid;
  opt.newGroup = true;
  auto [pid, err] = spawn(opt);
  ::close(logFd);
  if (err) return {nullptr, err};

  auto c = std::make_shared<Child>();
  c->Name = name;
  c->Cmd.path = path;
  c->Cmd.args = args;
  // The pid must be set before the thread starts, as waitChild reads it without a lock. The thread
  // holds its own reference, so the Child outlives an owner that drops it early.
  c->Cmd.pid = pid;
  std::thread(waitChild, c).detach();
  ignoreError(writePid(name + ".pid", pid), "a child's pid file is only a hint");
  return {c, {}};
}

Result<ChildRef> startChild(const std::string& name, const std::string& path, const std::vector<std::string>& args) {
  return startChildGID(name, coreGID, path, args);
}

Error waitPort(std::string_view network, const std::string& address, std::chrono::milliseconds timeout,
               Child* child) {
  (void)network;  // always TCP
  std::string host = address;
  int port = 0;
  // The last colon splits host and port, so "[::1]:9090" gives host "::1" and port 9090 once the
  // brackets are removed.
  if (auto colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string_view p = std::string_view(address).substr(colon + 1);
    std::from_chars(p.data(), p.data() + p.size(), port);
  }
  const auto deadline = Clock::now() + timeout;
  // The deadline is checked only between rounds, so the call can outlast the time-out by one dial
  // and one pause; a zero time-out makes no attempt at all.
  while (Clock::now() < deadline) {
    if (child) {
      // peek leaves the result in place for a later Stop; child may be null, and then only the
      // port is watched.
      if (auto e = child->Done.peek()) return errorf("{} завершился: {}", child->Name, e->str());
    }
    auto [fd, derr] = dialTCP(host, port, 500ms);
    if (!derr) {
      ::close(fd);
      return {};
    }
    std::this_thread::sleep_for(150ms);
  }
  return errorf("порт {} не открылся за {}", address, goDuration(timeout));
}

std::string pidCmdline(pid_t pid) {
  auto [data, err] = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (err) return "";
  // "xray\0run\0" becomes "xray run ", so an argument with a blank inside can no longer be told
  // from two arguments.
  for (char& c : data)
    if (c == '\0') c = ' ';
  return data;
}

pid_t readPid(const std::string& name) {
  auto [data, err] = readFile(runFile(name));
  if (err) return 0;
  std::string s = trimSpace(data);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed text must be a number that fits pid_t: "123\n" gives 123, "123abc" gives 0.
  // A negative number passes here and is turned down by pidAlive.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > INT32_MAX || v < INT32_MIN) return 0;
  return pid_t(v);
}

Error writePid(const std::string& name, pid_t pid) {
  if (ZELK_FAIL_WRITE(name.c_str())) return pathError("write", runFile(name), ENOSPC);
  return writeFilePlain(runFile(name), std::to_string(pid), 0600);
}

bool pidAlive(pid_t pid) {
  // Zero and negative pids must be stopped first, since kill would take them as process groups. A
  // process we may not signal counts as not alive.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie has ended; only its parent has not collected it yet.
  return procState(pid) != 'Z';
}

pid_t flockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  auto [table, err] = readFile("/proc/locks");
  if (err) return 0;
  // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; waiters carry "->".
  for (const std::string& line : split(table, "\n")) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; w.size() < 6 && in >> t;) w.push_back(t);
    // A waiter's "->" shifts its words by one, so w[1] is not "FLOCK" and the line is skipped;
    // shared locks show READ and are skipped as well.
    if (w.size() < 6 || w[1] != "FLOCK" || w[3] != "WRITE") continue;
    std::vector<std::string> id = split(w[5], ":");
    if (id.size() != 3) continue;
    unsigned long maj = 0, min = 0, ino = 0;
    auto num = [](const std::string& t, unsigned long& v, int base) {
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
      return ec == std::errc() && p == t.data() + t.size();
    };
    // Device numbers are hexadecimal and the inode decimal: "fd:01:5678" is major 253, minor 1,
    // inode 5678. The file is matched by these, not by its path.
    if (!num(id[0], maj, 16) || !num(id[1], min, 16) || !num(id[2], ino, 10)) continue;
    if (maj != major(st.st_dev) || min != minor(st.st_dev) || ino != st.st_ino) continue;
    unsigned long pid = 0;
    if (num(w[4], pid, 10) && pid > 0 && pid <= INT32_MAX) return pid_t(pid);
  }
  return 0;
}

namespace {

bool isDaemonProcess(pid_t pid) {
  // pidAlive refuses 0, so daemonPid can pass on a "none found" answer unchecked.
  if (!pidAlive(pid)) return false;
  std::string cmd = pidCmdline(pid);
  return cmd.find("zelkctl") != std::string::npos && cmd.find("daemon") != std::string::npos;
}

}  // namespace

pid_t daemonPid() {
  // The lock is the daemon's own word, whatever became of daemon.pid.
  if (pid_t holder = flockHolder(runFile(kDaemonLock)); isDaemonProcess(holder)) return holder;
  // Reached when the lock names no daemon. The same check applies to this pid, so an old file
  // whose number now belongs to another program gives 0.
  pid_t pid = readPid("daemon.pid");
  return isDaemonProcess(pid) ? pid : 0;
}

void killStrays() {
  const pid_t self = ::getpid();
  const std::string docs[] = {runFile("sing-box.json"), runFile("xray.json"), runFile("router.json")};
  std::vector<ProcRef> strays;
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    pid_t pid = 0;
    std::string_view n(e->d_name);
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), pid);
    // Skips /proc entries that are not numbers, such as "meminfo", and this process itself.
    if (ec != std::errc() || p != n.data() + n.size() || pid <= 0 || pid == self) continue;
    std::string cmd = pidCmdline(pid);
    if (cmd.empty()) continue;
    std::istringstream in(cmd);
    std::vector<std::string> words;
    for (std::string w; words.size() < 2 && in >> w;) words.push_back(w);
    while (words.size() < 2) words.push_back("x");
    auto known = [](const std::string& b) { return b == "sing-box" || b == "xray" || b == "zelkctl"; };
    std::string b0 = baseName(words[0]);
    // The second word counts too, so a core started through another program is still found. A
    // short command line is padded with "x", which matches no known name.
    if (!known(b0) && !known(baseName(words[1]))) continue;
    bool stray = b0 == "zelkctl" && words[1] == "tgws";
    // A known name is not enough: the command line must hold the full path of one of our run
    // documents, so a sing-box running on someone else's configuration is left alone.
    for (const auto& doc : docs) stray = stray || cmd.find(doc) != std::string::npos;
    if (!stray) continue;
    // Pin the process, then make sure the pid still names what was read.
    ProcRef ref(pid);
    if (ref.empty() || pidCmdline(pid) != cmd) continue;
    strays.push_back(std::move(ref));
  }
  ::closedir(d);
  if (strays.empty()) return;

  for (const auto& s : strays) s.signal(SIGTERM);
  // All strays share one 3 s deadline, and the loop ends early once none is alive.
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    bool any = false;
    for (const auto& s : strays) any = any || s.alive();
    if (!any) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& s : strays)
    if (s.alive()) s.signal(SIGKILL);
}

void escapeCgroup() {
  const char* off = std::getenv("ZELK_NO_CGROUP");
  // An empty variable counts as unset. Writing the pid to a cgroup.procs file moves the whole
  // process, and those absent on this system are skipped.
  if (!(off && *off)) {
    std::string self = std::to_string(::getpid());
    for (const char* f : {"/sys/fs/cgroup/cgroup.procs", "/acct/cgroup.procs", "/dev/cpuctl/cgroup.procs",
                          "/dev/cpuset/cgroup.procs", "/dev/memcg/cgroup.procs", "/dev/stune/cgroup.procs",
                          "/dev/blkio/cgroup.procs"})
      writeExisting(f, self);
    // Without the cgroup step (tests, demos) the process stays killable by
    // the host's OOM killer too.
    writeExisting("/proc/self/oom_score_adj", "-1000");
  }
}

void setModuleDescription(std::string_view prefix) {
  std::string path = modDir() + "/module.prop";
  auto [data, err] = readFile(path);
  if (err) return;
  std::string line = "description=" + std::string(prefix) + " " + kDescription;
  std::vector<std::string> lines = split(data, "\n");
  // Each line starting with "description=" is replaced and the others stay as they are; without
  // such a line no description is added.
  for (auto& l : lines)
    if (hasPrefix(l, "description=")) l = line;
  ignoreError(writeFileAtomic(path, join(lines, "\n"), 0644), "the description is cosmetic");
}

}  // namespace zelk

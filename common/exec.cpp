/*
 * Starts programs with fork and exec, waits for them, and runs one to its end while collecting its
 * output. spawn prepares arguments, environment and descriptors before forking; the child then
 * reports any setup failure through a close-on-exec pipe, so end of file without a failure record
 * means the exec went through. run builds on spawn: one poll loop feeds the input, drains the
 * output and watches for exit and deadline, and waitExit finally reaps the child. Until then the
 * exit is only observed, which keeps the pid valid for killing.
 */
#include "common/exec.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/gostr.h"

extern char** environ;

namespace zelk {

namespace {

using Clock = std::chrono::steady_clock;

// What the child reports through the status pipe before it execs.
enum : int {
  kRecPid = 0,      // value: the program's pid (written by a detaching intermediate child)
  kRecFork = 1,     // value: errno of the second fork
  kRecChdir = 2,
  kRecSetup = 3,    // session, group, gid or descriptor setup
  kRecExec = 4,
};

// Two ints are far below PIPE_BUF, so each write is atomic and records from two processes do not
// mix.
struct Record {
  int kind;
  int value;
};

// Resetting to -1 makes a second call on the same variable harmless, which the clean-up paths rely
// on.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Async-signal-safe: write one record, retrying on EINTR.
void report(int fd, int kind, int value) {
  Record r{kind, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return int(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// True when pid has ended (not reaped: WNOWAIT).
bool hasExited(pid_t pid) {
  siginfo_t info;
  // With WNOHANG and a child still running, waitid succeeds without reporting a pid; the zeroed
  // si_pid then compares unequal.
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

int msUntil(Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  if (d < 0) return 0;
  // Adding 1 rounds up, so 0.4 ms left waits 1 ms instead of spinning on zero timeouts. The cap
  // keeps the value within int; callers loop and compute it again.
  return d > 1000000 ? 1000000 : int(d) + 1;
}

// Blocks SIGPIPE for this thread while it writes into a pipe the reader may
// have closed; a SIGPIPE raised meanwhile is consumed on the way out.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending before the guard was not caused by its writes, so the destructor must
    // leave it in place.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      // A zero timeout takes only what is already pending. This has to happen before the old mask
      // returns, or the signal would be delivered.
      struct timespec zero {};
      while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

Result<std::string> lookPath(std::string_view prog) {
  std::string name(prog);
  // A name with a slash is used as given, without checking that it exists; a bad one shows up as
  // an exec error.
  if (name.find('/') != std::string::npos) return {name, {}};
  if (name.empty()) return {"", Error(execNotFoundText(name))};
  const char* pathEnv = std::getenv("PATH");
  for (const auto& dir0 : split(pathEnv ? pathEnv : "", ":")) {
    // An empty PATH element means the current directory: in "/bin::/usr/bin" the middle one yields
    // "./name".
    std::string dir = dir0.empty() ? "." : dir0;
    std::string cand = dir + "/" + name;
    if (!isExecutableFile(cand)) continue;
    // A match in a relative directory ends the search with an error, even if a later directory
    // holds the same name. The path is returned with it.
    if (dir[0] != '/') {
      return {cand, errorf("exec: {}: cannot run executable found relative to current directory",
                           goQuote(name))};
    }
    return {cand, {}};
  }
  return {"", Error(execNotFoundText(name))};
}

Result<pid_t> spawn(const SpawnOptions& opt) {
  std::string path = opt.prog;
  // With execFd the program is run from the descriptor, and path serves only in error texts.
  if (opt.execFd < 0) {
    auto [found, lookErr] = lookPath(opt.prog);
    if (lookErr) return {-1, lookErr};
    path = found;
  }

  // Everything the child needs is prepared here: after fork it only makes
  // system calls.
  std::vector<std::string> argStore;
  argStore.reserve(opt.args.size() + 1);
  argStore.push_back(opt.prog);
  for (const auto& a : opt.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  auto keyOf = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  // An inherited variable is dropped when opt.env has the same key: with "PATH=/x" added,
  // "PATH=/bin" is not copied, so the program sees one PATH.
  for (char** e = opt.cleanEnv ? nullptr : environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool replaced = std::any_of(opt.env.begin(), opt.env.end(),
                                [&](const std::string& add) { return keyOf(add) == keyOf(kv); });
    if (!replaced) envStore.emplace_back(kv);
  }
  for (const auto& add : opt.env) envStore.push_back(add);
  std::vector<char*> envp;
  // Pointers are taken only once the store is complete, since growing the vector could move the
  // strings.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int devnull = -1;
  if (opt.stdinFd < 0 || opt.stdoutFd < 0 || opt.stderrFd < 0) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return {-1, pathError("open", "/dev/null", errno)};
  }
  int src[3] = {opt.stdinFd >= 0 ? opt.stdinFd : devnull, opt.stdoutFd >= 0 ? opt.stdoutFd : devnull,
                opt.stderrFd >= 0 ? opt.stderrFd : devnull};

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    closeFd(devnull);
    return {-1, sysError("pipe2", e)};
  }

  const char* cpath = path.c_str();
  const char* cdir = opt.dir.empty() ? nullptr : opt.dir.c_str();
  const bool hasGid = opt.gid.has_value();
  const gid_t gid = opt.gid.value_or(0);
  const bool hasUid = opt.uid.has_value();
  const uid_t uid = opt.uid.value_or(0);
  const bool hasGroups = opt.groups.has_value();
  std::vector<gid_t> groupList = opt.groups.value_or(std::vector<gid_t>{});
  const int execFd = opt.execFd;
  const bool detach = opt.detach;
  const bool session = opt.newSession;
  const bool group = opt.newGroup;
  const int pdeath = opt.parentDeathSignal;
  const pid_t parentPid = ::getpid();

  // No signal handler may run in the child before the dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);

  pid_t pid = ::fork();
  if (pid == 0) {
    const int wr = status[1];
    if (session) {
      if (::setsid() < 0) {
        report(wr, kRecSetup, errno);
        ::_exit(127);
      }
    }
    if (detach) {
      // The intermediate child reports the program's pid and exits at once, so the program gets a
      // new parent and the caller has nothing to reap.
      pid_t p = ::fork();
      if (p < 0) {
        report(wr, kRecFork, errno);
        ::_exit(127);
      }
      if (p > 0) {
        report(wr, kRecPid, int(p));
        ::_exit(0);
      }
    }
    // Skipped when detaching, because the parent is then the intermediate child, whose exit would
    // trigger the signal.
    if (pdeath > 0 && !detach) {
      if (::prctl(PR_SET_PDEATHSIG, pdeath) != 0) {
        report(wr, kRecSetup, errno);
        ::_exit(127);
      }
      // If the parent died before prctl took effect no signal will come; a changed parent pid
      // reveals that.
      if (::getppid() != parentPid) ::_exit(127);
    }
    // A new session already makes the child a group leader, and setpgid fails for a session
    // leader.
    if (!session && group && ::setpgid(0, 0) != 0) {
      report(wr, kRecSetup, errno);
      ::_exit(127);
    }
    // Raw system calls: the C library's wrappers would try to reach the
    // caller's other threads, which do not exist in this child.
    if (hasGroups && ::syscall(SYS_setgroups, groupList.size(), groupList.data()) != 0) {
      report(wr, kRecSetup, errno);
      ::_exit(127);
    }
    // Groups and gid are set before the uid, because giving up root's uid also gives up the right
    // to change them.
    if (hasGid && ::syscall(SYS_setresgid, gid, gid, gid) != 0) {
      report(wr, kRecSetup, errno);
      ::_exit(127);
    }
    if (hasUid && ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      report(wr, kRecSetup, errno);
      ::_exit(127);
    }
    // Move sources that sit on a standard descriptor they are not meant for
    // out of the way, then put each in place.
    for (int i = 0; i < 3; ++i) {
      // With stdin from 1 and stdout from 0, a plain dup2(1, 0) would destroy the source meant for
      // stdout. Here 1 is first copied to, say, 5 and 0 to 6, and the second loop puts both in
      // place.
      if (src[i] < 3 && src[i] != i) {
        int moved = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
          report(wr, kRecSetup, errno);
          ::_exit(127);
        }
        for (int j = i + 1; j < 3; ++j)
          if (src[j] == src[i]) src[j] = moved;
        src[i] = moved;
      }
    }
    for (int i = 0; i < 3; ++i) {
      // dup2 onto the same number would leave close-on-exec set, so the flag is cleared by hand;
      // real dup2 copies start without it.
      if (src[i] == i) {
        int fl = ::fcntl(i, F_GETFD);
        if (fl < 0 || ::fcntl(i, F_SETFD, fl & ~FD_CLOEXEC) < 0) {
          report(wr, kRecSetup, errno);
          ::_exit(127);
        }
      } else if (::dup2(src[i], i) < 0) {
        report(wr, kRecSetup, errno);
        ::_exit(127);
      }
    }
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    // Descriptors opened by libraries without O_CLOEXEC stay behind too.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    // This precedes the exec, so a relative program path such as "./tool" is resolved from the new
    // directory.
    if (cdir && ::chdir(cdir) != 0) {
      report(wr, kRecChdir, errno);
      ::_exit(127);
    }
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    // Exec resets handlers but keeps ignored signals ignored, hence the explicit defaults. The
    // mask also survives exec, so it is emptied next, after the parent's handlers are gone.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (execFd >= 0) {
      // Must follow the close_range call, which would set close-on-exec again. A script needs the
      // descriptor open, since its interpreter reads it by a /dev/fd path.
      if (::fcntl(execFd, F_SETFD, 0) != 0) {
        report(wr, kRecSetup, errno);
        ::_exit(127);
      }
      ::syscall(SYS_execveat, execFd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    } else {
      ::execve(cpath, argv.data(), envp.data());
    }
    // Reached only when the exec failed.
    report(wr, kRecExec, errno);
    ::_exit(127);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The parent's copy of the write end must go, or the read loop below would not see end of file.
  closeFd(status[1]);
  closeFd(devnull);
  if (pid < 0) {
    closeFd(status[0]);
    return {-1, sysError("fork", forkErr)};
  }

  // The status pipe reaches end of file when the program has exec'd (the
  // write end is close-on-exec) or a child ended.
  pid_t program = detach ? -1 : pid;
  Record fail{-1, 0};
  for (;;) {
    Record r{};
    ssize_t n = ::read(status[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(sizeof r)) break;
    // When detaching, the pid and a failure of the program may arrive in either order, so both are
    // kept until end of file.
    if (r.kind == kRecPid)
      program = pid_t(r.value);
    else
      fail = r;
  }
  closeFd(status[0]);
  if (detach) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (fail.kind >= 0) {
    if (!detach) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    switch (fail.kind) {
      case kRecChdir:
        return {-1, pathError("chdir", opt.dir, fail.value)};
      case kRecFork:
        return {-1, sysError("fork", fail.value)};
      default:
        return {-1, Error("fork/exec " + path + ": " + errnoText(fail.value), fail.value)};
    }
  }
  // Only a detaching spawn gets here, when no pid record arrived; otherwise program is the
  // positive fork result.
  if (program <= 0) return {-1, Error("fork/exec " + path + ": child ended before starting")};
  return {program, {}};
}

// Returns false only when the deadline passes, leaving the child unreaped. If the child was
// already reaped elsewhere, the result is true with status 0.
bool waitExit(pid_t pid, int* status, std::optional<Clock::time_point> deadline) {
  int st = 0;
  if (!deadline) {
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (status) *status = st;
    return true;
  }
  int pfd = openPidfd(pid);
  auto sleepFor = std::chrono::microseconds(500);
  for (;;) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      closeFd(pfd);
      if (status) *status = st;
      return true;
    }
    auto now = Clock::now();
    if (now >= *deadline) {
      closeFd(pfd);
      return false;
    }
    // A pidfd becomes readable when the process ends. Without one, the loop sleeps 0.5, 1, 2, 4,
    // 8, 16 and then 20 ms between checks, cut short at the deadline.
    if (pfd >= 0) {
      struct pollfd p{pfd, POLLIN, 0};
      ::poll(&p, 1, msUntil(*deadline));
    } else {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - now);
      auto d = std::min(sleepFor, left);
      struct timespec ts{time_t(d.count() / 1000000), long(d.count() % 1000000) * 1000};
      ::nanosleep(&ts, nullptr);
      sleepFor = std::min(sleepFor * 2, std::chrono::microseconds(20000));
    }
  }
}

Result<std::string> run(std::chrono::milliseconds timeout, const std::string& prog,
                        const std::vector<std::string>& args, const std::optional<std::string>& input) {
  std::string out;
  int outP[2] = {-1, -1};
  int inP[2] = {-1, -1};
  if (::pipe2(outP, O_CLOEXEC) != 0) return {"", sysError("pipe2", errno)};
  if (input && ::pipe2(inP, O_CLOEXEC) != 0) {
    int e = errno;
    closeFd(outP[0]);
    closeFd(outP[1]);
    return {"", sysError("pipe2", e)};
  }

  SpawnOptions opt;
  opt.prog = prog;
  opt.args = args;
  // Without input this is -1, which spawn turns into /dev/null.
  opt.stdinFd = inP[0];
  opt.stdoutFd = outP[1];
  opt.stderrFd = outP[1];
  auto [pid, err] = spawn(opt);
  // The parent's write end must close, or the output would not reach end of file after the program
  // ends.
  closeFd(outP[1]);
  closeFd(inP[0]);
  if (err) {
    closeFd(outP[0]);
    closeFd(inP[1]);
    return {"", err};
  }

  const bool limited = timeout.count() > 0;
  const auto deadline = Clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
  std::optional<SigpipeGuard> pipeGuard;
  if (input) {
    pipeGuard.emplace();
    ::fcntl(inP[1], F_SETFL, ::fcntl(inP[1], F_GETFL) | O_NONBLOCK);
    // Closing at once gives the program end of file on its input.
    if (input->empty()) closeFd(inP[1]);
  }
  ::fcntl(outP[0], F_SETFL, ::fcntl(outP[0], F_GETFL) | O_NONBLOCK);
  int pfd = openPidfd(pid);

  size_t written = 0;
  bool exited = false;
  bool killed = false;
  // Output still arriving after the program ended comes from something it
  // left running; it is read for at most this long.
  Clock::time_point stragglers{};
  // The negative pid addresses the process group of that number; the second call covers a program
  // that leads no group.
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
  };

  while (outP[0] >= 0) {
    auto now = Clock::now();
    if (limited && !killed && now >= deadline) killGroup();
    if (exited && now >= stragglers) break;

    // The shortest applicable limit wins, and -1 means none. With a deadline 3 s away and no
    // pidfd, wait is 50, so the exit check below still runs regularly.
    int wait = -1;
    if (limited && !killed) wait = msUntil(deadline);
    if (exited) wait = wait < 0 ? msUntil(stragglers) : std::min(wait, msUntil(stragglers));
    if (!exited && pfd < 0) wait = wait < 0 ? 50 : std::min(wait, 50);

    struct pollfd fds[3];
    int n = 0;
    fds[n++] = {outP[0], POLLIN, 0};
    int inIdx = -1, pidIdx = -1;
    if (inP[1] >= 0) {
      inIdx = n;
      fds[n++] = {inP[1], POLLOUT, 0};
    }
    // Left out after the exit, because the pidfd stays readable and poll would return immediately
    // each time.
    if (pfd >= 0 && !exited) {
      pidIdx = n;
      fds[n++] = {pfd, POLLIN, 0};
    }
    int pr = ::poll(fds, nfds_t(n), wait);
    if (pr < 0 && errno != EINTR) break;

    if (pr > 0 && fds[0].revents) {
      char buf[16384];
      for (;;) {
        ssize_t r = ::read(outP[0], buf, sizeof buf);
        if (r > 0) {
          out.append(buf, size_t(r));
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // EAGAIN only means the pipe is empty for now; end of file or another error closes it,
        // which ends the outer loop.
        if (r == 0 || errno != EAGAIN) closeFd(outP[0]);
        break;
      }
    }
    if (inIdx >= 0 && pr > 0 && fds[inIdx].revents) {
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        closeFd(inP[1]);
      } else {
        ssize_t w = ::write(inP[1], input->data() + written, input->size() - written);
        if (w > 0) written += size_t(w);
        // A partial write keeps the pipe open: after 65536 of 100000 bytes, the next round
        // continues at that offset. Closing after the last byte signals end of input.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input->size()) closeFd(inP[1]);
      }
    }
    if (!exited && ((pidIdx >= 0 && pr > 0 && fds[pidIdx].revents) || pfd < 0)) {
      if (hasExited(pid)) {
        exited = true;
        auto now2 = Clock::now();
        if (killed) {
          stragglers = now2 + std::chrono::milliseconds(100);
        } else {
          stragglers = now2 + std::chrono::seconds(2);
          // A program that ends 1 s before the deadline leaves 1 s for late output, not 2.
          if (limited) stragglers = std::min(stragglers, deadline);
        }
      }
    }
  }
  closeFd(outP[0]);
  closeFd(inP[1]);
  closeFd(pfd);

  int st = 0;
  // After a kill the wait has no limit, as the deadline has already passed and SIGKILL cannot be
  // ignored.
  if (!waitExit(pid, &st, limited && !killed ? std::optional(deadline) : std::nullopt)) {
    // The program closed its output but is still running at the deadline.
    killGroup();
    waitExit(pid, &st);
  }
  Error runErr;
  if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) runErr = Error(exitStatusText(st));
  // Output is returned with the error too, so a failing program's messages are not lost.
  return {trimSpace(out), runErr};
}

}  // namespace zelk

/*
 * Runs a child program under a time limit, feeding its input and collecting both output streams in
 * one poll loop, so that a full pipe in one direction does not hold up the others. The loop ends
 * when the child is reaped and its streams are closed, or when waiting longer is pointless; the
 * wait status then becomes the result code. The remaining functions pick a JSON line out of such
 * output, label requests for the log and read small files, with readTrim and countLines built on
 * readSmallFile.
 */
#include "bridge/runcmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/base64.h"
#include "common/exec.h"
#include "common/gostr.h"
#include "common/jsonutil.h"

namespace zelk::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// Setting -1 makes a second close harmless and tells the poll loop that this end is finished.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The cast drops the fraction, so one is added: 1.5 ms left gives 2. Long waits are cut to about a
// minute, so the caller must loop and ask again.
int pollMs(Clock::time_point until) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (d <= 0) return 0;
  return d > 60000 ? 60000 : int(d) + 1;
}

}  // namespace

RunResult runCmd(std::chrono::milliseconds timeout, const std::optional<std::string>& input,
                 const std::string& prog, const std::vector<std::string>& args) {
  // A child that stops reading its input must not kill the bridge: writes
  // into its pipe fail with EPIPE instead (the thread keeps SIGPIPE blocked).
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  RunResult r;
  int outP[2] = {-1, -1}, errP[2] = {-1, -1}, inP[2] = {-1, -1};
  // For failures before a child is running: closes whichever pipe ends exist and puts the error
  // text where standard error would be.
  auto fail = [&](const Error& e) {
    for (int* p : {outP, errP, inP}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    r.code = -1;
    r.err = e.msg();
    return r;
  };
  if (::pipe2(outP, O_CLOEXEC) != 0 || ::pipe2(errP, O_CLOEXEC) != 0) return fail(sysError("pipe2", errno));
  if (input && ::pipe2(inP, O_CLOEXEC) != 0) return fail(sysError("pipe2", errno));
  SpawnOptions so;
  so.prog = prog;
  so.args = args;
  so.stdinFd = input ? inP[0] : -1;
  so.stdoutFd = outP[1];
  so.stderrFd = errP[1];
  so.newGroup = true;
  auto [pid, spawnErr] = spawn(so);
  // The parent must drop its copies of the child's ends. While it held a write end, reading would
  // never reach end of file, and while it held the input's read end, writing would not fail with
  // EPIPE.
  closeFd(outP[1]);
  closeFd(errP[1]);
  closeFd(inP[0]);
  if (spawnErr) return fail(spawnErr);

  // The end of the child is seen through a pidfd where the kernel has them.
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
#endif
  LimitedBuffer out{kMaxCallOut, {}}, err{kMaxCallErr, {}};
  // Room for the largest output up front: growing by doubling would hold two
  // copies at once. Untouched pages of the reservation cost no memory.
  out.data.reserve(kMaxCallOut);
  size_t inOff = 0;
  // Non-blocking, so a child that is slow to read cannot stop the loop from emptying its output.
  // Empty input is closed at once, which gives the child its end of file.
  if (inP[1] >= 0) {
    ::fcntl(inP[1], F_SETFL, O_NONBLOCK);
    if (input->empty()) closeFd(inP[1]);
  }
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  bool reaped = false, killed = false, gaveUp = false;
  int status = 0;
  Clock::time_point drainUntil{};
  std::string chunk(64 << 10, '\0');
  while (outP[0] >= 0 || errP[0] >= 0 || !reaped) {
    if (!reaped) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        // Processes started by the child may still hold its output pipes open, so end of file
        // might not come; from here on the wait is bounded.
        drainUntil = Clock::now() + std::chrono::seconds(2);
        closeFd(inP[1]);
      }
    }
    if (reaped && outP[0] < 0 && errP[0] < 0) break;
    auto now = Clock::now();
    if (!reaped && !killed && now >= deadline) {
      ::kill(pid, SIGKILL);  // not yet reaped: the pid is still ours
      killed = true;
    }
    if (reaped && now >= drainUntil) {
      gaveUp = true;
      break;
    }
    pollfd fds[4];
    int n = 0;
    int idxOut = -1, idxErr = -1, idxIn = -1;
    // Finished streams get no slot, so positions shift between rounds and the idx variables
    // remember them; -1 means not polled.
    if (!reaped && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    if (outP[0] >= 0) fds[idxOut = n++] = {outP[0], POLLIN, 0};
    if (errP[0] >= 0) fds[idxErr = n++] = {errP[0], POLLIN, 0};
    if (inP[1] >= 0) fds[idxIn = n++] = {inP[1], POLLOUT, 0};
    // Without a pidfd the child's end is noticed by polling every 20 ms.
    int slice = pidfd >= 0 ? 60000 : 20;
    // Once the child is killed the deadline lies in the past. Using it still would give a wait of
    // 0 and a busy loop until the child is reaped.
    int wait = reaped ? pollMs(drainUntil) : (killed ? slice : std::min(slice, pollMs(deadline)));
    // Happens without a pidfd when the child has closed its streams but still runs; the empty poll
    // is just a sleep.
    if (n == 0) {
      ::poll(nullptr, 0, wait);
      continue;
    }
    int pr = ::poll(fds, nfds_t(n), wait);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    // One read per stream and round. A hang-up is read too, since data may remain before the end
    // of file. Reading goes on after the buffer is full, so the child does not block on output
    // that is being dropped.
    auto drain = [&](int idx, int& fd, LimitedBuffer& buf) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd, chunk.data(), chunk.size());
      if (k > 0) {
        buf.write(std::string_view(chunk.data(), size_t(k)));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fd);
      }
    };
    drain(idxOut, outP[0], out);
    drain(idxErr, errP[0], err);
    if (idxIn >= 0 && (fds[idxIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = ::write(inP[1], input->data() + inOff, input->size() - inOff);
      if (k > 0) inOff += size_t(k);
      // Closed when all input is written or the child no longer reads; the latter does not fail
      // the call.
      if ((k < 0 && errno != EINTR && errno != EAGAIN) || inOff >= input->size()) closeFd(inP[1]);
    }
  }
  closeFd(outP[0]);
  closeFd(errP[0]);
  closeFd(inP[1]);
  closeFd(pidfd);
  if (!reaped) {
    // Only reached on a poll failure: finish the child off.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  r.out = std::move(out.data);
  r.err = std::move(err.data);
  if (WIFEXITED(status)) {
    r.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Death by signal 9 gives 128 + 9 = 137.
    r.code = gaveUp ? -1 : 128 + WTERMSIG(status);
  } else {
    r.code = -1;
  }
  // Comes last on purpose: a timed-out child reports -1, not the 137 of its SIGKILL.
  if (killed) {
    r.code = -1;
    r.timedOut = true;
  }
  return r;
}

std::optional<std::string> lastJSONLine(std::string_view out) {
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == '\t' || out.back() == ' '))
    out.remove_suffix(1);
  size_t end = out.size();
  while (true) {
    // Searches backwards from just before end. For {"a":1}, a line feed and then done, the first
    // round finds the feed at 7 and rejects "done"; the second has end = 7, finds no feed and
    // returns the first line. Only the braces are checked, the JSON is not parsed.
    size_t nl = end == 0 ? std::string_view::npos : out.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view piece = trimSpaceView(out.substr(begin, end - begin));
    if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') return std::string(piece);
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

std::string peekCmd(std::string_view b64) {
  auto raw = b64DecodeStd(b64);
  if (!raw) return "?";
  auto [v, err] = parseJSON(*raw);
  std::string cmd;
  if (!err) getString(v, "cmd", cmd);
  if (!cmd.empty()) return cmd;
  return std::to_string(raw->size()) + " bytes";
}

std::optional<std::string> readSmallFile(const std::string& path, size_t maxBytes) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before fstat could reject it.
  // The check uses the descriptor, so it concerns the very file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[16384];
  while (data.size() < maxBytes) {
    // The last read is shortened to what is left of maxBytes; a longer file is cut, not refused.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

std::string readTrim(const std::string& path) {
  auto d = readSmallFile(path);
  return d ? trimSpace(*d) : std::string();
}

int countLines(const std::string& path) {
  // Lines beyond the default limit of 1 MiB are not counted.
  auto d = readSmallFile(path);
  if (!d) return 0;
  int n = 0;
  for (const auto& line : split(*d, "\n"))
    if (!trimSpaceView(line).empty()) n++;
  return n;
}

}  // namespace zelk::bridge

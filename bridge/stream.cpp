/*
 * Feeds every "stream" listener from one shared child process. acquire and release count the
 * listeners; the first one makes startLocked spawn the child, and a detached thread in readChild
 * then broadcasts its lines, reaps it and arms the restart timer. mu_ guards the count, the
 * current child, the timers and the back-off, so the methods ending in Locked need it held. The
 * starter thread's queue has its own lock, stMu_.
 */
#include "bridge/stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "bridge/log.h"
#include "bridge/protocol.h"
#include "bridge/server.h"
#include "common/exec.h"
#include "common/gostr.h"
#include "common/jsonutil.h"

namespace zelk::bridge {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxStreamLine = 4u << 20;

std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds ran, std::chrono::nanoseconds backoff) {
  // Short runs that begin with a delay of 2 s give 4, 8, 16 and then 30 s, since 32 is cut.
  if (ran >= 10s) return 2s;
  auto next = backoff * 2;
  return next > 30s ? std::chrono::nanoseconds(30s) : next;
}

bool streamLineData(std::string_view line, std::string_view& data) {
  std::string_view t = trimSpaceView(line);
  if (t.size() < 2 || t.front() != '{') return false;
  // Parsing only validates: the text sent on is the child's own, not a re-encoded value.
  auto [v, err] = parseJSON(t);
  if (err) return false;
  data = t;
  return true;
}

struct StreamMgr::Child {
  pid_t pid = -1;
  int fd = -1;
  Clock::time_point started;
  // Once this is set the system may reuse the pid, so no signal may be sent to it.
  bool reaped = false;  // under the manager's mu
};

StreamMgr::StreamMgr(Server& s, std::chrono::nanoseconds backoff) : s_(s), backoff_(backoff) {
  starter_ = std::thread([this] { starterLoop(); });
}

StreamMgr::~StreamMgr() {
  onStarter({});  // an empty job ends the starter
  if (starter_.joinable()) starter_.join();
}

void StreamMgr::starterLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(stMu_);
      stCv_.wait(lk, [this] { return !stQueue_.empty(); });
      job = std::move(stQueue_.front());
      stQueue_.pop_front();
    }
    if (!job) return;
    job();
  }
}

void StreamMgr::onStarter(const std::function<void()>& fn) {
  if (!fn) {
    std::lock_guard lk(stMu_);
    stQueue_.push_back({});
    stCv_.notify_one();
    return;
  }
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  {
    std::lock_guard lk(stMu_);
    // The job refers to locals of this call, which is sound only because the call waits for done.
    stQueue_.push_back([&] {
      fn();
      // Held across notify_one, so the waiter cannot return and destroy doneCv while it is still
      // in use.
      std::lock_guard dl(doneMu);
      done = true;
      doneCv.notify_one();
    });
  }
  stCv_.notify_one();
  std::unique_lock dl(doneMu);
  doneCv.wait(dl, [&] { return done; });
}

void StreamMgr::acquire() {
  std::lock_guard lk(mu_);
  n_++;
  if (stopT_) {
    stopT_->cancel();
    stopT_.reset();
  }
  // This also cuts a back-off short: the restart timer later finds cmd_ set and does nothing.
  if (!cmd_) startLocked();
}

void StreamMgr::release() {
  std::lock_guard lk(mu_);
  if (n_ > 0) n_--;
  if (n_ != 0 || stopT_) return;
  stopT_ = std::make_unique<asio::steady_timer>(s_.ioc, 5s);
  asio::steady_timer* mine = stopT_.get();
  stopT_->async_wait([this, mine](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lk(mu_);
    // cancel cannot recall a handler that is already queued with success; it ends here when stopT_
    // no longer holds its timer.
    if (stopT_.get() != mine) return;
    stopT_.reset();
    if (n_ == 0 && cmd_) {
      killLocked();
      logf("stream: stopped (no listeners)");
    }
  });
}

bool StreamMgr::running() {
  std::lock_guard lk(mu_);
  return cmd_ != nullptr;
}

void StreamMgr::stopNow() {
  std::lock_guard lk(mu_);
  n_ = 0;
  killLocked();
}

void StreamMgr::killLocked() {
  if (cmd_ && !cmd_->reaped && cmd_->pid > 0) ::kill(-cmd_->pid, SIGKILL);
  // With cmd_ cleared, readChild still reaps the child through its own pointer but arms no
  // restart.
  cmd_.reset();
}

void StreamMgr::startLocked() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    logf("stream: {}", sysError("pipe2", errno));
    return;
  }
  SpawnOptions so;
  so.prog = s_.cfg.modDir + "/bin/zelkctl";
  so.args = {"stream"};
  // The parent closes its copy of this write end after the spawn, or read would never report the
  // end of the output.
  so.stdoutFd = p[1];
  so.newGroup = true;
  so.parentDeathSignal = SIGKILL;
  Result<pid_t> r;
  onStarter([&] { r = spawn(so); });
  ::close(p[1]);
  if (r.err) {
    ::close(p[0]);
    logf("stream: {}", r.err);
    return;
  }
  auto ch = std::make_shared<Child>();
  ch->pid = r.value;
  ch->fd = p[0];
  ch->started = Clock::now();
  cmd_ = ch;
  logf("stream: started (pid {})", ch->pid);
  std::thread([this, ch] { readChild(ch); }).detach();
}

void StreamMgr::readChild(std::shared_ptr<Child> ch) {
  std::string buf;
  buf.reserve(64 << 10);
  size_t scanned = 0;
  char chunk[65536];
  bool tooLong = false;
  for (;;) {
    ssize_t n = ::read(ch->fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start + scanned);
      if (nl == std::string::npos) {
        // Remembers how much of the unfinished line was searched: after 10 bytes without a newline
        // the next search begins at byte 10.
        scanned = buf.size() - start;
        break;
      }
      std::string_view line(buf.data() + start, nl - start);
      if (line.size() > kMaxStreamLine) {
        tooLong = true;
        break;
      }
      std::string_view data;
      if (streamLineData(line, data)) s_.broadcast("stream", eventLine("stream", data));
      start = nl + 1;
      scanned = 0;
    }
    if (tooLong) break;
    buf.erase(0, start);
    // Only an unfinished line is left here; without this limit a child that never writes a newline
    // would grow buf endlessly.
    if (buf.size() > kMaxStreamLine) {
      tooLong = true;
      break;
    }
  }
  if (tooLong) {
    // The child would block on a full pipe once nobody reads: end it first.
    std::lock_guard lk(mu_);
    if (!ch->reaped) ::kill(-ch->pid, SIGKILL);
  }
  ::close(ch->fd);
  // Reaped only under mu_, so a kill of the group never reaches a reused id.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      int st = 0;
      // WNOHANG because mu_ is held: a blocking wait would stall acquire and release until the
      // child exits.
      pid_t w = ::waitpid(ch->pid, &st, WNOHANG);
      if (w == ch->pid || (w < 0 && errno == ECHILD)) {
        ch->reaped = true;
        // The child was stopped on purpose or already replaced, so its end calls for no restart.
        if (cmd_ != ch) return;
        cmd_.reset();
        if (n_ == 0) return;
        backoff_ = nextBackoff(Clock::now() - ch->started, backoff_);
        logf("stream: zelkctl stream ended, again in {}", goDuration(backoff_));
        restartT_ = std::make_unique<asio::steady_timer>(s_.ioc, backoff_);
        asio::steady_timer* mine = restartT_.get();
        restartT_->async_wait([this, mine](const boost::system::error_code& ec) {
          if (ec) return;
          std::lock_guard lk2(mu_);
          if (restartT_.get() != mine) return;
          // Checked again because listeners may have left, or acquire may have started a child,
          // during the delay.
          if (!cmd_ && n_ > 0) startLocked();
        });
        return;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace zelk::bridge

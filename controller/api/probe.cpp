/*
 * Tests DNS and outside access as another Android UID by running a temporary copy of the program
 * under that UID. probeAsUIDURL makes the copy, spawns it with the "probe" arguments and passes
 * the pipe to collect, which gathers the output and reaps the child. On the child's side runProbe
 * performs both tests and prints one JSON object. probeResultToJSON and probeResultFromText are
 * the two ends of that pipe, so their keys must stay in step.
 */
#include "controller/api/probe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/exec.h"
#include "common/gostr.h"
#include "common/netaddr.h"
#include "controller/api/trace.h"
#include "controller/core/selfexe.h"
#include "controller/nodes/endpoints.h"
#include "controller/nodes/net_client.h"
#include "controller/nodes/url.h"
#include "controller/steering/smartdns.h"

namespace zelk {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Android's network groups: inet and net_raw.
constexpr gid_t kInetGroups[] = {3003, 3004};
// One deadline covers both reading the output and waiting for the exit.
constexpr auto kProbeLimit = std::chrono::seconds(40);
constexpr size_t kProbeOutputMax = 64 * 1024;
// How long an exec refused with ETXTBSY is retried (another thread's fork
// may hold a copy of the writer for a moment).
constexpr auto kBusyRetry = std::chrono::milliseconds(1000);

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

// The host part of "ip:port" or "[ip]:port".
std::string serverHost(const std::string& hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    return end == std::string::npos ? "" : hp.substr(1, end - 1);
  }
  size_t colon = hp.rfind(':');
  return colon == std::string::npos ? hp : hp.substr(0, colon);
}

// The probe's own resolution for trace requests: the DNS server's IP (when
// it is a literal address) and the public resolvers, asked at once.
Trace probeFetch(const std::string& dnsServer, const std::string& url) {
  HttpClient cl;
  cl.timeout = milliseconds(10000);
  cl.connectTimeout = milliseconds(10000);
  cl.keepAlive = false;
  auto [u, perr] = parseURL(url);
  std::string host = perr ? "" : u.hostname();
  // A literal address needs no lookup, and a URL that did not parse leaves host empty; both go
  // straight to cfTrace.
  if (!host.empty() && !isIP(host)) {
    std::vector<std::string> servers;
    std::string ip = serverHost(dnsServer);
    if (isIP(ip)) servers.push_back(ip);
    for (const auto& r : endpoints().publicDNS) servers.push_back(r);
    auto [addrs, derr] = firstA(servers, host, milliseconds(4000));
    if (derr || addrs.empty()) {
      Error e = derr ? derr : Error("нет A-записей");
      Trace t;
      // The URL passes through redactURL before it enters the error text, and the system error
      // code is carried along.
      t.err = Error("Get \"" + redactURL(url) + "\": DNS " + host + ": " + e.msg(), e.sys());
      return t;
    }
    cl.fixedHost = host;
    cl.fixedAddrs = {addrs.front()};
  }
  return cfTrace(cl, url);
}

// Setting the descriptor to -1 makes a second call a no-op. collect depends on this: it ends its
// loop on -1 and closes once more afterwards.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Reads the child's output (at most kProbeOutputMax bytes kept) until it
// ends, the limit passes or cancel fires; then kills its group if needed
// and reaps it. Returns the wait status.
int collect(pid_t pid, int outFd, const Cancel& cancel, std::string& out) {
  auto deadline = Clock::now() + kProbeLimit;
  ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
  bool killed = false;
  // The negative PID signals the whole process group; the plain PID still reaches the child if no
  // such group exists.
  auto kill = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
  };
  while (outFd >= 0) {
    if (cancel.cancelled() || Clock::now() >= deadline) {
      kill();
      break;
    }
    struct pollfd fds[2];
    int n = 0;
    fds[n++] = {outFd, POLLIN, 0};
    if (cancel.fd() >= 0) fds[n++] = {cancel.fd(), POLLIN, 0};
    // The cast rounds down, so with 0.4 ms left it gives 0 and poll would spin; adding 1 makes it
    // wait 1 ms.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count() + 1;
    // Without a cancel descriptor the wait is cut to 100 ms so that cancelled() is checked
    // regularly. With one, poll wakes on cancellation and may sleep for the rest of the limit.
    int wait = int(std::min<int64_t>(left, cancel.fd() >= 0 ? 1000000 : 100));
    int pr = ::poll(fds, nfds_t(n), wait);
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0 && fds[0].revents) {
      char buf[16384];
      for (;;) {
        ssize_t r = ::read(outFd, buf, sizeof buf);
        if (r > 0) {
          // Output past the cap is read and dropped, so the child does not block on a full pipe.
          // With 60000 bytes held, a read of 16384 adds just 5536.
          if (out.size() < kProbeOutputMax) out.append(buf, std::min(size_t(r), kProbeOutputMax - out.size()));
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // EAGAIN means the pipe is drained for now and polling goes on. End of output or another
        // error closes the descriptor, which ends the outer loop.
        if (r == 0 || errno != EAGAIN) closeFd(outFd);
        break;
      }
    }
  }
  closeFd(outFd);
  int st = 0;
  // The output is closed; the child (or what it left in its group) may still
  // run: it gets what is left of the limit.
  if (!killed && !waitExit(pid, &st, deadline)) kill();
  // A timeout in the wait above sets killed as well, so both cases arrive here. SIGKILL cannot be
  // caught, and the second wait reaps the child so that it does not stay a zombie.
  if (killed) {
    ::kill(-pid, SIGKILL);
    waitExit(pid, &st);
  }
  // Anything else left in the child's group goes with it.
  ::kill(-pid, SIGKILL);
  return st;
}

}  // namespace

ojson probeResultToJSON(const ProbeResult& r) {
  ojson o = ojson::object();
  o["uid"] = r.uid;
  o["dns_ok"] = r.dns_ok;
  o["dns_ms"] = r.dns_ms;
  if (!r.dns_err.empty()) o["dns_err"] = r.dns_err;
  o["trace_ok"] = r.trace_ok;
  o["trace_ms"] = r.trace_ms;
  if (!r.trace_err.empty()) o["trace_err"] = r.trace_err;
  if (!r.ip.empty()) o["ip"] = r.ip;
  if (!r.loc.empty()) o["loc"] = r.loc;
  return o;
}

Result<ProbeResult> probeResultFromText(const std::string& text) {
  auto [doc, err] = parseJSON(text);
  if (err) return {{}, err};
  ProbeResult r;
  // The text "null" counts as a result with default fields, not as an error; arrays, strings and
  // other kinds are refused below.
  if (doc.is_null()) return {r, {}};
  if (!doc.is_object()) return {{}, Error(fmt::format("json: cannot unmarshal {} into Go value of type ProbeResult", doc.type_name()))};
  getInt(doc, "uid", r.uid);
  getBool(doc, "dns_ok", r.dns_ok);
  getInt(doc, "dns_ms", r.dns_ms);
  getString(doc, "dns_err", r.dns_err);
  getBool(doc, "trace_ok", r.trace_ok);
  getInt(doc, "trace_ms", r.trace_ms);
  getString(doc, "trace_err", r.trace_err);
  getString(doc, "ip", r.ip);
  getString(doc, "loc", r.loc);
  return {r, {}};
}

std::string defaultProbeDNS() {
  const auto& r = endpoints().publicDNS;
  // The fallback also keeps front() from being called on an empty list.
  return joinHostPort(r.empty() ? std::string("1.1.1.1") : r.front(), 53);
}

int runProbe(const std::vector<std::string>& args) {
  ProbeResult r;
  r.uid = ::getuid();
  // An empty first argument counts as missing, so a URL can be given while the server stays at its
  // default.
  std::string dns = !args.empty() && !args[0].empty() ? args[0] : defaultProbeDNS();
  std::string url = args.size() > 1 && hasPrefix(args[1], "https://") ? args[1] : "";

  // The DNS test and the trace fetch are independent.
  auto dnsTest = [&] {
    // This lambda may run on its own thread. It writes to r without a lock, which works because
    // the main thread leaves r alone until the join.
    const auto& urls = endpoints().traceURLs;
    std::string name;
    if (urls.size() > 1) {
      auto [u, perr] = parseURL(urls[1]);
      if (!perr) name = u.hostname();
    }
    auto start = Clock::now();
    Resolver res({dns});
    auto [addrs, err] = res.lookupHost(name, milliseconds(6000));
    r.dns_ms = msSince(start);
    if (err)
      r.dns_err = err.msg();
    else if (addrs.empty())
      r.dns_err = "lookup " + name + ": no such host";
    else
      r.dns_ok = true;
  };
  std::thread dnsThread;
  try {
    dnsThread = std::thread(dnsTest);
  } catch (const std::system_error&) {
    // If no thread can be started, the DNS test runs here before the fetch: slower, with the same
    // fields filled.
    dnsTest();
  }
  auto fetch = [&](const std::string& u) { return probeFetch(dns, u); };
  Trace t = url.empty() ? cfTraceAny(fetch) : fetch(url);
  // The join must come before r is touched again and turned into JSON.
  if (dnsThread.joinable()) dnsThread.join();
  if (t.err) {
    r.trace_err = t.err.msg();
  } else {
    r.trace_ok = true;
    r.trace_ms = t.ms;
    r.ip = t.ip;
    r.loc = t.loc;
  }
  std::string text = dumpJSON(probeResultToJSON(r));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // Failed tests still exit with 0, because they are reported inside the JSON; the exit status is
  // left to describe the run itself.
  return 0;
}

Result<int> createExclusive(const std::string& path, unsigned mode) {
  // O_EXCL refuses a name that already exists, even a symbolic link, so the caller gets a file
  // created by this call. On success the caller owns both the descriptor and the name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
  if (fd < 0) return {-1, pathError("open", path, errno)};
  // open applies the umask: under 077 a mode of 0755 would become 0700, and another UID could not
  // execute the file. fchmod sets the full mode.
  if (::fchmod(fd, mode_t(mode)) != 0) {
    // errno is saved first because close and unlink may overwrite it.
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return {-1, pathError("chmod", path, e)};
  }
  return {fd, {}};
}

Error copyFileFd(int src, int dst, const std::string& dstPath) {
  bool kernel = true;
  for (;;) {
    ssize_t n;
    if (kernel) {
      // Null offsets make the call use and advance both file positions, so if the kernel copy
      // gives up midway the read/write path continues from the same place.
      n = ::copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return pathError("write", dstPath, errno);
      if (n == 0) return {};
      continue;
    }
    char buf[65536];
    n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", dstPath, errno);
    if (n == 0) return {};
    // write may take fewer bytes than asked, so the rest is offered again until the whole block is
    // out.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(dst, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return pathError("write", dstPath, errno);
      off += w;
    }
  }
}

Result<ProbeResult> probeAsUIDURL(int uid, const std::string& dns, const std::string& url, const Cancel& cancel) {
  auto [self, serr] = ownExecutable();
  if (serr) return {{}, serr};
  const char* exeEnv = std::getenv("ZELK_EXE");
  std::string source = exeEnv && *exeEnv ? exeEnv : self;
  const char* dirEnv = std::getenv("ZELK_PROBE_DIR");
  std::string dir = dirEnv && *dirEnv ? dirEnv : "/data/local/tmp";
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The process ID and a nanosecond time make a clash unlikely, and createExclusive turns one into
  // an error instead of reusing the file.
  std::string path = fmt::format("{}/.qrln-probe-{}-{}", dir, ::getpid(),
                                 int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);

  int src = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return {{}, pathError("open", source, errno)};
  struct stat st {};
  if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(src);
    return {{}, pathError("read", source, EISDIR)};
  }
  auto prepFail = [](const Error& e) -> Result<ProbeResult> {
    return {{}, Error("не удалось подготовить проверку: " + e.msg(), e.sys())};
  };
  auto [wfd, cerr] = createExclusive(path, 0755);
  if (cerr) {
    ::close(src);
    return prepFail(cerr);
  }
  // From here on the name goes away on every path: once the run descriptor
  // is held it is not needed any more.
  Error copyErr = copyFileFd(src, wfd, path);
  ::close(src);
  int exe = -1;
  if (!copyErr) {
    // This opens the same file again for reading without looking up its name. A second descriptor
    // is needed because Linux refuses to execute a file that is open for writing, so wfd must be
    // closed before the spawn.
    exe = ::open(fmt::format("/proc/self/fd/{}", wfd).c_str(), O_RDONLY | O_CLOEXEC);
    if (exe < 0) copyErr = pathError("open", path, errno);
  }
  ::close(wfd);
  ::unlink(path.c_str());
  if (copyErr) return prepFail(copyErr);

  int outP[2];
  // O_CLOEXEC keeps the write end out of programs started by other threads; a stray copy there
  // would hold the pipe open and delay the end of output in collect.
  if (::pipe2(outP, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(exe);
    return {{}, Error("проверка не запустилась: " + errnoText(e), e)};
  }
  SpawnOptions opt;
  opt.prog = path;
  opt.args = {"probe", dns};
  if (!url.empty()) opt.args.push_back(url);
  opt.dir = "/";
  opt.cleanEnv = true;
  opt.env = {"PATH=/system/bin"};
  // Tests and diagnostics point outside addresses elsewhere; a child that
  // did not see the same table would measure the real ones.
  if (!endpointsOverride().empty()) opt.env.push_back("ZELK_ENDPOINTS=" + endpointsOverride());
  opt.uid = uid_t(uid);
  opt.gid = gid_t(uid);
  opt.groups = std::vector<gid_t>(std::begin(kInetGroups), std::end(kInetGroups));
  // The name in prog has already been unlinked, so this descriptor is what still leads to the
  // file.
  opt.execFd = exe;
  opt.stdoutFd = outP[1];
  // collect signals the group by the child's PID, which requires the child to lead a group of its
  // own.
  opt.newGroup = true;

  Result<pid_t> sp;
  auto busyUntil = Clock::now() + kBusyRetry;
  for (;;) {
    sp = spawn(opt);
    // Just ETXTBSY is retried, every 20 ms for about a second; success or another error leaves at
    // once. When time runs out or cancel fires, the last error stays in sp.
    if (!sp.err || sp.err.sys() != ETXTBSY || Clock::now() >= busyUntil || cancel.cancelled()) break;
    cancel.sleepFor(milliseconds(20));
  }
  ::close(outP[1]);
  ::close(exe);
  // The parent's write end is closed before collect starts; otherwise the pipe would never report
  // its end and each probe would last until the limit.
  if (sp.err) {
    ::close(outP[0]);
    return {{}, Error("проверка не запустилась: " + sp.err.msg(), sp.err.sys())};
  }
  std::string out;
  int status = collect(sp.value, outP[0], cancel, out);
  bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Output is decoded even after a bad exit or a kill, so a complete result still counts and a
  // cut-off one becomes a decoding error. The exit status is reported just when the child printed
  // nothing.
  if (clean || !out.empty()) {
    auto [r, derr] = probeResultFromText(out);
    if (derr) return {{}, Error("проверка: " + derr.msg())};
    return {r, {}};
  }
  return {{}, Error("проверка не запустилась: " + exitStatusText(status))};
}

Result<ProbeResult> probeAsUID(int uid, const std::string& dns, const Cancel& cancel) {
  return probeAsUIDURL(uid, dns, "", cancel);
}

}  // namespace zelk

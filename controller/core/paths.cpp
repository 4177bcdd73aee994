/*
 * Holds the process-wide directory layout and the file, log and time helpers built on it.
 * initPaths fills one static record, from which dataFile, runFile, logFile and binPath build their
 * names; called before it, they answer with the built-in defaults. The record has no lock, so the
 * paths are to be set before other threads read them, while the logging switch and the zone offset
 * are atomics. Log lines take their stamp from localTm, which uses a fixed offset once
 * initLocalTime has stored one.
 */
#include "controller/core/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/exec.h"
#include "common/gostr.h"

namespace zelk {

namespace {

constexpr const char* kDefaultModDir = "/data/adb/modules/Zelkarn";
constexpr const char* kDefaultDataDir = "/data/adb/Zelkarn";

struct Places {
  std::string mod = kDefaultModDir;
  std::string data = kDefaultDataDir;
  std::string run = std::string(kDefaultDataDir) + "/run";
  std::string log = std::string(kDefaultDataDir) + "/logs";
};

// Built on first use, so the order in which static objects of different files are set up does not
// matter.
Places& places() {
  static Places p;
  return p;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// filepath.Clean-like parent: "/a/b/c" -> "/a/b", "/a" -> "/", "a" -> ".".
std::string parentDir(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t k = s.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  s.resize(k);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Creates missing parents by recursion, ending at a directory that exists, "/" or ".". It reports
// nothing: a failure shows up when something below the path is opened.
void mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;
  std::string parent = parentDir(path);
  if (parent != path && parent != "." && parent != "/") mkdirAll(parent, mode);
  ::mkdir(path.c_str(), mode);
}

// A directory of ours that others may enter or write is closed to them.
void tightenDir(const std::string& path) {
  struct stat st;
  // lstat, so that a link standing in the directory's place is left alone instead of having its
  // target's mode changed.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // 07700 keeps the owner's bits and the set-id and sticky bits: 02755 becomes 02700.
  if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 07700);
}

std::string ownExePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  // Linux appends this to the link once the running program's file has been unlinked; realpath
  // would find no such file with it left on.
  const std::string deleted = " (deleted)";
  if (hasSuffix(exe, deleted)) exe.resize(exe.size() - deleted.size());
  return exe;
}

std::atomic<bool> gLogging{false};
std::string gRole = "cli";

// The fixed zone set by initLocalTime: offset east of UTC in seconds.
std::atomic<bool> gFixedZone{false};
std::atomic<long> gZoneOffset{0};

// Go's strconv.Atoi on a short text; 0 when it does not parse.
int atoiOr0(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return 0;
  int v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // The callers pass two characters, so v stays below 100 and cannot overflow.
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

}  // namespace

// Resolves links, then goes up two levels: /x/mod/bin/prog gives /x/mod. When realpath fails the
// path is used as given; an empty path, or a result of "/" or ".", gives the default directory.
std::string moduleDirFor(const std::string& exePath) {
  std::string exe = exePath;
  if (!exe.empty()) {
    char real[PATH_MAX + 1];
    if (::realpath(exe.c_str(), real)) exe = real;
  }
  std::string mod = exe.empty() ? std::string() : parentDir(parentDir(exe));
  if (mod.empty() || mod == "/" || mod == ".") return kDefaultModDir;
  return mod;
}

// run and log are derived here and nowhere else, so they follow the data directory. References
// returned earlier by modDir() and its siblings show the new values after this call.
void setPaths(std::string modDir, std::string dataDir) {
  Places& p = places();
  p.mod = std::move(modDir);
  p.data = std::move(dataDir);
  p.run = joinPath(p.data, "run");
  p.log = joinPath(p.data, "logs");
}

void initPaths() {
  std::string mod;
  // A variable that is set but empty counts as unset, here and for ZELK_DATA.
  const char* envMod = ::getenv("ZELK_MODDIR");
  if (envMod && *envMod) {
    mod = envMod;
  } else {
    mod = moduleDirFor(ownExePath());
  }
  const char* envData = ::getenv("ZELK_DATA");
  std::string data = (envData && *envData) ? envData : kDefaultDataDir;
  setPaths(mod, data);
  const Places& p = places();
  // The data directory comes first, so it is closed to others before anything is made in it.
  // mkdirAll leaves an existing directory's mode alone, which is why tightenDir follows.
  for (const std::string& d : {p.data, p.run, p.log, joinPath(p.data, "bin")}) {
    mkdirAll(d, 0700);
    tightenDir(d);
  }
}

const std::string& modDir() { return places().mod; }
const std::string& dataDir() { return places().data; }
const std::string& runDir() { return places().run; }
const std::string& logDir() { return places().log; }

std::string dataFile(std::string_view name) { return joinPath(places().data, name); }
std::string runFile(std::string_view name) { return joinPath(places().run, name); }
std::string logFile(std::string_view name) { return joinPath(places().log, name); }

std::string binPath(std::string_view prog) {
  std::string own = joinPath(joinPath(places().data, "bin"), prog);
  struct stat st;
  // The data directory's copy wins over the module's only when it is a regular file with an
  // execute bit; stat follows links, so a link to such a file counts. The fallback below is
  // returned unchecked.
  if (::stat(own.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return own;
  return joinPath(joinPath(places().mod, "bin"), prog);
}

Result<std::string> readFile(const std::string& path) { return readFileCapped(path, kSmallFileCap); }

// Writes in place, with no temporary file and rename, so a failure after the truncation leaves the
// file short. mode matters only when the file is created.
Error writeFilePlain(const std::string& path, std::string_view data, mode_t mode) {
  // No O_TRUNC at the open: only a regular file found there is cut.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("open {}: not a regular file", path), EINVAL);
  }
  Error err;
  if (::ftruncate(fd, 0) != 0) err = pathError("truncate", path, errno);
  if (!err) err = writeAll(fd, data, path);
  // The first error is the one reported; a failed close counts only when all went well before it.
  if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
  return err;
}

int openAppend(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting on
  // a FIFO that has no reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after the close, which may change errno, so the caller finds a reason even when fstat
    // itself succeeded.
    errno = EINVAL;
    return -1;
  }
  // Back to blocking writes: a full pipe is impossible here, a short write
  // on a busy disk is not.
  ::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

namespace {

template <class J, class Parse>
Error readJSONT(const std::string& path, J& dst, Parse parse) {
  auto [data, err] = readFile(path);
  if (err) return err;
  auto [v, perr] = parse(data);
  if (perr) return perr;
  // Reached only when both the read and the parse succeeded; on an error dst keeps its old value.
  dst = std::move(v);
  return {};
}

}  // namespace

Error readJSON(const std::string& path, json& dst) {
  return readJSONT(path, dst, [](std::string_view t) { return parseJSON(t); });
}
Error readJSON(const std::string& path, ojson& dst) {
  return readJSONT(path, dst, [](std::string_view t) { return parseOJSON(t); });
}

Error writeJSON(const std::string& path, const json& v) {
  return writeFileAtomic(path, dumpJSON(v, 2), 0600);
}
Error writeJSON(const std::string& path, const ojson& v) {
  return writeFileAtomic(path, dumpJSON(v, 2), 0600);
}

Result<FileLock> lockFile(std::string_view name, std::chrono::milliseconds timeout) {
  return lockPath(runFile(name), timeout, fmt::format("занято другой операцией ({}), повторите позже", name));
}

// logLine reads gRole without a lock, so the role has to be set before other threads log.
void setLogRole(std::string role) { gRole = std::move(role); }
const std::string& logRole() { return gRole; }
void setLogging(bool on) { gLogging.store(on); }
bool loggingOn() { return gLogging.load(); }

void logLine(std::string_view msg) {
  if (!loggingOn()) return;
  std::string line = fmt::format("{} [{}] {}\n", localStamp(std::chrono::system_clock::now()), gRole, msg);
  std::string path = logFile("zelkctl.log");
  // The line goes out in a single appending write, so that lines of several processes do not
  // overwrite each other. Opening the file for each line also means a removed log is created
  // again.
  int fd = openAppend(path);
  if (fd >= 0) {
    ssize_t w = ::write(fd, line.data(), line.size());
    (void)w;
    ::close(fd);
  }
  // The copy to standard error is made even if the log could not be opened, but not when logging
  // is off.
  const char* verbose = ::getenv("ZELK_VERBOSE");
  if (verbose && *verbose) {
    ssize_t w = ::write(2, line.data(), line.size());
    (void)w;
  }
}

namespace {

bool preadAll(int fd, char* buf, size_t n, off_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    // End of file before n bytes is a failure too, as when the file shrank after its size was
    // taken.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool pwriteAll(int fd, const char* buf, size_t n, off_t off) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = ::pwrite(fd, buf + put, n - put, off + static_cast<off_t>(put));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Cuts a file that has outgrown limit down to roughly its last limit / 2 bytes. This is done in
// place, not by a rename, because a child that holds the log open goes on writing to the same
// inode.
void trimLog(const std::string& path, int64_t limit) {
  if (limit <= 1) return;
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= limit) {
    ::close(fd);
    return;
  }
  const size_t keep = static_cast<size_t>(limit / 2);
  off_t end = st.st_size;
  std::string buf(keep, '\0');
  if (!preadAll(fd, buf.data(), keep, end - static_cast<off_t>(keep))) {
    ::close(fd);
    return;
  }
  // The tail probably begins inside a line, so everything through its first newline is left out.
  // With keep = 10 and a newline at 3, from is 4 and pos is 6. A tail without a newline is kept
  // whole.
  size_t nl = buf.find('\n');
  size_t from = nl == std::string::npos ? 0 : nl + 1;
  off_t pos = static_cast<off_t>(keep - from);
  if (!pwriteAll(fd, buf.data() + from, keep - from, 0)) {
    ::close(fd);
    return;
  }
  // What the children appended meanwhile moves down behind the kept tail.
  // The write position stays below the read position (pos < end), so
  // nothing is overwritten before it was read.
  for (int round = 0; round < 8; round++) {
    // Done when nothing lies past end; the limit on rounds stops a fast writer from holding the
    // loop here.
    if (::fstat(fd, &st) != 0 || st.st_size <= end) break;
    size_t more = static_cast<size_t>(st.st_size - end);
    // buf holds keep bytes; a longer addition is moved over several rounds.
    if (more > keep) more = keep;
    if (!preadAll(fd, buf.data(), more, end) || !pwriteAll(fd, buf.data(), more, pos)) break;
    end += static_cast<off_t>(more);
    pos += static_cast<off_t>(more);
  }
  int rc = ::ftruncate(fd, pos);  // nothing more to do when it fails
  (void)rc;
  ::close(fd);
}

void trimChildLogs() {
  trimLog(logFile("sing-box.log"), 4 << 20);
  trimLog(logFile("xray.log"), 2 << 20);
  trimLog(logFile("router.log"), 2 << 20);
  trimLog(logFile("tgws.log"), 1 << 20);
}

// Looks at no more than the last 256 KiB, so long lines can yield fewer than n, the first of them
// cut at its start. Trailing newlines are dropped, and a file that cannot be read gives "" just
// like an empty one.
std::string tailFile(const std::string& path, int n) {
  constexpr off_t kWindow = 256 * 1024;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  off_t start = st.st_size > kWindow ? st.st_size - kWindow : 0;
  std::string data;
  data.resize(static_cast<size_t>(st.st_size - start));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::pread(fd, data.data() + got, data.size() - got, start + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return "";
    }
    // The file became shorter after fstat, as trimLog can make it; what was read so far is used.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  data.resize(got);
  while (!data.empty() && data.back() == '\n') data.pop_back();
  if (n <= 0) return "";
  // Walk back over n newlines.
  size_t pos = data.size();
  int lines = 0;
  // For "a\nb\nc" and n = 2 the newlines at 3 and 1 are counted, pos becomes 2 and the result is
  // "b\nc". With fewer than n newlines the whole text is returned.
  while (pos > 0) {
    size_t k = data.rfind('\n', pos - 1);
    if (k == std::string::npos) {
      pos = 0;
      break;
    }
    lines++;
    if (lines == n) {
      pos = k + 1;
      break;
    }
    pos = k;
  }
  return data.substr(pos);
}

// Needs the run directory, so initPaths goes first. Without /etc/localtime the offset is asked of
// the date program and cached for three hours, which spares most runs a child process. On failure
// gFixedZone stays off and localTm keeps to localtime_r.
void initLocalTime() {
  if (fileExists("/etc/localtime")) return;
  std::string cache = runFile("tz");
  std::string cand;
  struct stat st;
  if (::stat(cache.c_str(), &st) == 0) {
    time_t age = ::time(nullptr) - st.st_mtime;
    if (age < 3 * 3600) {
      auto [data, err] = readFile(cache);
      if (!err) cand = trimSpace(data);
    }
  }
  // The length of "+0300"; a cache of another length is ignored and date is asked again.
  if (cand.size() != 5) {
    auto [out, err] = run(std::chrono::seconds(3), "date", {"+%z"});
    if (err) return;
    std::string t = trimSpace(out);
    if (t.size() != 5) return;
    ignoreError(writeFilePlain(cache, t, 0600), "the cache only saves a later run of date");
    cand = t;
  }
  int sign = cand[0] == '-' ? -1 : 1;
  int hours = atoiOr0(std::string_view(cand).substr(1, 2));
  int mins = atoiOr0(std::string_view(cand).substr(3, 2));
  // The sign covers hours and minutes alike: "+0530" gives 19800 and "-0330" gives -12600.
  gZoneOffset.store(static_cast<long>(sign) * (hours * 3600L + mins * 60L));
  // Stored after the offset, so a thread that sees the flag also sees the offset belonging to it.
  gFixedZone.store(true);
}

struct tm localTm(time_t t) {
  struct tm out;
  std::memset(&out, 0, sizeof out);
  if (gFixedZone.load()) {
    long off = gZoneOffset.load();
    time_t shifted = t + off;
    ::gmtime_r(&shifted, &out);
    // gmtime_r filled these in for UTC; rfc3339Local reads tm_gmtoff to print the offset.
    out.tm_gmtoff = off;
    out.tm_zone = "local";
  } else {
    ::localtime_r(&t, &out);
  }
  return out;
}

std::string localStamp(std::chrono::system_clock::time_point t) {
  struct tm tm = localTm(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string rfc3339Local(time_t t) {
  struct tm tm = localTm(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, and a negative value would put a minus into both fields; -12600
  // prints as "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

}  // namespace zelk

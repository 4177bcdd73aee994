#include "bridge/webroot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bridge/tarwriter.h"
#include "common/fsutil.h"

namespace zelk::bridge {

namespace {

constexpr std::string_view kBadPath = "bad path";
constexpr std::string_view kNotFileOrTooBig = "not a file or too big";

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

WebEntry::Kind kindOf(mode_t m) {
  if (S_ISDIR(m)) return WebEntry::Kind::Dir;
  if (S_ISREG(m)) return WebEntry::Kind::File;
  return WebEntry::Kind::Other;
}

// The names of one directory (opened without following a link), sorted by
// their bytes. The directory is closed before its children are visited, so
// a deep tree holds one descriptor at a time.
Result<std::vector<std::string>> dirNames(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {{}, pathError("open", path, errno)};
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return {{}, pathError("open", path, e)};
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (!de) break;
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return {{}, pathError("readdirent", path, e)};
  std::sort(names.begin(), names.end());
  return {std::move(names), Error()};
}

Error walkDir(const std::string& path, const std::string& rel, std::vector<WebEntry>& out) {
  auto [names, err] = dirNames(path);
  if (err) return err;
  for (const auto& name : names) {
    std::string p = path + "/" + name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;  // gone or unreadable details: skipped
    WebEntry e;
    e.rel = rel.empty() ? name : rel + "/" + name;
    e.kind = kindOf(st.st_mode);
    e.size = uint64_t(st.st_size);
    e.mtime = st.st_mtim;
    out.push_back(std::move(e));
    if (out.back().kind == WebEntry::Kind::Dir) {
      std::string sub = out.back().rel;
      if (Error err2 = walkDir(p, sub, out)) return err2;
    }
  }
  return Error();
}

// Appends what fd holds up to its end, but never more than limit bytes;
// expect (the size the file claimed) sizes the first read so that a file
// that did not change needs one buffer and one read past its end.
Error appendFd(int fd, std::string& out, size_t expect, size_t limit, const std::string& path) {
  size_t start = out.size(), got = 0;
  size_t room = std::min(limit, std::max<size_t>(expect + 1, 4096));
  out.resize(start + room);
  for (;;) {
    if (got == room) {
      if (room >= limit) break;
      room = std::min(limit, std::max(room * 2, room + (64u << 10)));
      out.resize(start + room);
    }
    ssize_t n = ::read(fd, out.data() + start + got, room - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      out.resize(start + got);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    got += size_t(n);
  }
  out.resize(start + got);
  return Error();
}

int64_t roundedSeconds(const timespec& t) { return int64_t(t.tv_sec) + (t.tv_nsec >= 500000000 ? 1 : 0); }

}  // namespace

Result<std::vector<WebEntry>> walkWebroot(const std::string& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return {{}, pathError("lstat", root, errno)};
  if (!S_ISDIR(st.st_mode)) return {{}, pathError("open", root, ENOTDIR)};
  std::vector<WebEntry> out;
  WebEntry top;
  top.kind = WebEntry::Kind::Dir;
  top.mtime = st.st_mtim;
  out.push_back(std::move(top));
  if (Error err = walkDir(root, "", out)) return {{}, err};
  return {std::move(out), Error()};
}

Result<std::string> webrootList(const std::string& root) {
  auto [entries, err] = walkWebroot(root);
  if (err) return {"", err};
  std::string out;
  for (const auto& e : entries) {
    if (e.kind != WebEntry::Kind::File) continue;
    out += "./";
    out += e.rel;
    out += ' ';
    out += std::to_string(e.size);
    out += ' ';
    out += std::to_string(int64_t(e.mtime.tv_sec));
    out += '\n';
  }
  if (out.empty()) out = "\n";
  return {std::move(out), Error()};
}

Error webrootTarTo(const std::string& root, const ArchiveSink& sink) {
  auto [entries, err] = walkWebroot(root);
  if (err) return err;
  auto nameOf = [](const WebEntry& e) {
    if (e.kind == WebEntry::Kind::Dir) return e.rel.empty() ? std::string("./") : "./" + e.rel + "/";
    return "./" + e.rel;
  };
  uint64_t bound = 1024;
  for (const auto& e : entries) {
    if (e.kind == WebEntry::Kind::Other) continue;
    if (e.kind == WebEntry::Kind::File && e.size > kTarMaxSize) continue;  // skipped below
    bound += tarEntryBound(nameOf(e), e.kind == WebEntry::Kind::File ? e.size : 0);
  }
  if (sink.reserve) sink.reserve(bound);
  // Entries are staged here and handed over once a piece has gathered, so a
  // file's bytes are passed on while they are still in the cache; the stage
  // grows only to the largest file.
  constexpr size_t kPiece = 128u << 10;
  std::string stage;
  stage.reserve(kPiece * 2);
  TarWriter w(stage);
  auto flush = [&](bool all) {
    if (!stage.empty() && (all || stage.size() >= kPiece)) {
      sink.write(stage);
      stage.clear();
    }
  };
  for (const auto& e : entries) {
    std::string name = nameOf(e);
    if (e.kind == WebEntry::Kind::Dir) {
      w.dir(name, roundedSeconds(e.mtime));
      flush(false);
      continue;
    }
    if (e.kind != WebEntry::Kind::File) continue;
    std::string path = root + "/" + e.rel;
    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;  // unreadable: skipped
    // Too large for the archive: skipped like a failed read, without reading it.
    if (uint64_t(st.st_size) > kTarMaxSize) continue;
    TarWriter::Pending p = w.begin(name, roundedSeconds(e.mtime));
    if (Error rerr = appendFd(f.fd, stage, size_t(st.st_size), size_t(kTarMaxSize) + 1, path)) {
      w.drop(p);
      continue;
    }
    // The header is written with the size of what was read: a file that
    // changed since the walk still makes a well-formed entry.
    if (!w.finish(p)) continue;  // too large for the archive: skipped like a failed read
    flush(false);
  }
  w.close();
  flush(true);
  return Error();
}

Result<std::string> webrootTar(const std::string& root) {
  std::string out;
  Error err = webrootTarTo(root, {[&](uint64_t bound) { out.reserve(size_t(bound)); },
                                  [&](std::string_view piece) { out += piece; }});
  if (err) return {"", err};
  return {std::move(out), Error()};
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < segs.size(); k++) {
    if (k > 0) out += '/';
    out += segs[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> readCapped(const std::string& path, size_t cap) {
  auto [out, err] = readFileCapped(path, int64_t(cap));
  // The shared read's refusals (not a regular file, over the cap) are one
  // answer here; failures of open, stat and read keep their own text.
  if (err && (err.sys() == EINVAL || err.sys() == EFBIG)) return {"", Error(std::string(kNotFileOrTooBig))};
  if (err) return {"", err};
  return {std::move(out), Error()};
}

Result<std::string> webrootFile(const std::string& root, std::string_view request) {
  // A NUL would cut the path short at the system call and name another file.
  if (request.find('\0') != std::string_view::npos) return {"", Error(std::string(kBadPath))};
  std::string base = cleanPath(root);
  std::string rel = cleanPath("/" + std::string(request));
  std::string full = cleanPath(base + "/" + rel);
  std::string prefix = base == "/" ? base : base + "/";
  if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) {
    return {"", Error(std::string(kBadPath))};
  }
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return {"", pathError("stat", full, errno)};
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > kWebFileMax) {
    return {"", Error(std::string(kNotFileOrTooBig))};
  }
  return readCapped(full, kWebFileMax);
}

}  // namespace zelk::bridge

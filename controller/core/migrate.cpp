#include "controller/core/migrate.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/gostr.h"
#include "common/staletemps.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "controller/steering/ai.h"
#include "controller/steering/gateways.h"

namespace zelk {

namespace {

// Limits on what is taken from another product's files; a larger file is a
// failed item like an unreadable one.
constexpr int64_t kStoreCap = int64_t(64) << 20;
constexpr int64_t kBinCap = int64_t(256) << 20;
constexpr int64_t kListCap = int64_t(1) << 20;
constexpr int64_t kGatewayFileCap = 4096;

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct CopyResult {
  Error err;
  bool targetFailed = false;  // the source was fine, our write was not
};

// Streams a regular source file of at most cap bytes into a fresh temporary
// file beside dst (never through a link), gives it mode, syncs it and
// renames it over dst (with onlyNew, links it there only when dst does not
// exist). Any failure leaves dst as it was.
CopyResult copyFile(const std::string& src, const std::string& dst, int64_t cap, mode_t mode,
                    bool onlyNew = false) {
  CopyResult res;
  // Non-blocking open: a FIFO or a device is refused below, never waited on.
  int in = ::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    res.err = pathError("open", src, errno);
    return res;
  }
  struct stat st;
  if (::fstat(in, &st) != 0) {
    res.err = pathError("stat", src, errno);
  } else if (!S_ISREG(st.st_mode)) {
    res.err = Error(fmt::format("read {}: not a regular file", src), EINVAL);
  } else if (st.st_size > cap) {
    res.err = Error(fmt::format("read {}: file too large", src), EFBIG);
  }
  if (res.err) {
    ::close(in);
    return res;
  }

  removeStaleTemps(dst);
  std::string tmp = fmt::format("{}.tmp.{}", dst, ::getpid());
  ::unlink(tmp.c_str());  // a leftover of an earlier run with our pid
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    res.err = pathError("open", tmp, errno);
    res.targetFailed = true;
    ::close(in);
    return res;
  }
  char buf[65536];
  int64_t total = 0;
  while (!res.err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      res.err = pathError("read", src, errno);
      break;
    }
    if (n == 0) break;
    total += n;
    if (total > cap) {
      res.err = Error(fmt::format("read {}: file too large", src), EFBIG);
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        res.err = pathError("write", tmp, errno);
        res.targetFailed = true;
        break;
      }
      off += w;
    }
  }
  ::close(in);
  if (!res.err && ::fchmod(out, mode) != 0) {
    res.err = pathError("chmod", tmp, errno);
    res.targetFailed = true;
  }
  if (!res.err && ::fsync(out) != 0) {
    res.err = pathError("sync", tmp, errno);
    res.targetFailed = true;
  }
  if (::close(out) != 0 && !res.err) {
    res.err = pathError("close", tmp, errno);
    res.targetFailed = true;
  }
  if (!res.err) {
    const char* op = onlyNew ? "link" : "rename";
    int rc = onlyNew ? ::link(tmp.c_str(), dst.c_str()) : ::rename(tmp.c_str(), dst.c_str());
    if (rc != 0) {
      int e = errno;
      res.err = Error(fmt::format("{} {} {}: {}", op, tmp, dst, errnoText(e)), e);
      res.targetFailed = true;
    }
  }
  if (res.err || onlyNew) ::unlink(tmp.c_str());
  return res;
}

// Copies src over dst (name: dst within the data directory). A source that
// is missing or refused is skipped. A copy that failed on our side adds its
// line to msgs and returns false: the run then ends before settings.json is
// written, so the next run repeats the import.
bool take(const std::string& src, const std::string& dst, std::string_view name, int64_t cap, mode_t mode,
          std::string& msgs, bool* copied = nullptr) {
  CopyResult r = copyFile(src, dst, cap, mode);
  if (!r.err) {
    if (copied) *copied = true;
    return true;
  }
  if (!r.targetFailed) return true;
  msgs += fmt::format("не удалось перенести {}: {}\n", name, r.err);
  return false;
}

// Every entry of src/bin into the data directory's bin, mode 0755; entries
// that are not regular files or cannot be read are skipped. False (the line
// added to msgs) when a copy failed on our side.
bool copyBin(const std::string& src, std::string& msgs) {
  std::string from = join(src, "bin");
  std::string to = dataFile("bin");
  DIR* d = ::opendir(from.c_str());
  if (!d) return true;
  ::mkdir(to.c_str(), 0700);  // normally there already
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  for (const std::string& name : names) {
    if (!take(join(from, name), join(to, name), "bin/" + name, kBinCap, 0755, msgs)) return false;
  }
  return true;
}

// strings.Fields: the words between runs of white space.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = decodeRune(s, i, &len);
    if (isSpaceRune(r)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The packages of an app list: lines of exactly two words whose first does
// not begin with "#" and whose second is a package name.
std::vector<std::string> listedPackages(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : split(text, "\n")) {
    std::vector<std::string> f = fields(line);
    if (f.size() != 2 || hasPrefix(f[0], "#") || !isPackageName(f[1])) continue;
    out.push_back(f[1]);
  }
  return out;
}

// The IPv4 address of a gateway file's text in dotted form ("" for anything
// else); an IPv4 address written in IPv6 notation counts.
std::string gatewayIPv4(std::string_view text) {
  std::string t = trimSpace(text);
  in_addr a4{};
  if (::inet_pton(AF_INET, t.c_str(), &a4) == 1) return t;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, t.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return "";
  char buf[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf)) return "";
  return buf;
}

// Dorvane: the stores, the programs, then settings.json, loaded as usual.
void fromDorvane(const std::string& src, std::string& msgs) {
  for (const char* name : {"subs.json", "nodes.json", "gateways.json"})
    if (!take(join(src, name), dataFile(name), name, kStoreCap, 0600, msgs)) return;
  if (!copyBin(src, msgs)) return;
  CopyResult cr = copyFile(join(src, "settings.json"), dataFile("settings.json"), kStoreCap, 0600, true);
  if (cr.err && cr.targetFailed) {
    // Without the file the next run repeats the import.
    msgs += fmt::format("не удалось сохранить настройки: {}\n", cr.err);
    return;
  }
  Settings s = loadSettings();
  msgs += fmt::format("перенесены все настройки, подписки и группы из Dorvane (групп: {})\n", s.groups.size());
}

// Halvene's AI apps, failure setting and known gateways, into s and
// gateways.json.
void fromHalvene(const std::string& dir, Settings& s, std::string& msgs) {
  int added = 0;
  if (auto [text, err] = readFileCapped(join(dir, "apps.user.list"), kListCap); !err) {
    for (const std::string& pkg : listedPackages(text)) {
      if (contains(s.ai_apps, pkg) || contains(s.apps, pkg)) continue;
      s.ai_apps.push_back(pkg);
      added++;
    }
  }
  if (auto [text, err] = readFileCapped(join(dir, "install.conf"), kListCap); !err) {
    if (text.find("\nFAIL_MODE=1") != std::string::npos) s.ai_fail_block = true;
  }
  GwState gws;
  int64_t now = static_cast<int64_t>(::time(nullptr));
  for (const AIGroup& g : aiGroups()) {
    std::string id(g.ID);
    auto [text, err] = readFileCapped(join(join(dir, "gateways"), id + ".current"), kGatewayFileCap);
    if (err) continue;
    std::string ip = gatewayIPv4(text);
    if (ip.empty()) continue;
    GwEntry e;
    e.IP = ip;
    e.Source = "Halvene";
    e.Checked = now;
    gws[id] = e;
  }
  if (!gws.empty()) ignoreError(saveGateways(gws), "gateways are searched again when missing");
  msgs += fmt::format("из Halvene: добавлено приложений ИИ: {}, известных шлюзов: {}\n", added, gws.size());
}

// Quorlan (also a fresh installation): the stores and programs, then the
// settings made in memory and written once.
void fromQuorlan(const std::string& root, const std::string& src, std::string& msgs) {
  bool copied = false;
  for (const char* name : {"subs.json", "nodes.json"})
    if (!take(join(src, name), dataFile(name), name, kStoreCap, 0600, msgs, &copied)) return;
  if (!copyBin(src, msgs)) return;
  auto [text, err] = readFileCapped(join(src, "settings.json"), kStoreCap);
  if (!err) copied = true;
  Settings s = settingsFromText(err ? std::string_view() : std::string_view(text));
  if (copied)
    msgs += fmt::format("перенесены подписки, узлы и настройки Quorlan (приложений туннеля: {})\n", s.apps.size());

  std::string halvene = join(root, "data/adb/modules/Halvene");
  if (!fileExists(halvene)) halvene = join(root, "data/adb/modules_update/Halvene");
  if (fileExists(halvene)) fromHalvene(halvene, s, msgs);

  s.autostart = true;
  s.normalize();
  bool existed = false;
  Error werr = createExclusive(dataFile("settings.json"), dumpJSON(settingsToJSON(s), 2), &existed);
  if (!werr && existed) werr = Error("settings.json: создан другим процессом", EEXIST);
  if (werr) msgs += fmt::format("не удалось сохранить настройки: {}\n", werr);
}

}  // namespace

std::string migrateFrom(const std::string& root) {
  std::string msgs;
  if (fileExists(dataFile("settings.json"))) return "настройки Zelkarn уже есть — сохранены\n";
  std::string dorvane = join(root, "data/adb/Dorvane");
  if (fileExists(join(dorvane, "settings.json"))) {
    fromDorvane(dorvane, msgs);
  } else {
    fromQuorlan(root, join(root, "data/adb/quorlan"), msgs);
  }
  return msgs;
}

void migrate() {
  std::string msgs = migrateFrom("/");
  std::fwrite(msgs.data(), 1, msgs.size(), stdout);
}

}  // namespace zelk

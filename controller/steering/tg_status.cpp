#include "controller/steering/tg_status.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/dial.h"
#include "common/exec.h"
#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/steering/uids.h"

namespace zelk {

using namespace std::chrono_literals;

namespace {

bool validSecret(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The stored secret, trimmed, when it is a valid one; "" otherwise.
// *missing tells whether the file does not exist at all.
std::string storedSecret(const std::string& path, bool* missing = nullptr) {
  auto [data, err] = readFile(path);
  if (missing) *missing = isNotExist(err);
  if (err) return "";
  std::string s = trimSpace(data);
  return validSecret(s) ? s : "";
}

std::mutex secretMu;  // one creator at a time in this process

}  // namespace

TgCounters& tgCounters() {
  static TgCounters c;
  return c;
}

bool tgActive(const Settings& s) { return s.tg_ws || s.tg_transparent; }

int tgPort(const Settings& s) { return s.tg_transparent ? portTGTransparent : portTGProxy; }

std::string tgSecret() {
  std::lock_guard<std::mutex> lk(secretMu);
  const std::string path = dataFile("tg.secret");
  bool missing = false;
  if (std::string s = storedSecret(path, &missing); !s.empty()) return s;

  std::string fresh = randHex(16);
  // Decided on the read itself: a file that appears after it is another
  // process's fresh secret and must not be replaced.
  if (missing) {
    bool existed = false;
    Error err = createExclusive(path, fresh + "\n", &existed);
    if (!err && !existed) return fresh;
    if (err) {
      logf("tg.secret: {}", err);
      return fresh;
    }
    // Another process created it meanwhile: use what it stored.
    if (std::string s = storedSecret(path); !s.empty()) return s;
  }
  // A damaged file is replaced as a whole; a reader sees the old or the new one.
  if (Error err = writeFileAtomic(path, fresh + "\n", 0600)) {
    logf("tg.secret: {}", err);
    return fresh;
  }
  if (std::string s = storedSecret(path); !s.empty()) return s;
  return fresh;
}

std::string tgLink() {
  return fmt::format("tg://proxy?server=127.0.0.1&port={}&secret=dd{}", portTGProxy, tgSecret());
}

json tgStats(const TgCounters& c, bool transparent, int64_t t) {
  json j = json::object();
  j["active"] = c.active.load();
  j["ws"] = c.ws.load();
  j["tcp"] = c.tcp.load();
  j["ws_proxy"] = c.ws_proxy.load();
  j["ws_auto"] = c.ws_auto.load();
  j["pass"] = c.pass.load();
  j["fail"] = c.fail.load();
  j["up"] = c.up.load();
  j["down"] = c.down.load();
  j["transparent"] = transparent;
  j["t"] = t;
  return j;
}

void tgWriteStats(bool transparent) {
  for (;;) {
    ignoreError(writeJSON(runFile("tgws.json"), tgStats(tgCounters(), transparent, int64_t(std::time(nullptr)))),
                "the next turn writes the totals again");
    std::this_thread::sleep_for(5s);
  }
}

bool tgListening(int port) {
  auto [fd, err] = dialTCP("127.0.0.1", port, 500ms);
  if (err) return false;
  ::close(fd);
  return true;
}

json tgInfo(const Settings& s) {
  json j = json::object();
  j["ws"] = s.tg_ws;
  j["transparent"] = s.tg_transparent;
  j["link"] = tgLink();
  j["port"] = portTGProxy;
  json stats;  // null
  json doc;
  if (!readJSON(runFile("tgws.json"), doc) && doc.is_object()) stats = std::move(doc);
  j["stats"] = std::move(stats);
  auto ids = packageUIDs();
  json installed = json::array();
  for (const auto& pkg : s.tg_apps)
    if (ids.count(pkg)) installed.push_back(pkg);
  j["installed"] = std::move(installed);
  j["running"] = tgActive(s) && tgListening(tgPort(s));
  return j;
}

Error tgOpen(const std::string& pkg) {
  std::vector<std::string> args{"start", "-a", "android.intent.action.VIEW", "-d", tgLink()};
  if (!pkg.empty() && isPackageName(pkg)) {
    args.push_back("-p");
    args.push_back(pkg);
  }
  auto [out, err] = run(15s, "am", args);
  if (err || out.find("Error") != std::string::npos)
    return errorf("не удалось открыть Telegram: {}", trimSpace(out));
  return {};
}

}  // namespace zelk

/*
 * Builds the app list by joining the installed packages, the selection in the settings and the
 * package manager's list of user-installed packages. That last list travels as raw text through
 * the cache and is parsed by userPackages, which also decides whether an answer is usable at all.
 */
#include "controller/api/apps.h"

#include <algorithm>
#include <mutex>

#include "common/exec.h"
#include "common/gostr.h"
#include "controller/core/daemon_state.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "controller/steering/uids.h"

namespace zelk {

using namespace std::chrono_literals;

namespace {

constexpr const char* kCache = "pkg3.cache";

bool hasPackageLine(const std::string& answer) { return !userPackages(answer).empty(); }

// One package manager's answer, "" when it lists no package.
std::string ask(const char* tool, const std::vector<std::string>& args) {
  std::string out = run(30s, tool, args).value;  // the output counts whatever the status
  return hasPackageLine(out) ? out : "";
}

}  // namespace

ojson appInfoToJSON(const AppInfo& a) {
  ojson o = ojson::object();
  o["pkg"] = a.pkg;
  o["uid"] = a.uid;
  o["system"] = a.system;
  o["selected"] = a.selected;
  return o;
}

std::set<std::string> userPackages(const std::string& answer) {
  std::set<std::string> out;
  for (const auto& raw : split(answer, "\n")) {
    std::string line = trimSpace(raw);
    if (!hasPrefix(line, "package:")) continue;
    std::string name = trimSpace(std::string_view(line).substr(8));
    if (!name.empty()) out.insert(std::move(name));
  }
  return out;
}

std::string thirdPartyPackages() {
  // Taken before the package manager is asked: if the stamp changes meanwhile, the answer is
  // stored under the old one and the next call asks again.
  int64_t stamp = packagesStamp();
  // A zero stamp becomes empty text, which turns off both reading and writing the cache.
  std::string stampText = stamp != 0 ? std::to_string(stamp) : "";
  if (!stampText.empty()) {
    auto [cache, err] = readFile(runFile(kCache));
    size_t nl = cache.find('\n');
    // The whole first line must equal the stamp: for stamp 170, a first line of 17 or 1700 is a
    // miss.
    if (!err && nl != std::string::npos && nl > 0 && cache.compare(0, nl, stampText) == 0) {
      std::string rest = cache.substr(nl + 1);
      if (hasPackageLine(rest)) return rest;
    }
  }
  std::string answer = ask("cmd", {"package", "list", "packages", "-3"});
  if (answer.empty()) answer = ask("pm", {"list", "packages", "-3"});
  if (!answer.empty() && !stampText.empty()) {
    // Batch members may ask at the same time; one writer at a time here, and
    // the atomic replace keeps readers in other processes whole.
    static std::mutex mu;
    std::lock_guard lk(mu);
    ignoreError(writeFileAtomic(runFile(kCache), stampText + "\n" + answer, 0600), "a cache that fails is no error");
  }
  return answer;
}

std::vector<AppInfo> buildAppList(const std::map<std::string, int>& installed,
                                  const std::vector<std::string>& selected, const std::set<std::string>& user) {
  std::set<std::string> sel(selected.begin(), selected.end());
  std::vector<AppInfo> out;
  // Without a user list nothing is marked as system; otherwise a failed query would mark every
  // installed app.
  for (const auto& [pkg, id] : installed)
    out.push_back({pkg, id, !user.empty() && !user.count(pkg), sel.count(pkg) > 0});
  std::set<std::string> gone;
  // A missing package selected twice still gives one row, because gone.insert succeeds only the
  // first time.
  for (const auto& pkg : selected)
    if (!installed.count(pkg) && gone.insert(pkg).second) out.push_back({pkg, -1, false, true});
  // Each package name occurs once in out, so the name settles every tie and the order is the same
  // on each call.
  std::sort(out.begin(), out.end(), [](const AppInfo& a, const AppInfo& b) {
    if (a.selected != b.selected) return a.selected;
    if (a.system != b.system) return !a.system;
    return a.pkg < b.pkg;
  });
  return out;
}

std::vector<AppInfo> listApps() {
  Settings s = loadSettings();
  std::map<std::string, int> installed = packageUIDs();
  return buildAppList(installed, s.apps, userPackages(thirdPartyPackages()));
}

}  // namespace zelk

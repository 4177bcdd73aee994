#include "controller/api/reload.h"

#include <signal.h>

#include "controller/core/control.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "controller/nodes/coreprobe.h"

namespace zelk {

using namespace std::chrono_literals;

void reloadIfRunning() {
  if (daemonPid() <= 0) return;
  if (Error err = cliSignal(SIGUSR2, 90s)) logf("reload after change failed: {}", err);
}

std::map<std::string, std::string> loadTags() {
  std::map<std::string, std::string> tags;
  json j;
  if (readJSON(runFile("tags.json"), j) || !j.is_object()) return tags;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.value().is_string()) tags.emplace(it.key(), it.value().get<std::string>());
  return tags;
}

Error applySelection(const Settings& s) {
  std::map<std::string, std::string> tags = loadTags();
  std::string target = "auto";
  if (s.selected_node != "auto") {
    auto it = tags.find(s.selected_node);
    // A node the running configuration does not carry needs a new one.
    if (it == tags.end()) return cliSignal(SIGUSR2, 90s);
    target = it->second;
  }
  Error err = clashSelect(target, s);
  if (!err) return {};
  // "auto" may be missing from the running configuration: any node is better
  // than none; the smallest ID keeps the choice the same every time.
  if (target == "auto" && !tags.empty()) return clashSelect(tags.begin()->second, s);
  return errorf("не удалось переключить узел: {}", err);
}

}  // namespace zelk

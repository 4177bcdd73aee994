/*
 * Converts the daemon's state record to and from JSON in the run directory, and derives the
 * settings the daemon acts on from the stored ones. Reading is tolerant: missing or malformed data
 * falls back to zero values, so a reader gets a usable record either way. The stored settings pass
 * through a cut that empties the tunnel's app lists when it is off or paused, and the node check
 * then judges that reduced copy. Two small helpers supply a package-list timestamp and a short
 * excerpt from a child's log.
 */
#include "controller/core/daemon_state.h"

#include <sys/stat.h>

#include <chrono>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/core/vpn.h"
#include "controller/steering/ai.h"
#include "controller/steering/tg_status.h"
#include "controller/steering/uids.h"

namespace zelk {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t unixNanoNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// This key list also decides what stateFromJSON accepts, so a flag not named here is lost on
// reading.
ojson zeroCapsJSON() {
  ojson c = ojson::object();
  for (const char* k : {"tproxy4", "tproxy6", "nat6", "owner", "ip6tables", "restore_wait"}) c[k] = false;
  return c;
}

ojson stateToJSON(const State& s) {
  ojson o = ojson::object();
  o["phase"] = s.phase;
  o["since"] = s.since;
  o["started_at"] = s.started_at;
  o["mode"] = s.mode;
  o["error"] = s.error;
  o["warning"] = s.warning;
  o["v6"] = s.v6;
  o["uids"] = s.uids;
  o["restarts"] = s.restarts;
  o["xray_nodes"] = s.xray_nodes;
  o["gen"] = s.gen;
  o["reload_error"] = s.reload_error;
  o["rules_on"] = s.rules_on;
  o["check"] = s.check;
  o["check_ok"] = s.check_ok;
  o["check_at"] = s.check_at;
  // A record whose caps were never filled in is still written with the full set of flags.
  o["caps"] = s.caps.is_object() ? s.caps : zeroCapsJSON();
  o["daemon_pid"] = s.daemon_pid;
  o["ai_uids"] = s.ai_uids;
  o["ai_route"] = s.ai_route;
  // From here on, a key is written only when it is set; an absent key reads back as the default.
  if (s.udp_broken) o["udp_broken"] = true;
  if (s.net_idle) o["net_idle"] = true;
  if (!s.net_dev.empty()) o["net_dev"] = s.net_dev;
  if (s.fake_ip) o["fake_ip"] = true;
  return o;
}

// Starts from defaults and overlays whatever can be read, so one bad field does not spoil the
// rest.
State stateFromJSON(const json& obj) {
  State s;
  if (!obj.is_object()) return s;
  getString(obj, "phase", s.phase);
  getInt(obj, "since", s.since);
  getInt(obj, "started_at", s.started_at);
  getString(obj, "mode", s.mode);
  getString(obj, "error", s.error);
  getString(obj, "warning", s.warning);
  getString(obj, "v6", s.v6);
  getInt(obj, "uids", s.uids);
  getInt(obj, "restarts", s.restarts);
  getInt(obj, "xray_nodes", s.xray_nodes);
  getInt(obj, "gen", s.gen);
  getString(obj, "reload_error", s.reload_error);
  getBool(obj, "rules_on", s.rules_on);
  getString(obj, "check", s.check);
  getBool(obj, "check_ok", s.check_ok);
  getInt(obj, "check_at", s.check_at);
  s.caps = zeroCapsJSON();
  if (auto it = obj.find("caps"); it != obj.end() && it->is_object()) {
    // Walks the known flags rather than the input: {"tproxy4": true, "other": true} sets tproxy4,
    // ignores other and leaves the remaining flags false.
    for (auto& [k, v] : s.caps.items()) {
      bool b = false;
      if (getBool(*it, k.c_str(), b)) v = b;
    }
  }
  getInt(obj, "daemon_pid", s.daemon_pid);
  getInt(obj, "ai_uids", s.ai_uids);
  getString(obj, "ai_route", s.ai_route);
  getBool(obj, "udp_broken", s.udp_broken);
  getBool(obj, "net_idle", s.net_idle);
  getString(obj, "net_dev", s.net_dev);
  getBool(obj, "fake_ip", s.fake_ip);
  return s;
}

State readState() {
  json doc;
  // readJSON returns an error, so the true branch is the failure.
  if (readJSON(runFile("state.json"), doc)) {
    State s;
    s.caps = zeroCapsJSON();
    return s;
  }
  return stateFromJSON(doc);
}

Error writeState(const State& s) { return writeJSON(runFile("state.json"), stateToJSON(s)); }

// Works on its own copy. A pause also turns tunnel_on off, so later code sees a paused tunnel and
// a disabled one alike. The whitelist mode matters: with empty lists it selects nothing, whereas
// any other mode counts as having apps in fullAppsSelected. Groups are emptied but not removed, so
// their number and order stay the same.
Settings cutTunnelPart(Settings s, bool vpnPausedNow) {
  bool cut = !s.tunnel_on || (s.vpn_pause && vpnPausedNow);
  if (!cut) return s;
  s.tunnel_on = false;
  s.app_mode = "whitelist";
  s.apps.clear();
  for (auto& g : s.groups) g.apps.clear();
  return s;
}

// Reads the store anew on each call, which is how a reload picks up changes.
Settings effectiveSettings() {
  Settings s = loadSettings();
  // The marker is asked only when it can matter.
  bool paused = s.tunnel_on && s.vpn_pause && vpnPaused();
  return cutTunnelPart(std::move(s), paused);
}

// A mode other than "whitelist" counts even with an empty app list.
bool fullAppsSelected(const Settings& s) {
  if (s.app_mode != "whitelist" || !s.apps.empty()) return true;
  for (const auto& g : s.groups)
    if (!g.apps.empty()) return true;
  return false;
}

// With zero nodes the daemon may still run for the AI route or Telegram alone, provided no app
// needs the tunnel. AI on with one tunnel app gives the longer message, which suggests removing
// the apps.
Error needNodesError(size_t n, const Settings& s) {
  if (n > 0) return {};
  bool ai = aiActive(s);
  if ((ai || tgActive(s)) && !fullAppsSelected(s)) return {};
  if (ai)
    return Error(
        "нет узлов: добавьте подписку или ссылку (без узлов работает только обход ИИ — уберите "
        "приложения туннеля)");
  return Error("нет узлов: добавьте подписку или ссылку");
}

int64_t packagesStamp() {
  struct stat st {};
  if (::stat(packagesListPath().c_str(), &st) != 0) return 0;
  // Seconds are scaled and the fraction added, so 5 s and 7 ns give 5000000007; two changes within
  // one second can still differ.
  return int64_t(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Looks at the last 40 lines only. If the start marker has already scrolled out of them, the whole
// excerpt is used.
std::string lastLogLine(const std::string& name) {
  std::string text = tailFile(logFile(name), 40);
  static const std::string marker = "----- zelkctl: core start -----";
  // Searching from the end skips output of earlier runs that share the log.
  if (auto pos = text.rfind(marker); pos != std::string::npos) text = text.substr(pos + marker.size());
  text = trimSpace(text);
  if (text.empty()) return "";
  std::vector<std::string> lines = split(text, "\n");
  // Four lines a, b, c, d come out as "— b | c | d".
  if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
  std::string out = trimSpace(join(lines, " | "));
  if (out.empty()) return "";
  return "— " + out;
}

}  // namespace zelk

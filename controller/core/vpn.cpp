/*
 * Pauses the daemon's tunnel while another VPN interface is up, and switches single parts of the
 * daemon on and off. Processes share this state through the stored settings and a marker file in
 * the run directory. The watch pass compares the marker with the interface it finds and acts when
 * the two disagree. Code that ends a pause removes the marker before it calls resumeAfterVPN,
 * because effective settings leave the tunnel out while the marker exists.
 */
#include "controller/core/vpn.h"

#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "common/gostr.h"
#include "controller/core/control.h"
#include "controller/core/daemon_state.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "controller/steering/ai.h"
#include "controller/steering/tg_status.h"

namespace zelk {

using namespace std::chrono_literals;

namespace {

// *ok turns true once the file opens, so a failed read gives "" with *ok set; interfaceUp
// therefore tests for empty text as well. At most 256 bytes are returned.
std::string readSmall(const std::string& path, bool* ok) {
  *ok = false;
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return "";
  char buf[256];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  *ok = true;
  return std::string(buf, n);
}

// "flags" of an interface, read as hexadecimal with an optional "0x".
bool interfaceUp(const std::string& name) {
  bool ok = false;
  std::string t = trimSpace(readSmall("/sys/class/net/" + name + "/flags", &ok));
  if (!ok) return false;
  if (hasPrefix(t, "0x") || hasPrefix(t, "0X")) t = t.substr(2);
  if (t.empty()) return false;
  unsigned long long v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + unsigned(d);
  }
  // Bit 0 is IFF_UP: "0x1003" becomes 4099, which is odd, so the interface counts as up.
  return v & 1;
}


bool somethingBesidesTunnel(const Settings& s) { return aiActive(s) || tgActive(s); }

}  // namespace

std::string vpnInterface() {
  DIR* d = ::opendir("/sys/class/net");
  if (!d) return "";
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the choice repeatable when several interfaces are up.
  // Names compare by bytes, so "tun10" comes before "tun2".
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (n == "zelk0") continue;
    if (!hasPrefix(n, "tun") && !hasPrefix(n, "ppp") && !hasPrefix(n, "wg")) continue;
    if (interfaceUp(n)) return n;
  }
  return "";
}

bool vpnPaused() { return ::access(runFile("vpn_paused").c_str(), F_OK) == 0; }

void setVPNPaused(bool on) {
  std::string p = runFile("vpn_paused");
  if (!on) {
    ::unlink(p.c_str());
    return;
  }
  ignoreError(writeFilePlain(p, rfc3339Local(std::time(nullptr)), 0600), "the marker's content is only a note");
}

void resumeAfterVPN(const Settings& s) {
  if (daemonPid() > 0) {
    ignoreError(cliSignal(SIGUSR1, 60s), "the daemon logs the reload it gets; a missed one waits for the next turn");
    return;
  }
  // s has to be the stored settings, not the effective ones, or a tunnel masked by the pause would
  // look switched off and stay down.
  if (s.tunnel_on) {
    if (Error err = cliStart()) logf("запуск после VPN: {}", err.str());
  }
}

void vpnWatch() {
  Settings s = loadSettings();
  setLogging(s.logging);
  std::string iface = vpnInterface();
  bool marker = vpnPaused();
  // Turning the setting off during a pause ends the pause at once, even with the other VPN still
  // up.
  if (!s.vpn_pause) {
    if (marker) {
      setVPNPaused(false);
      resumeAfterVPN(s);
    }
    return;
  }
  if (!iface.empty()) {
    if (marker) return;
    logf("VPN включён ({}) — туннель на паузе, обход ИИ работает", iface);
    setVPNPaused(true);
    if (daemonPid() <= 0) return;
    if (somethingBesidesTunnel(s)) {
      ignoreError(cliSignal(SIGUSR1, 60s), "the daemon logs the reload it gets; a missed one waits for the next turn");
      return;
    }
    ignoreError(cliStop(), "the stop logs its own failures");
    // Written again after the stop, so the pause holds whatever the stop did to the marker.
    setVPNPaused(true);
    setModuleDescription("[⏸ пауза: включён VPN]");
    return;
  }
  if (marker) {
    logf("VPN выключен — туннель снова работает");
    setVPNPaused(false);
    resumeAfterVPN(s);
  }
}

Error setPart(const std::string& part, bool on) {
  auto [lock, lerr] = lockFile("store.lock", 20s);
  if (lerr) return lerr;
  Settings s = loadSettings();
  if (part == "tunnel") {
    s.tunnel_on = on;
  } else if (part == "ai") {
    s.ai_enabled = on;
    if (on) s.ai_hidden = false;
  } else if (part == "aifeature") {
    s.ai_enabled = on;
    s.ai_hidden = !on;
  } else if (part == "tg") {
    s.tg_ws = on;
  } else if (part == "tgtrans") {
    s.tg_transparent = on;
  } else {
    lock.Unlock();
    return errorf("неизвестная часть {}", goQuote(part));
  }
  Error serr = saveSettings(s);
  // Released before the daemon is signalled, started or stopped, so that other writers of the
  // settings need not wait for it.
  lock.Unlock();
  if (serr) return serr;

  // Read anew because s holds what is stored: during a pause s.tunnel_on can be true while
  // e.tunnel_on is false, and the daemon has to follow e.
  Settings e = effectiveSettings();
  bool wanted = e.tunnel_on || aiActive(e) || tgActive(e);
  bool running = daemonPid() > 0;
  if (running && wanted) return cliSignal(SIGUSR1, 90s);
  if (!running && wanted) return cliStart();
  if (!running) {
    if (s.tunnel_on && vpnPaused()) return cliStart();
    return {};
  }
  // Noted before the stop and put back after it, so a pause outlives the stop while the stored
  // tunnel is on.
  bool marker = vpnPaused();
  Error err = cliStop();
  if (marker && s.tunnel_on) setVPNPaused(true);
  return err;
}

Result<std::string> toggleTunnel() {
  // A tunnel stored as on with no daemon running counts as off, so the toggle then starts it.
  bool off = loadSettings().tunnel_on && daemonPid() > 0;
  if (Error err = setPart("tunnel", !off)) return {"", err};
  return {off ? "туннель выключен" : "туннель включён", {}};
}

}  // namespace zelk

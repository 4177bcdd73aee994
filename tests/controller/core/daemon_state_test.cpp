// state.json records, effective settings, the "no nodes" decision, the last
// log lines of a child, and the small text functions of the daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/gostr.h"
#include "common/jsonutil.h"
#include "controller/core/daemon.h"
#include "controller/core/daemon_state.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "controller/core/vpn.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::TempDir;

// Points the process's directories at fresh temporary ones.
struct Dirs {
  // Declared ahead of the constructor's work: both directories exist before setPaths and mkdir use
  // them, and they must outlive all file access in the test.
  TempDir data, mod;
  Dirs() {
    setPaths(mod.path, data.path);
    ::mkdir(runDir().c_str(), 0700);
    ::mkdir(logDir().c_str(), 0700);
  }
};

// The first part compares the complete key list, so a missing, extra or reordered key fails.
// udp_broken, net_idle, net_dev and fake_ip are not in it, because at their defaults they are left
// out; the second part sets them and finds them.
TEST(DaemonState, KeysInOrderAndOptionalKeysLeftOut) {
  State s;
  s.phase = "running";
  s.caps = zeroCapsJSON();
  ojson o = stateToJSON(s);
  std::vector<std::string> keys;
  for (auto& [k, v] : o.items()) keys.push_back(k);
  std::vector<std::string> want = {"phase",    "since",      "started_at", "mode",     "error",
                                   "warning",  "v6",         "uids",       "restarts", "xray_nodes",
                                   "gen",      "reload_error", "rules_on", "check",    "check_ok",
                                   "check_at", "caps",       "daemon_pid", "ai_uids",  "ai_route"};
  EXPECT_EQ(keys, want);

  s.udp_broken = s.net_idle = s.fake_ip = true;
  s.net_dev = "wlan0";
  o = stateToJSON(s);
  EXPECT_EQ(o["udp_broken"], true);
  EXPECT_EQ(o["net_idle"], true);
  EXPECT_EQ(o["net_dev"], "wlan0");
  EXPECT_EQ(o["fake_ip"], true);
  EXPECT_EQ(dumpJSON(o["caps"]),
            R"({"tproxy4":false,"tproxy6":false,"nat6":false,"owner":false,"ip6tables":false,"restore_wait":false})");
}

TEST(DaemonState, ReadStateRoundTripAndDamagedFiles) {
  Dirs d;
  State s;
  s.phase = "running";
  // Larger than 2^53, so the number would lose its last digits if it passed through a double on
  // the way to the file or back.
  s.gen = 1765000000123456789;
  s.reload_error = "ошибка";
  s.rules_on = true;
  s.caps = zeroCapsJSON();
  s.caps["owner"] = true;
  ASSERT_FALSE(writeState(s));
  std::string text = test::readFileOr(runFile("state.json"));
  // The file is indented by two spaces and has no newline at its end.
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"phase\": \"running\""), std::string::npos);
  State r = readState();
  EXPECT_EQ(r.phase, "running");
  EXPECT_EQ(r.gen, s.gen);
  EXPECT_EQ(r.reload_error, "ошибка");
  EXPECT_TRUE(r.rules_on);
  EXPECT_EQ(r.caps["owner"], true);

  // An empty file, cut-off JSON, an array instead of an object, and fields of the wrong type. None
  // of them may raise an error: each reads as a default state with an empty phase and gen 0, as a
  // missing file does.
  for (std::string broken : {"", "{", "[1,2]", "{\"phase\": 5, \"gen\": \"x\"}"}) {
    test::writeFileOrDie(runFile("state.json"), broken);
    State z = readState();
    EXPECT_EQ(z.phase, "") << broken;
    EXPECT_EQ(z.gen, 0) << broken;
  }
  ::unlink(runFile("state.json").c_str());
  EXPECT_EQ(readState().phase, "");
}

// Tunnel on, "global" mode, an app of its own and a group with an app, so that each thing
// cutTunnelPart takes away differs visibly from what was there before.
Settings tunnelSettings() {
  Settings s = defaultSettings();
  s.tunnel_on = true;
  s.app_mode = "global";
  s.apps = {"com.a"};
  AppGroup g;
  g.id = "g1";
  g.name = "Work";
  g.apps = {"com.b"};
  g.nodes = {"n1"};
  s.groups = {g};
  return s;
}

// The tunnel part is cut when the tunnel is off, or when vpn_pause is set and the pause marker is
// present. The marker alone or the setting alone changes nothing.
TEST(DaemonState, CutTunnelPart) {
  struct Case {
    const char* name;
    bool tunnelOn, vpnPause, paused, cut;
  } cases[] = {
      {"tunnel off", false, false, false, true},
      {"tunnel on", true, false, false, false},
      {"paused for a VPN", true, true, true, true},
      {"marker ignored without vpn_pause", true, false, true, false},
      {"vpn_pause without a pause", true, true, false, false},
  };
  for (const auto& c : cases) {
    Settings s = tunnelSettings();
    s.tunnel_on = c.tunnelOn;
    s.vpn_pause = c.vpnPause;
    Settings e = cutTunnelPart(s, c.paused);
    if (c.cut) {
      EXPECT_FALSE(e.tunnel_on) << c.name;
      // Whitelist mode with no apps selects nobody, whereas leaving "global" in place would not
      // express that.
      EXPECT_EQ(e.app_mode, "whitelist") << c.name;
      EXPECT_TRUE(e.apps.empty()) << c.name;
      ASSERT_EQ(e.groups.size(), 1u) << c.name;
      EXPECT_TRUE(e.groups[0].apps.empty()) << c.name;
      // Groups keep their place, name and nodes and lose only their apps.
      EXPECT_EQ(e.groups[0].nodes, std::vector<std::string>{"n1"}) << c.name;
      EXPECT_EQ(e.groups[0].name, "Work") << c.name;
    } else {
      EXPECT_TRUE(e.tunnel_on) << c.name;
      EXPECT_EQ(e.app_mode, "global") << c.name;
      EXPECT_EQ(e.apps.size(), 1u) << c.name;
    }
  }
}

TEST(DaemonState, EffectiveSettingsHonoursThePauseMarkerAndNeverWrites) {
  Dirs d;
  Settings s = tunnelSettings();
  // Without this setting the marker set below would be ignored and the tunnel would stay on.
  s.vpn_pause = true;
  s.settings_version = 6;  // current, so loading does not upgrade and save
  ASSERT_FALSE(saveSettings(s));
  // Taken before the pause, so the later comparison shows that the cut exists only in the returned
  // copy and the user's stored choice survives.
  std::string before = test::readFileOr(dataFile("settings.json"));
  EXPECT_TRUE(effectiveSettings().tunnel_on);
  setVPNPaused(true);
  EXPECT_TRUE(vpnPaused());
  Settings e = effectiveSettings();
  EXPECT_FALSE(e.tunnel_on);
  EXPECT_EQ(e.app_mode, "whitelist");
  EXPECT_EQ(test::readFileOr(dataFile("settings.json")), before);
  // The marker holds the time it was set (RFC 3339).
  std::string mark = test::readFileOr(runFile("vpn_paused"));
  // The shortest RFC 3339 time, YYYY-MM-DDTHH:MM:SSZ, has 20 characters, with the T at index 10.
  EXPECT_EQ(mark.size() >= 20, true) << mark;
  EXPECT_EQ(mark[10], 'T') << mark;
  setVPNPaused(false);
  EXPECT_FALSE(vpnPaused());
}

// With no nodes, a tunnel app or the lack of any other work is an error, while AI or the relay on
// its own may run. The long message, which suggests removing the tunnel apps, is expected for AI
// with a tunnel app; the relay with one gets the short message.
TEST(DaemonState, NeedNodesError) {
  const std::string shortMsg = "нет узлов: добавьте подписку или ссылку";
  const std::string longMsg =
      "нет узлов: добавьте подписку или ссылку (без узлов работает только обход ИИ — уберите приложения "
      "туннеля)";
  struct Case {
    const char* name;
    size_t n;
    bool ai, tg, app;
    std::string want;
  } cases[] = {
      {"nodes present", 1, false, false, true, ""},
      {"AI only, no apps", 0, true, false, false, ""},
      {"AI with a tunnel app", 0, true, false, true, longMsg},
      {"relay with a tunnel app", 0, false, true, true, shortMsg},
      {"relay, no apps", 0, false, true, false, ""},
      {"nothing needs nodes", 0, false, false, false, shortMsg},
  };
  for (const auto& c : cases) {
    Settings s = defaultSettings();
    s.app_mode = "whitelist";
    s.ai_enabled = c.ai;
    // The remaining AI, Telegram and group settings are pinned, so that only the three flags of
    // the row decide the outcome.
    s.ai_hidden = false;
    s.ai_services = c.ai ? std::vector<std::string>{"chatgpt"} : std::vector<std::string>{};
    s.ai_domains.clear();
    s.tg_ws = c.tg;
    s.tg_transparent = false;
    s.apps = c.app ? std::vector<std::string>{"com.a"} : std::vector<std::string>{};
    s.groups.clear();
    Error e = needNodesError(c.n, s);
    EXPECT_EQ(e ? e.msg() : "", c.want) << c.name;
  }
}

// In whitelist mode something must be listed, either directly or in a group, and a group without
// apps doesn't count. Blacklist mode counts as a selection even with an empty list.
TEST(DaemonState, FullAppsSelected) {
  Settings s = defaultSettings();
  s.app_mode = "whitelist";
  s.apps.clear();
  s.groups.clear();
  EXPECT_FALSE(fullAppsSelected(s));
  s.app_mode = "blacklist";
  EXPECT_TRUE(fullAppsSelected(s));
  s.app_mode = "whitelist";
  AppGroup g;
  g.id = "g";
  s.groups = {g};
  EXPECT_FALSE(fullAppsSelected(s));
  s.groups[0].apps = {"com.x"};
  EXPECT_TRUE(fullAppsSelected(s));
}

TEST(DaemonState, PackagesStamp) {
  TempDir t;
  std::string list = t.file("packages.list");
  ::setenv("ZELK_PKGLIST", list.c_str(), 1);
  // Zero stands for a list that doesn't exist; once the file is written the stamp is positive.
  EXPECT_EQ(packagesStamp(), 0);
  test::writeFileOrDie(list, "com.a 10001 0 /data/user/0/com.a default 3003\n");
  EXPECT_GT(packagesStamp(), 0);
  ::unsetenv("ZELK_PKGLIST");
}

// At most the last three lines after the last start marker are joined, so output of an earlier run
// isn't blamed on this one. For a to e after the marker that gives "— c | d | e". Without a marker
// the whole log is used.
TEST(DaemonState, LastLogLine) {
  Dirs d;
  const std::string marker = "----- zelkctl: core start -----\n";
  struct Case {
    const char* name;
    std::string log;
    std::string want;
  } cases[] = {
      {"missing log", "\x01", ""},
      {"marker with nothing after it", "old line\n" + marker, ""},
      {"five lines after the marker", "old\n" + marker + "a\nb\nc\nd\ne\n", "— c | d | e"},
      {"only lines of the last start (inner blanks kept)", marker + "first run\n" + marker + "x\n  y  \n", "— x |   y"},
      {"no marker", "l1\nl2\n", "— l1 | l2"},
  };
  for (const auto& c : cases) {
    ::unlink(logFile("sing-box.log").c_str());
    // "\x01" means no file at all, which an empty string couldn't express, as that would be
    // written out as an empty log.
    if (c.log != "\x01") test::writeFileOrDie(logFile("sing-box.log"), c.log);
    EXPECT_EQ(lastLogLine("sing-box.log"), c.want) << c.name;
  }
}

// Error lines are picked from the output, trimmed and joined, keeping the last four. The error's
// own text is used only when no line matches. "start failed" is picked and "FAILED upper" is not,
// so that word is matched by case.
TEST(DaemonText, CleanCoreErr) {
  std::string six;
  // An unrelated line follows each error, so picking the last four lines of output instead of the
  // last four errors would be noticed.
  for (int i = 1; i <= 6; ++i) six += "ERROR line " + std::to_string(i) + "\ninfo\n";
  // Each repetition takes 13 bytes, six two-byte letters and a blank, so the loop stops at 54
  // repetitions or 702 bytes, beyond the 600-byte limit checked below.
  std::string longCyr;
  while (longCyr.size() < 700) longCyr += "ошибка ";
  struct Case {
    const char* name;
    std::string out;
    Error err;
    std::string want;
  } cases[] = {
      {"last four of six", six, Error("exit status 1"),
       "ERROR line 3 | ERROR line 4 | ERROR line 5 | ERROR line 6"},
      {"fatal and failed", "a\nFATAL[0000] bad\n  start failed  \nFAILED upper\n", Error("x"),
       "FATAL[0000] bad | start failed"},
      {"no matching line", "nothing here", Error("exit status 1"), "exit status 1"},
      {"nothing at all", "", Error(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanCoreErr(c.out, c.err), c.want) << c.name;

  std::string cut = cleanCoreErr("", Error("error: " + longCyr));
  ASSERT_TRUE(hasSuffix(cut, "…"));
  // The ellipsis comes on top of the limit, so its three UTF-8 bytes are removed before measuring.
  std::string body = cut.substr(0, cut.size() - std::string("…").size());
  EXPECT_LE(body.size(), 600u);
  // The cut may fall one byte short of 600, because it must not split a two-byte letter.
  EXPECT_GE(body.size(), 599u);
  EXPECT_TRUE(validUTF8(cut)) << "cut inside a character";
}

// The owner match is checked before the mode, so its absence fails even "tun". An explicit
// "tproxy" without kernel support is an error, while "auto" quietly falls back to "redirect".
TEST(DaemonText, ChooseMode) {
  struct Case {
    const char* name;
    bool owner, tproxy;
    const char* proxyMode;
    std::string want, err;
  } cases[] = {
      {"no owner match", false, true, "auto", "",
       "iptables не поддерживает owner-match (-m owner) — выборочная маршрутизация невозможна"},
      {"no owner match, tun", false, true, "tun", "",
       "iptables не поддерживает owner-match (-m owner) — выборочная маршрутизация невозможна"},
      {"tun", true, true, "tun", "tun", ""},
      {"redirect without tproxy", true, false, "redirect", "redirect", ""},
      {"tproxy without ability", true, false, "tproxy", "",
       "ядро не поддерживает TPROXY; выберите режим «Авто» или «REDIRECT»"},
      {"tproxy", true, true, "tproxy", "tproxy", ""},
      {"auto with tproxy", true, true, "auto", "tproxy", ""},
      {"auto without tproxy", true, false, "auto", "redirect", ""},
  };
  for (const auto& c : cases) {
    Caps caps;
    caps.Owner = c.owner;
    caps.TProxy4 = c.tproxy;
    Settings s = defaultSettings();
    s.proxy_mode = c.proxyMode;
    auto [m, err] = chooseMode(caps, s);
    // On failure the mode must be empty as well, not only the error set.
    EXPECT_EQ(m, c.want) << c.name;
    EXPECT_EQ(err ? err.msg() : "", c.err) << c.name;
  }
}

// Plans a and b hold the same uids, with 10002 moved to the other group; a and c hold the same uid
// lists under swapped indexes. Both differences must change the key, or a new assignment would
// look like the old one.
TEST(DaemonText, PlansKeyChangesWithIndexOrUIDs) {
  std::vector<GroupPlan> a = {{0, {10001, 10002}}, {1, {}}};
  std::vector<GroupPlan> b = {{0, {10001}}, {1, {10002}}};
  std::vector<GroupPlan> c = {{1, {10001, 10002}}, {0, {}}};
  EXPECT_NE(plansKeyOf(a), plansKeyOf(b));
  EXPECT_NE(plansKeyOf(a), plansKeyOf(c));
  // A separately built equal vector gives the same key, so the key rests on content alone.
  EXPECT_EQ(plansKeyOf(a), plansKeyOf(std::vector<GroupPlan>{{0, {10001, 10002}}, {1, {}}}));
}

}  // namespace
}  // namespace zelk

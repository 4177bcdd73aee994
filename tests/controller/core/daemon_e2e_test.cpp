// End-to-end runs of the daemon with the built zelkctl, the stand-in cores
// and the real iptables, each inside a private network + mount namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "daemon_sandbox.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

// Looks at the phase alone. A test that also needs a new pid or installed rules has to check those
// separately.
bool running(const Sandbox& sb) { return sb.state().phase == "running"; }

// Private network, mount and pid namespaces: the daemon's search for stray
// processes sees only this test's processes, and nothing outlives the test.
void inSandboxNs(const std::function<void()>& body) {
  NsOptions o;
  o.ownPids = true;
  inNamespaces(body, o);
}

TEST(DaemonE2E, StartRunsSupervisedCoresAndStopLeavesNothing) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    addDefaultRoute();
    Sandbox sb;
    auto r = sb.ctl({"start"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_TRUE(hasPrefix(r.out, "Zelkarn 3.0.1: ● работает\n")) << r.out;

    // The state is read with no wait, so start must return only once the daemon has settled. This
    // snapshot is kept: its gen is compared again after the second daemon has run.
    State st = sb.state();
    EXPECT_EQ(st.phase, "running");
    EXPECT_TRUE(st.rules_on);
    EXPECT_EQ(st.error, "");
    EXPECT_GT(st.started_at, 0);
    EXPECT_GT(st.gen, 0);
    EXPECT_EQ(st.uids, 1);
    EXPECT_EQ(st.xray_nodes, 0);
    // Which of the two modes comes out is left open. A start with the sandbox's settings must not
    // end up in tun, though.
    EXPECT_TRUE(st.mode == "tproxy" || st.mode == "redirect") << st.mode;
    EXPECT_EQ(st.caps["owner"], true);
    pid_t dpid = sb.pidFile("daemon.pid");
    EXPECT_EQ(st.daemon_pid, dpid);
    EXPECT_TRUE(procAlive(dpid));

    // The core: its pid file, gid 23333, its command line, its log marker.
    pid_t core = sb.pidFile("sing-box.pid");
    ASSERT_TRUE(procAlive(core));
    EXPECT_EQ(procGid(core), 23333);
    std::string runs = readFileOr(sb.data.file("bin/runs.log"));
    EXPECT_NE(runs.find(std::to_string(core) + " sing-box run -c " + sb.run("sing-box.json") + " -D " +
                        sb.data.path + "/run --disable-color"),
              std::string::npos)
        << runs;
    EXPECT_TRUE(hasPrefix(readFileOr(sb.log("sing-box.log")), "----- zelkctl: core start -----\n"));
    // With xray_nodes at 0 there is nothing for xray to carry, so only sing-box may run.
    EXPECT_FALSE(procAlive(sb.pidFile("xray.pid")));
    // The fallback "none" tells a missing file from an empty one: the document written for the
    // check must be gone, not just emptied.
    EXPECT_EQ(readFileOr(sb.run("sing-box.check.json"), "none"), "none");
    EXPECT_NE(readFileOr(sb.log("zelkctl.log")).find("[daemon] running: mode="), std::string::npos);

    // Module status: only the description line changed.
    std::string prop = readFileOr(sb.mod.file("module.prop"));
    std::string want = kModuleProp;
    // 20 is the length of "description=old text": 12 characters up to and including the equals
    // sign and 8 for the text. The rest of module.prop has to match byte for byte.
    want.replace(want.find("description=old text"), 20,
                 "description=[✅ работает] Туннель по подпискам для выбранных приложений и групп + обход "
                 "блокировок ChatGPT, Claude, Gemini, Grok, Copilot. Без VPN.");
    EXPECT_EQ(prop, want);

    // Rules for real: the app's connection reaches the stand-in core.
    EXPECT_NE(iptablesSave().find("ZELK_"), std::string::npos);
    std::string body = curlAs(kAppUID, "http://203.0.113.10/x");
    EXPECT_TRUE(hasPrefix(body, "fakecore sing-box ")) << body;
    EXPECT_NE(body.find("203.0.113.10:80"), std::string::npos) << body;
    // Another uid is not steered.
    EXPECT_EQ(curlAs(10999, "http://203.0.113.10/x"), "");

    // A second daemon gives way at once and touches nothing.
    auto second = sb.ctl({"daemon"}, 20);
    // Giving way counts as success, so a caller that starts a daemon twice sees no error. The pid
    // file and gen must still be those of the first daemon.
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(sb.pidFile("daemon.pid"), dpid);
    EXPECT_EQ(sb.state().gen, st.gen);
    EXPECT_NE(readFileOr(sb.log("zelkctl.log")).find("daemon already running (pid " + std::to_string(dpid) + ")"),
              std::string::npos);

    // start again: nothing new is spawned.
    r = sb.ctl({"start"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(sb.pidFile("daemon.pid"), dpid);

    r = sb.ctl({"stop"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(hasPrefix(r.out, "Zelkarn 3.0.1: ■ остановлен\n")) << r.out;
    st = sb.state();
    EXPECT_EQ(st.phase, "stopped");
    EXPECT_FALSE(st.rules_on);
    EXPECT_EQ(st.error, "");
    // The pid file must be removed, not left empty. The two checks after it therefore use dpid and
    // core as read before the stop, since the files no longer name them.
    EXPECT_EQ(readFileOr(sb.run("daemon.pid"), "none"), "none");
    EXPECT_FALSE(procAlive(dpid));
    EXPECT_FALSE(procAlive(core));
    EXPECT_EQ(iptablesSave().find("ZELK_"), std::string::npos);
    EXPECT_EQ(iptablesSave(true).find("ZELK_"), std::string::npos);
    EXPECT_TRUE(hasPrefix(sb.description(), "[⏹ остановлен] ")) << sb.description();

    // Nothing is left to remove after the stop, and cleanup must still succeed.
    r = sb.ctl({"cleanup"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "очищено\n");
  });
}

TEST(DaemonE2E, RejectedConfigurationEndsWithError) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    sb.coreFaults(R"({"sing-box": {"check_error": "outbound[0]: unknown field \"bogus\""}})");
    auto r = sb.ctl({"start"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Ошибка: sing-box отклонил конфигурацию: FATAL[0000] outbound[0]: unknown field \"bogus\"\n");
    State st = sb.state();
    EXPECT_EQ(st.phase, "error");
    // The state holds the bare message. The "Ошибка: " prefix and the line break belong to the
    // command's output only.
    EXPECT_EQ(st.error, "sing-box отклонил конфигурацию: FATAL[0000] outbound[0]: unknown field \"bogus\"");
    EXPECT_FALSE(st.rules_on);
    // A start that fails at the check leaves no daemon behind to try again: its pid file is gone
    // and the phase stays at "error" for later readers.
    EXPECT_EQ(readFileOr(sb.run("daemon.pid"), "none"), "none");
    EXPECT_EQ(readFileOr(sb.run("sing-box.check.json"), "none"), "none");
    EXPECT_TRUE(hasPrefix(sb.description(), "[❌ ошибка запуска] ")) << sb.description();
    EXPECT_EQ(iptablesSave().find("ZELK_"), std::string::npos);
  });
}

TEST(DaemonE2E, CrashedCoreIsRestartedWithRulesPerKillSwitch) {
  ZELK_REQUIRE_ROOT();
  // Each value gets its own namespaces and its own sandbox, so rules or processes of the first run
  // cannot make the second one pass.
  for (bool killSwitch : {false, true}) {
    SCOPED_TRACE(killSwitch ? "kill switch on" : "kill switch off");
    inSandboxNs([killSwitch] {
      Sandbox sb([&](Settings& s) { s.kill_switch = killSwitch; });
      auto r = sb.ctl({"start"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      int64_t gen = sb.state().gen;
      pid_t core = sb.pidFile("sing-box.pid");
      // A pid of 0 or below would make kill reach the test's own process group or more, so the
      // test ends here if the pid file gave no usable number.
      ASSERT_GT(core, 0);
      ::kill(core, SIGKILL);
      // Kept outside the lambda so that the checks below look at the very snapshot that ended the
      // wait. A second read could already find the core running again.
      State seen;
      ASSERT_TRUE(waitFor(
          [&] {
            seen = sb.state();
            return seen.phase == "restarting";
          },
          30s));
      // The restart is counted when the crash is handled, not when the new core is up: it is 1
      // here and still 1 once the phase is "running".
      EXPECT_EQ(seen.restarts, 1);
      EXPECT_TRUE(hasPrefix(seen.error, "sing-box завершился (signal: killed) ")) << seen.error;
      // Without the kill switch the rules go and the apps connect directly while the core is down.
      // With it they stay, so the apps have no connection rather than an unprotected one.
      EXPECT_EQ(seen.rules_on, killSwitch);
      // Looks for jumps into the daemon's chains, not for the chains themselves, because a chain
      // that nothing jumps to steers no traffic.
      bool hooked = iptablesSave().find("-j ZELK_") != std::string::npos;
      EXPECT_EQ(hooked, killSwitch);
      EXPECT_TRUE(hasPrefix(sb.description(), "[⚠️ перезапуск ядра] "));

      ASSERT_TRUE(waitFor([&] { return running(sb); }, 60s));
      State st = sb.state();
      EXPECT_EQ(st.restarts, 1);
      EXPECT_TRUE(st.rules_on);
      EXPECT_EQ(st.gen, gen) << "a core restart does not renew gen";
      // The pid file has to follow the restart, since stop and the later checks find the core
      // through it.
      pid_t again = sb.pidFile("sing-box.pid");
      EXPECT_NE(again, core);
      EXPECT_TRUE(procAlive(again));
      // The state says "running" just before the line is written.
      EXPECT_TRUE(waitFor(
          [&] { return readFileOr(sb.log("zelkctl.log")).find("[daemon] core restarted") != std::string::npos; },
          10s));
      std::string log = readFileOr(sb.log("zelkctl.log"));
      EXPECT_NE(log.find("[daemon] sing-box завершился (signal: killed)"), std::string::npos) << log;
      EXPECT_NE(log.find("[daemon] core restarted"), std::string::npos) << log;
      EXPECT_TRUE(hasPrefix(sb.description(), "[✅ работает] "));
    });
  }
}

TEST(DaemonE2E, LightReloadKeepsTheCoreAndRejectedFullReloadKeepsItRunning) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    pid_t core = sb.pidFile("sing-box.pid");
    pid_t dpid = sb.pidFile("daemon.pid");
    int64_t gen = sb.state().gen;

    // A light setting: same core, new gen.
    sb.saveSettingsWith([](Settings& s) { s.direct_domains = {"example.org"}; });
    ::kill(dpid, SIGUSR1);
    // A signal brings no answer, so a changed gen is the sign that the reload was carried out.
    // That is why gen is read before the signal is sent.
    ASSERT_TRUE(waitFor([&] { return sb.state().gen != gen; }, 30s));
    EXPECT_EQ(sb.pidFile("sing-box.pid"), core);
    EXPECT_TRUE(procAlive(core));
    EXPECT_EQ(sb.state().reload_error, "");
    // The line follows the state's save.
    auto logged = [&](const char* line) {
      return readFileOr(sb.log("zelkctl.log")).find(line) != std::string::npos;
    };
    EXPECT_TRUE(waitFor([&] { return logged("rules reloaded: uids=1"); }, 10s)) << readFileOr(sb.log("zelkctl.log"));

    // SIGHUP behaves like SIGUSR1.
    gen = sb.state().gen;
    ::kill(dpid, SIGHUP);
    // gen was read again after the first reload. Compared with the value from the start, this wait
    // would end at once and prove nothing about SIGHUP.
    ASSERT_TRUE(waitFor([&] { return sb.state().gen != gen; }, 30s));
    EXPECT_EQ(sb.pidFile("sing-box.pid"), core);

    // restart with a document the core rejects: the old core keeps running.
    sb.coreFaults(R"({"sing-box": {"check_error": "bad dns server"}})");
    // restart asks the live daemon for a full reload. The new configuration is checked before the
    // old core is given up, so a rejection costs nothing but the message.
    auto r = sb.ctl({"restart"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Ошибка: sing-box отклонил конфигурацию: FATAL[0000] bad dns server\n");
    State st = sb.state();
    EXPECT_EQ(st.phase, "running");
    // A rejected reload goes into reload_error while the phase stays "running": the tunnel itself
    // has not failed.
    EXPECT_EQ(st.reload_error, "sing-box отклонил конфигурацию: FATAL[0000] bad dns server");
    EXPECT_EQ(sb.pidFile("sing-box.pid"), core);
    EXPECT_TRUE(procAlive(core));

    // A full reload that goes through: new core, reload_error cleared.
    sb.coreFaults("{}");
    r = sb.ctl({"restart"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sb.state().reload_error, "");
    // Both checks are needed: the pid file must name a new core, and the old one must have ended,
    // or two cores would run side by side.
    EXPECT_NE(sb.pidFile("sing-box.pid"), core);
    EXPECT_FALSE(procAlive(core));
  });
}

TEST(DaemonE2E, FailedTunLaunchFallsBackToThePreviousMode) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    // The mode comes from the running state because the setting is "auto", which does not say
    // whether tproxy or redirect was picked.
    std::string oldMode = sb.state().mode;
    sb.coreFaults(R"({"sing-box": {"fail_tun": "configure tun interface: operation not permitted"}})");
    // Saving alone changes nothing in the running daemon. The restart below makes it read the new
    // mode.
    sb.saveSettingsWith([](Settings& s) { s.proxy_mode = "tun"; });
    auto r = sb.ctl({"restart"});
    EXPECT_EQ(r.exitCode, 1);
    // The message names the mode in capitals; anything other than tproxy is taken as redirect
    // here.
    std::string upper = oldMode == "tproxy" ? "TPROXY" : "REDIRECT";
    EXPECT_TRUE(hasPrefix(r.err, "Ошибка: Режим TUN не запустился, вернул " + upper + ". ")) << r.err;
    State st = sb.state();
    // Although restart reports a failure, the tunnel works again in its former mode, so the phase
    // is "running" and the reason stands in reload_error.
    EXPECT_EQ(st.phase, "running");
    EXPECT_EQ(st.mode, oldMode);
    EXPECT_TRUE(st.rules_on);
    EXPECT_TRUE(hasPrefix(st.reload_error, "Режим TUN не запустился, вернул " + upper + ". "));
    // sb.ctl works in another process. The store functions called in this one need the sandbox's
    // paths first, or loadSettings would not read the sandbox's files.
    setPaths(sb.mod.path, sb.data.path);
    // The fallback is saved as "auto", not as the concrete mode in the state, so that the next
    // start does not try tun again.
    EXPECT_EQ(loadSettings().proxy_mode, "auto");
    EXPECT_NE(readFileOr(sb.log("zelkctl.log")).find("fallback to " + oldMode + " after tun failed"),
              std::string::npos);
  });
}

TEST(DaemonE2E, FailedFullReloadKeepsRulesOnlyWithTheKillSwitch) {
  ZELK_REQUIRE_ROOT();
  for (bool killSwitch : {false, true}) {
    SCOPED_TRACE(killSwitch ? "kill switch on" : "kill switch off");
    inSandboxNs([killSwitch] {
      Sandbox sb([&](Settings& s) { s.kill_switch = killSwitch; });
      ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
      int64_t gen = sb.state().gen;
      // The new cores cannot start; the mode stays the same.
      sb.coreFaults(R"({"sing-box": {"fail_run": "listen tcp 127.0.0.1:17891: bind: address already in use"}})");
      auto r = sb.ctl({"restart"});
      // Unlike check_error, fail_run lets the check pass and strikes only when the new core is
      // launched. The reload counts as done: gen is renewed, reload_error stays empty, and the
      // failure goes into error with the phase "restarting".
      EXPECT_EQ(r.exitCode, 0) << "a failed launch is no reload error: " << r.err;
      EXPECT_TRUE(hasPrefix(r.out, "Zelkarn 3.0.1: ◐ перезапуск ядра\n")) << r.out;
      State st = sb.state();
      EXPECT_EQ(st.phase, "restarting");
      EXPECT_NE(st.gen, gen);
      EXPECT_EQ(st.reload_error, "");
      EXPECT_TRUE(hasPrefix(st.error, "sing-box не запустился: sing-box завершился: exit status 1 — "))
          << st.error;
      // With the kill switch the tunnelled apps must not leak while the cores
      // are down: the rules stay.
      EXPECT_EQ(st.rules_on, killSwitch);
      // The state's rules_on is compared with the real tables, so a daemon that only claims to
      // have kept or removed the rules would fail here.
      EXPECT_EQ(iptablesSave().find("-j ZELK_") != std::string::npos, killSwitch);

      // Only the run with the kill switch still has rules to take away at this point.
      if (killSwitch) {
        // Turning the kill switch off while the cores are down frees the apps.
        gen = st.gen;
        // The setting is saved before the signal, because the daemon reads the settings while it
        // reloads. In the other order it could reload with the old value.
        sb.saveSettingsWith([](Settings& s) { s.kill_switch = false; });
        ::kill(sb.pidFile("daemon.pid"), SIGUSR1);
        // The daemon must take a light reload even while it waits to relaunch the cores.
        ASSERT_TRUE(waitFor([&] { return sb.state().gen != gen; }, 30s));
        EXPECT_FALSE(sb.state().rules_on);
        EXPECT_EQ(iptablesSave().find("-j ZELK_"), std::string::npos);
      }

      // Once the cores can start again the loop relaunches them.
      sb.coreFaults("{}");
      ASSERT_TRUE(waitFor([&] { return running(sb); }, 60s));
      // Rules come back in both runs, also where the kill switch was turned off half way: the kill
      // switch matters only while the cores are down.
      EXPECT_TRUE(sb.state().rules_on);
      EXPECT_NE(iptablesSave().find("-j ZELK_"), std::string::npos);
    });
  }
}

TEST(DaemonE2E, StartGivesUpWhenTheDaemonVanishes) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    // A check that sleeps 15 s holds the daemon in the phase "starting" long enough to be killed
    // there.
    sb.coreFaults(R"({"sing-box": {"check_sleep": 15}})");
    ProcResult r;
    // start blocks until it has an outcome, so it runs on its own thread. That thread writes r,
    // which may be read only after the join.
    std::thread starter([&] { r = sb.ctl({"start"}); });
    ASSERT_TRUE(waitFor([&] { return sb.state().phase == "starting"; }, 20s));
    pid_t dpid = sb.pidFile("daemon.pid");
    ASSERT_GT(dpid, 0);
    auto killedAt = std::chrono::steady_clock::now();
    ::kill(dpid, SIGKILL);
    starter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 10s) << "waited out the 90 s";
    EXPECT_EQ(r.exitCode, 1);
    // The killed daemon could not record a reason, so start can only report that it ended and
    // point to the log.
    EXPECT_EQ(r.err, "Ошибка: служба завершилась во время запуска, смотрите журнал\n");
    sb.coreFaults("{}");
  });
}

TEST(DaemonE2E, RouterAndRelayChildrenAreSupervised) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    // The gateway route for the AI services brings in the router process, and tg_ws brings in the
    // relay. Both are children of the daemon beside the core.
    Sandbox sb([](Settings& s) {
      s.ai_enabled = true;
      s.ai_hidden = false;
      s.ai_services = {"chatgpt"};
      s.ai_route = "gateway";
      s.tg_ws = true;
    });
    auto r = sb.ctl({"start"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    State st = sb.state();
    EXPECT_EQ(st.ai_route, "gateway");
    pid_t router = sb.pidFile("router.pid"), relay = sb.pidFile("tgws.pid");
    ASSERT_TRUE(procAlive(router)) << readFileOr(sb.log("router.log"));
    ASSERT_TRUE(procAlive(relay)) << readFileOr(sb.log("tgws.log")) << readFileOr(sb.log("zelkctl.log"));
    // The router keeps group 0, while the relay runs under 23333, the same group as the core in
    // the first test.
    EXPECT_EQ(procGid(router), 0);
    EXPECT_EQ(procGid(relay), 23333);
    std::string relayCmd = readFileOr("/proc/" + std::to_string(relay) + "/cmdline");
    // The kernel separates the arguments in cmdline with NUL bytes. They become blanks so that one
    // search can span several arguments.
    for (auto& c : relayCmd)
      if (c == '\0') c = ' ';
    EXPECT_NE(relayCmd.find("zelkctl tgws -secret "), std::string::npos) << relayCmd;
    EXPECT_EQ(relayCmd.find("-transparent"), std::string::npos) << relayCmd;
    EXPECT_NE(readFileOr(sb.run("router.json"), "none"), "none");

    // A relay that ends is started again on the next tick; the cores stay.
    pid_t core = sb.pidFile("sing-box.pid");
    ::kill(relay, SIGKILL);
    ASSERT_TRUE(waitFor(
        [&] {
          // Read once per try so that both conditions judge the same pid. A different number alone
          // is not enough: the file may be missing for a moment, so the process must also be
          // alive.
          pid_t now = sb.pidFile("tgws.pid");
          return now != relay && procAlive(now);
        },
        20s));
    EXPECT_EQ(sb.pidFile("sing-box.pid"), core);
    EXPECT_NE(readFileOr(sb.log("zelkctl.log")).find("[daemon] Telegram WS завершился (signal: killed)"),
              std::string::npos);

    // So is the SNI router, alone.
    ::kill(router, SIGKILL);
    ASSERT_TRUE(waitFor(
        [&] {
          pid_t now = sb.pidFile("router.pid");
          return now != router && procAlive(now);
        },
        20s));
    EXPECT_EQ(sb.pidFile("sing-box.pid"), core);
    EXPECT_EQ(sb.state().phase, "running");
    EXPECT_NE(readFileOr(sb.log("zelkctl.log")).find("[daemon] SNI-роутер завершился (signal: killed)"),
              std::string::npos);

    r = sb.ctl({"stop"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(procAlive(sb.pidFile("router.pid")));
    EXPECT_FALSE(procAlive(sb.pidFile("tgws.pid")));
  });
}

TEST(DaemonE2E, ToggleSwitchesTheTunnelBothWays) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    auto r = sb.ctl({"toggle"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // toggle prints what it switched to and then the same status text as start and stop.
    EXPECT_TRUE(hasPrefix(r.out, "туннель выключен\nZelkarn 3.0.1: ■ остановлен\n")) << r.out;
    EXPECT_EQ(sb.state().phase, "stopped");
    setPaths(sb.mod.path, sb.data.path);
    // The switch is stored in the settings as well as acted on, so the choice outlasts the daemon
    // that has just ended.
    EXPECT_FALSE(loadSettings().tunnel_on);

    r = sb.ctl({"toggle"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(hasPrefix(r.out, "туннель включён\nZelkarn 3.0.1: ● работает\n")) << r.out;
    EXPECT_EQ(sb.state().phase, "running");
    EXPECT_TRUE(loadSettings().tunnel_on);
  });
}

TEST(DaemonE2E, WatchdogIsSingleAndRestartsADeadDaemon) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    // The watchdog does not end by itself, so its pid is kept and the test kills and reaps it at
    // the end.
    pid_t wd = sb.ctlBackground({"watchdog"});
    std::this_thread::sleep_for(1s);  // the first one holds watchdog.lock by then
    auto t0 = std::chrono::steady_clock::now();
    auto second = sb.ctl({"watchdog"}, 20);
    EXPECT_EQ(second.exitCode, 0);
    // The second watchdog must leave as soon as it finds the lock held, not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    pid_t dpid = sb.pidFile("daemon.pid");
    ::kill(dpid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !procAlive(dpid); }, 5s));
    ASSERT_TRUE(waitFor(
        [&] {
          // All three conditions are needed. The killed daemon could update neither its pid file
          // nor its state, so the old pid and the phase "running" are both still there until a new
          // daemon replaces them.
          pid_t now = sb.pidFile("daemon.pid");
          return now > 0 && now != dpid && running(sb);
        },
        60s));
    EXPECT_NE(readFileOr(sb.log("zelkctl.log")).find("[watchdog] daemon died with rules installed, restarting tunnel"),
              std::string::npos);
    ::kill(wd, SIGKILL);
    ::waitpid(wd, nullptr, 0);
  });
}

TEST(DaemonE2E, AnotherVPNPausesTheTunnelAndItsEndResumesIt) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb([](Settings& s) { s.vpn_pause = true; });
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    pid_t wd = sb.ctlBackground({"watchdog"});

    // An interface named tun0 that is up plays the other VPN. No traffic has to pass through it.
    ASSERT_EQ(runProc({"/usr/sbin/ip", "tuntap", "add", "tun0", "mode", "tun"}).exitCode, 0);
    ASSERT_EQ(runProc({"/usr/sbin/ip", "link", "set", "tun0", "up"}).exitCode, 0);
    // The watchdog looks every 3 s and then stops the daemon, which takes
    // its rules away; the bounds only catch a hang on a loaded machine.
    ASSERT_TRUE(waitFor([&] { return hasPrefix(sb.description(), "[⏸ пауза: включён VPN] "); }, 60s))
        << sb.description() << "\n" << readFileOr(sb.log("zelkctl.log"));
    EXPECT_EQ(sb.state().phase, "stopped");
    // The phase is "stopped", just as after the stop command. The vpn_paused file is what marks
    // this stop as a pause.
    EXPECT_NE(readFileOr(sb.run("vpn_paused"), "none"), "none");
    EXPECT_NE(readFileOr(sb.log("zelkctl.log")).find("VPN включён (tun0) — туннель на паузе, обход ИИ работает"),
              std::string::npos);

    ASSERT_EQ(runProc({"/usr/sbin/ip", "link", "del", "tun0"}).exitCode, 0);
    // No start command is given here: the watchdog has to notice that the interface is gone and
    // bring the tunnel back on its own.
    ASSERT_TRUE(waitFor([&] { return running(sb); }, 90s)) << readFileOr(sb.log("zelkctl.log"));
    EXPECT_EQ(readFileOr(sb.run("vpn_paused"), "none"), "none");
    EXPECT_NE(readFileOr(sb.log("zelkctl.log")).find("VPN выключен — туннель снова работает"), std::string::npos);
    ::kill(wd, SIGKILL);
    ::waitpid(wd, nullptr, 0);
  });
}

TEST(DaemonE2E, BootWithAutostartOffSwitchesTheTunnelOff) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb([](Settings& s) { s.autostart = false; });
    // This plants what a device that went down with the tunnel up leaves behind: a state that
    // claims to be running and two marker files.
    State before;
    before.phase = "running";
    before.error = "old";
    before.gen = 42;
    before.check = "ok";
    setPaths(sb.mod.path, sb.data.path);
    // writeState returns an error value that is false on success, hence ASSERT_FALSE. setPaths
    // must come first, as the write happens in this process.
    ASSERT_FALSE(writeState(before));
    writeFileOrDie(sb.run("rules.applied"), "x");
    writeFileOrDie(sb.run("vpn_paused"), "x");

    pid_t boot = sb.ctlBackground({"boot"});
    // boot does not return, so its log line is the only sign that the autostart decision has been
    // made.
    ASSERT_TRUE(waitFor(
        [&] {
          return readFileOr(sb.log("zelkctl.log"))
                     .find("[boot] autostart: nothing to start (tunnel, AI bypass and Telegram WS are off)") !=
                 std::string::npos;
        },
        20s));
    setPaths(sb.mod.path, sb.data.path);
    // Autostart off is carried out by switching the stored tunnel setting off.
    EXPECT_FALSE(loadSettings().tunnel_on);
    State st = sb.state();
    EXPECT_EQ(st.phase, "stopped");
    EXPECT_EQ(st.error, "");
    // Only phase and error are reset. gen and check keep the planted values, which shows that the
    // state is edited rather than written anew.
    EXPECT_EQ(st.gen, 42);
    EXPECT_EQ(st.check, "ok");
    // iptables rules do not survive a reboot, so a marker that says they are applied would be
    // wrong after one.
    EXPECT_EQ(readFileOr(sb.run("rules.applied"), "none"), "none");
    EXPECT_EQ(readFileOr(sb.run("vpn_paused"), "none"), "none");
    EXPECT_TRUE(hasPrefix(sb.description(), "[⏹ остановлен] "));
    EXPECT_NE(readFileOr(sb.fake.file("getprop.args")).find("sys.boot_completed"), std::string::npos);
    // It went on as the watchdog: a second watchdog gives way.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sb.ctl({"watchdog"}, 20).exitCode, 0);
    // The process that handled the boot is still the one alive, so it turned into the watchdog
    // itself.
    EXPECT_TRUE(procAlive(boot));
    ::kill(boot, SIGKILL);
    ::waitpid(boot, nullptr, 0);
  });
}

TEST(DaemonE2E, BootWaitsOutABusyStoreBeforeStartingWithAutostartOff) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb([](Settings& s) {
      s.autostart = false;
      s.ai_enabled = true;
      s.ai_hidden = false;
      s.ai_services = {"chatgpt"};
    });
    setPaths(sb.mod.path, sb.data.path);
    // Holding store.lock keeps boot from saving the settings, which it has to do to switch the
    // tunnel off. The lock is held by this process, so setPaths has to come before it.
    auto [held, lerr] = lockFile("store.lock", 1s);
    ASSERT_FALSE(lerr);
    pid_t boot = sb.ctlBackground({"boot"});
    // Longer than one 20 s wait of boot for the lock.
    std::this_thread::sleep_for(27s);
    // By now 27 s have passed, so the first 20 s wait has failed. Boot must have tried again
    // rather than gone on with the tunnel still switched on.
    held.Unlock();
    ASSERT_TRUE(waitFor(
        [&] { return readFileOr(sb.log("zelkctl.log")).find("[boot] autostart ok") != std::string::npos; }, 60s))
        << readFileOr(sb.log("zelkctl.log"));
    // The tunnel stayed off as the user chose; only AI bypass runs.
    EXPECT_FALSE(loadSettings().tunnel_on);
    State st = sb.state();
    EXPECT_EQ(st.phase, "running");
    // Zero uids means that no app is tunnelled, although the daemon runs and the phase says so.
    EXPECT_EQ(st.uids, 0);
    EXPECT_EQ(st.ai_route, "gateway");
    ::kill(boot, SIGKILL);
    ::waitpid(boot, nullptr, 0);
  });
}

}  // namespace
}  // namespace zelk::test

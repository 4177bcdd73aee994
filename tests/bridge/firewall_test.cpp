// The bridge's filter chain with real iptables in private network
// namespaces: repair cases, removal, real packets, and the controller's own
// rules beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bridge/config.h"
#include "bridge/firewall.h"
#include "bridge/harness.h"
#include "bridge/log.h"
#include "common/gostr.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using bridge::hookRule;

// The jump from OUTPUT to the chain, in the same wording that iptables uses in a listing, so it
// can be compared with listed rules as plain text.
const std::string kHook = hookRule(17830);

// Without a chain name the whole filter table is listed. A chain that does not exist leaves
// standard output empty, so rules() then gives an empty list. The full path goes past any iptables
// put in front through PATH, so the test's own listings do not show up among the recorded calls.
// "-w 3" waits up to three seconds for the table lock.
std::string iptS(const std::string& chain = "") {
  std::vector<std::string> a = {"/usr/sbin/iptables", "-w", "3", "-S"};
  if (!chain.empty()) a.push_back(chain);
  return runProc(a).out;
}

// A failed ASSERT leaves this function and not the calling test, which goes on with the failure
// recorded.
void iptOrDie(const std::string& rule) {
  std::vector<std::string> a = {"/usr/sbin/iptables", "-w", "3"};
  for (auto& w : bridge::ruleWords(rule)) a.push_back(w);
  auto r = runProc(a);
  ASSERT_EQ(r.exitCode, 0) << rule << ": " << r.err;
}

// The "-A" lines of a listing.
std::vector<std::string> rules(const std::string& listing) { return bridge::listedRules(listing); }

// Every table's listing, for "nothing was touched".
std::string allTables() {
  std::string all;
  // The heading before each listing shows which table changed when two results differ. "-S" prints
  // no packet counters, so traffic between two listings does not make them unequal.
  for (const char* t : {"filter", "nat", "mangle", "raw", "security"})
    all += std::string("# ") + t + "\n" + runProc({"/usr/sbin/iptables", "-w", "3", "-t", t, "-S"}).out;
  return all;
}

// An iptables in front of the real one that notes every call in $IPT_CALLS
// and fails "-N" when $IPT_FAIL_NEW is set.
std::string iptWrapper(const TempDir& dir) {
  std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0755);
  // A call is noted before the check for -N, so a refused creation is recorded too. exec hands the
  // real program's output and exit status straight to the caller.
  writeFileOrDie(bin + "/iptables",
                 "#!/bin/sh\n"
                 "printf '%s\\n' \"$*\" >> \"$IPT_CALLS\"\n"
                 "for a in \"$@\"; do\n"
                 "  if [ \"$a\" = -N ] && [ -n \"$IPT_FAIL_NEW\" ]; then\n"
                 "    echo \"iptables: Chain creation refused.\" >&2; exit 1\n"
                 "  fi\n"
                 "done\n"
                 "exec /usr/sbin/iptables \"$@\"\n",
                 0755);
  return bin;
}

// Every case builds a chain and an OUTPUT list, runs fwEnsure once and compares the rules left
// behind and the log, and in some cases the exact iptables calls.
TEST(BridgeFirewall, RepairCases) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    TempDir dir;
    // fwEnsure runs inside this process and finds iptables through PATH, so the wrapper has to be
    // in front before the first call.
    ScopedPathPrefix path(iptWrapper(dir));
    ScopedEnv calls("IPT_CALLS", dir.file("calls").c_str());
    bridge::initLog(dir.file("log"));
    bridge::Config cfg;

    const std::string root = "-A ZELK_BRG -m owner --uid-owner 0 -j ACCEPT";
    const std::string app = "-A ZELK_BRG -m owner --uid-owner 10123 -j ACCEPT";
    // Android gives each user a block of 100000 uids, so app 10123 of user 10 has uid 10 * 100000
    // + 10123 = 1010123.
    const std::string app10 = "-A ZELK_BRG -m owner --uid-owner 1010123 -j ACCEPT";
    // The first matching rule decides, so this one must stand after every ACCEPT; in front of one
    // it would cut off that uid.
    const std::string reset = "-A ZELK_BRG -p tcp -j REJECT --reject-with tcp-reset";
    const std::string foreign = "-A OUTPUT -o lo -p tcp -m tcp --dport 17830 -j ACCEPT";
    const std::string ctlHook = "-A OUTPUT -j ZELK_FLT";
    const std::string otherPort = "-A OUTPUT -o lo -p tcp -m tcp --dport 17999 -j ZELK_BRG";
    // The two reads that make up a run with nothing to repair. A case that expects this text
    // proves that no rule was written.
    const std::string listingsOnly = "-w 3 -S ZELK_BRG\n-w 3 -S OUTPUT\n";

    struct Case {
      const char* name;
      std::vector<std::string> chain;   // present chain rules (none: no chain)
      std::vector<std::string> output;  // present OUTPUT rules
      std::vector<int64_t> uids;
      bool failNew;
      std::vector<std::string> wantChain;
      std::vector<std::string> wantOutput;
      std::string wantLog;    // exact log text without stamps
      std::string wantCalls;  // exact calls, when given
    };
    // A hook counts as being in front when it is the first rule or has just the controller's hook
    // before it. Otherwise the old copies are taken out and one is put first: foreign, hook, other
    // port, hook becomes hook, foreign, other port. A second copy further down is left alone while
    // the first is in place, and a jump for another port is not taken for the hook.
    const Case cases[] = {
        {"chain missing", {}, {}, {10123}, false, {root, app, reset}, {kHook},
         "firewall: ZELK_BRG set (app uids [10123])\nfirewall: hook placed first in filter OUTPUT\n", ""},
        {"identical", {root, app, reset}, {kHook}, {10123}, false, {root, app, reset}, {kHook}, "", listingsOnly},
        {"same rules, other order", {root, reset, app}, {kHook}, {10123}, false, {root, app, reset}, {kHook},
         "firewall: ZELK_BRG set (app uids [10123])\n", ""},
        {"app installed later, user added", {root, app, reset}, {kHook}, {10123, 1010123}, false,
         {root, app, app10, reset}, {kHook}, "firewall: ZELK_BRG set (app uids [10123 1010123])\n", ""},
        {"no app", {root, app, reset}, {kHook}, {}, false, {root, reset}, {kHook},
         "firewall: ZELK_BRG set (app uids [])\n", ""},
        {"hook missing", {root, reset}, {foreign}, {}, false, {root, reset}, {kHook, foreign},
         "firewall: hook placed first in filter OUTPUT\n", ""},
        {"foreign rule in front", {root, reset}, {foreign, kHook, otherPort, kHook}, {}, false, {root, reset},
         {kHook, foreign, otherPort}, "firewall: hook placed first in filter OUTPUT\n", ""},
        {"hook of another port in front", {root, reset}, {otherPort, kHook}, {}, false, {root, reset},
         {kHook, otherPort}, "firewall: hook placed first in filter OUTPUT\n", ""},
        {"controller's hook in front", {root, reset}, {ctlHook, kHook, foreign}, {}, false, {root, reset},
         {ctlHook, kHook, foreign}, "", listingsOnly},
        {"two hooks, the first at the front", {root, reset}, {kHook, foreign, kHook}, {}, false, {root, reset},
         {kHook, foreign, kHook}, "", listingsOnly},
        {"creation fails", {}, {foreign}, {10123}, true, {}, {foreign},
         "firewall: cannot create ZELK_BRG: iptables: Chain creation refused.\n", "-w 3 -S ZELK_BRG\n-w 3 -N ZELK_BRG\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A clean table, then the case's rules.
      runProc({"/usr/sbin/iptables", "-F", "OUTPUT"});
      // The order matters: iptables deletes a chain only when it is empty and no rule jumps to it,
      // so OUTPUT is flushed first, then the chain, then the chain is deleted. Exit codes are
      // ignored because the chain may not exist.
      runProc({"/usr/sbin/iptables", "-F", "ZELK_BRG"});
      runProc({"/usr/sbin/iptables", "-X", "ZELK_BRG"});
      // This chain must exist before a case can add the controller's jump to it. It stays from one
      // case to the next, and creating it again just fails without effect.
      runProc({"/usr/sbin/iptables", "-N", "ZELK_FLT"});
      // The chain comes before the OUTPUT rules, since iptables refuses a jump to a chain that
      // does not exist.
      if (!c.chain.empty()) iptOrDie("-N ZELK_BRG");
      for (const auto& r : c.chain) iptOrDie(r);
      for (const auto& r : c.output) iptOrDie(r);
      ::unlink(dir.file("log").c_str());
      ::unlink(dir.file("calls").c_str());
      ScopedEnv fail("IPT_FAIL_NEW", c.failNew ? "1" : nullptr);

      bridge::fwEnsure(cfg, 17830, c.uids);

      EXPECT_EQ(rules(iptS("ZELK_BRG")), c.wantChain);
      EXPECT_EQ(rules(iptS("OUTPUT")), c.wantOutput);
      // Each line loses its 15-character stamp, so "12-18 03:56:27 firewall: x" is compared as
      // "firewall: x". The length check also drops the empty piece after the last newline.
      std::string log;
      for (const auto& line : split(readFileOr(dir.file("log")), "\n"))
        if (line.size() > 15) log += line.substr(15) + "\n";
      EXPECT_EQ(log, c.wantLog);
      // An empty wantCalls means that the case does not compare calls.
      if (!c.wantCalls.empty()) {
        EXPECT_EQ(readFileOr(dir.file("calls")), c.wantCalls);
      }
    }

    // One failing rule does not keep the others out.
    runProc({"/usr/sbin/iptables", "-F", "OUTPUT"});
    ::unlink(dir.file("log").c_str());
    // iptables refuses uid -5. That costs one log line with the rule and its error, and the other
    // rules are still set. The closing log line lists the uids that were asked for, so -5 appears
    // there although it has no rule.
    bridge::fwEnsure(cfg, 17830, {-5, 10123});
    EXPECT_EQ(rules(iptS("ZELK_BRG")), (std::vector<std::string>{root, app, reset}));
    std::string log = readFileOr(dir.file("log"));
    EXPECT_NE(log.find("firewall: -A ZELK_BRG -m owner --uid-owner -5 -j ACCEPT: "), std::string::npos) << log;
    EXPECT_NE(log.find("firewall: ZELK_BRG set (app uids [-5 10123])"), std::string::npos) << log;

    // Removal takes every jump to the chain, whatever its port, and the chain.
    iptOrDie(otherPort);
    iptOrDie(foreign);
    // OUTPUT now holds the hook, the jump for port 17999 and the foreign rule. The jumps have to
    // go before the chain can be deleted, and the foreign rule must survive.
    bridge::fwRemove(cfg);
    EXPECT_EQ(rules(iptS("OUTPUT")), std::vector<std::string>{foreign});
    EXPECT_EQ(iptS().find("ZELK_BRG"), std::string::npos) << iptS();
  });
}

// The manager app 10123, installed for users 0 and 10.
void installApp(BridgeEnv& env, int appID = 10123, std::vector<int> users = {0, 10}) {
  // The app is described in two places: the package list gives its id, and a directory under each
  // user shows who has it installed. Calling this again with another id rewrites the list, which
  // is how a test plays a reinstallation while the bridge runs.
  writeFileOrDie(env.aux.file("packages.list"),
                 "com.other.app 10050 0 /data/user/0/com.other.app default 3003\n"
                 "com.zelkarn.manager " + std::to_string(appID) + " 0 /data/user/0/com.zelkarn.manager default 3003\n");
  for (int u : users) {
    std::string d = env.aux.file("users/" + std::to_string(u));
    ::mkdir(d.c_str(), 0755);
    ::mkdir((d + "/com.zelkarn.manager").c_str(), 0755);
  }
}

// A ping over a connection made by uid through setpriv: the reply line, or
// "refused" when the connection is not made.
std::string pingAs(int uid) {
  // setpriv changes the identity before bash opens the connection, so the chain's owner match sees
  // uid. Exit code 7 marks a connection that was not made; an error other than a refusal is
  // returned as its own text, so a failed comparison shows it.
  auto r = runProc({"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(uid),
                    "--clear-groups", "/bin/bash", "-c",
                    "exec 3<>/dev/tcp/127.0.0.1/17830 || exit 7\n"
                    "printf '{\"cmd\":\"ping\",\"id\":1}\\n' >&3\n"
                    "IFS= read -r -t 5 line <&3; printf '%s' \"$line\"\n"},
                   {}, "", 20);
  if (r.exitCode == 7) return r.err.find("Connection refused") != std::string::npos ? "refused" : r.err;
  return r.out;
}

// The whole line has to match. While the chain does not exist the list is empty and the answer is
// false, so this can be polled during start-up.
bool chainHolds(const std::string& rule) {
  auto r = rules(iptS("ZELK_BRG"));
  return std::find(r.begin(), r.end(), rule) != r.end();
}

TEST(BridgeFirewall, OnlyRootAndTheAppReachThePort) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.manageFW = true;
    installApp(env);
    env.start({"-allow-uid", "2000"});
    // The chain is filled before the hook is placed, so once the hook is listed the rules behind
    // it are in force and the pings below do not race with the set-up.
    ASSERT_TRUE(eventually([] {
      return chainHolds("-A ZELK_BRG -m owner --uid-owner 1010123 -j ACCEPT") &&
             rules(iptS("OUTPUT")) == std::vector<std::string>{kHook};
    })) << iptS() << env.log();

    LineClient root(17830);
    EXPECT_EQ(root.request(R"({"cmd":"ping"})").value("ok", false), true);
    for (int uid : {10123, 1010123}) EXPECT_NE(pingAs(uid).find(R"("ok":true)"), std::string::npos) << uid;
    // allow-uid would be admitted by the server; the chain resets it first.
    for (int uid : {2000, 3000, 10050}) EXPECT_EQ(pingAs(uid), "refused") << uid;
    // A uid missing from the log shows that the reset came from the chain, before the bridge had a
    // connection to judge.
    std::string log = env.log();
    for (const char* uid : {"uid 2000", "uid 3000", "uid 10050"}) EXPECT_EQ(log.find(uid), std::string::npos) << log;

    // SIGTERM: the hook and the chain go with the service.
    env.proc->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(env.proc->status) && WEXITSTATUS(env.proc->status) == 0) << env.proc->status;
    std::string all = iptS();
    EXPECT_EQ(all.find("ZELK_BRG"), std::string::npos) << all;
    EXPECT_FALSE(std::filesystem::exists(env.data.file("bridge.pid")));
  });
}

TEST(BridgeFirewall, SwitchedOffLeavesEveryTableAlone) {
  ZELK_REQUIRE_ROOT();
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? ".no-bridgefw" : "-no-fw");
    inNetns([marker] {
      BridgeEnv env;
      env.manageFW = true;
      env.useAndroidFakes();
      installApp(env);
      // One rule much like the bridge's own and one in another table give the comparison something
      // to lose. The reference listing is taken after both.
      iptOrDie("-A OUTPUT -o lo -p tcp -m tcp --dport 17830 -j ACCEPT");
      runProc({"/usr/sbin/iptables", "-t", "mangle", "-A", "OUTPUT", "-j", "ACCEPT"});
      if (marker) writeFileOrDie(env.mod.file(".no-bridgefw"), "");
      std::string before = allTables();
      // With the marker the flag is left out, so each run proves one switch by itself.
      env.start(marker ? std::vector<std::string>{} : std::vector<std::string>{"-no-fw"});
      // The keeper's first turn has asked whether boot has completed, which
      // comes after its firewall step.
      ASSERT_TRUE(eventually([&] { return !readFileOr(env.androidDir() + "/getprop.calls").empty(); }));
      EXPECT_EQ(allTables(), before);
      env.proc->stop(SIGTERM);
      // The listing is compared again after the stop, because removal at shutdown must leave the
      // tables alone just as start-up does.
      EXPECT_EQ(allTables(), before);
      EXPECT_EQ(readFileOr(env.androidDir() + "/getprop.calls").find("iptables"), std::string::npos);
    });
  }
}


// The controller's own rule set in the same namespace, applied and removed
// by the built zelkctl with the stand-in core.
struct Controller {
  TempDir data, mod;
  std::map<std::string, std::string> env;
  Controller() {
    for (const char* d : {"bin", "run", "logs"}) ::mkdir(data.file(d).c_str(), 0700);
    for (const char* core : {"bin/sing-box", "bin/xray"})
      writeFileOrDie(data.file(core), readFileOr(srcPath("tests/fakes/fakecore/fakecore.py")), 0755);
    writeFileOrDie(mod.file("module.prop"), "id=Zelkarn\nversion=v3.0.1\nversionCode=301\ndescription=x\n");
    writeFileOrDie(data.file("packages.list"), "com.test.app 10200 0 /data/user/0/com.test.app default 3003\n");
    // The whitelist names the one app in the package list written above, so its name can be
    // resolved to uid 10200.
    writeFileOrDie(data.file("settings.json"),
                   R"({"settings_version":6,"clash_secret":"0123456789abcdef0123456789abcdef","tunnel_on":true,)"
                   R"("app_mode":"whitelist","apps":["com.test.app"],"ai_enabled":false,"tg_ws":false,)"
                   R"("tg_transparent":false,"logging":true,"sub_update_on_fail":false})");
    env = ctlEnv(data, mod);
    env["ZELK_PKGLIST"] = data.file("packages.list");
    env["ZELK_FAKE_DIR"] = data.path;
    const char* path = std::getenv("PATH");
    env["PATH"] = srcPath("tests/fakes/getprop") + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  }
  // Also runs when a failed ASSERT leaves the test early, so the controller's processes and rules
  // do not stay behind. The directories are members and are still there while this body runs.
  ~Controller() { run({"stop"}); }
  ProcResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binPath("zelkctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProc(argv, env, "", 120);
  }
};

TEST(BridgeFirewall, BesideTheControllersRules) {
  ZELK_REQUIRE_ROOT();
  // A pid namespace of its own: the controller's start and stop end every
  // leftover relay they can see, and must not see other tests' processes.
  NsOptions opt;
  opt.ownPids = true;
  inNamespaces([] {
    BridgeEnv env;
    env.manageFW = true;
    installApp(env, 10123, {0});
    env.start();
    // The bridge's hook has to be in place before the controller starts; the order checked below
    // then shows that the controller put its own hook in front of an existing one.
    ASSERT_TRUE(eventually([] { return rules(iptS("OUTPUT")) == std::vector<std::string>{kHook}; })) << iptS();

    Controller ctl;
    ASSERT_EQ(ctl.run({"add", "socks://127.0.0.1:1080#Test"}).exitCode, 0);
    auto st = ctl.run({"start"});
    ASSERT_EQ(st.exitCode, 0) << st.out << st.err << readFileOr(ctl.data.file("logs/zelkctl.log"));
    const std::vector<std::string> both = {"-A OUTPUT -j ZELK_FLT", kHook};
    ASSERT_EQ(rules(iptS("OUTPUT")), both);

    // The next repair (the app came back under a new id) leaves the
    // controller's hook in front.
    installApp(env, 10124, {0});
    // The bridge notices the new id by itself at a later turn, so the limit is longer than the 10
    // s that -poll has by default.
    ASSERT_TRUE(eventually([] { return chainHolds("-A ZELK_BRG -m owner --uid-owner 10124 -j ACCEPT"); }, 15s))
        << iptS() << env.log();
    EXPECT_EQ(rules(iptS("OUTPUT")), both);
    std::string log = env.log();
    // One match means that the hook was placed at start-up and not again: the repair rewrote the
    // chain and left OUTPUT as it was.
    EXPECT_EQ(log.find("hook placed"), log.rfind("hook placed")) << log;
    LineClient root(17830);
    EXPECT_EQ(root.request(R"({"cmd":"ping"})").value("ok", false), true);

    // The controller's removal takes only its own rules.
    auto stop = ctl.run({"stop"});
    ASSERT_EQ(stop.exitCode, 0) << stop.out << stop.err;
    EXPECT_EQ(iptS().find("ZELK_FLT"), std::string::npos) << iptS();
    EXPECT_EQ(rules(iptS("OUTPUT")), std::vector<std::string>{kHook});
    EXPECT_EQ(rules(iptS("ZELK_BRG")), bridge::wantedChainRules({10124}));

    env.proc->stop(SIGTERM);
    // iptables-save covers every table in use, so this finds leftovers of the bridge and of the
    // controller alike.
    EXPECT_EQ(runProc({"/usr/sbin/iptables-save"}).out.find("ZELK_"), std::string::npos)
        << runProc({"/usr/sbin/iptables-save"}).out;
  }, opt);
}


// A stop signal that comes while the keeper is already stopping the service
// (module disabled) waits for that stop, so the chain still goes.
TEST(BridgeFirewall, SignalDuringTheKeepersStop) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.manageFW = true;
    installApp(env, 10123, {0});
    // Flushing the chain is slow once the flag file exists.
    std::string bin = env.aux.file("slowbin");
    ::mkdir(bin.c_str(), 0755);
    std::string flag = env.aux.file("slow");
    // The delay applies to calls with -F and starts once the flag file exists. Start-up flushes
    // therefore run at full speed, and the one during the stop takes two seconds longer.
    writeFileOrDie(bin + "/iptables",
                   "#!/bin/sh\n"
                   "case \" $* \" in *\" -F \"*) [ -e " + flag + " ] && sleep 2 ;; esac\n"
                   "exec /usr/sbin/iptables \"$@\"\n",
                   0755);
    const char* path = std::getenv("PATH");
    env.env["PATH"] = bin + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    env.start();
    ASSERT_TRUE(eventually([] { return rules(iptS("OUTPUT")) == std::vector<std::string>{kHook}; })) << iptS();
    // The flag must exist before the module is disabled, or the keeper could get through the flush
    // before the signal arrives.
    writeFileOrDie(flag, "");
    writeFileOrDie(env.mod.file("disable"), "");
    // This log line shows that the keeper's stop has begun, so the signal sent next falls into the
    // slowed removal. The 12 s cover one default poll of 10 s.
    ASSERT_TRUE(eventually([&] { return env.log().find("stopping: module disabled or removed") != std::string::npos; },
                           12s));
    ::kill(env.proc->pid, SIGTERM);
    int st = env.proc->waitExit(20s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // Longer than the wrapper's sleep of 2 s, so a flush that outlived the bridge would have
    // finished and the listing shows the final state.
    std::this_thread::sleep_for(2500ms);  // anything the bridge left running is done
    EXPECT_EQ(iptS().find("ZELK_BRG"), std::string::npos) << iptS();
  });
}

}  // namespace
}  // namespace zelk::test

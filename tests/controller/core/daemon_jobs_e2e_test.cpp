// The daemon's periodic jobs end to end: the built zelkctl with the stand-in
// core (its faults switched mid-run), real iptables, in private network,
// mount and pid namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/exec.h"
#include "common/gostr.h"
#include "controller/steering/netfilter.h"
#include "daemon_sandbox.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

void inSandboxNs(const std::function<void()>& body) {
  NsOptions o;
  o.ownPids = true;
  inNamespaces(body, o);
}

bool logHas(const Sandbox& sb, const std::string& text) {
  return readFileOr(sb.log("zelkctl.log")).find(text) != std::string::npos;
}

struct ProbeCase {
  const char* name;
  std::string faultsAtStart;   // fakecore.json before the start
  std::string faultsLater;     // after the core answered once ("" = none)
  std::vector<std::string> lines;  // log lines expected, in order
  bool restarted;
};

void runProbeCase(const ProbeCase& c) {
  SCOPED_TRACE(c.name);
  addDefaultRoute();
  Sandbox sb;
  if (!c.faultsAtStart.empty()) sb.coreFaults(c.faultsAtStart);
  ASSERT_EQ(sb.ctl({"start"}).exitCode, 0) << readFileOr(sb.log("zelkctl.log"));
  pid_t core = sb.pidFile("sing-box.pid");
  if (!c.faultsLater.empty()) {
    // The first probe (through the mixed inbound) reaches the control API.
    ASSERT_TRUE(waitFor([&] { return readFileOr(sb.data.file("bin/api.log")).find("GET /version") !=
                                     std::string::npos; },
                        20s));
    std::this_thread::sleep_for(500ms);  // its report is handled
    sb.coreFaults(c.faultsLater);
  }
  if (c.restarted) {
    ASSERT_TRUE(waitFor([&] { return logHas(sb, c.lines.back()); }, 90s)) << readFileOr(sb.log("zelkctl.log"));
    // The state says "running" just before the line is written.
    EXPECT_TRUE(waitFor([&] { return logHas(sb, "[daemon] core restarted"); }, 30s));
    EXPECT_NE(sb.pidFile("sing-box.pid"), core);
  } else {
    std::this_thread::sleep_for(25s);
    EXPECT_EQ(sb.pidFile("sing-box.pid"), core);
  }
  std::string log = readFileOr(sb.log("zelkctl.log"));
  size_t at = 0;
  for (const std::string& line : c.lines) {
    size_t k = log.find(line, at);
    EXPECT_NE(k, std::string::npos) << line << "\n" << log;
    if (k != std::string::npos) at = k;
  }
  EXPECT_EQ(log.find("sing-box не ответил") != std::string::npos || log.find("sing-box не отвечает") != std::string::npos,
            !c.lines.empty())
      << log;
}

TEST(DaemonJobsE2E, ProbeRestartsACoreThatHangsAfterAnswering) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    runProbeCase({"hangs after a first answer", "", R"({"sing-box": {"hang_mixed": true}})",
                  {"sing-box не ответил на проверку (1/2): ", "sing-box не ответил на проверку (2/2): ",
                   "sing-box завис (не обрабатывает соединения) — перезапуск"},
                  true});
  });
}

TEST(DaemonJobsE2E, ProbeRestartsACoreSilentFromTheStart) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    runProbeCase({"silent from the start", R"({"sing-box": {"hang_mixed": true, "hang_api": true}})", "",
                  {"sing-box не отвечает с запуска (1/3): ", "sing-box не отвечает с запуска (2/3): ",
                   "sing-box не отвечает с запуска (3/3): ", "sing-box не отвечает с самого запуска — перезапуск"},
                  true});
  });
}

TEST(DaemonJobsE2E, ProbeLeavesACoreAloneWhileItsApiAnswers) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    runProbeCase({"only the bare API answers", R"({"sing-box": {"hang_mixed": true}})", "", {}, false});
  });
}

TEST(DaemonJobsE2E, HookRemovedByHandIsRestoredAndSelfTestIsPublished) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    addDefaultRoute();
    Sandbox sb;
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    const std::string hook = "-A OUTPUT -j " + std::string(chainFilter);
    ASSERT_NE(iptablesSave().find(hook), std::string::npos);
    auto r = run(5s, "iptables", {"-w", "5", "-t", "filter", "-D", "OUTPUT", "-j", std::string(chainFilter)});
    ASSERT_FALSE(r.err) << r.err.str();
    ASSERT_EQ(iptablesSave().find(hook), std::string::npos);
    // Within one period of the package-and-rules check (15 s, on a 2 s tick).
    EXPECT_TRUE(waitFor([&] { return iptablesSave().find(hook) != std::string::npos; }, 20s));
    EXPECT_TRUE(logHas(sb, "rules disappeared (another app flushed iptables?), reapplying"));

    // The self-test started with the daemon (6 s after the start) is published.
    ASSERT_TRUE(waitFor([&] { return sb.state().check_at > 0; }, 60s)) << readFileOr(sb.log("zelkctl.log"));
    State st = sb.state();
    EXPECT_FALSE(st.check.empty());
    EXPECT_TRUE(logHas(sb, fmt::format("self-test: ok={} {}", st.check_ok ? "true" : "false", st.check)));
  });
}

TEST(DaemonJobsE2E, EveryOwnLogIsTrimmedAtLaunchAndEveryMinute) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb;
    // A minute becomes 2 s.
    sb.env["ZELK_TEST_JOB_SCALE"] = "30";
    struct Log {
      const char* name;
      size_t limit;
    } logs[] = {{"sing-box.log", 4 << 20}, {"xray.log", 2 << 20}, {"router.log", 2 << 20},
                {"tgws.log", 1 << 20},     {"zelkctl.log", 1 << 20}};
    std::string line(99, 'x');
    line += "\n";
    for (const auto& l : logs) {
      std::string text;
      while (text.size() < l.limit + 4096) text += line;
      writeFileOrDie(sb.log(l.name), text, 0600);
    }
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    auto sizeOf = [&](const char* name) {
      struct stat st;
      return ::stat(sb.log(name).c_str(), &st) == 0 ? size_t(st.st_size) : size_t(0);
    };
    for (const auto& l : logs) {
      EXPECT_LE(sizeOf(l.name), l.limit / 2 + 64 * 1024) << l.name << " at launch";
      std::string head = readFileOr(sb.log(l.name)).substr(0, 100);
      EXPECT_EQ(head, line) << l.name << ": cut at a line start";
    }
    // Grown again while running: cut by the periodic trim.
    std::string more;
    while (more.size() < (3u << 20)) more += line;
    writeFileOrDie(sb.log("router.log"), more, 0600);
    EXPECT_TRUE(waitFor([&] { return sizeOf("router.log") <= (1u << 20); }, 10s)) << sizeOf("router.log");
  });
}

TEST(DaemonJobsE2E, RulesFollowAnAppInstalledWhileRunning) {
  ZELK_REQUIRE_ROOT();
  inSandboxNs([] {
    Sandbox sb([](Settings& s) { s.apps = {kAppPkg, "com.later.app"}; });
    ASSERT_EQ(sb.ctl({"start"}).exitCode, 0);
    const std::string owner = "--uid-owner 10444 ";
    ASSERT_EQ(iptablesSave().find(owner), std::string::npos);
    EXPECT_EQ(sb.state().uids, 1);
    std::string list = readFileOr(sb.data.file("packages.list"));
    writeFileOrDie(sb.data.file("packages.list"),
                   list + "com.later.app 10444 0 /data/user/0/com.later.app default:targetSdkVersion=34 3003\n");
    // Within one period of the package check (15 s, on a 2 s tick).
    EXPECT_TRUE(waitFor([&] { return iptablesSave().find(owner) != std::string::npos; }, 25s));
    EXPECT_TRUE(waitFor([&] { return sb.state().uids == 2; }, 5s));
    EXPECT_TRUE(logHas(sb, "package list changed, reapplying rules"));
  });
}

}  // namespace
}  // namespace zelk::test

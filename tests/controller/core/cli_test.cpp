// Black-box runs of the built zelkctl against temporary directories.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>

#include "common/gostr.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::binPath;
using test::ctlEnv;
using test::modeOf;
using test::readFileOr;
using test::runProc;
using test::TempDir;
using test::writeFileOrDie;

// Compared byte for byte with the output. A line added here also changes the count checked in
// UsageWithoutWord.
const char* kUsage =
    "zelkctl 3.0.1 — Zelkarn controller\n"
    "\n"
    "  zelkctl start | stop | restart | toggle\n"
    "  zelkctl status            краткий статус\n"
    "  zelkctl update [id]       обновить подписки\n"
    "  zelkctl add <ссылка|текст> добавить узлы вручную\n"
    "  zelkctl test              проверить задержку узлов\n"
    "  zelkctl cleanup           удалить все правила и процессы\n"
    "  zelkctl diag              диагностика\n"
    "  zelkctl selftest          проверка туннеля и обхода ИИ\n"
    "  zelkctl gateways          подобрать шлюзы ИИ заново\n"
    "  zelkctl log [zelkctl|sing-box|xray]\n"
    "  zelkctl api <base64-json> JSON API для WebUI\n";

// Each test gets new directories, so a first run really is a first run.
struct Cli : ::testing::Test {
  TempDir mod, base;
  std::string data;
  std::map<std::string, std::string> env;
  void SetUp() override {
    // A subdirectory that does not exist yet, so that the tests can see zelkctl create it and with
    // which mode.
    data = base.path + "/data";
    // The last entry must keep the variable from reaching zelkctl, even if the caller's
    // environment has it: the refused rows of RootCheckAfterSettings depend on that.
    env = {{"ZELK_DATA", data}, {"ZELK_MODDIR", mod.path}, {"ZELK_NO_CGROUP", "1"},
           {"ZELK_ALLOW_NONROOT", "\x01unset"}};
  }
  // Extra variables override a copy of env, so they last for this one run.
  test::ProcResult ctl(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> argv = {binPath("zelkctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env;
    for (auto& [k, v] : extra) e[k] = v;
    return runProc(argv, e);
  }
  // The same run as the unprivileged user "nobody".
  test::ProcResult ctlAsNobody(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    ::chmod(base.path.c_str(), 0777);
    // The open mode set above lets this user create the data directory. setpriv changes user and
    // group, drops the other groups and then runs zelkctl; changing the user needs root.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     binPath("zelkctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env;
    for (auto& [k, v] : extra) e[k] = v;
    return runProc(argv, e);
  }
};

TEST_F(Cli, UsageWithoutWord) {
  auto r = ctl({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(split(r.out, "\n").size(), 14u);  // 13 lines, each ending in a newline
  EXPECT_EQ(r.err, "");
  // The directories are created even when no word is given, and are closed to other users.
  for (const char* d : {"", "/run", "/logs", "/bin"}) EXPECT_EQ(modeOf(data + d), 0700) << d;
  // A missing file reads as "none", so this holds only while settings.json has not been created.
  EXPECT_FALSE(test::readFileOr(data + "/settings.json", "none") != "none") << "settings were read";
}

TEST_F(Cli, VersionAndUnknownWords) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"version"}, 0, "3.0.1\n"},
      {{"--version"}, 0, "3.0.1\n"},
      {{"-v"}, 0, "3.0.1\n"},
      {{"Version"}, 2, kUsage},
      {{"nosuchword", "x"}, 2, kUsage},
      {{"--help"}, 2, kUsage},
  };
  // Words are case-sensitive, and --help is not one of them: it gets the same usage text on
  // stdout, but with exit code 2 instead of the 0 of a bare call.
  for (const auto& c : cases) {
    auto r = ctl(c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
  // A word reads (and on the first run creates) the settings.
  EXPECT_EQ(modeOf(data + "/settings.json"), 0600);
}

// The row without a word passes without the permission, as the usage text comes before the root
// check. An unknown word is refused before it is even looked up.
TEST_F(Cli, RootCheckAfterSettings) {
  ZELK_REQUIRE_ROOT();
  struct Case {
    std::vector<std::string> args;
    bool allow;
    int code;
    std::string out, err;
  } cases[] = {
      {{"status"}, false, 1, "", "нужны права root (su -c ...)\n"},
      {{"nosuchword"}, false, 1, "", "нужны права root (su -c ...)\n"},
      {{"version"}, false, 1, "", "нужны права root (su -c ...)\n"},
      {{}, false, 0, kUsage, ""},
      {{"version"}, true, 0, "3.0.1\n", ""},
      {{"nosuchword"}, true, 2, kUsage, ""},
  };
  // The rows share one data directory, and its first run is already made as "nobody", which
  // therefore owns what is created.
  for (const auto& c : cases) {
    std::map<std::string, std::string> extra;
    if (c.allow) extra["ZELK_ALLOW_NONROOT"] = "1";
    auto r = ctlAsNobody(c.args, extra);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exitCode, c.code) << what << " " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
  // The settings were read (and so created) before the check refused.
  EXPECT_TRUE(readFileOr(data + "/settings.json").find("\"clash_secret\"") != std::string::npos);
  // An empty ZELK_ALLOW_NONROOT does not count.
  auto r = ctlAsNobody({"version"}, {{"ZELK_ALLOW_NONROOT", ""}});
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(Cli, LogTails) {
  ASSERT_EQ(ctl({"version"}).exitCode, 0);  // creates the directories
  std::string lines;
  // 250 lines are more than the tail shows: the last 200 begin at 250 - 200 + 1 = 51.
  for (int i = 1; i <= 250; i++) lines += fmt::format("line {}\n", i);
  writeFileOrDie(data + "/logs/zelkctl.log", lines);
  // The last line has no newline; the output gains one, and a missing log likewise prints as a
  // single newline.
  writeFileOrDie(data + "/logs/router.log", "r1\nr2");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"log", "router"}, "r1\nr2\n"},
      {{"log", "missing"}, "\n"},
  };
  for (const auto& c : cases) {
    auto r = ctl(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
  // Without a name the zelkctl log is shown.
  auto r = ctl({"log"});
  auto got = split(r.out, "\n");
  ASSERT_EQ(got.size(), 201u);  // 200 lines and the final newline
  EXPECT_EQ(got[0], "line 51");
  EXPECT_EQ(got[199], "line 250");
}

TEST_F(Cli, StatusOfStoppedAndCrashedDaemon) {
  ASSERT_EQ(ctl({"version"}).exitCode, 0);
  struct Case {
    const char* name;
    std::string state;      // "" : no state.json
    // These choose which leftovers of a dead service are put in place: a pid file without a
    // process, and the mark of applied rules.
    bool stalePid, rules;
    std::string out;
  } cases[] = {
      {"never ran", "", false, false, "Zelkarn 3.0.1: ■ остановлен\n"},
      {"crashed", R"({"phase":"running","error":"","warning":""})", true, true,
       "Zelkarn 3.0.1: ■ остановлен\n"
       "  ошибка: служба была остановлена аварийно\n"
       "  остались правила от аварийно завершённой службы — выполните: zelkctl cleanup\n"},
      {"crashed while starting, no rules", R"({"phase":"starting"})", true, false,
       "Zelkarn 3.0.1: ■ остановлен\n  ошибка: служба была остановлена аварийно\n"},
      {"failed start", R"({"phase":"error","error":"нет узлов","warning":"проверьте подписки"})", false, false,
       "Zelkarn 3.0.1: ■ остановлен\n  ошибка: нет узлов\n  внимание: проверьте подписки\n"},
      {"stopped cleanly", R"({"phase":"stopped"})", false, false, "Zelkarn 3.0.1: ■ остановлен\n"},
  };
  // The files of the previous row are removed first, or a stale pid or rules mark would leak into
  // the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string run = data + "/run/";
    ::unlink((run + "state.json").c_str());
    ::unlink((run + "daemon.pid").c_str());
    ::unlink((run + "rules.applied").c_str());
    if (!c.state.empty()) writeFileOrDie(run + "state.json", c.state, 0600);
    // A pid that cannot be alive (above the kernel's pid limit).
    if (c.stalePid) writeFileOrDie(run + "daemon.pid", "99999999", 0600);
    // The file is empty: its presence alone brings up the cleanup hint.
    if (c.rules) writeFileOrDie(run + "rules.applied", "", 0600);
    auto r = ctl({"status"});
    EXPECT_EQ(r.exitCode, 0);
    // "running" or "starting" without a live daemon is reported as a crash; "error" shows its
    // stored texts, and "stopped" adds nothing.
    EXPECT_EQ(r.out, c.out);
  }
  // A live process that is not a daemon (a reused pid) does not count as one.
  writeFileOrDie(data + "/run/state.json", R"({"phase":"running"})", 0600);
  // The test's own pid is certainly alive, so a check for mere existence would be fooled. The last
  // row left no rules mark, hence no cleanup hint.
  writeFileOrDie(data + "/run/daemon.pid", std::to_string(::getpid()), 0600);
  auto r = ctl({"status"});
  EXPECT_EQ(r.out, "Zelkarn 3.0.1: ■ остановлен\n  ошибка: служба была остановлена аварийно\n");
}

TEST_F(Cli, BusyStoreLockIsAnErrorExitAfterItsTimeOut) {
  ASSERT_EQ(ctl({"version"}).exitCode, 0);
  // Another process holds store.lock for longer than the 20 s time-out.
  pid_t holder = ::fork();
  // The child leaves only through _exit or a signal, so it never runs the rest of the test
  // program.
  if (holder == 0) {
    int fd = ::open((data + "/run/store.lock").c_str(), O_RDWR | O_CREAT, 0600);
    // The lock lasts as long as the child keeps the file open, that is, until it is killed after
    // the run.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  ::usleep(200 * 1000);
  auto t0 = std::chrono::steady_clock::now();
  auto r = ctl({"toggle"});
  auto took = std::chrono::steady_clock::now() - t0;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Ошибка: занято другой операцией (store.lock), повторите позже\n");
  // The status is still printed while the lock is held by another process.
  EXPECT_EQ(r.out, "Zelkarn 3.0.1: ■ остановлен\n");
  // Only a lower bound, which proves that the run waited for the lock; a slow machine may take
  // longer.
  EXPECT_GE(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace zelk

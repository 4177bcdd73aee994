// The command line, start-up and shutdown of the bridge, and its log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "bridge/config.h"
#include "bridge/harness.h"
#include "bridge/log.h"
#include "common/gostr.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using bridge::parseAllowUIDs;
using bridge::parseCommandLine;

// The text is split at commas and the blanks around a piece are dropped. A piece that is not a
// whole decimal number is skipped without spoiling its neighbours, so " 2000,x,3000" still gives
// 2000 and 3000, while "12abc" gives nothing instead of 12. Zero is kept, so the lower bound lies
// between -1 and 0.
TEST(BridgeEntry, AllowUidPieces) {
  struct Case {
    const char* text;
    std::set<int64_t> want;
  };
  const Case cases[] = {
      {"", {}},
      {" 2000,x,3000", {2000, 3000}},
      {"2000 , 3000 ,", {2000, 3000}},
      {"-1,-5,7", {7}},  // negative owners (not found) are never admitted
      {"1e3,0x10,12abc", {}},
      {"0", {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAllowUIDs(c.text), c.want) << c.text;
}

TEST(BridgeEntry, FlagsDefaultsAndErrors) {
  auto cl = parseCommandLine({});
  ASSERT_EQ(cl.kind, bridge::CommandLine::Serve);
  EXPECT_EQ(cl.cfg.port, 17830);
  EXPECT_EQ(cl.cfg.logPath, "/data/adb/Zelkarn/bridge.log");
  EXPECT_EQ(cl.cfg.pollOn, 10s);
  EXPECT_EQ(cl.cfg.pollOff, 60s);

  // Both spellings, "-name value" and "-name=value", are mixed in one call. The log path follows
  // -data, and 1m30s is 60 + 30 = 90 seconds.
  cl = parseCommandLine({"-data", "/x", "-poll", "1500ms", "-poll-off=1m30s", "-allow-uid", "5,6"});
  EXPECT_EQ(cl.cfg.logPath, "/x/bridge.log");
  EXPECT_EQ(cl.cfg.pollOn, 1500ms);
  EXPECT_EQ(cl.cfg.pollOff, 90s);
  EXPECT_EQ(cl.cfg.extraUIDs, (std::set<int64_t>{5, 6}));

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* errHas;
  };
  // Help and errors both end in Exit with their text in err; the status tells them apart, 0 for
  // help and 2 for an error. A duration needs its unit, so a bare "10" is refused.
  const Case cases[] = {
      {{"-poll", "10"}, 2, "invalid value \"10\" for flag -poll"},
      {{"-port", "x"}, 2, "invalid value \"x\" for flag -port"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-h"}, 0, "Usage of zelkbridge"},
      {{"-help"}, 0, "-poll-off duration"},
  };
  for (const auto& c : cases) {
    auto r = parseCommandLine(c.args);
    EXPECT_EQ(r.kind, bridge::CommandLine::Exit) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
  }
}

TEST(BridgeEntry, MarkersOnlySet) {
  TempDir mod;
  auto cl = parseCommandLine({"-moddir", mod.path, "-no-fw"});
  EXPECT_TRUE(cl.cfg.noFW);
  EXPECT_FALSE(cl.cfg.noExempt);
  // The markers are empty files: being present in the module directory is what counts, and it has
  // the same effect as the flag.
  writeFileOrDie(mod.file(".no-appexempt"), "");
  writeFileOrDie(mod.file(".no-bridgefw"), "");
  cl = parseCommandLine({"-moddir", mod.path});
  EXPECT_TRUE(cl.cfg.noFW);
  EXPECT_TRUE(cl.cfg.noExempt);
  cl = parseCommandLine({"-moddir", mod.path, "-no-fw=false"});
  EXPECT_TRUE(cl.cfg.noFW) << "a marker is never cleared by a flag";
}

// The size is checked before a line is written, not after. The first call finds exactly
// kLogRotateBytes bytes and appends, which takes the file over the limit; the second call finds it
// too large, moves it to ".1" and starts a new file.
TEST(BridgeEntry, LogRotatesPastExactlyTheLimit) {
  TempDir d;
  std::string path = d.file("bridge.log");
  writeFileOrDie(path, std::string(bridge::kLogRotateBytes, 'x'));
  bridge::initLog(path);
  bridge::logf("first {}", 1);
  std::string after = readFileOr(path);
  EXPECT_EQ(after.size() > size_t(bridge::kLogRotateBytes), true) << "a file of exactly the limit is appended to";
  EXPECT_FALSE(std::ifstream(path + ".1").good());
  bridge::logf("second {}", 2);
  // The rotated file must be the old one byte for byte, with "first 1" as its last line, so no
  // line is lost or written twice.
  EXPECT_EQ(readFileOr(path + ".1"), after);
  std::string fresh = readFileOr(path);
  EXPECT_NE(fresh.find(" second 2\n"), std::string::npos);
  EXPECT_EQ(fresh.find("first"), std::string::npos);
  // "MM-DD HH:MM:SS message"
  EXPECT_EQ(fresh.size(), std::string("12-18 03:56:27 second 2\n").size());
  // The stamp with its closing blank takes 15 characters; in "12-18 03:56:27 " the dash is at
  // index 2, the blank at 5 and the first colon at 8.
  EXPECT_EQ(fresh[2], '-');
  EXPECT_EQ(fresh[5], ' ');
  EXPECT_EQ(fresh[8], ':');
  bridge::initLog("");
}

TEST(BridgeEntry, LogSafeClientText) {
  // A control byte becomes \x and two hex digits, so client text cannot start a new log line or
  // send an escape sequence to a terminal. The printable rest of the sequence, "[31m", stays.
  EXPECT_EQ(bridge::logSafe("app\n\x1b[31m"), "app\\x0a\\x1b[31m");
  std::string longText(300, 'a');
  longText += "я";
  // The input is 255 one-byte letters and two letters of two bytes each, 259 bytes in all. Byte
  // 256 is the first half of a letter, so a cut right after it would leave invalid UTF-8.
  std::string cut = bridge::logSafe(std::string(255, 'b') + "яя");
  EXPECT_TRUE(validUTF8(cut));
  EXPECT_LT(cut.size(), 270u);
  EXPECT_EQ(bridge::logSafe("ok"), "ok");
}

TEST(BridgeEntry, VersionEvenWithThePortTaken) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    // This socket holds the port for the first part of the test. The network namespace is private,
    // so nothing else can have taken 17830 before it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(17830);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    auto r = runProc({binPath("zelkbridge"), "-port", "17830", "-version", "-bogus-after"});
    // Flags after -version are still parsed: an unknown one is an error.
    EXPECT_EQ(r.exitCode, 2);
    // The version is printed without binding the port, and it makes no difference that flags stand
    // on both sides of -version.
    r = runProc({binPath("zelkbridge"), "-no-fw", "-version", "-port", "17830"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "zelkbridge 1.0.0 proto 1\n");

    // The service itself cannot bind: exit 1, a log line, no pid file.
    BridgeEnv env;
    r = runProc(env.args());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "zelkbridge: listen tcp 127.0.0.1:17830: bind: address already in use\n");
    EXPECT_NE(env.log().find("start failed: listen tcp 127.0.0.1:17830: bind: address already in use"),
              std::string::npos);
    EXPECT_FALSE(std::ifstream(env.data.file("bridge.pid")).good());
    ::close(fd);

    // These values are integers, so the command line accepts them and the range check ends the run
    // with status 1, unlike "-port x", which gives 2. 0 and 65536 lie just outside 1 to 65535. The
    // flag comes after the -port that args() already wrote, and the later one wins.
    for (const char* bad : {"0", "65536", "-1"}) {
      r = runProc(env.args({"-port", bad}));
      EXPECT_EQ(r.exitCode, 1) << bad;
      EXPECT_NE(r.err.find("invalid port"), std::string::npos) << r.err;
    }
  });
}

TEST(BridgeEntry, NodesWordOnlyFirst) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    // "nodes" first: the node-edit command, no service, no log.
    auto r = runProc({binPath("zelkbridge"), "nodes", "-data", env.data.path, "list"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "{\"data\":{\"edits\":[]},\"ok\":true}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::ifstream(env.logPath()).good());
    // A stray "nodes" after flags starts the service.
    auto a = env.args({"nodes"});
    env.proc = std::make_unique<BgProc>(a, std::map<std::string, std::string>{{"ZELK_FAKE_CTL", env.fake}});
    ASSERT_TRUE(waitForPort("127.0.0.1", 17830, 10s)) << env.log();
  });
}

TEST(BridgeEntry, StartLinePidFileSignalsAndChildEnvironment) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    // Each signal gets a new environment and a new bridge, because the loop body ends with the
    // process gone.
    for (int sig : {SIGTERM, SIGINT}) {
      BridgeEnv env;
      env.start();
      std::string pid = std::to_string(env.proc->pid);
      EXPECT_EQ(readFileOr(env.data.file("bridge.pid")), pid + "\n");
      struct stat st {};
      ASSERT_EQ(::stat(env.data.file("bridge.pid").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_NE(env.log().find("zelkbridge 1.0.0 started (pid " + pid + "), 127.0.0.1:17830"), std::string::npos);

      // The environment every child inherits.
      if (sig == SIGTERM) {
        env.set("api.env", "");
        LineClient c(17830);
        auto r = c.request(R"({"cmd":"call","args":{"b64":"e30="}})");
        ASSERT_EQ(r.value("ok", false), true) << r.dump();
        std::string dump = readFileOr(env.fake + "/api.envdump");
        // The newline in front ties the match to the start of a line, so a variable whose name
        // merely ends in PATH does not count.
        EXPECT_NE(dump.find("\nPATH=/system/bin:/system/xbin:/vendor/bin:"), std::string::npos) << dump;
        EXPECT_NE(dump.find("\nZELK_MODDIR=" + env.mod.path + "\n"), std::string::npos);
        EXPECT_NE(dump.find("\nZELK_DATA=" + env.data.path + "\n"), std::string::npos);
      }

      // SIGHUP is ignored; the first stop signal stops, a second one changes nothing.
      ::kill(env.proc->pid, SIGHUP);
      std::this_thread::sleep_for(200ms);
      // A result of -1 means that the process has not exited; the pause before it gives the signal
      // time to act.
      ASSERT_EQ(env.proc->waitExit(0ms), -1) << "SIGHUP must not end the bridge";
      ::kill(env.proc->pid, sig);
      ::kill(env.proc->pid, sig);
      int st2 = env.proc->waitExit(10s);
      ASSERT_NE(st2, -1);
      // The tested build checks for leaks before it exits (status 23 and a
      // report on standard error when it finds one).
      EXPECT_TRUE(WIFEXITED(st2) && WEXITSTATUS(st2) == 0) << st2 << "\n" << readFileOr(env.aux.file("stderr.log"));
      EXPECT_FALSE(std::ifstream(env.data.file("bridge.pid")).good());
      std::string log = env.log();
      EXPECT_NE(log.find("stopping: signal"), std::string::npos);
      // The first and the last match are at the same place only when the line occurs once.
      EXPECT_EQ(log.find("stopping: signal"), log.rfind("stopping: signal")) << "one shutdown";
    }
  });
}

}  // namespace
}  // namespace zelk::test

/*
 * Tests the functions that build file locations and those that work on the files there: atomic
 * writes, JSON, locks, logs, tailing and the local time zone. setPaths stores the two roots for
 * the whole process, so it must run before a path is asked for, and the fixture repeats it with
 * fresh temporary directories for each test. Table cases carry their own expected result and run
 * through one loop. The time zone tests change /etc and the environment, so they need root and run
 * in a child made by test::inNetns, which keeps the changes away from other tests.
 */
#include "controller/core/paths.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "common/gostr.h"
#include "controller/core/vpn.h"
#include "controller/steering/netfilter_apply.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::modeOf;
using test::readFileOr;
using test::TempDir;
using test::writeFileOrDie;

// setPaths has to come first, because runDir and logDir are built from the data root it stores.
// The two mkdir calls are needed since lockFile and logf open files there, and a missing run
// directory is an error for lockFile, not something it creates on demand.
struct PathsFixture : ::testing::Test {
  TempDir mod, data;
  void SetUp() override { setPaths(mod.path, data.path); ::mkdir(runDir().c_str(), 0700); ::mkdir(logDir().c_str(), 0700); }
};

TEST_F(PathsFixture, JoinsNamesToDirectories) {
  EXPECT_EQ(dataFile("settings.json"), data.path + "/settings.json");
  EXPECT_EQ(runFile("state.json"), data.path + "/run/state.json");
  EXPECT_EQ(logFile("zelkctl.log"), data.path + "/logs/zelkctl.log");
}

TEST_F(PathsFixture, BinPathPrefersExecutableDataFile) {
  ::mkdir((data.path + "/bin").c_str(), 0700);
  // A mode of 0700 counts as executable just as 0755 does, while a directory with mode 0755 does
  // not, so the execute bit alone must not decide.
  struct Case {
    const char* what;
    int mode;  // -1: a directory, 0: absent
    bool own;
  } cases[] = {
      {"exec", 0755, true}, {"onlyuser", 0700, true}, {"noexec", 0644, false}, {"dir", -1, false}, {"absent", 0, false},
  };
  for (const auto& c : cases) {
    std::string own = data.path + "/bin/" + c.what;
    if (c.mode == -1) ::mkdir(own.c_str(), 0755);
    else if (c.mode > 0) writeFileOrDie(own, "#!/bin/sh\n", c.mode);
    std::string want = c.own ? own : mod.path + "/bin/" + c.what;
    EXPECT_EQ(binPath(c.what), want) << c.what;
  }
}

TEST_F(PathsFixture, WriteJSONIsAtomicIndentedAndPrivate) {
  std::string p = data.file("x.json");
  // ojson keeps keys in insertion order, so "b" must come out ahead of "a"; a sorting type would
  // break the exact text compared below.
  ojson v = ojson::object();
  v["b"] = 1;
  v["a"] = ojson::array({1000.0, "x"});
  ASSERT_FALSE(writeJSON(p, v));
  EXPECT_EQ(readFileOr(p), "{\n  \"b\": 1,\n  \"a\": [\n    1000,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(modeOf(p), 0600);
  // The double negative asks that the fallback "gone" comes back, meaning the temporary file named
  // after this process id is no longer there.
  EXPECT_FALSE(test::readFileOr(p + ".tmp." + std::to_string(::getpid()), "gone") != "gone");

  json back;
  ASSERT_FALSE(readJSON(p, back));
  EXPECT_EQ(back["b"], 1);
  Error err = readJSON(data.file("missing.json"), back);
  EXPECT_TRUE(isNotExist(err));
  EXPECT_EQ(err.msg(), "open " + data.file("missing.json") + ": no such file or directory");
  writeFileOrDie(data.file("bad.json"), "{");
  EXPECT_TRUE(readJSON(data.file("bad.json"), back));
}

TEST_F(PathsFixture, WriteFileAtomicFailures) {
  // Target directory missing: the open of the temporary file fails.
  Error err = writeFileAtomic(data.path + "/nodir/f", "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(hasPrefix(err.msg(), "open " + data.path + "/nodir/f.tmp."));
  // Rename onto a directory fails: the temporary file stays, the target is unchanged.
  std::string target = data.file("isdir");
  ::mkdir(target.c_str(), 0700);
  err = writeFileAtomic(target, "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_TRUE(hasPrefix(err.msg(), "rename ")) << err.msg();
  EXPECT_EQ(readFileOr(target + ".tmp." + std::to_string(::getpid())), "x");
  // Mode of a fresh file is the given one.
  ASSERT_FALSE(writeFileAtomic(data.file("m"), "abc", 0644));
  EXPECT_EQ(modeOf(data.file("m")), 0644);
  EXPECT_EQ(readFileOr(data.file("m")), "abc");
}

TEST_F(PathsFixture, LockIsExclusiveEvenWithinOneProcess) {
  auto [held, err] = lockFile("store.lock", std::chrono::milliseconds(0));
  ASSERT_FALSE(err) << err.msg();
  EXPECT_EQ(modeOf(runFile("store.lock")), 0600);
  // The descriptor does not leak into children.
  EXPECT_EQ(::fcntl(held.f, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  auto t0 = std::chrono::steady_clock::now();
  // The same process asks again while the lock is held. A lock owned by the process, such as a
  // classic fcntl record lock, would be granted here, so exclusion must also hold between two
  // calls in one process. The upper bound of 1500 ms leaves room for a slow machine but still
  // catches a wait that ignores the timeout.
  auto second = lockFile("store.lock", std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err.msg(), "занято другой операцией (store.lock), повторите позже");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(1500));

  // Another thread gets it once it is released.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    held.Unlock();
  });
  auto third = lockFile("store.lock", std::chrono::seconds(5));
  // The join must precede the checks on held, which the other thread modifies.
  releaser.join();
  EXPECT_FALSE(third.err);
  EXPECT_FALSE(held.held());
  held.Unlock();  // a second release does nothing
}

TEST_F(PathsFixture, LockFileOpenFailureIsReturned) {
  setPaths(mod.path, data.path + "/missing");
  auto [l, err] = lockFile("ctl.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.msg(), "open " + data.path + "/missing/run/ctl.lock: no such file or directory");
}

TEST_F(PathsFixture, LogLinesFollowTheSwitch) {
  std::string log = logFile("zelkctl.log");
  ::setenv("ZELK_VERBOSE", "1", 1);
  // ZELK_VERBOSE is already set here, which shows that the switch wins: while logging is off,
  // neither stderr nor the file receives a line.
  setLogging(false);
  testing::internal::CaptureStderr();
  logf("hidden {}", 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fileExists(log));

  setLogging(true);
  setLogRole("daemon");
  testing::internal::CaptureStderr();
  logf("shown {} {}", 2, "x");
  err = testing::internal::GetCapturedStderr();
  ::unsetenv("ZELK_VERBOSE");
  logf("quiet");
  // The switch and the role belong to the process, so they are put back for the tests that follow.
  setLogging(false);
  setLogRole("cli");

  std::string text = readFileOr(log);
  EXPECT_EQ(modeOf(log), 0600);
  auto lines = split(text, "\n");
  ASSERT_EQ(lines.size(), 3u) << text;
  // "2006-01-02 15:04:05 [daemon] shown 2 x"
  EXPECT_EQ(lines[0].size(), 19 + std::string(" [daemon] shown 2 x").size());
  // The stamp takes 19 characters, so the role begins at index 19; within the stamp, index 4 is
  // the first date dash and index 13 the first colon of the time.
  EXPECT_EQ(lines[0].substr(19), " [daemon] shown 2 x");
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[1].substr(19), " [daemon] quiet");
  EXPECT_EQ(err, lines[0] + "\n");
}

TEST_F(PathsFixture, TrimLogKeepsLastHalfFromALineStart) {
  struct Case {
    std::string content;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"0123456789", 10, "0123456789"},                 // exactly the limit: untouched
      {"aaaa\nbbbb\ncc\n", 12, "cc\n"},                 // keep 6 bytes "bb\ncc\n" -> after first newline
      {"abcdefghijklmnop", 10, "lmnop"},                // no newline: raw half
      {"line1\nline2\nline3\n", 8, ""},                 // kept "ne3\n": nothing after its newline
  };
  for (const auto& c : cases) {
    std::string p = data.file("t.log");
    writeFileOrDie(p, c.content);
    trimLog(p, c.limit);
    EXPECT_EQ(readFileOr(p), c.want) << c.content;
  }
  trimLog(data.file("absent.log"), 1);
  EXPECT_FALSE(fileExists(data.file("absent.log")));

  // 1 MiB limit, one byte over: at most the last 512 KiB, from a line start.
  std::string big;
  while (big.size() < 1048577) big += "0123456789abcdef0123456789abcde\n";
  // The text is 32-byte lines, cut here to 32768 whole ones plus a single byte. Half the limit,
  // 524288 bytes, then begins one byte into a line, so the remaining 31 bytes of that line are
  // dropped and 524257 are kept, just above the lower bound of 524256.
  big.resize(1048577);
  std::string p = data.file("big.log");
  writeFileOrDie(p, big);
  trimLog(p, 1048576);
  std::string kept = readFileOr(p);
  EXPECT_LE(kept.size(), 524288u);
  EXPECT_GT(kept.size(), 524288u - 32);
  EXPECT_EQ(kept, big.substr(big.size() - kept.size()));
  EXPECT_EQ(big[big.size() - kept.size() - 1], '\n');
}

// Every child's log has its limit, also those of the SNI router and the
// Telegram relay, which apps can make grow; a writer that keeps its file
// open for appending goes on at the new end, and a link is not followed.
TEST_F(PathsFixture, ChildLogsAreTrimmedToTheirLimits) {
  struct Case {
    std::string name;
    int64_t limit;
  } cases[] = {{"sing-box.log", 4 << 20}, {"xray.log", 2 << 20}, {"router.log", 2 << 20}, {"tgws.log", 1 << 20}};
  std::string line = std::string(99, 'x') + "\n";
  std::map<std::string, int> writers;
  for (const auto& c : cases) {
    std::string p = logFile(c.name);
    std::string body;
    while (static_cast<int64_t>(body.size()) <= c.limit) body += line;
    writeFileOrDie(p, body, 0600);
    // O_APPEND makes each write land at the file's current end. The descriptor is opened before
    // the trim and used after it, so the trim has to shorten the same file: a replacement put in
    // place by rename would leave this writer on the old one, and its tail would be missing.
    writers[c.name] = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  std::string victim = data.file("victim");
  writeFileOrDie(victim, std::string(3 << 20, 'v'));
  // The link's target is 3 MiB, above the 1 MiB limit passed below, so following the link would
  // shorten it and the last check would fail.
  ASSERT_EQ(::symlink(victim.c_str(), logFile("zelkctl.log").c_str()), 0);
  trimChildLogs();
  trimLog(logFile("zelkctl.log"), 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = logFile(c.name);
    std::string kept = readFileOr(p);
    EXPECT_LE(static_cast<int64_t>(kept.size()), c.limit / 2);
    // Dropping the partial first line costs at most one 100-byte line, so what is left is at least
    // limit / 2 - 100.
    EXPECT_GT(static_cast<int64_t>(kept.size()), c.limit / 2 - 101);
    ASSERT_EQ(::write(writers[c.name], "tail\n", 5), 5);
    ::close(writers[c.name]);
    EXPECT_EQ(readFileOr(p), kept + "tail\n");
  }
  EXPECT_EQ(readFileOr(victim).size(), size_t(3) << 20);
}

TEST_F(PathsFixture, TailFile) {
  struct Case {
    std::string content;
    int n;
    std::string want;
  } cases[] = {
      {"", 5, ""},
      {"a\nb\nc\n", 2, "b\nc"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\nb\nc\n\n\n", 2, "b\nc"},
      {"a\nb\n", 10, "a\nb"},
      {"a\n\nb\n", 2, "\nb"},
      {"only", 1, "only"},
  };
  for (const auto& c : cases) {
    std::string p = data.file("x.log");
    writeFileOrDie(p, c.content);
    // Newlines at the end are not counted as lines, but a blank line between others is: with n =
    // 2, "a\n\nb\n" gives "\nb".
    EXPECT_EQ(tailFile(p, c.n), c.want) << goQuote(c.content);
  }
  EXPECT_EQ(tailFile(data.file("missing.log"), 3), "");

  // Only the last 256 KiB are looked at; the window's first line may be partial.
  std::string big(300 * 1024, 'x');
  big += "\nlast\n";
  std::string p = data.file("big.log");
  writeFileOrDie(p, big);
  std::string all = tailFile(p, 1000);
  EXPECT_EQ(all.size(), 256u * 1024 - 1);  // window minus the trailing newline
  EXPECT_TRUE(hasSuffix(all, "x\nlast"));
  EXPECT_EQ(tailFile(p, 1), "last");
}

TEST(InitPaths, CreatesPrivateDirectoriesFromEnvironment) {
  TempDir mod, base;
  std::string data = base.path + "/deep/data";
  ::setenv("ZELK_MODDIR", mod.path.c_str(), 1);
  ::setenv("ZELK_DATA", data.c_str(), 1);
  initPaths();
  ::unsetenv("ZELK_MODDIR");
  ::unsetenv("ZELK_DATA");
  EXPECT_EQ(modDir(), mod.path);
  EXPECT_EQ(dataDir(), data);
  for (const auto& d : {data, data + "/run", data + "/logs", data + "/bin"}) EXPECT_EQ(modeOf(d), 0700) << d;
}

TEST(ModuleDir, FromExecutablePath) {
  TempDir t;
  std::string mod = t.path + "/modules/Zelkarn";
  ::mkdir((t.path + "/modules").c_str(), 0755);
  ::mkdir(mod.c_str(), 0755);
  ::mkdir((mod + "/bin").c_str(), 0755);
  writeFileOrDie(mod + "/bin/zelkctl", "", 0755);
  // The link lies outside the module tree; going up two levels from it without resolving it would
  // give a directory that is not the module.
  ASSERT_EQ(::symlink((mod + "/bin/zelkctl").c_str(), t.file("zelkctl").c_str()), 0);
  struct Case {
    std::string exe, want;
  } cases[] = {
      {mod + "/bin/zelkctl", mod},
      {t.file("zelkctl"), mod},                       // through a symbolic link
      {"/nonexistent/m/bin/zelkctl", "/nonexistent/m"},  // unresolvable: as given
      {"/zelkctl", "/data/adb/modules/Zelkarn"},      // gives "/"
      {"/bin/zelkctl", "/data/adb/modules/Zelkarn"},
      {"zelkctl", "/data/adb/modules/Zelkarn"},       // gives "."
      {"", "/data/adb/modules/Zelkarn"},
  };
  // The result is two levels above the executable. When that leaves "/" or ".", the fixed default
  // path is expected instead.
  for (const auto& c : cases) EXPECT_EQ(moduleDirFor(c.exe), c.want) << c.exe;
}

TEST(InitLocalTime, FixedZoneFromCacheOrDate) {
  ZELK_REQUIRE_ROOT();
  struct Case {
    const char* cache;   // nullptr: no cache
    int ageSec;
    const char* dateOut; // what the stand-in date prints
    long wantOffset;     // seconds east of UTC
    // A kept cache still has the newline this test wrote, while a rewritten one has none, so the
    // text also tells whether it was rewritten. nullptr means that no cache file may appear.
    const char* wantCache;
  } cases[] = {
      {"+0530", 3600, "+0100", 5 * 3600 + 30 * 60, "+0530\n"},  // fresh cache: no date, no rewrite
      {"-0800", 60, "+0100", -8 * 3600, "-0800\n"},
      {"+0530", 4 * 3600, "+0300", 3 * 3600, "+0300"},         // stale cache: date, cache rewritten
      {nullptr, 0, "-0230", -(2 * 3600 + 30 * 60), "-0230"},
      {"bad", 60, "+0200", 2 * 3600, "+0200"},
      {nullptr, 0, "garbage", 0, nullptr},                      // date unusable: zone unchanged
  };
  for (const auto& c : cases) {
    test::inNetns([&] {
      // Hide /etc/localtime for this child only.
      ASSERT_EQ(::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755"), 0);
      TempDir mod, data, bin;
      setPaths(mod.path, data.path);
      ::mkdir(runDir().c_str(), 0700);
      writeFileOrDie(bin.file("date"), std::string("#!/bin/sh\necho '") + c.dateOut + "'\n", 0755);
      ::setenv("PATH", (bin.path + ":/usr/bin:/bin").c_str(), 1);
      ::setenv("TZ", "UTC0", 1);
      ::tzset();
      if (c.cache) {
        writeFileOrDie(runFile("tz"), std::string(c.cache) + "\n", 0600);
        struct timespec ts[2];
        // Age is simulated by moving the modification time back: 3600 s still counts as fresh,
        // while 14400 s does not.
        ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - c.ageSec;
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, runFile("tz").c_str(), ts, 0);
      }
      initLocalTime();
      time_t now = 1700000000;
      struct tm tm = localTm(now);
      EXPECT_EQ(tm.tm_gmtoff, c.wantOffset) << c.dateOut;
      struct tm utc;
      ::gmtime_r(&now, &utc);
      // Compares minutes of the day modulo 1440, as local time may fall on another date. For
      // +0530, 22:13 UTC is minute 1333 and 03:43 local is 223; 223 - 1333 + 1440 = 330, which
      // equals 5 h 30 min.
      EXPECT_EQ((tm.tm_hour * 60 + tm.tm_min - (utc.tm_hour * 60 + utc.tm_min) + 24 * 60) % (24 * 60),
                ((c.wantOffset / 60) % (24 * 60) + 24 * 60) % (24 * 60));
      if (c.wantCache) EXPECT_EQ(readFileOr(runFile("tz")), c.wantCache);
      else EXPECT_FALSE(fileExists(runFile("tz")));
    });
  }
}

TEST(InitLocalTime, EveryStampFollowsTheProcessZone) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    // The system's zone (UTC) differs from the phone's offset in run/tz.
    ASSERT_EQ(::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755"), 0);
    TempDir mod, data;
    setPaths(mod.path, data.path);
    ::mkdir(runDir().c_str(), 0700);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    writeFileOrDie(runFile("tz"), "+0530\n", 0600);
    initLocalTime();
    const time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(localStamp(std::chrono::system_clock::from_time_t(t)), "2023-11-15 03:43:20");
    EXPECT_EQ(rfc3339Local(t), "2023-11-15T03:43:20+05:30");
    // The files that carry a time take the same zone.
    setVPNPaused(true);
    // Both calls write a file with the current time, so just the offset at the end can be
    // compared.
    markRulesApplied();
    EXPECT_TRUE(hasSuffix(readFileOr(runFile("vpn_paused")), "+05:30")) << readFileOr(runFile("vpn_paused"));
    EXPECT_TRUE(hasSuffix(readFileOr(runFile("rules.applied")), "+05:30")) << readFileOr(runFile("rules.applied"));
  });
}

}  // namespace
}  // namespace zelk

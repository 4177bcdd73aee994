/*
 * Exercises the proxy's status side: the stored secret, the link and port built from settings, the
 * statistics document, and opening the link in an app. Each test first points the global paths at
 * fresh temporary directories, so the files it writes are the whole state that the calls under
 * test read back. Statistics go from counters to JSON text to a file in the run directory, and the
 * info document reads that file again beside the package list and a probe of the listening port.
 * Forked children stand in for separate processes where callers race or a loop has to be stopped
 * from outside.
 */
#include "controller/steering/tg_status.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/core/paths.h"
#include "tests/support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::modeOf;
using test::readFileOr;
using test::ScopedEnv;
using test::TempDir;
using test::writeFileOrDie;

// Must be constructed before any dataFile, runFile or logFile call in a test, because those
// resolve against the paths set here. The two directories are members, so they live exactly as
// long as the test's local object.
struct ScratchPaths {
  TempDir mod, data;
  ScratchPaths() {
    setPaths(mod.path, data.path);
    std::filesystem::create_directories(runDir());
    std::filesystem::create_directories(logDir());
  }
};

// Accepts lower case only, so it recognises a newly made secret; a stored one in capitals is valid
// for tgSecret but would fail here.
bool isLowerHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A listener on 127.0.0.1:port; closed when destroyed.
struct Listener {
  int fd = -1;
  explicit Listener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Consecutive cases bind the same port again, which the option allows even while old
    // connections linger on it.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind or listen leaves fd at -1, which the test asserts on and the destructor skips.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(TgSecret, StoredOrNew) {
  const std::string caps = "ABCDEF0123456789ABCDEF0123456789";
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string want;     // "" : a new secret
  };
  const Case cases[] = {
      {"capitals kept as stored", "ABCDEF0123456789ABCDEF0123456789\n", caps},
      {"surrounding white space", "  ABCDEF0123456789ABCDEF0123456789 \r\n", caps},
      {"no file", nullptr, ""},
      {"31 characters", "ABCDEF0123456789ABCDEF012345678\n", ""},
      {"33 characters", "ABCDEF0123456789ABCDEF01234567890\n", ""},
      {"not hexadecimal", "XBCDEF0123456789ABCDEF0123456789\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchPaths paths;
    std::string path = dataFile("tg.secret");
    // nullptr leaves the file absent, while "" creates an empty one; both must lead to a new
    // secret.
    if (c.content) writeFileOrDie(path, c.content, 0600);
    std::string got = tgSecret();
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
      // Compares the raw file, so the spaces and line ends trimmed from the returned value must
      // still be on disk.
      EXPECT_EQ(readFileOr(path), c.content) << "a valid file is left alone";
      continue;
    }
    EXPECT_TRUE(isLowerHex32(got)) << got;
    // For the bad contents this also proves replacement: the 31-character line is gone and 32
    // digits plus a newline stand in its place.
    EXPECT_EQ(readFileOr(path), got + "\n");
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(tgSecret(), got) << "the new secret is the one used next time";
    // Nothing left over from the write.
    for (const auto& e : std::filesystem::directory_iterator(dataDir()))
      EXPECT_TRUE(e.path().filename() == "tg.secret" || e.is_directory()) << e.path();
  }
}

TEST(TgSecret, FirstCallersAgree) {
  // Several processes asking at once for a secret that does not exist yet
  // must all end up with the one stored.
  for (int round = 0; round < 5; ++round) {
    ScratchPaths paths;
    // go is the starting gate and results collects the answers. Both rely on end of file, which a
    // pipe reports only once every copy of its write end is closed, hence the closes in child and
    // parent.
    int go[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 8; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child drops its own copy of the gate's write end first; holding it would keep its read
      // below from ever ending.
      if (pid == 0) {
        ::close(go[1]);
        char b;
        (void)!::read(go[0], &b, 1);  // returns at end of file: everyone starts together
        // Secret and newline go out in one write of 33 bytes, far below the size up to which pipe
        // writes are atomic, so records of different children cannot mix.
        std::string s = tgSecret() + "\n";
        (void)!::write(results[1], s.data(), s.size());
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(go[1]);
    std::string all;
    char buf[512];
    // Ends when the last child has exited, as the parent has already closed its own write end.
    for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    ::close(results[0]);
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    std::string stored = readFileOr(dataFile("tg.secret"));
    ASSERT_EQ(stored.size(), 33u);
    std::set<std::string> seen;
    // Eight children give 264 bytes, cut at 0, 33, 66 and so on up to 231. Equal records collapse
    // in the set, so one differing child is enough to make it unequal to the single stored line.
    for (size_t pos = 0; pos < all.size(); pos += 33) seen.insert(all.substr(pos, 33));
    EXPECT_EQ(seen, std::set<std::string>{stored}) << "round " << round;
  }
}

// A secret that cannot be saved is still returned to the caller; the failure shows only in the log
// and in the missing file. The blocking directory's name contains this process's id, so tgSecret
// has to run here and not in a child.
TEST(TgSecret, FailedWriteIsLogged) {
  ScratchPaths paths;
  setLogging(true);
  // The staging file cannot be put in place: a directory holds its name.
  std::filesystem::create_directories(dataFile("tg.secret.new." + std::to_string(::getpid())));
  std::string got = tgSecret();
  // Switched off before the checks, so logging does not stay on for later tests.
  setLogging(false);
  EXPECT_TRUE(isLowerHex32(got));
  EXPECT_FALSE(std::filesystem::exists(dataFile("tg.secret")));
  EXPECT_NE(readFileOr(logFile("zelkctl.log")).find("] tg.secret: "), std::string::npos)
      << readFileOr(logFile("zelkctl.log"));
}

TEST(TgStatus, LinkAndStats) {
  ScratchPaths paths;
  writeFileOrDie(dataFile("tg.secret"), "0123456789abcdef0123456789abcdef\n", 0600);
  // The link's secret is "dd" followed by the 32 stored digits, 34 characters in all.
  EXPECT_EQ(tgLink(), "tg://proxy?server=127.0.0.1&port=17895&secret=dd0123456789abcdef0123456789abcdef");

  TgCounters c;
  c.active = 2;
  c.ws = 5;
  c.ws_proxy = 3;
  c.ws_auto = 2;
  c.tcp = 7;
  c.pass = 1;
  c.fail = 4;
  c.up = 1000;
  c.down = 1 << 20;
  // Keys come out in alphabetical order, which makes comparing the whole text possible; 1 << 20
  // appears as 1048576.
  EXPECT_EQ(dumpJSON(tgStats(c, true, 1700000000)),
            R"({"active":2,"down":1048576,"fail":4,"pass":1,"t":1700000000,"tcp":7,"transparent":true,)"
            R"("up":1000,"ws":5,"ws_auto":2,"ws_proxy":3})");

  // Either switch alone makes the relay active. The port is 17895 by default and with tg_ws on,
  // and 17899 when only tg_transparent is on.
  Settings s;
  EXPECT_FALSE(tgActive(s));
  EXPECT_EQ(tgPort(s), 17895);
  s.tg_ws = true;
  EXPECT_TRUE(tgActive(s));
  EXPECT_EQ(tgPort(s), 17895);
  s.tg_ws = false;
  s.tg_transparent = true;
  EXPECT_TRUE(tgActive(s));
  EXPECT_EQ(tgPort(s), 17899);
}

TEST(TgStatus, StatisticsLoopWritesAtOnce) {
  ScratchPaths paths;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, so the counters of the test process keep their values.
    tgCounters().ws = 3;
    tgCounters().up = 10;
    tgWriteStats(true);
  }
  std::string text;
  // Polls for at most 300 times 10 ms, about three seconds. If nothing appears, text stays empty
  // and the parse check below fails, after the child has been killed and reaped.
  for (int i = 0; i < 300 && text.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    text = readFileOr(runFile("tgws.json"));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  auto [doc, err] = parseJSON(text);
  ASSERT_TRUE(err.ok()) << text;
  EXPECT_EQ(doc["ws"], 3);
  EXPECT_EQ(doc["up"], 10);
  EXPECT_EQ(doc["transparent"], true);
  EXPECT_GT(doc["t"].get<int64_t>(), 1600000000);
  // Nine counters plus "t" and "transparent": counters still at zero are written too.
  EXPECT_EQ(doc.size(), 11u);
  EXPECT_EQ(modeOf(runFile("tgws.json")), 0600);
}

TEST(TgStatus, Info) {
  ZELK_REQUIRE_ROOT();
  // A network namespace of its own keeps the fixed ports 17895 and 17899 free of whatever the host
  // listens on, which is why root is needed.
  test::inNetns([] {
    ScratchPaths paths;
    writeFileOrDie(dataFile("tg.secret"), "0123456789abcdef0123456789abcdef\n", 0600);
    TempDir lists;
    writeFileOrDie(lists.file("packages.list"),
                   "org.telegram.messenger 10111 0 x\nother.app 10222 0 x\nnekox.messenger 10333 0 x\n");
    ScopedEnv env("ZELK_PKGLIST", lists.file("packages.list").c_str());
    const std::string link = "tg://proxy?server=127.0.0.1&port=17895&secret=dd0123456789abcdef0123456789abcdef";

    struct Case {
      const char* name;
      bool ws, transparent;
      const char* stats;  // tgws.json content, nullptr: none
      int listen;         // port with a listener, 0: none
      std::string want;
    };
    // "running" needs both an active relay and a listener on the port that tgPort picks, while
    // "port" and the link show 17895 even in transparent mode. Statistics that are absent, cut
    // short or valid JSON but not an object, such as [1,2], all become null.
    const Case cases[] = {
        {"only transparent: running looks at 17899, port still 17895", false, true,
         R"({"active":1,"t":5,"transparent":true})", 17899,
         R"({"installed":["nekox.messenger","org.telegram.messenger"],"link":")" + link +
             R"(","port":17895,"running":true,"stats":{"active":1,"t":5,"transparent":true},)"
             R"("transparent":true,"ws":false})"},
        {"proxy listener only on the wrong port", true, false, nullptr, 17899,
         R"({"installed":["nekox.messenger","org.telegram.messenger"],"link":")" + link +
             R"(","port":17895,"running":false,"stats":null,"transparent":false,"ws":true})"},
        {"relay off: not running even with a listener", false, false, "[1,2]", 17895,
         R"({"installed":["nekox.messenger","org.telegram.messenger"],"link":")" + link +
             R"(","port":17895,"running":false,"stats":null,"transparent":false,"ws":false})"},
        {"broken statistics", true, false, "{\"active\":", 17895,
         R"({"installed":["nekox.messenger","org.telegram.messenger"],"link":")" + link +
             R"(","port":17895,"running":true,"stats":null,"transparent":false,"ws":true})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The run directory is shared by all cases, so the previous case's statistics must go first.
      std::filesystem::remove(runFile("tgws.json"));
      if (c.stats) writeFileOrDie(runFile("tgws.json"), c.stats);
      // Lives until the end of this pass, which frees the port for the next case.
      Listener l(c.listen);
      ASSERT_GE(l.fd, 0);
      Settings s;
      s.tg_ws = c.ws;
      s.tg_transparent = c.transparent;
      // Only names found in the package list are reported: "not.installed" drops out, and
      // "other.app" is installed but not asked for.
      s.tg_apps = {"nekox.messenger", "not.installed", "org.telegram.messenger"};
      EXPECT_EQ(dumpJSON(tgInfo(s)), c.want);
    }
    // With default settings the list is an empty array, not null.
    Settings none;
    EXPECT_EQ(tgInfo(none)["installed"], json::array());
  });
}

TEST(TgStatus, Open) {
  ScratchPaths paths;
  writeFileOrDie(dataFile("tg.secret"), "0123456789abcdef0123456789abcdef\n", 0600);
  // The arguments expected by the fake am, one per line; a valid package adds "-p" and its name
  // after them.
  const std::string base =
      "start\n-a\nandroid.intent.action.VIEW\n-d\n"
      "tg://proxy?server=127.0.0.1&port=17895&secret=dd0123456789abcdef0123456789abcdef\n";
  struct Case {
    const char* name;
    std::string pkg;
    const char* out;
    const char* rc;
    std::string wantArgs;
    std::string wantErr;  // "" for success
  };
  // Success needs a zero status and no error text in the output, as the fourth case fails with
  // status 0. The message carries the output with outer white space trimmed: "  something went
  // wrong \n" ends as "something went wrong". A malformed package name is no error; the link is
  // opened without "-p".
  const Case cases[] = {
      {"default app", "", "Starting: Intent { act=android.intent.action.VIEW }\n", "0", base, ""},
      {"given app", "org.telegram.messenger", "Starting: Intent\n", "0", base + "-p\norg.telegram.messenger\n", ""},
      {"invalid package name is not passed", "org.telegram messenger", "", "0", base, ""},
      {"error text with status 0", "", "Starting: Intent\nError: Activity not started, unable to resolve Intent\n",
       "0", base, "не удалось открыть Telegram: Starting: Intent\nError: Activity not started, unable to resolve Intent"},
      {"non-zero status", "", "  something went wrong \n", "1", base, "не удалось открыть Telegram: something went wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so am.args can only come from this call.
    TempDir fake;
    writeFileOrDie(fake.file("am.out"), c.out);
    writeFileOrDie(fake.file("am.rc"), c.rc);
    test::ScopedPathPrefix path(test::srcPath("tests/fakes/android"));
    ScopedEnv env("ZELK_FAKE_DIR", fake.path.c_str());
    Error err = tgOpen(c.pkg);
    EXPECT_EQ(err.ok() ? std::string() : err.msg(), c.wantErr);
    EXPECT_EQ(readFileOr(fake.file("am.args")), c.wantArgs);
  }
}

}  // namespace
}  // namespace zelk

// The built program's "nodes" word: its data directory, its one output line
// and its wait for the store lock.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/jsonutil.h"
#include "support/bgproc.h"
#include "support/testenv.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

const char* kOneNode = R"([
  {
    "id": "n1",
    "sub_id": "",
    "name": "One",
    "type": "socks",
    "server": "c.example",
    "port": 1080,
    "engine": "sing-box",
    "singbox": {
      "type": "socks",
      "server": "c.example",
      "server_port": 1080
    }
  }
])";

ProcResult nodes(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                 const std::string& input = "") {
  std::vector<std::string> argv{binPath("zelkbridge"), "nodes"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProc(argv, env, input, 60);
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether the process has the file open.
bool holdsOpen(pid_t pid, const std::string& path) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  bool found = false;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      char buf[4096];
      ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
      if (n > 0 && std::string(buf, size_t(n)) == path) found = true;
    }
    ::closedir(d);
  }
  return found;
}

// The one-node store in d with its store.lock held by a process of its own
// (aux is its scratch directory); returns once the lock is taken.
void lockedStore(const TempDir& d, const TempDir& aux, std::unique_ptr<BgProc>& holder) {
  writeFileOrDie(d.file("nodes.json"), kOneNode, 0600);
  ASSERT_EQ(::mkdir(d.file("run").c_str(), 0700), 0);
  std::vector<std::string> argv{"flock", d.file("run/store.lock"), "sh", "-c",
                                "touch " + aux.file("held") + "; exec sleep 40"};
  holder = std::make_unique<BgProc>(argv);
  ASSERT_TRUE(waitForFile(aux.file("held"), 10s));
}

TEST(NodesCommand, OneLineOnStandardOutputAndNothingElse) {
  TempDir d;
  writeFileOrDie(d.file("nodes.json"), kOneNode, 0600);
  auto r = nodes({"-data", d.path, "set", "n1"}, {{"ZELK_DATA", "\x01unset"}},
                 R"({"name":"Один","config":{"type":"socks","server":"e.example","server_port":1.0e3}})");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"data\":{\"changed\":true,\"edited\":true},\"ok\":true}\n");
  EXPECT_EQ(r.err, "");
  r = nodes({"-data", d.path, "get", "n1"});
  EXPECT_NE(r.out.find("\"server_port\":1.0e3"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);

  // Errors: status 1, still one line.
  r = nodes({"-data", d.path, "get", "zz"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "{\"error\":\"узел не найден — обновите список\",\"ok\":false}\n");
  EXPECT_EQ(r.err, "");
  // "set" reads at most 1 MiB: a longer request is cut and does not decode.
  std::string big = R"({"name":"Big","config":{"type":"socks","pad":")" + std::string(1 << 20, 'x') + "\"}}";
  r = nodes({"-data", d.path, "set", "n1"}, {}, big);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "{\"error\":\"неверный запрос: unexpected end of JSON input\",\"ok\":false}\n");
  // No log of any kind next to the stores.
  EXPECT_FALSE(exists(d.file("bridge.log")));
  EXPECT_FALSE(exists(d.file("logs")));
}

TEST(NodesCommand, DataDirectoryFromArgumentsOrEnvironment) {
  TempDir d, e;
  writeFileOrDie(d.file("nodes.json"), kOneNode, 0600);
  // ZELK_DATA is the directory when "-data" is not given.
  auto r = nodes({"get", "n1"}, {{"ZELK_DATA", d.path}});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // "-data" first, with a value, wins over ZELK_DATA.
  r = nodes({"-data", e.path, "get", "n1"}, {{"ZELK_DATA", d.path}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(exists(e.file("run/store.lock")));
  // "-data" and a directory alone: the usage, nothing opened.
  TempDir f;
  r = nodes({"-data", f.path}, {{"ZELK_DATA", d.path}});
  EXPECT_EQ(r.out, "{\"error\":\"usage: zelkbridge nodes get|set|reset <id> | apply | list\",\"ok\":false}\n");
  EXPECT_FALSE(exists(f.file("run")));
  // "-data" alone is the verb, after the store of ZELK_DATA was opened.
  ::unlink(d.file("run/store.lock").c_str());
  r = nodes({"-data"}, {{"ZELK_DATA", d.path}});
  EXPECT_EQ(r.out, "{\"error\":\"неизвестная команда \\\"-data\\\"\",\"ok\":false}\n");
  EXPECT_TRUE(exists(d.file("run/store.lock")));
}

TEST(NodesCommand, DefaultDataDirectory) {
  ZELK_REQUIRE_ROOT();
  NsOptions opt;
  opt.tmpfsData = true;
  inNamespaces(
      [] {
        // Without "-data" and ZELK_DATA (unset or empty) the store is the
        // module's data directory; the unknown verb "-data" is told after
        // that store was opened.
        for (const char* env : {"\x01unset", ""}) {
          auto r = nodes({"-data"}, {{"ZELK_DATA", env}});
          EXPECT_EQ(r.exitCode, 1);
          EXPECT_EQ(r.out, "{\"error\":\"неизвестная команда \\\"-data\\\"\",\"ok\":false}\n");
          struct stat st;
          ASSERT_EQ(::stat("/data/adb/Zelkarn/run", &st), 0);
          EXPECT_EQ(st.st_mode & 0777, 0700u);
          ASSERT_EQ(::stat("/data/adb/Zelkarn/run/store.lock", &st), 0);
          EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        writeFileOrDie("/data/adb/Zelkarn/nodes.json", kOneNode, 0600);
        auto r = nodes({"set", "n1"}, {{"ZELK_DATA", "\x01unset"}},
                       R"({"name":"Default","config":{"type":"socks"}})");
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(readFileOr("/data/adb/Zelkarn/nodes.json").find("\"Default\""), std::string::npos);
        EXPECT_TRUE(exists("/data/adb/Zelkarn/node_edits.json"));
      },
      opt);
}

// Another process holds store.lock for 20 s: the command gives up after
// 20 s with its own message and writes nothing.
TEST(NodesCommand, LockHeldTwentySeconds) {
  TempDir d, aux;
  std::unique_ptr<BgProc> holder;
  ASSERT_NO_FATAL_FAILURE(lockedStore(d, aux, holder));
  std::string before = readFileOr(d.file("nodes.json"));
  auto t0 = std::chrono::steady_clock::now();
  auto r = nodes({"-data", d.path, "set", "n1"}, {}, R"({"name":"Late","config":{"type":"socks"}})");
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "{\"error\":\"хранилище узлов занято ядром — попробуйте ещё раз\",\"ok\":false}\n");
  EXPECT_GE(waited, 20s);
  EXPECT_EQ(readFileOr(d.file("nodes.json")), before);
  EXPECT_FALSE(exists(d.file("node_edits.json")));
  holder->stop();
  // Once it is free the same request goes through.
  r = nodes({"-data", d.path, "set", "n1"}, {}, R"({"name":"Late","config":{"type":"socks"}})");
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

// A caller can stop the command while it waits for store.lock: the stop
// signals end it at once (the service blocks them for its own waiter, the
// command must not inherit that).
TEST(NodesCommand, StopSignalsEndItWhileItWaitsForTheLock) {
  TempDir d, aux;
  std::unique_ptr<BgProc> holder;
  ASSERT_NO_FATAL_FAILURE(lockedStore(d, aux, holder));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    BgProc cmd({binPath("zelkbridge"), "nodes", "-data", d.path, "apply"});
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!holdsOpen(cmd.pid, d.file("run/store.lock")) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(holdsOpen(cmd.pid, d.file("run/store.lock")));
    ::kill(cmd.pid, sig);
    int st = cmd.waitExit(5s);
    ASSERT_NE(st, -1) << "still waiting for the lock after the signal";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
  }
}

}  // namespace
}  // namespace zelk::test

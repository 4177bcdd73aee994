/*
 * Checks the import of settings, stores, programs and gateway addresses from the directories of
 * earlier products into a new data directory. Most cases build a private root with source files,
 * call migrateFrom() on it and compare both the returned messages and the files that result. The
 * presence of settings.json marks an import as finished, so it has to be written after the other
 * copies, and a second run must then change nothing. Two tests break the import off, by a file
 * size limit in a child process and by a tiny tmpfs, and expect the next run to complete it. The
 * tests of the migrate word need root, because they work on a private /data.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/jsonutil.h"
#include "controller/core/migrate.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::modeOf;
using test::readFileOr;
using test::TempDir;
using test::writeFileOrDie;

// Makes every prefix that ends before a slash, then the whole path: for /data/adb/x that is /data,
// /data/adb and /data/adb/x. Counting from 1 skips the leading slash. Results of mkdir are
// ignored, so directories that exist already are no error.
void mkdirs(const std::string& path) {
  std::string cur;
  for (size_t i = 1; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      cur = path.substr(0, i);
      ::mkdir(cur.c_str(), 0755);
    }
  }
}

// The path must contain a slash: what precedes the last one is created as the parent directory.
void put(const std::string& path, const std::string& content, int mode = 0644) {
  mkdirs(path.substr(0, path.rfind('/')));
  writeFileOrDie(path, content, mode);
}

// Reads any JSON file of the data directory, gateways.json too. A parse error fails the test
// without ending it, so the caller still goes on with the returned value.
json settingsJSON(const std::string& path) {
  auto [v, err] = parseJSON(readFileOr(path));
  EXPECT_FALSE(err) << path;
  return v;
}

// Its two groups give the "2" in the message, and its single app tells it apart from the other
// source, which has two. Version 5 and the https test_url are old values that the load has to
// change; autostart false must survive.
const char* kDorvaneSettings = R"({"settings_version": 5, "autostart": false, "apps": ["org.example.app"],
  "test_url": "https://www.gstatic.com/generate_204", "clash_secret": "00112233445566778899aabbccddeeff",
  "ai_apps": ["com.openai.chatgpt"],
  "groups": [{"id": "g1", "name": "One", "apps": ["org.one"], "nodes": []},
             {"id": "g2", "name": "Two", "apps": ["org.two"], "nodes": []}]})";
// The two apps are the count in this source's message. autostart is false here but must come out
// true, so this value, unlike the apps and the secret, is not carried over.
const char* kQuorlanSettings = R"({"settings_version": 6, "autostart": false,
  "apps": ["org.example.app", "org.other.app"], "ai_apps": ["com.openai.chatgpt"],
  "clash_secret": "ffeeddccbbaa99887766554433221100"})";
const char* kSubs = R"([{"id": "s1", "name": "Old provider", "url": "https://sub.example/x", "enabled": true}])";
const char* kNodes = R"([{"id": "aaaaaaaaaaaa", "name": "n1", "type": "vless", "server": "1.2.3.4", "port": 443}])";
// Serves in two roles: as a source file that is copied byte for byte, and as an existing file of
// the data directory whose claude entry must vanish when new gateways are written.
const char* kGateways = R"({"claude": {"ip": "9.9.9.9", "source": "dns", "checked": 1}})";
// Only com.example.assistant and com.example.writer are new and valid, so the import reports 2
// added apps. The second line also shows that leading blanks, a tab and a trailing carriage return
// are tolerated, while a comment, a third field and a name without a dot rule a line out.
const char* kAppList =
    "# ai apps\n"
    "1 com.example.assistant\n"
    "  2\tcom.example.writer  \r\n"
    "#3 com.example.hidden\n"
    "4 com.example.three fields\n"
    "5 nodot\n"
    "6 org.example.app\n"          // already a tunnel app
    "7 com.openai.chatgpt\n"       // already an AI app
    "8 com.example.assistant\n";   // listed twice

// A data directory and a root holding the earlier products' directories.
struct Migrate {
  TempDir mod, data, rootDir;
  std::string root;
  // Points the process-wide paths at this object's directories, so a new object must be made for
  // each case and only the latest one is in effect.
  Migrate() {
    root = rootDir.path;
    setPaths(mod.path, data.path);
    ::mkdir(data.file("bin").c_str(), 0700);
  }
  // Mirrors the real layout below the root, so migrateFrom(root) finds the sources where the
  // migrate word finds them under /data/adb.
  std::string src(const std::string& rel) { return root + "/data/adb/" + rel; }
  std::string own(const std::string& name) { return data.file(name); }
};

struct Case {
  const char* name;
  std::function<void(Migrate&)> setup;
  // Compared whole, final newlines included; an empty text means that the run must report nothing.
  // The check function runs after the first migration and before the repeated one.
  std::string want;  // the messages
  std::function<void(Migrate&)> check;
};

TEST(Migrate, Sources) {
  // The module's line appears even when nothing usable was found in its directory, with both
  // counts at zero.
  const std::string halveneMsg0 = "из Halvene: добавлено приложений ИИ: 0, известных шлюзов: 0\n";
  const Case cases[] = {
      {"fresh installation",
       [](Migrate&) {},
       "",
       [](Migrate& t) {
         json s = settingsJSON(t.own("settings.json"));
         EXPECT_EQ(s["autostart"], true);
         EXPECT_EQ(s["settings_version"], 6);
         // Nothing was there to import, so the secret is a newly made one of 32 characters.
         EXPECT_EQ(s["clash_secret"].get<std::string>().size(), 32u);
         EXPECT_EQ(modeOf(t.own("settings.json")), 0600);
         EXPECT_FALSE(fileExists(t.own("gateways.json")));
       }},
      {"already migrated",
       [](Migrate& t) {
         // One key and no version is enough: the existence of the file decides, not its content.
         // The text must stay as it is, byte for byte, and the source's subs.json must not be
         // copied either.
         put(t.own("settings.json"), "{\"autostart\": false}");
         put(t.src("Dorvane/settings.json"), kDorvaneSettings);
         put(t.src("Dorvane/subs.json"), kSubs);
       },
       "настройки Zelkarn уже есть — сохранены\n",
       [](Migrate& t) {
         EXPECT_EQ(readFileOr(t.own("settings.json")), "{\"autostart\": false}");
         EXPECT_FALSE(fileExists(t.own("subs.json")));
       }},
      {"Dorvane, Halvene installed too",
       [](Migrate& t) {
         put(t.src("Dorvane/settings.json"), kDorvaneSettings);
         put(t.src("Dorvane/subs.json"), kSubs);
         put(t.src("Dorvane/nodes.json"), kNodes);
         put(t.src("Dorvane/gateways.json"), kGateways);
         // The sources have modes 0600 and 0700 and both copies must end as 0755, so the mode is
         // set by the import and not taken from the source.
         put(t.src("Dorvane/bin/sing-box"), "#!/bin/sh\n", 0600);
         put(t.src("Dorvane/bin/xray"), "xray", 0700);
         // A directory among the programs must be passed over without ending the import.
         ASSERT_EQ(::mkdir(t.src("Dorvane/bin/sub").c_str(), 0700), 0);
         // An existing store does not protect itself: without settings.json the source's subs.json
         // replaces it.
         put(t.own("subs.json"), "[]");
         put(t.src("modules/Halvene/apps.user.list"), kAppList);
         // The switch is not on the first line here, so it would count if this module were read;
         // ai_fail_block staying false and ai_apps staying at one entry show that it is not.
         put(t.src("modules/Halvene/install.conf"), "X=1\nFAIL_MODE=1\n");
       },
       "перенесены все настройки, подписки и группы из Dorvane (групп: 2)\n",
       [](Migrate& t) {
         EXPECT_EQ(readFileOr(t.own("subs.json")), kSubs);
         EXPECT_EQ(readFileOr(t.own("nodes.json")), kNodes);
         EXPECT_EQ(readFileOr(t.own("gateways.json")), kGateways);
         EXPECT_EQ(readFileOr(t.own("bin/sing-box")), "#!/bin/sh\n");
         EXPECT_EQ(modeOf(t.own("bin/sing-box")), 0755);
         EXPECT_EQ(modeOf(t.own("bin/xray")), 0755);
         EXPECT_FALSE(fileExists(t.own("bin/sub")));
         json s = settingsJSON(t.own("settings.json"));
         EXPECT_EQ(s["autostart"], false);  // Dorvane's own choice
         EXPECT_EQ(s["settings_version"], 6);  // upgraded by the load
         EXPECT_EQ(s["test_url"], "http://www.gstatic.com/generate_204");
         EXPECT_EQ(s["clash_secret"], "00112233445566778899aabbccddeeff");
         EXPECT_EQ(s["ai_apps"], json::array({"com.openai.chatgpt"}));  // Halvene not looked at
         EXPECT_EQ(s["ai_fail_block"], false);
       }},
      {"Quorlan with Halvene being updated",
       [](Migrate& t) {
         put(t.src("quorlan/settings.json"), kQuorlanSettings);
         put(t.src("quorlan/subs.json"), kSubs);
         put(t.src("quorlan/nodes.json"), kNodes);
         put(t.src("quorlan/bin/sing-box"), "sb");
         // Both entries must be gone afterwards: the store is replaced, not merged with the
         // imported one.
         put(t.own("subs.json"), "[{\"id\": \"mine\"}, {\"id\": \"mine2\"}]");
         put(t.own("nodes.json"), "[]");
         put(t.own("gateways.json"), kGateways);
         put(t.src("modules_update/Halvene/apps.user.list"), kAppList);
         put(t.src("modules_update/Halvene/install.conf"), "# settings\nFAIL_MODE=1\n");
         put(t.src("modules_update/Halvene/gateways/claude.current"), "2001:db8::1\n");
         put(t.src("modules_update/Halvene/gateways/chatgpt.current"), "104.18.1.2\n");
         put(t.src("modules_update/Halvene/gateways/gemini.current"), " ::ffff:142.250.1.1 ");
         put(t.src("modules_update/Halvene/gateways/grok.current"), "not an address");
       },
       "перенесены подписки, узлы и настройки Quorlan (приложений туннеля: 2)\n"
       "из Halvene: добавлено приложений ИИ: 2, известных шлюзов: 2\n",
       [](Migrate& t) {
         EXPECT_EQ(readFileOr(t.own("subs.json")), kSubs);
         EXPECT_EQ(readFileOr(t.own("nodes.json")), kNodes);
         EXPECT_EQ(modeOf(t.own("bin/sing-box")), 0755);
         json s = settingsJSON(t.own("settings.json"));
         EXPECT_EQ(s["autostart"], true);
         EXPECT_EQ(s["clash_secret"], "ffeeddccbbaa99887766554433221100");
         EXPECT_EQ(s["apps"], json::array({"org.example.app", "org.other.app"}));
         // The app that was there keeps its place, and the new ones follow in the order of the
         // list, without the duplicate.
         EXPECT_EQ(s["ai_apps"], json::array({"com.openai.chatgpt", "com.example.assistant", "com.example.writer"}));
         EXPECT_EQ(s["ai_fail_block"], true);
         json gw = settingsJSON(t.own("gateways.json"));
         ASSERT_EQ(gw.size(), 2u) << gw.dump();  // replaced whole
         EXPECT_EQ(gw["chatgpt"]["ip"], "104.18.1.2");
         EXPECT_EQ(gw["chatgpt"]["source"], "Halvene");
         EXPECT_EQ(gw["gemini"]["ip"], "142.250.1.1");
         EXPECT_GT(gw["gemini"]["checked"].get<int64_t>(), 1700000000);
         // Values that were not measured are left out of the entry, not written as zero or as an
         // empty text.
         EXPECT_FALSE(gw["gemini"].contains("rtt_ms"));
         EXPECT_FALSE(gw["gemini"].contains("error"));
       }},
      {"Quorlan without settings",
       [](Migrate& t) { put(t.src("quorlan/subs.json"), kSubs); },
       "перенесены подписки, узлы и настройки Quorlan (приложений туннеля: 0)\n",
       [](Migrate& t) {
         // subs.json alone is enough for the directory to count as a source; with no settings to
         // read, the message counts 0 apps and the defaults are written.
         EXPECT_EQ(readFileOr(t.own("subs.json")), kSubs);
         EXPECT_EQ(settingsJSON(t.own("settings.json"))["autostart"], true);
       }},
      {"Halvene alone, its first line is no failure switch",
       [](Migrate& t) {
         // The same switch on the second line of the file takes effect in an earlier case; on the
         // first line it must be ignored, so ai_fail_block stays false.
         put(t.src("modules/Halvene/install.conf"), "FAIL_MODE=1\n");
         // With both module directories present the installed one is used alone: chatgpt is
         // imported and the gemini address waiting in modules_update is not.
         put(t.src("modules/Halvene/gateways/chatgpt.current"), "1.1.1.1");
         put(t.src("modules_update/Halvene/gateways/gemini.current"), "2.2.2.2");  // not looked at
       },
       "из Halvene: добавлено приложений ИИ: 0, известных шлюзов: 1\n",
       [](Migrate& t) {
         json s = settingsJSON(t.own("settings.json"));
         EXPECT_EQ(s["ai_fail_block"], false);
         EXPECT_EQ(s["autostart"], true);
         json gw = settingsJSON(t.own("gateways.json"));
         EXPECT_EQ(gw.size(), 1u);
         EXPECT_EQ(gw["chatgpt"]["ip"], "1.1.1.1");
       }},
      {"FIFOs and oversized files are skipped",
       [](Migrate& t) {
         put(t.src("quorlan/settings.json"), kQuorlanSettings);
         mkdirs(t.src("quorlan/bin"));
         // Opening this for reading could wait for a writer without end, so the import has to
         // recognise the FIFO and go on to the next file.
         ASSERT_EQ(::mkfifo(t.src("quorlan/subs.json").c_str(), 0600), 0);
         ASSERT_EQ(::mkfifo(t.src("quorlan/bin/sing-box").c_str(), 0600), 0);
         put(t.src("quorlan/bin/xray"), "");
         // One byte over 256 MiB for a program, and below one byte over 64 MiB for a store: the
         // smallest sizes that must be skipped.
         ASSERT_EQ(::truncate(t.src("quorlan/bin/xray").c_str(), (off_t(256) << 20) + 1), 0);  // sparse
         put(t.src("quorlan/nodes.json"), "");
         ASSERT_EQ(::truncate(t.src("quorlan/nodes.json").c_str(), (off_t(64) << 20) + 1), 0);
         // The data directory's own stores have to survive, since their sources are skipped and
         // not treated as empty.
         put(t.own("subs.json"), kSubs);
         put(t.own("nodes.json"), kNodes);
         mkdirs(t.src("modules/Halvene"));
         ASSERT_EQ(::mkfifo(t.src("modules/Halvene/apps.user.list").c_str(), 0600), 0);
         // The address starts only after 5000 blanks. The file counts as oversized, so the message
         // reports 0 gateways and no gateways.json is made.
         put(t.src("modules/Halvene/gateways/chatgpt.current"), std::string(5000, ' ') + "1.1.1.1");
       },
       "перенесены подписки, узлы и настройки Quorlan (приложений туннеля: 2)\n" + halveneMsg0,
       [](Migrate& t) {
         EXPECT_EQ(readFileOr(t.own("subs.json")), kSubs);
         EXPECT_EQ(readFileOr(t.own("nodes.json")), kNodes);
         EXPECT_FALSE(fileExists(t.own("bin/sing-box")));
         EXPECT_FALSE(fileExists(t.own("bin/xray")));
         EXPECT_FALSE(fileExists(t.own("gateways.json")));
         EXPECT_EQ(settingsJSON(t.own("settings.json"))["autostart"], true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Migrate t;
    c.setup(t);
    // The exact text is required, so an additional or missing line fails the case even if the
    // files are right.
    EXPECT_EQ(migrateFrom(t.root), c.want);
    c.check(t);
    // A finished migration is never repeated.
    EXPECT_EQ(migrateFrom(t.root), "настройки Zelkarn уже есть — сохранены\n");
    // No temporary file is left behind.
    for (const char* name : {"settings.json", "subs.json", "nodes.json", "gateways.json"})
      EXPECT_FALSE(fileExists(t.own(std::string(name) + ".tmp." + std::to_string(::getpid()))));
  }
}

// Runs migrateFrom(root) in a child process whose files may not grow past
// limit bytes, as on a full disk; returns its messages.
std::string migrateWithFileLimit(const std::string& root, rlim_t limit) {
  // Carries the messages from the child to the parent, as the child's return value would be lost
  // with its memory.
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // Lowering the limit in the child leaves the test process unaffected. With SIGXFSZ ignored, a
    // write past the limit fails with EFBIG instead of killing the child, so migrateFrom() can
    // report it. The limit is for files and does not touch the pipe.
    struct rlimit rl = {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    std::string out = migrateFrom(root);
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent has closed its own writing end, so the read returns 0 once the child is gone.
  // Reading comes before waitpid, because a child blocked on a full pipe would never exit.
  std::string out;
  char buf[1024];
  ssize_t k;
  while ((k = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(k));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  return out;
}

TEST(Migrate, FailedSettingsWriteIsCompletedByTheNextRun) {
  struct Interrupted {
    const char* name;
    const char* dir;
    // The first source is padded with 2048 blanks to pass the limit of 1024 bytes. The second
    // needs no padding although its text is shorter than that, because the settings written from
    // it are larger.
    std::string settings;
    std::string done;
  } cases[] = {
      // The settings text is larger than the limit, the stores are not.
      {"Dorvane", "Dorvane", std::string(kDorvaneSettings) + std::string(2048, ' '),
       "перенесены все настройки, подписки и группы из Dorvane (групп: 2)\n"},
      {"Quorlan", "quorlan", kQuorlanSettings,
       "перенесены подписки, узлы и настройки Quorlan (приложений туннеля: 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Migrate t;
    put(t.src(std::string(c.dir) + "/settings.json"), c.settings);
    put(t.src(std::string(c.dir) + "/subs.json"), kSubs);
    std::string first = migrateWithFileLimit(t.root, 1024);
    EXPECT_NE(first.find("не удалось сохранить настройки: "), std::string::npos) << first;
    // The absence of this file is what lets the next run import again; a partial one would be
    // taken for a finished migration. subs.json is in place already, since the stores are copied
    // first.
    EXPECT_FALSE(fileExists(t.own("settings.json")));
    EXPECT_EQ(readFileOr(t.own("subs.json")), kSubs);
    // Nothing half-written is left for the next run to trip over.
    EXPECT_EQ(migrateFrom(t.root), c.done);
    EXPECT_EQ(settingsJSON(t.own("settings.json"))["apps"].size(), std::string(c.dir) == "quorlan" ? 2u : 1u);
  }
}

// The word itself, against the fixed source paths on a private /data: the
// entry must not make settings.json before the import looks for it.
TEST(Migrate, WordImportsOnceOnAFreshDataDirectory) {
  ZELK_REQUIRE_ROOT();
  test::inNetns(
      [] {
        TempDir mod;
        // Only the source is created here; the command itself has to make /data/adb/Zelkarn.
        put("/data/adb/quorlan/subs.json", kSubs);
        std::map<std::string, std::string> env = {{"ZELK_DATA", "/data/adb/Zelkarn"}, {"ZELK_MODDIR", mod.path},
                                                  {"ZELK_NO_CGROUP", "1"}};
        auto r = test::runProc({test::binPath("zelkctl"), "migrate"}, env);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "перенесены подписки, узлы и настройки Quorlan (приложений туннеля: 0)\n");
        EXPECT_EQ(readFileOr("/data/adb/Zelkarn/subs.json"), kSubs);
        EXPECT_EQ(settingsJSON("/data/adb/Zelkarn/settings.json")["autostart"], true);
        r = test::runProc({test::binPath("zelkctl"), "migrate"}, env);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "настройки Zelkarn уже есть — сохранены\n");
      },
      /*tmpfsData=*/true);
}

// A data directory with room for everything but one file: the copy that
// does not fit ends the run with its line before settings.json exists, and
// the next run, with room again, completes the import.
TEST(Migrate, CopyThatDoesNotFitEndsTheRunBeforeTheSettings) {
  ZELK_REQUIRE_ROOT();
  // About 256 KiB, four times the 64 KiB the data directory gets at first. The trailing blanks
  // keep it valid JSON, so it can stand for nodes.json as well as for a program.
  const std::string big = std::string(kNodes) + std::string(256 << 10, ' ');
  const struct {
    const char* name;
    std::string dir;
    std::string bigFile;  // within the source and the data directory
    std::string done;
  } cases[] = {
      {"Dorvane's nodes", "Dorvane", "nodes.json", "перенесены все настройки, подписки и группы из Dorvane (групп: 2)\n"},
      {"Dorvane's programs", "Dorvane", "bin/xray", "перенесены все настройки, подписки и группы из Dorvane (групп: 2)\n"},
      {"Quorlan's nodes", "quorlan", "nodes.json", "перенесены подписки, узлы и настройки Quorlan (приложений туннеля: 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new namespace for each case gives it an empty /data, so no case sees the files of the one
    // before.
    test::inNetns(
        [&] {
          const std::string data = "/data/adb/Zelkarn";
          mkdirs(data);
          ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << errnoText(errno);
          const std::string src = "/data/adb/" + c.dir;
          put(src + "/settings.json", c.dir == "Dorvane" ? kDorvaneSettings : kQuorlanSettings);
          put(src + "/subs.json", kSubs);
          put(src + "/nodes.json", kNodes);
          put(src + "/bin/sing-box", "sb", 0700);
          // Comes last so that it replaces the small nodes.json written above when that is the
          // file meant not to fit.
          put(src + "/" + c.bigFile, big, 0700);
          TempDir mod;
          std::map<std::string, std::string> env = {{"ZELK_DATA", data}, {"ZELK_MODDIR", mod.path}, {"ZELK_NO_CGROUP", "1"}};

          auto r = test::runProc({test::binPath("zelkctl"), "migrate"}, env);
          EXPECT_EQ(r.exitCode, 0) << r.err;
          // rfind with position 0 tests for a prefix: the failure line must come first and name
          // the file by its relative path, as in bin/xray. The command still exits with 0.
          EXPECT_EQ(r.out.rfind("не удалось перенести " + c.bigFile + ": ", 0), 0u) << r.out;
          EXPECT_NE(r.out.find("no space left on device\n"), std::string::npos) << r.out;
          EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line only: " << r.out;
          EXPECT_FALSE(fileExists(data + "/settings.json"));
          // A copy that ran out of room must remove its own temporary, in bin as well, or it would
          // go on using up the space.
          for (const std::string& dir : {data, data + "/bin"}) {
            for (const std::string& name : test::listDir(dir)) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
          }

          // Room again: the next run completes the import, and only once.
          ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", MS_REMOUNT, "size=16m,mode=0700"), 0) << errnoText(errno);
          // The remount enlarges the tmpfs and keeps its content, so this run meets the files the
          // first one managed to copy and must finish in spite of them.
          r = test::runProc({test::binPath("zelkctl"), "migrate"}, env);
          EXPECT_EQ(r.exitCode, 0) << r.err;
          EXPECT_EQ(r.out, c.done);
          EXPECT_EQ(readFileOr(data + "/" + c.bigFile), big);
          EXPECT_EQ(readFileOr(data + "/subs.json"), kSubs);
          EXPECT_EQ(readFileOr(data + "/bin/sing-box"), "sb");
          EXPECT_EQ(settingsJSON(data + "/settings.json")["apps"].size(), c.dir == "quorlan" ? 2u : 1u);
          r = test::runProc({test::binPath("zelkctl"), "migrate"}, env);
          EXPECT_EQ(r.out, "настройки Zelkarn уже есть — сохранены\n");
        },
        /*tmpfsData=*/true);
  }
}

}  // namespace
}  // namespace zelk

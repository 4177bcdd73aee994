// Files that are not what they should be: FIFOs, devices, directories and
// huge files in place of small files, and symbolic links planted where the
// controller writes as root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "controller/core/store.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::modeOf;
using test::readFileOr;
using test::TempDir;
using test::writeFileOrDie;

bool isLink(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Looks for ".broken." anywhere in an entry's name; a directory that cannot be opened counts as
// having none.
bool anyBrokenAside(const std::string& dir) {
  bool found = false;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) found = found || std::string(e->d_name).find(".broken.") != std::string::npos;
    ::closedir(d);
  }
  return found;
}

// The kinds of things planted in place of a small file.
enum class Kind { Fifo, DevZeroLink, Directory, Huge };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Fifo: return "fifo";
    case Kind::DevZeroLink: return "link to /dev/zero";
    case Kind::Directory: return "directory";
    case Kind::Huge: return "huge file";
  }
  return "";
}

// The unlink clears an earlier file, FIFO or link but not a directory, so a caller that planted a
// Directory must rmdir it before planting at the same path again. A failed ASSERT here leaves
// plant() only; the caller goes on.
void plant(const std::string& path, Kind k) {
  ::unlink(path.c_str());
  switch (k) {
    case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::DevZeroLink: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); break;
    case Kind::Directory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
    case Kind::Huge: {
      // Sparse: past the cap without using the disk.
      writeFileOrDie(path, "[");
      // One byte over the cap is the smallest size that must be refused; a file of exactly
      // kSmallFileCap bytes is read in full below.
      ASSERT_EQ(::truncate(path.c_str(), kSmallFileCap + 1), 0);
      break;
    }
  }
}

constexpr Kind kKinds[] = {Kind::Fifo, Kind::DevZeroLink, Kind::Directory, Kind::Huge};

// setPaths() acts on the whole process, so each test sets the paths again, before runDir() and
// logDir() are used. TearDown switches logging off even when an ASSERT ended the test while it was
// on.
struct Files : ::testing::Test {
  TempDir mod, data, outside;
  void SetUp() override {
    setPaths(mod.path, data.path);
    ::mkdir(runDir().c_str(), 0700);
    ::mkdir(logDir().c_str(), 0700);
  }
  void TearDown() override { setLogging(false); }
};

TEST_F(Files, ReadsRefuseAnythingButASmallRegularFile) {
  for (Kind k : kKinds) {
    SCOPED_TRACE(kindName(k));
    std::string p = data.file("x.json");
    plant(p, k);
    // A blocking open of a FIFO waits for a writer and /dev/zero has no end, so the time is part
    // of the result: the three readers together must finish within 5 seconds.
    auto start = std::chrono::steady_clock::now();
    auto [text, err] = readFile(p);
    EXPECT_TRUE(err);
    EXPECT_TRUE(text.empty());
    json doc;
    EXPECT_TRUE(readJSON(p, doc));
    // A huge log is tailed from its end; anything else has no tail.
    if (k != Kind::Huge) {
      EXPECT_TRUE(tailFile(p, 5).empty());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (k == Kind::Directory) {
      ::rmdir(p.c_str());
    }
  }
  // A regular file at the cap is still read; /proc files report no size.
  std::string p = data.file("cap");
  writeFileOrDie(p, "");
  // Growing the empty file fills it with zero bytes, and all of them must come back: the cap
  // itself is still allowed.
  ASSERT_EQ(::truncate(p.c_str(), kSmallFileCap), 0);
  EXPECT_EQ(readFile(p).value.size(), size_t(kSmallFileCap));
  ::unlink(p.c_str());
  // stat reports size 0 for this file though it has content, so a read that relied on the size
  // would return nothing.
  EXPECT_NE(readFile("/proc/self/cmdline").value, "");
}

TEST_F(Files, UnreadableStoresFallBackAndAreNeverMovedAside) {
  struct Store {
    const char* file;
    std::function<bool()> loadsEmpty;
    // Each save writes back what the load has just returned, which is the moment when an
    // unreadable store, taken for an empty one, could be overwritten or renamed.
    std::function<Error()> save;
  } stores[] = {
      {"settings.json",
       [] { return loadSettings().settings_version == 6; },  // the defaults, normalised
       [] {
         Settings s = loadSettings();
         return saveSettings(s);
       }},
      {"subs.json", [] { return loadSubs().empty(); }, [] { return saveSubs(loadSubs()); }},
      {"nodes.json", [] { return loadNodes().empty(); }, [] { return saveNodes(loadNodes()); }},
  };
  for (const auto& s : stores) {
    for (Kind k : kKinds) {
      SCOPED_TRACE(std::string(s.file) + " as " + kindName(k));
      TempDir d;
      setPaths(mod.path, d.path);
      std::string p = d.file(s.file);
      plant(p, k);
      auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(s.loadsEmpty());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      // A save never renames such a file aside nor writes through it.
      ignoreError(s.save(), "it may fail; what it leaves behind is what is checked");
      EXPECT_FALSE(anyBrokenAside(d.path));
      if (k == Kind::Directory) {
        // 0700 is the mode plant() gave the directory; a regular file saved over it with mode 0600
        // would show here.
        EXPECT_EQ(modeOf(p) & 0777, 0700);
      }
    }
  }
}

TEST_F(Files, CommandsDoNotHangOnAFifoOrDeviceStore) {
  TempDir base;
  std::string dir = base.path + "/data";
  ::mkdir(dir.c_str(), 0700);
  // Two stores would wait for a writer and one would be read without end; both words must still
  // finish in time and exit with 0.
  plant(dir + "/settings.json", Kind::Fifo);
  plant(dir + "/nodes.json", Kind::DevZeroLink);
  plant(dir + "/subs.json", Kind::Fifo);
  std::map<std::string, std::string> env = {{"ZELK_DATA", dir}, {"ZELK_MODDIR", mod.path}, {"ZELK_NO_CGROUP", "1"}};
  for (const char* word : {"version", "status"}) {
    SCOPED_TRACE(word);
    auto start = std::chrono::steady_clock::now();
    auto r = test::runProc({test::binPath("zelkctl"), word}, env, "", 30);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

TEST_F(Files, WritesAsRootNeverFollowPlantedLinks) {
  ZELK_REQUIRE_ROOT();
  // The writes run in this process, so its pid completes the names of the temporaries: with pid
  // 1234 the link is planted at gw.json.tmp.1234, where writeFileAtomic() stages gw.json.
  const pid_t self = ::getpid();
  struct Case {
    const char* what;
    std::string planted;          // where the link is planted
    std::function<void()> write;  // the controller's write
    std::string result;           // a file that must hold our own content afterwards ("" for none)
  } cases[] = {
      {"hwid", dataFile("hwid"), [] { (void)autoHWID(); }, ""},
      {"pid file", runFile("sing-box.pid"), [] { ignoreError(writePid("sing-box.pid", 42), "the file is what is checked"); }, ""},
      {"controller log", logFile("zelkctl.log"),
       [] {
         setLogging(true);
         logf("line");
         setLogging(false);
       },
       ""},
      {"plain write", runFile("tz"), [] { ignoreError(writeFilePlain(runFile("tz"), "+0300", 0600), "the file is what is checked"); }, ""},
      {"trimmed log", logFile("xray.log"), [] { trimLog(logFile("xray.log"), 4); }, ""},
      {"atomic temporary", dataFile("gw.json.tmp." + std::to_string(self)),
       [] { ASSERT_FALSE(writeFileAtomic(dataFile("gw.json"), "{}", 0600)); }, dataFile("gw.json")},
      {"settings staging", dataFile("settings.json.tmp." + std::to_string(self)), [] { (void)loadSettings(); },
       dataFile("settings.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string victim = outside.file("victim");
    // The victim has 25 bytes, more than the limit of 4 given to trimLog(), so a trim that
    // followed the link would shorten it.
    writeFileOrDie(victim, "abc\nvictim line\nand more\n", 0644);
    ::unlink(c.planted.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), c.planted.c_str()), 0);
    c.write();
    EXPECT_EQ(readFileOr(victim), "abc\nvictim line\nand more\n");
    // 0644 differs from the 0600 the atomic and plain writes ask for, so a chmod through the link
    // would show even if the content stayed.
    EXPECT_EQ(modeOf(victim), 0644);
    // The two temporary cases name a result: there the link only occupies the staging name, and
    // the write must still succeed, leaving a real file with content and no link behind.
    if (!c.result.empty()) {
      EXPECT_FALSE(isLink(c.result));
      EXPECT_NE(readFileOr(c.result, ""), "");
      EXPECT_FALSE(isLink(c.planted)) << "the planted temporary stayed";
    }
    ::unlink(c.planted.c_str());
  }
}

TEST_F(Files, ChildLogThatIsNoRegularFileFailsTheStart) {
  ZELK_REQUIRE_ROOT();
  std::string victim = outside.file("victim");
  writeFileOrDie(victim, "keep", 0644);
  std::string prog = outside.file("child.sh");
  writeFileOrDie(prog, "#!/bin/sh\necho out\n", 0755);
  for (Kind k : {Kind::Fifo, Kind::Directory}) {
    SCOPED_TRACE(kindName(k));
    plant(logFile("xray.log"), k);
    setLogging(true);
    // An unusable log must stop the start itself: the caller gets an error and no child, not a
    // child running without its log.
    auto [c, err] = startChildGID("xray", 0, prog, {});
    setLogging(false);
    EXPECT_TRUE(err);
    EXPECT_EQ(c, nullptr);
    if (k == Kind::Directory) ::rmdir(logFile("xray.log").c_str());
  }
  ::unlink(logFile("xray.log").c_str());
  // This link leads to a regular file, so looking at the target alone would let it pass, and the
  // script's "out" would land in the victim.
  ASSERT_EQ(::symlink(victim.c_str(), logFile("xray.log").c_str()), 0);
  setLogging(true);
  auto [c, err] = startChildGID("xray", 0, prog, {});
  setLogging(false);
  EXPECT_TRUE(err);
  EXPECT_EQ(readFileOr(victim), "keep");
}

TEST(HostileDirs, LooseDirectoriesAreTightened) {
  TempDir mod, base;
  std::string data = base.path + "/data";
  for (const auto& d : {data, data + "/run", data + "/logs", data + "/bin"}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ::chmod(data.c_str(), 0755);
  ::chmod((data + "/run").c_str(), 0777);
  ::chmod((data + "/logs").c_str(), 0750);
  // Both variables must be set before initPaths(), which takes the directories from them. bin is
  // already 0700 and must stay so, while 0755, 0777 and 0750 are narrowed.
  test::ScopedEnv m("ZELK_MODDIR", mod.path.c_str());
  test::ScopedEnv e("ZELK_DATA", data.c_str());
  initPaths();
  for (const auto& d : {data, data + "/run", data + "/logs", data + "/bin"}) EXPECT_EQ(modeOf(d), 0700) << d;
}

}  // namespace
}  // namespace zelk

// The web UI files: listing, archive (read back by GNU tar and Python's
// tarfile), single files with their path rules and size limit, and the three
// commands of the running bridge.
#include "bridge/webroot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "bridge/harness.h"
#include "bridge/tarwriter.h"
#include "common/base64.h"
#include "common/fsutil.h"

namespace zelk::test {
namespace {

using namespace zelk::bridge;
using namespace std::chrono_literals;

constexpr int64_t T = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr int64_t kOld = -315619200;  // 1960-01-01 00:00:00 UTC

const std::string kLongFile = std::string(150, 'x');  // "./" + 150: too long for the name field, no "/" to split
const std::string kSplitDir = std::string(90, 'p');   // "./ppp…/qqq….js" fits prefix + name
const std::string kSplitFile = std::string(90, 'q') + ".js";

void setTime(const std::string& path, int64_t sec, long nsec = 0) {
  timespec ts[2] = {{time_t(sec), nsec}, {time_t(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void mkdirOrDie(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// Nested directories, links to a file and a directory, a pipe, a name that
// needs an extended header, one that fits only split, Cyrillic names, a time
// before 1970, and times a fraction off the second.
void makeTree(const std::string& r) {
  mkdirOrDie(r);
  for (const char* d : {"css", "empty", "js", "js/app", "страница"}) mkdirOrDie(r + "/" + d);
  mkdirOrDie(r + "/" + kSplitDir);
  writeFileOrDie(r + "/index.html", "<html>hi</html>\n");
  writeFileOrDie(r + "/css/site.css", "body{}\n");
  writeFileOrDie(r + "/js/app/main.js", "x");
  writeFileOrDie(r + "/old.txt", "old");
  writeFileOrDie(r + "/" + kLongFile, "long");
  writeFileOrDie(r + "/" + kSplitDir + "/" + kSplitFile, "split");
  writeFileOrDie(r + "/страница/главная.html", "привет");
  ASSERT_EQ(::symlink("index.html", (r + "/link-file").c_str()), 0);
  ASSERT_EQ(::symlink("css", (r + "/link-dir").c_str()), 0);
  ASSERT_EQ(::mkfifo((r + "/pipe").c_str(), 0644), 0);
  setTime(r + "/index.html", T, 400000000);    // rounds down
  setTime(r + "/css/site.css", T, 600000000);  // rounds up
  setTime(r + "/js/app/main.js", T, 500000000);
  setTime(r + "/old.txt", kOld);
  for (const auto& f : {kLongFile, kSplitDir + "/" + kSplitFile, std::string("страница/главная.html")}) {
    setTime(r + "/" + f, T);
  }
  for (const char* d : {"js/app", "css", "empty", "js", "страница"}) setTime(r + "/" + d, T);
  setTime(r + "/" + kSplitDir, T);
  setTime(r, T);
}

struct Want {
  std::string name;  // as written, directories with their "/"
  bool dir;
  int64_t mtime;
  std::string data;
  std::vector<std::string> pax;
};

std::vector<Want> treeArchive() {
  return {
      {"./", true, T, "", {}},
      {"./css/", true, T, "", {}},
      {"./css/site.css", false, T + 1, "body{}\n", {}},
      {"./empty/", true, T, "", {}},
      {"./index.html", false, T, "<html>hi</html>\n", {}},
      {"./js/", true, T, "", {}},
      {"./js/app/", true, T, "", {}},
      {"./js/app/main.js", false, T + 1, "x", {}},
      {"./old.txt", false, kOld, "old", {"mtime"}},
      {"./" + kSplitDir + "/", true, T, "", {}},
      {"./" + kSplitDir + "/" + kSplitFile, false, T, "split", {}},
      {"./" + kLongFile, false, T, "long", {"path"}},
      {"./страница/", true, T, "", {"path"}},
      {"./страница/главная.html", false, T, "привет", {"path"}},
  };
}

// Every member as Python's tarfile reads it.
json pyMembers(const std::string& archive) {
  static const char* kScript = R"(
import json, sys, tarfile
out = []
with tarfile.open(sys.argv[1], mode="r:") as t:
    for m in t:
        d = {"name": m.name, "dir": m.isdir(), "file": m.isfile(), "mode": m.mode, "uid": m.uid,
             "gid": m.gid, "uname": m.uname, "gname": m.gname, "mtime": m.mtime, "size": m.size,
             "pax": sorted(m.pax_headers.keys())}
        if m.isfile():
            d["data"] = t.extractfile(m).read().decode("utf-8")
        out.append(d)
print(json.dumps(out, ensure_ascii=False))
)";
  auto r = runProc({"/usr/bin/python3", "-c", kScript, archive});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return json::parse(r.out, nullptr, false);
}

std::string gnuTime(int64_t t) {
  char buf[32];
  time_t tt = time_t(t);
  tm g{};
  ::gmtime_r(&tt, &g);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &g);
  return buf;
}

TEST(BridgeWebroot, ListingHasRegularFilesInWalkOrder) {
  TempDir t;
  std::string r = t.file("webroot");
  makeTree(r);
  auto [text, err] = webrootList(r);
  ASSERT_FALSE(err) << err.msg();
  std::string want = "./css/site.css 7 " + std::to_string(T) + "\n" +  //
                     "./index.html 16 " + std::to_string(T) + "\n" +   //
                     "./js/app/main.js 1 " + std::to_string(T) + "\n" + //
                     "./old.txt 3 " + std::to_string(kOld) + "\n" +    //
                     "./" + kSplitDir + "/" + kSplitFile + " 5 " + std::to_string(T) + "\n" +
                     "./" + kLongFile + " 4 " + std::to_string(T) + "\n" +
                     "./страница/главная.html 12 " + std::to_string(T) + "\n";
  EXPECT_EQ(text, want);
}

TEST(BridgeWebroot, ArchiveReadsBackWithGnuTarAndPython) {
  TempDir t;
  std::string r = t.file("webroot");
  makeTree(r);
  auto [tar, err] = webrootTar(r);
  ASSERT_FALSE(err) << err.msg();
  ASSERT_EQ(tar.size() % 512, 0u);
  ASSERT_GE(tar.size(), 1024u);
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
  // The first header is a plain ustar directory "./".
  EXPECT_EQ(tar.substr(0, 3), std::string("./\0", 3));
  EXPECT_EQ(tar[156], '5');
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar\0" "00", 8));
  std::string archive = t.file("a.tar");
  writeFileOrDie(archive, tar);
  auto want = treeArchive();

  // GNU tar: names exactly as written, order, modes, ids and times.
  auto ls = runProc({"/usr/bin/tar", "--utc", "--full-time", "--numeric-owner", "--quoting-style=literal", "-tvf", archive},
                    {{"LC_ALL", "C.UTF-8"}});
  ASSERT_EQ(ls.exitCode, 0) << ls.err;
  EXPECT_EQ(ls.err, "");
  std::istringstream lines(ls.out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, want.size()) << line;
    const Want& w = want[i++];
    std::istringstream f(line);
    std::string perm, owner, size, day, clock, name;
    f >> perm >> owner >> size >> day >> clock;
    std::getline(f, name);
    EXPECT_EQ(name, " " + w.name) << line;
    EXPECT_EQ(perm, w.dir ? "drwxr-xr-x" : "-rw-r--r--") << line;
    EXPECT_EQ(owner, "0/0") << line;
    EXPECT_EQ(size, std::to_string(w.data.size())) << line;
    EXPECT_EQ(day + " " + clock, gnuTime(w.mtime)) << line;
  }
  EXPECT_EQ(i, want.size());
  TempDir out;
  // (GNU tar would warn that the 1960 time is implausibly old; it keeps it.)
  auto x = runProc({"/usr/bin/tar", "--warning=no-timestamp", "-xf", archive, "-C", out.path});
  ASSERT_EQ(x.exitCode, 0) << x.err;
  EXPECT_EQ(x.err, "");
  for (const auto& w : want) {
    if (!w.dir) {
      EXPECT_EQ(readFileOr(out.path + "/" + w.name, "<missing>"), w.data) << w.name;
    }
  }

  // Python: types, modes, ids, empty owner names, which entries carry an
  // extended header, and the content.
  json m = pyMembers(archive);
  ASSERT_TRUE(m.is_array()) << m.dump();
  ASSERT_EQ(m.size(), want.size());
  for (size_t k = 0; k < want.size(); k++) {
    const Want& w = want[k];
    const json& g = m[k];
    std::string name = w.name == "./" ? "." : (w.dir ? w.name.substr(0, w.name.size() - 1) : w.name);
    EXPECT_EQ(g["name"], name);
    EXPECT_EQ(g["dir"], w.dir) << name;
    EXPECT_EQ(g["file"], !w.dir) << name;
    EXPECT_EQ(g["mode"], w.dir ? 0755 : 0644) << name;
    EXPECT_EQ(g["uid"], 0) << name;
    EXPECT_EQ(g["gid"], 0) << name;
    EXPECT_EQ(g["uname"], "") << name;
    EXPECT_EQ(g["gname"], "") << name;
    EXPECT_EQ(g["mtime"].get<double>(), double(w.mtime)) << name;
    EXPECT_EQ(g["pax"], json(w.pax)) << name;
    if (!w.dir) {
      EXPECT_EQ(g["data"], w.data) << name;
    }
  }
}

// A file whose size changed between the walk and the read: the entry holds
// what was read, with that size, so the archive stays readable. A /proc file
// bound into the tree says 0 bytes and holds more.
TEST(BridgeWebroot, ArchiveEntryHasTheSizeThatWasRead) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    TempDir t;
    std::string r = t.file("webroot");
    mkdirOrDie(r);
    writeFileOrDie(r + "/a.txt", "a");
    writeFileOrDie(r + "/status", "");
    writeFileOrDie(r + "/z.txt", "z");
    ASSERT_EQ(::mount("/proc/self/status", (r + "/status").c_str(), nullptr, MS_BIND, nullptr), 0);
    auto [tar, err] = webrootTar(r);
    ASSERT_FALSE(err) << err.msg();
    writeFileOrDie(t.file("s.tar"), tar);
    json m = pyMembers(t.file("s.tar"));
    ASSERT_EQ(m.size(), 4u) << m.dump();
    EXPECT_EQ(m[1]["data"], "a");
    EXPECT_EQ(m[2]["name"], "./status");
    std::string got = m[2]["data"];
    EXPECT_EQ(got.rfind("Name:", 0), 0u) << got;
    EXPECT_EQ(m[2]["size"], got.size());
    EXPECT_EQ(m[3]["data"], "z");
  });
}

// A file too large for the ustar size field (a sparse one here) is left out
// of the archive without being read or reserved for; the listing still
// shows it.
TEST(BridgeWebroot, FileTooLargeForTheArchiveIsSkippedUnread) {
  TempDir t;
  std::string r = t.file("webroot");
  mkdirOrDie(r);
  writeFileOrDie(r + "/a.txt", "a");
  writeFileOrDie(r + "/z.txt", "z");
  {
    int fd = ::open((r + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(kTarMaxSize + 1)), 0);
    ::close(fd);
  }
  setTime(r + "/a.txt", T);
  setTime(r + "/big.bin", T);
  setTime(r + "/z.txt", T);
  auto [list, lerr] = webrootList(r);
  ASSERT_FALSE(lerr) << lerr.msg();
  EXPECT_EQ(list, "./a.txt 1 " + std::to_string(T) + "\n./big.bin " + std::to_string(kTarMaxSize + 1) + " " +
                      std::to_string(T) + "\n./z.txt 1 " + std::to_string(T) + "\n");

  // The sink refuses a reservation for the big file before anything is read.
  std::string tar;
  uint64_t bound = 0;
  Error err = webrootTarTo(r, {[&](uint64_t b) {
                                 bound = b;
                                 if (b > (64u << 20)) throw std::runtime_error("reserved for the big file");
                               },
                               [&](std::string_view piece) { tar += piece; }});
  ASSERT_FALSE(err) << err.msg();
  EXPECT_LT(bound, 64u << 10);
  EXPECT_LE(tar.size(), bound);
  writeFileOrDie(t.file("b.tar"), tar);
  json m = pyMembers(t.file("b.tar"));
  ASSERT_EQ(m.size(), 3u) << m.dump();
  EXPECT_EQ(m[0]["dir"], true);
  EXPECT_EQ(m[1]["name"], "./a.txt");
  EXPECT_EQ(m[2]["name"], "./z.txt");
  EXPECT_EQ(m[2]["data"], "z");
}

TEST(BridgeWebroot, UstarNameFieldsAndPaxRecordLengths) {
  struct Case {
    std::string name;
    bool fits;
  } cases[] = {
      {"./" + std::string(98, 'a'), true},                             // 100 bytes in the name field
      {"./" + std::string(100, 'a'), true},                            // prefix "." and a name of 100
      {"./" + std::string(101, 'a'), false},                           // a name of 101
      {"./" + std::string(153, 'p') + "/" + std::string(100, 'n'), true},  // prefix 155, name 100
      {"./" + std::string(154, 'p') + "/" + std::string(100, 'n'), false}, // prefix 156
      {"./" + std::string(20, 'p') + "/" + std::string(101, 'n'), false},  // name 101
      {"./" + std::string(100, 'd') + "/", false},                     // a directory's "/" is not a split point
      {"./" + std::string(50, 'p') + "/" + std::string(98, 'd') + "/", true},
      {"./é", false},                                                  // not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(tarNameFits(c.name), c.fits) << c.name.size() << " " << c.name;

  // Extended records whose length crosses a power of ten (the length counts
  // its own digits): Python reads every name back exactly.
  std::string tar;
  TarWriter w(tar);
  std::vector<std::string> names;
  for (size_t n : {86u, 87u, 88u, 89u, 90u, 91u, 92u, 985u, 986u, 987u, 988u, 989u, 990u}) {
    std::string name = "./ж";  // not ASCII: always an extended header
    name += std::string(n, 'z');
    names.push_back(name);
    ASSERT_TRUE(w.file(name, T, "."));
  }
  w.close();
  TempDir t;
  writeFileOrDie(t.file("p.tar"), tar);
  json m = pyMembers(t.file("p.tar"));
  ASSERT_EQ(m.size(), names.size()) << m.dump();
  for (size_t k = 0; k < names.size(); k++) {
    EXPECT_EQ(m[k]["name"], names[k]);
    EXPECT_EQ(m[k]["data"], ".");
  }
}

TEST(BridgeWebroot, EmptyAndMissingRoot) {
  TempDir t;
  std::string r = t.file("webroot");
  mkdirOrDie(r);
  setTime(r, T);
  auto [text, err] = webrootList(r);
  ASSERT_FALSE(err);
  EXPECT_EQ(text, "\n");
  auto [tar, terr] = webrootTar(r);
  ASSERT_FALSE(terr);
  EXPECT_EQ(tar.size(), 512u + 1024u);
  writeFileOrDie(t.file("e.tar"), tar);
  json m = pyMembers(t.file("e.tar"));
  ASSERT_EQ(m.size(), 1u) << m.dump();
  EXPECT_EQ(m[0]["name"], ".");
  EXPECT_EQ(m[0]["dir"], true);

  std::string gone = t.file("nothing");
  auto [l2, lerr] = webrootList(gone);
  auto [t2, terr2] = webrootTar(gone);
  for (const Error* e : {&lerr, &terr2}) {
    ASSERT_TRUE(*e);
    EXPECT_EQ(e->msg(), "lstat " + gone + ": no such file or directory");
  }
  // A root that is not a directory is refused the same way.
  writeFileOrDie(t.file("plain"), "x");
  auto [l3, perr] = webrootList(t.file("plain"));
  EXPECT_EQ(perr.msg(), "open " + t.file("plain") + ": not a directory");
}

// The first directory that cannot be read ends the walk with its error; the
// answer is not a partial listing. Needs a user that root's rights do not
// cover, so the walk runs in a child as nobody.
TEST(BridgeWebroot, UnreadableDirectoryFailsTheWalk) {
  ZELK_REQUIRE_ROOT();
  TempDir t;
  ASSERT_EQ(::chmod(t.path.c_str(), 0755), 0);
  std::string r = t.file("webroot");
  mkdirOrDie(r);
  writeFileOrDie(r + "/a.txt", "a");
  mkdirOrDie(r + "/locked");
  writeFileOrDie(r + "/locked/in.txt", "in");
  ASSERT_EQ(::chmod((r + "/locked").c_str(), 0700), 0);
  writeFileOrDie(r + "/z.txt", "z");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    auto [text, err] = webrootList(r);
    auto [tar, terr] = webrootTar(r);
    std::string msg = (err ? err.msg() : "listed: " + text) + "\n" + (terr ? terr.msg() : "archived");
    ignoreError(writeAll(p[1], msg, "pipe"), "the parent reports a short answer");
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::string want = "open " + r + "/locked: permission denied";
  EXPECT_EQ(got, want + "\n" + want);
}

TEST(BridgeWebroot, FilePathRules) {
  TempDir t;
  std::string r = t.file("webroot");
  makeTree(r);
  ASSERT_EQ(::symlink("/proc/self/status", (r + "/status").c_str()), 0);
  const std::string index = "<html>hi</html>\n";
  const std::string notFile = "not a file or too big";
  struct Case {
    std::string request;
    std::string data;  // expected content, or
    std::string err;   // expected error ("missing:<path below the root>" for the system's message)
  } cases[] = {
      {"index.html", index, ""},
      {"/index.html", index, ""},
      {"//css/../index.html", index, ""},
      {"../../index.html", index, ""},
      {"link-file", index, ""},  // links are followed on request
      {"link-dir/site.css", "body{}\n", ""},
      {"страница/главная.html", "привет", ""},
      {"../../etc/hosts", "", "missing:/etc/hosts"},  // cleaned to below the root, never the system's file
      {"/etc/hosts", "", "missing:/etc/hosts"},
      {"", "", "bad path"},
      {"/", "", "bad path"},
      {".", "", "bad path"},
      {"..", "", "bad path"},
      {"css/..", "", "bad path"},
      {std::string("index.html\0.png", 15), "", "bad path"},  // NUL: the system call would read index.html
      {std::string("\0", 1), "", "bad path"},
      {"css", "", notFile},
      {"empty/", "", notFile},
      {"pipe", "", notFile},  // and it does not block on the pipe
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "request \"" << c.request << "\" (" << c.request.size() << " bytes)");
    auto [data, err] = webrootFile(r, c.request);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.msg();
      EXPECT_EQ(data, c.data);
    } else if (c.err.rfind("missing:", 0) == 0) {
      EXPECT_EQ(err.msg(), "stat " + r + c.err.substr(8) + ": no such file or directory");
    } else {
      EXPECT_EQ(err.msg(), c.err);
    }
  }
  // A root given with a trailing "/" or unclean segments still confines.
  auto [d2, e2] = webrootFile(r + "/./", "../index.html");
  EXPECT_FALSE(e2) << e2.msg();
  EXPECT_EQ(d2, index);
  auto [d3, e3] = webrootFile(r + "/", "");
  EXPECT_EQ(e3.msg(), "bad path");
  // A /proc file says it is empty and still returns what it holds.
  auto [st, e4] = webrootFile(r, "status");
  ASSERT_FALSE(e4) << e4.msg();
  EXPECT_EQ(st.rfind("Name:", 0), 0u) << st;
}

// The size limit is on what is read, not on what the file claimed: a /proc
// file reports size 0 and holds more.
TEST(BridgeWebroot, ReadIsBoundedByWhatArrives) {
  struct stat sb {};
  ASSERT_EQ(::stat("/proc/self/status", &sb), 0);
  ASSERT_EQ(sb.st_size, 0);
  auto [all, err] = readCapped("/proc/self/status", 1 << 20);
  ASSERT_FALSE(err) << err.msg();
  ASSERT_GT(all.size(), 64u);
  auto [cut, cerr] = readCapped("/proc/self/status", 64);
  EXPECT_EQ(cerr.msg(), "not a file or too big");
  EXPECT_EQ(cut, "");
  // Exactly the cap is still a whole file.
  auto [exact, eerr] = readCapped("/proc/self/status", all.size());
  EXPECT_FALSE(eerr) << eerr.msg();
  EXPECT_EQ(exact.substr(0, 5), "Name:");
  auto [dir, derr] = readCapped("/proc/self", 1 << 20);
  EXPECT_EQ(derr.msg(), "not a file or too big");
  auto [none, nerr] = readCapped("/proc/self/no-such-file", 1);
  EXPECT_TRUE(isNotExist(nerr)) << nerr.msg();
}

TEST(BridgeWebroot, SixteenMebibyteBoundary) {
  TempDir t;
  std::string r = t.file("webroot");
  mkdirOrDie(r);
  for (auto [name, size] : {std::pair{"exact.bin", off_t(kWebFileMax)}, std::pair{"over.bin", off_t(kWebFileMax + 1)}}) {
    int fd = ::open((r + "/" + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size - 1), 0);
    ASSERT_EQ(::pwrite(fd, "!", 1, size - 1), 1);  // the last byte shows nothing was cut
    ::close(fd);
  }
  auto [data, err] = webrootFile(r, "exact.bin");
  ASSERT_FALSE(err) << err.msg();
  ASSERT_EQ(data.size(), kWebFileMax);
  EXPECT_EQ(data.back(), '!');
  auto [over, oerr] = webrootFile(r, "over.bin");
  EXPECT_EQ(oerr.msg(), "not a file or too big");
  // The archive has no such limit.
  auto [tar, terr] = webrootTar(r);
  ASSERT_FALSE(terr);
  EXPECT_GT(tar.size(), 2 * kWebFileMax);
}

// The three commands of the running bridge.
TEST(BridgeWebroot, Commands) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    std::string r = env.mod.file("webroot");
    env.start();
    LineClient c(17830);
    // Without a web root the listing and the archive fail with the system's message.
    auto l = c.request(R"({"cmd":"webroot.list","id":1})");
    EXPECT_EQ(l, json::parse(R"({"id":1,"ok":false,"error":"lstat )" + r + R"(: no such file or directory"})"));
    auto a = c.request(R"({"cmd":"webroot.tar","id":2})");
    EXPECT_EQ(a.value("error", ""), "lstat " + r + ": no such file or directory") << a.dump();

    makeTree(r);
    {
      int fd = ::open((r + "/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t(kWebFileMax)), 0);
      ::close(fd);
    }
    l = c.request(R"({"cmd":"webroot.list","id":"l"})");
    ASSERT_EQ(l.value("ok", false), true) << l.dump();
    EXPECT_EQ(l["data"]["text"], webrootList(r).value);

    a = c.request(R"({"cmd":"webroot.tar","id":"t"})", 30s);
    ASSERT_EQ(a.value("ok", false), true) << a.value("error", "");
    EXPECT_EQ(a["id"], "t");
    ASSERT_EQ(a["data"].size(), 1u);
    auto tar = b64DecodeStd(a["data"]["b64"].get<std::string>());
    ASSERT_TRUE(tar);
    EXPECT_EQ(*tar, webrootTar(r).value);

    // Only the bytes, no content type; the NUL arrives intact through JSON.
    auto f = c.request(R"({"cmd":"webroot.file","id":3,"args":{"path":"/index.html"}})");
    EXPECT_EQ(f, json::parse(R"({"id":3,"ok":true,"data":{"b64":")" + b64EncodeStd("<html>hi</html>\n") + R"("}})"));
    f = c.request(R"({"cmd":"webroot.file","id":4,"args":{"path":"index.html\u0000.png"}})");
    EXPECT_EQ(f.value("error", ""), "bad path");
    f = c.request(R"({"cmd":"webroot.file","id":5,"args":{"path":"../../etc/hosts"}})");
    EXPECT_EQ(f.value("error", ""), "stat " + r + "/etc/hosts: no such file or directory");
    f = c.request(R"({"cmd":"webroot.file","id":6})");
    EXPECT_EQ(f.value("error", ""), "bad path");
    f = c.request(R"({"cmd":"webroot.file","id":7,"args":{"path":"big.bin"}})", 30s);
    ASSERT_EQ(f.value("ok", false), true) << f.value("error", "");
    EXPECT_EQ(f["data"]["b64"].get<std::string>().size(), (kWebFileMax + 2) / 3 * 4);
    // The connection goes on after the big line.
    EXPECT_EQ(c.request(R"({"cmd":"ping"})").value("ok", false), true);
  });
}

}  // namespace
}  // namespace zelk::test

// The probe child: trace pages and records as tables; the `probe` word run
// as an app uid against stand-in trace pages and resolvers; the parent side
// (copy, start as the app with its groups, time limit, cancel, clean-up) with
// the built zelkctl and small stand-in programs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/gostr.h"
#include "controller/api/probe.h"
#include "controller/api/trace.h"
#include "fakes/trace_standins.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Each row is a whole page body. A key must match from the start of its line, so "xip=" and
// "location=" yield nothing, and an absent field comes back as an empty string, not as an error.
// The carriage return in the last row must not end up in the address.
TEST(Trace, PageFieldsAndDisplayText) {
  struct Case {
    const char* page;
    const char* ip;
    const char* loc;
  } cases[] = {
      {"fl=1\nip=1.2.3.4\nloc=DE\n", "1.2.3.4", "DE"},
      {"ip=1.2.3.4\nip= 5.6.7.8 \nloc=RU", "5.6.7.8", "RU"},  // the last one counts, trimmed
      {"loc=DE\n", "", "DE"},
      {"xip=1.2.3.4\nlocation=US\n", "", ""},
      {"ip=::1\r\nloc=NL\r\n", "::1", "NL"},
  };
  for (const auto& c : cases) {
    TraceFields f = parseTrace(c.page);
    EXPECT_EQ(f.ip, c.ip) << c.page;
    EXPECT_EQ(f.loc, c.loc) << c.page;
  }
  // The location goes in brackets only when it is known; with an empty one the brackets and the
  // space before them are dropped as well.
  EXPECT_EQ(traceStr("1.2.3.4", "DE", 120), "1.2.3.4 (DE), 120 мс");
  EXPECT_EQ(traceStr("1.2.3.4", "", 7), "1.2.3.4, 7 мс");
}

// The child prints this record and the parent reads it back, so its exact text matters. Flags and
// times are written even when false or zero, while empty dns_err, trace_err and loc are left out.
TEST(ProbeRecord, FieldOrderOmitRulesAndDecoding) {
  ProbeResult r;
  r.uid = 10123;
  r.dns_ms = 4;
  r.trace_ok = true;
  r.trace_ms = 9;
  r.ip = "1.2.3.4";
  EXPECT_EQ(dumpJSON(probeResultToJSON(r)),
            R"({"uid":10123,"dns_ok":false,"dns_ms":4,"trace_ok":true,"trace_ms":9,"ip":"1.2.3.4"})");
  r.dns_err = "x";
  r.trace_err = "y";
  r.loc = "RU";
  // The two records are compared as serialised text, which covers each written field, including
  // whether an empty one was left out.
  auto [back, err] = probeResultFromText(dumpJSON(probeResultToJSON(r)));
  ASSERT_FALSE(err);
  EXPECT_EQ(dumpJSON(probeResultToJSON(back)), dumpJSON(probeResultToJSON(r)));
  // Plain text fails as JSON; "[1]" is valid JSON but not an object, so the shape has to be
  // checked apart from the syntax.
  EXPECT_TRUE(probeResultFromText("hello").err);
  EXPECT_TRUE(probeResultFromText("[1]").err);
}

TEST(ProbeFile, CreateRefusesWhatIsAlreadyThere) {
  TempDir dir;
  writeFileOrDie(dir.file("victim"), "precious");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  // Anything already at the path must be refused: a file, a link to a file, and a link to nothing.
  // Following the dangling link would create its target.
  for (const char* name : {"link", "dangling", "victim"}) {
    auto [fd, err] = createExclusive(dir.file(name), 0755);
    EXPECT_EQ(fd, -1) << name;
    EXPECT_TRUE(hasSuffix(err.msg(), "file exists")) << err.msg();
  }
  // The refusal must come before any write or truncation, so the old content is intact and the
  // dangling link's target still does not exist.
  EXPECT_EQ(readFileOr(dir.file("victim")), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));

  ::umask(077);
  // Under the mask 077 a plain creation with 0755 gives 0755 & ~077 = 0700, which another uid
  // could neither read nor execute. The mask belongs to the whole process, so it is set to 022
  // again below.
  auto [fd, err] = createExclusive(dir.file("fresh"), 0755);
  ASSERT_FALSE(err) << err.msg();
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // whatever the creation mask
  ::umask(022);
}

// ---------------------------------------------------------------------------
// The word, run as an app.

struct ProbeWorld {
  TempDir dir;
  std::unique_ptr<TraceStandIn> trace;
  std::unique_ptr<DnsFake> dns;
  std::string endpoints;

  ProbeWorld() {
    trace = std::make_unique<TraceStandIn>(dir, std::vector<std::string>{"127.0.0.71", "127.0.0.72", "127.0.0.73"});
    dns = std::make_unique<DnsFake>(dir, "127.0.0.54:53",
                                    std::vector<std::string>{"--a", "trace.test=127.0.0.72", "--a",
                                                             "chatgpt.test=127.0.0.73"});
    setEndpoints("https://127.0.0.71/cdn-cgi/trace", "https://trace.test/cdn-cgi/trace");
  }
  // A change applies to probes started afterwards, since probeAs hands the current value of
  // endpoints to each child.
  void setEndpoints(const std::string& first, const std::string& second) {
    endpoints = sharedEndpointsFile(traceEndpoints(first, second, {"127.0.0.54"}));
  }
  // setpriv switches uid and gid and drops the supplementary groups before it starts zelkctl, so
  // the word runs without root from its first instruction. ZELK_DATA names a directory that does
  // not exist, which lets a test see whether the word creates it.
  ProcResult probeAs(int uid, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid",
                                     std::to_string(uid), "--clear-groups", test::binPath("zelkctl"), "probe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProc(argv, {{"ZELK_ENDPOINTS", endpoints}, {"ZELK_DATA", "/data/nowhere"}}, "", 60);
  }
};

// A parse failure is recorded but does not stop the test: gtest's ASSERT macros cannot be used in
// a function that returns a value.
json decoded(const ProcResult& r) {
  auto [doc, err] = parseJSON(r.out);
  EXPECT_FALSE(err) << r.out << r.err;
  return doc;
}

TEST(ProbeWord, AsAnAppAgainstStandIns) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.tmpfsData = true;
  inNamespaces(
      [] {
        ProbeWorld w;
        // No arguments: the default resolver and the first general page.
        auto r = w.probeAs(10123, {});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(hasPrefix(r.out, R"({"uid":10123,"dns_ok":true,"dns_ms":)")) << r.out;
        EXPECT_FALSE(hasSuffix(r.out, "\n"));
        json d = decoded(r);
        EXPECT_EQ(d.value("ip", ""), "127.0.0.1");
        EXPECT_EQ(d.value("loc", ""), "NL");
        EXPECT_FALSE(d.contains("dns_err"));
        EXPECT_FALSE(d.contains("trace_err"));
        EXPECT_NE(w.trace->requests().find("127.0.0.71 - 127.0.0.1 /cdn-cgi/trace"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists("/data/nowhere"));  // no directories made

        // An empty first argument stands for the default resolver. An empty traceErrPrefix checks
        // nothing, as every text starts with it; in those rows trace_ok carries the check.
        struct Case {
          const char* what;
          std::string rules;
          std::vector<std::string> args;
          std::string ip, loc, traceErrPrefix;
          bool dnsOK;
        } cases[] = {
            {"plain-HTTP URL ignored", "", {"127.0.0.54:53", "http://127.0.0.73/cdn-cgi/trace"},
             "127.0.0.1", "NL", "", true},
            {"named page, two ip lines, location", "chatgpt.test twoip\nchatgpt.test loc RU\n",
             {"127.0.0.54:53", "https://chatgpt.test/cdn-cgi/trace"}, "203.0.113.99", "RU", "", true},
            {"page without ip", "127.0.0.71 noip\n", {"", "https://127.0.0.71/cdn-cgi/trace"}, "", "",
             "HTTP 200 без ответа trace", true},
            {"DNS server silent: the public resolvers still find the page",
             "", {"127.0.0.59:53", "https://trace.test/cdn-cgi/trace"}, "127.0.0.1", "NL", "", false},
        };
        for (const auto& c : cases) {
          // Each row replaces the rules of the row before, so a row with empty rules is not
          // affected by an earlier "loc RU" or "noip".
          w.trace->rules(c.rules);
          auto rr = w.probeAs(10123, c.args);
          json dd = decoded(rr);
          EXPECT_EQ(dd.value("ip", ""), c.ip) << c.what << rr.out;
          EXPECT_EQ(dd.value("loc", ""), c.loc) << c.what;
          EXPECT_TRUE(hasPrefix(dd.value("trace_err", ""), c.traceErrPrefix)) << c.what << rr.out;
          EXPECT_EQ(dd.value("trace_ok", false), c.ip != "") << c.what;
          EXPECT_EQ(dd.value("dns_ok", false), c.dnsOK) << c.what << rr.out;
        }
        w.trace->rules("");
        EXPECT_EQ(w.trace->requests().find("127.0.0.73 - 127.0.0.1"), std::string::npos);

        // Both general pages failing: the first one's error.
        w.setEndpoints("https://127.0.0.79/cdn-cgi/trace", "https://trace.test:9/cdn-cgi/trace");
        auto both = decoded(w.probeAs(10123, {}));
        EXPECT_EQ(both.value("trace_err", ""),
                  R"(Get "https://127.0.0.79": dial tcp 127.0.0.79:443: connect: connection refused)");
        w.setEndpoints("https://127.0.0.71/cdn-cgi/trace", "https://trace.test/cdn-cgi/trace");

        // Android's background restriction: OUTPUT drops the app's packets,
        // so sending fails with EPERM, which both texts must carry.
        ASSERT_EQ(runProc({"/usr/sbin/iptables", "-w", "-A", "OUTPUT", "-m", "owner", "--uid-owner", "10124",
                           "-j", "DROP"})
                      .exitCode,
                  0);
        // The page is given by name, so the lookup and the request each have to send packets, and
        // both error fields get filled. The drop rule matches uid 10124 only, which is why this
        // probe does not use 10123.
        auto denied = decoded(w.probeAs(10124, {"", "https://trace.test/cdn-cgi/trace"}));
        EXPECT_NE(denied.value("dns_err", "").find("operation not permitted"), std::string::npos) << denied;
        EXPECT_NE(denied.value("trace_err", "").find("operation not permitted"), std::string::npos) << denied;
      },
      o);
}

// ---------------------------------------------------------------------------
// The parent side.

const char* kIdentityScript =
    "#!/bin/sh\n"
    "st=$(/bin/grep -E '^(Uid|Gid|Groups|CapEff|CapPrm):' /proc/self/status | /usr/bin/tr '\\t\\n' '  ')\n"
    "en=$(/usr/bin/env | /usr/bin/tr '\\n' ' ')\n"
    "/usr/bin/printf '{\"uid\":%s,\"dns_err\":\"%s\",\"trace_err\":\"%s cwd=%s\"}' \"$(/usr/bin/id -u)\" \"$st\" "
    "\"$en\" \"$PWD\"\n";

// Returns a path that can be used as ZELK_EXE. The chmod is needed because the creation mask may
// have taken bits from the mode given on writing.
std::string script(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string f = dir.file(name);
  writeFileOrDie(f, text, 0755);
  ::chmod(f.c_str(), 0755);
  return f;
}

// A missing directory makes is_empty throw, so it cannot pass for an empty one.
bool emptyDir(const std::string& d) { return std::filesystem::is_empty(d); }

// ZELK_EXE decides which program gets copied and started, and ZELK_PROBE_DIR where the copy is
// put. Each part swaps the program and then checks that the directory is empty again, whatever the
// outcome was.
TEST(ProbeChild, RunsAsTheAppAndLeavesNothingBehind) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.tmpfsData = true;
  o.ownPids = true;
  inNamespaces(
      [] {
        ProbeWorld w;
        ScopedEnv eps("ZELK_ENDPOINTS", w.endpoints.c_str());
        std::filesystem::create_directories("/data/local/tmp");
        ScopedEnv pdir("ZELK_PROBE_DIR", "/data/local/tmp");
        // Set only so that the identity script below can show that this variable is not handed on
        // to the child.
        ScopedEnv data("ZELK_DATA", "/data/secret-place");

        {
          ScopedEnv exe("ZELK_EXE", test::binPath("zelkctl").c_str());
          auto [r, err] = probeAsUIDURL(10123, "127.0.0.54:53", "https://trace.test/cdn-cgi/trace");
          ASSERT_FALSE(err) << err.msg();
          EXPECT_EQ(r.uid, 10123);
          EXPECT_TRUE(r.dns_ok);
          EXPECT_TRUE(r.trace_ok) << r.trace_err;
          EXPECT_EQ(r.ip, "127.0.0.1");
          EXPECT_TRUE(emptyDir("/data/local/tmp"));
        }
        {
          // The script returns its own identity inside an ordinary record: the /proc status lines
          // in dns_err, the environment and working directory in trace_err.
          ScopedEnv exe("ZELK_EXE", script(w.dir, "id.sh", kIdentityScript).c_str());
          auto [r, err] = probeAsUID(10123, "127.0.0.54:53");
          ASSERT_FALSE(err) << err.msg();
          EXPECT_EQ(r.uid, 10123);
          // The four numbers are the real, effective, saved and file system ids. All must be the
          // app's, as a saved uid of 0 would let the child become root again.
          EXPECT_NE(r.dns_err.find("Uid: 10123 10123 10123 10123"), std::string::npos) << r.dns_err;
          EXPECT_NE(r.dns_err.find("Gid: 10123 10123 10123 10123"), std::string::npos) << r.dns_err;
          EXPECT_NE(r.dns_err.find("Groups: 3003 3004"), std::string::npos) << r.dns_err;
          EXPECT_NE(r.dns_err.find("CapPrm: 0000000000000000"), std::string::npos) << r.dns_err;
          EXPECT_NE(r.dns_err.find("CapEff: 0000000000000000"), std::string::npos) << r.dns_err;
          EXPECT_NE(r.trace_err.find("PATH=/system/bin"), std::string::npos) << r.trace_err;
          // The endpoints variable is passed on, while ZELK_DATA, set in this same process, must
          // be absent.
          EXPECT_NE(r.trace_err.find("ZELK_ENDPOINTS=" + w.endpoints), std::string::npos) << r.trace_err;
          EXPECT_EQ(r.trace_err.find("ZELK_DATA"), std::string::npos) << r.trace_err;
          EXPECT_TRUE(hasSuffix(r.trace_err, " cwd=/")) << r.trace_err;
          EXPECT_TRUE(emptyDir("/data/local/tmp"));
        }

        // The output decides before the exit status: a readable record counts even with exit 1,
        // unreadable output is a decoding error, and the exit status is reported when nothing was
        // printed. An empty errPrefix means that success is expected.
        struct Case {
          const char* what;
          std::string body;
          std::string errPrefix;
        } cases[] = {
            {"not a record", "#!/bin/sh\necho hello\n", "проверка: "},
            {"failed without output", "#!/bin/sh\nexit 3\n", "проверка не запустилась: exit status 3"},
            {"a record with a failed exit still counts", "#!/bin/sh\necho '{\"uid\":5}'\nexit 1\n", ""},
        };
        for (const auto& c : cases) {
          ScopedEnv exe("ZELK_EXE", script(w.dir, "case.sh", c.body).c_str());
          auto [r, err] = probeAsUID(10123, "127.0.0.54:53");
          EXPECT_TRUE(hasPrefix(err.msg(), c.errPrefix)) << c.what << ": " << err.msg();
          EXPECT_EQ(bool(err), !c.errPrefix.empty()) << c.what;
          EXPECT_TRUE(emptyDir("/data/local/tmp")) << c.what;
        }

        // Preparation failures: a full file system, a missing directory.
        std::filesystem::create_directories("/data/small");
        // 64 KiB is too little for the zelkctl binary, so the copy fails part way through and
        // leaves a partial file that has to be removed.
        ASSERT_EQ(::mount("tmpfs", "/data/small", "tmpfs", 0, "size=64k"), 0);
        {
          ScopedEnv exe("ZELK_EXE", test::binPath("zelkctl").c_str());
          ScopedEnv small("ZELK_PROBE_DIR", "/data/small");
          auto [r, err] = probeAsUID(10123, "127.0.0.54:53");
          EXPECT_TRUE(hasPrefix(err.msg(), "не удалось подготовить проверку: write /data/small/.qrln-probe-"))
              << err.msg();
          EXPECT_TRUE(hasSuffix(err.msg(), ": no space left on device")) << err.msg();
          EXPECT_TRUE(emptyDir("/data/small"));
          // Overrides the same variable for the second call. Here the failure comes at "open"
          // instead of "write", as there is no directory to create the copy in.
          ScopedEnv gone("ZELK_PROBE_DIR", "/data/none");
          auto [r2, err2] = probeAsUID(10123, "127.0.0.54:53");
          EXPECT_TRUE(hasPrefix(err2.msg(), "не удалось подготовить проверку: open /data/none/.qrln-probe-"))
              << err2.msg();
        }

        // Cancelled: the child goes at once, and so does the file.
        ScopedEnv exe("ZELK_EXE", script(w.dir, "sleep.sh", "#!/bin/sh\n/bin/sleep 100\n").c_str());
        Cancel cancel;
        // The delay lets the child start first, so that the cancel meets a running process.
        std::thread stopper([&] {
          std::this_thread::sleep_for(300ms);
          cancel.cancel();
        });
        auto t0 = std::chrono::steady_clock::now();
        auto [r, err] = probeAsUID(10123, "127.0.0.54:53", cancel);
        stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        EXPECT_EQ(err.msg(), "проверка не запустилась: signal: killed");
        EXPECT_TRUE(emptyDir("/data/local/tmp"));
        // The sleep is started by the script's shell, so ending the shell alone could leave it
        // running. In the test's own pid namespace pgrep cannot find another test's sleep.
        EXPECT_EQ(runProc({"/usr/bin/pgrep", "-f", "sleep 100"}).out, "");
      },
      o);
}

// No cancel is given, so the limit alone ends the child, and this test takes at least 39 s of real
// time.
TEST(ProbeChild, KilledAtTheTimeLimit) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.tmpfsData = true;
  o.ownPids = true;
  inNamespaces(
      [] {
        TempDir dir;
        std::filesystem::create_directories("/data/local/tmp");
        ScopedEnv pdir("ZELK_PROBE_DIR", "/data/local/tmp");
        ScopedEnv exe("ZELK_EXE", script(dir, "sleep.sh", "#!/bin/sh\n/bin/sleep 100\n").c_str());
        auto t0 = std::chrono::steady_clock::now();
        auto [r, err] = probeAsUID(10123, "127.0.0.54:53");
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(err.msg(), "проверка не запустилась: signal: killed");
        // The lower bound shows that the child was given its full time; the upper one lies well
        // below the script's 100 s. The error text is the same as after a cancel, so only the time
        // tells the two apart.
        EXPECT_GE(took, 39s);
        EXPECT_LT(took, 50s);
        EXPECT_TRUE(emptyDir("/data/local/tmp"));
        EXPECT_EQ(runProc({"/usr/bin/pgrep", "-f", "sleep 100"}).out, "");
      },
      o);
}

}  // namespace
}  // namespace zelk

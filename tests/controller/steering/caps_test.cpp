/*
 * Checks how the controller finds out what the local iptables tools and kernel can do.
 * probeTarget() tries one rule in a temporary ZELK_PROBE chain, and detectCaps() gathers such
 * answers into a Caps value while it holds caps.lock. The tests run real tools as root inside a
 * network namespace, so the rules they add stay out of the host's own tables. They also look for
 * leftover chains, the lock's effect and the text forms of Caps.
 */
#include "controller/steering/caps.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/exec.h"
#include "controller/core/paths.h"
#include "tests/support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Paths of a throw-away data directory (the probe lock lives in its run dir).
struct ScratchPaths {
  TempDir mod, data;
  // detectCaps() takes its lock in the run directory, so that directory has to exist before the
  // first probe.
  ScratchPaths() {
    setPaths(mod.path, data.path);
    std::filesystem::create_directories(runDir());
  }
};

// Listing a named chain fails when it does not exist, so success means the chain is there. A tool
// or table that cannot be used also gives false.
bool chainExists(const std::string& tool, const std::string& table) {
  return ipt(tool, {"-t", table, "-S", "ZELK_PROBE"}).err.ok();
}

TEST(Caps, JSONAndText) {
  Caps c;
  c.TProxy4 = true;
  c.Nat6 = true;
  c.Restore = true;
  EXPECT_EQ(dumpJSON(capsJSON(c)),
            R"({"tproxy4":true,"tproxy6":false,"nat6":true,"owner":false,"ip6tables":false,"restore_wait":true})");
  EXPECT_EQ(capsText(c), "{TProxy4:true TProxy6:false Nat6:true Owner:false IP6:false Restore:true}");
  // Reading is lenient: a string or null where a boolean belongs counts as false, as does the
  // absent restore_wait, and the unknown key x is ignored.
  auto [j, err] = parseJSON(R"({"tproxy4":true,"tproxy6":"yes","owner":true,"ip6tables":null,"x":1})");
  ASSERT_TRUE(err.ok());
  Caps d = capsFromJSON(j);
  EXPECT_TRUE(d.TProxy4);
  EXPECT_FALSE(d.TProxy6);
  EXPECT_TRUE(d.Owner);
  EXPECT_FALSE(d.IP6);
  EXPECT_FALSE(d.Restore);
}

TEST(Caps, IptMissing) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    struct Case {
      const char* name;
      Error err;
      bool missing;
    };
    // An iptables that ran and refused the request counts as missing. One that could not start,
    // was killed or ended with status 4 does not, since that says nothing about the rule. Status
    // 12 shows that the whole number is compared, not its first digit.
    const Case cases[] = {
        {"success", ipt("iptables", {"-t", "mangle", "-S", "OUTPUT"}).err, false},
        {"rule that does not exist", ipt("iptables", {"-t", "mangle", "-C", "OUTPUT", "-j", "ACCEPT"}).err, true},
        {"chain that does not exist", ipt("iptables", {"-t", "mangle", "-D", "ZELK_NONE", "-j", "ACCEPT"}).err,
         true},
        {"bad argument", ipt("iptables", {"--no-such-option"}).err, true},
        {"program that cannot start", ipt("zelk-no-such-iptables", {"-S"}).err, false},
        {"killed", Error("signal: killed"), false},
        {"other status", Error("exit status 4"), false},
        {"status with the same first digit", Error("exit status 12"), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(iptMissing(c.err), c.missing) << c.err.str();
    }
    // A start failure has no output.
    auto [out, err] = ipt("zelk-no-such-iptables", {"-S"});
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.str(), "exec: \"zelk-no-such-iptables\": executable file not found in $PATH");
  });
}

TEST(Caps, ProbeTargetLeavesNoChain) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    // Leftovers of an interrupted probe are cleared first.
    ASSERT_TRUE(ipt("iptables", {"-t", "mangle", "-N", "ZELK_PROBE"}).err.ok());
    // The rule matters: iptables refuses to delete a chain that still has rules, so the probe has
    // to flush this leftover before it can remove or recreate it.
    ASSERT_TRUE(ipt("iptables", {"-t", "mangle", "-A", "ZELK_PROBE", "-j", "RETURN"}).err.ok());
    struct Case {
      const char* tool;
      // The first element is the table, the rest is the rule to try in it.
      std::vector<std::string> rule;
      bool want;
    };
    const Case cases[] = {
        {"iptables", {"mangle", "-p", "tcp", "-j", "TPROXY", "--on-port", "1", "--tproxy-mark", "0x1000000"}, true},
        {"iptables", {"mangle", "-j", "NO_SUCH_TARGET"}, false},
        {"iptables", {"nosuchtable", "-j", "RETURN"}, false},
        {"ip6tables", {"nat", "-p", "tcp", "-j", "REDIRECT", "--to-ports", "1"}, true},
        {"zelk-no-such-iptables", {"mangle", "-j", "RETURN"}, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.rule[1] + " " + c.rule.back());
      EXPECT_EQ(probeTarget(c.tool, c.rule), c.want);
    }
    // Looks once after all the cases, so a chain left behind by a refused rule shows up as well as
    // one from an accepted rule.
    for (const char* tool : {"iptables", "ip6tables"})
      for (const char* table : {"mangle", "nat", "filter"}) EXPECT_FALSE(chainExists(tool, table)) << tool << " " << table;
  });
}

TEST(Caps, DetectAllOnThisMachine) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    ScratchPaths paths;
    Caps c = detectCaps();
    // Holds on a machine whose kernel and tools offer every feature probed, for both address
    // families.
    EXPECT_EQ(capsText(c), "{TProxy4:true TProxy6:true Nat6:true Owner:true IP6:true Restore:true}");
    for (const char* tool : {"iptables", "ip6tables"})
      for (const char* table : {"mangle", "nat"}) EXPECT_FALSE(chainExists(tool, table)) << tool << " " << table;
  });
}

TEST(Caps, RestoreRejectingWait) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    ScratchPaths paths;
    // The library caller's PATH decides which restore tool runs: one that
    // refuses "-w" (as old versions do) means no restore with a lock wait.
    TempDir bin;
    // Needs the execute bits, or the PATH search would pass over this script and find the real
    // tool.
    test::writeFileOrDie(bin.file("iptables-restore"),
                         "#!/bin/sh\necho \"iptables-restore: unknown option -- w\" >&2\nexit 2\n", 0755);
    // Just iptables-restore is shadowed; iptables itself is still found further along PATH, which
    // is why TProxy4 stays true below.
    test::ScopedPathPrefix path(bin.path);
    Caps c = detectCaps();
    EXPECT_FALSE(c.Restore);
    EXPECT_TRUE(c.TProxy4);
  });
}

TEST(Caps, ProbersTakeTurns) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    ScratchPaths paths;
    auto [held, err] = lockFile("caps.lock", 1s);
    ASSERT_TRUE(err.ok()) << err.str();
    // Atomic because it is read while the thread may be writing it. The plain got needs no such
    // care, as it is read after join().
    std::atomic<bool> done{false};
    Caps got;
    std::thread prober([&] {
      got = detectCaps();
      done = true;
    });
    // Gives the prober time to reach the lock and, if it failed to wait there, to finish and set
    // done.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(done) << "probed while another prober held caps.lock";
    // Has to come before join(), which would otherwise wait for a thread that is itself waiting
    // for this lock.
    held.Unlock();
    prober.join();
    EXPECT_TRUE(got.TProxy4);
    EXPECT_TRUE(got.Restore);
  });
}

}  // namespace
}  // namespace zelk

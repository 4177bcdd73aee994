// The API's AI gateway refresh against stand-in DNS and TLS fronts, with and
// without a (stand-in) daemon, inside private network and mount namespaces.
#include "controller/api/ai_refresh.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "controller/core/store.h"
#include "fakes/gw_standins.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The three stages share one settings object and one data directory, and each builds on the files
// the stage before left behind, so they cannot be reordered.
TEST(AIRefresh, RewritesTheRouterFileOnlyForARunningDaemon) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.tmpfsData = true;
  o.ownPids = true;
  inNamespaces(
      [] {
        TempDir dir, data, mod;
        testCert(dir, "good", {"chatgpt.com"}, "ca1", true);
        testCert(dir, "doh", {"127.0.0.53"}, "dohca", true);
        GwStandIn gw(dir, {front(dir, "127.0.1.1", "good")});
        DnsFake doh(dir, "127.0.0.53:53",
                       {"--a", "chatgpt.com=127.0.1.1", "--doh", "127.0.0.53:443", dir.file("doh.pem"),
                        dir.file("doh.key")});
        DnsFake plain(dir, "127.0.0.54:53", {});
        DnsFake exclude(dir, "127.0.0.55:53", {});
        ScopedEnv ep("ZELK_ENDPOINTS", endpointsFile(dir, loopbackEndpoints()).c_str());
        setPaths(mod.path, data.path);
        initPaths();
        Settings s = defaultSettings();
        s.settings_version = 6;
        s.clash_secret = "0123456789abcdef0123456789abcdef";
        s.ai_enabled = false;
        s.ai_services = {"chatgpt"};
        ASSERT_FALSE(saveSettings(s));

        // AI bypass off: the status map and the refusal, nothing probed.
        AIRefreshReply r = aiRefresh();
        // The refusal arrives together with a filled status map, so a caller can still show the
        // groups.
        EXPECT_EQ(r.err.msg(), "обход ИИ выключен");
        EXPECT_EQ(r.status["groups"][0]["id"], "chatgpt");
        EXPECT_FALSE(fileExists(dataFile("gateways.json")));

        // No daemon: only gateways.json.
        s.ai_enabled = true;
        ASSERT_FALSE(saveSettings(s));
        r = aiRefresh();
        ASSERT_FALSE(r.err) << r.err.msg();
        EXPECT_EQ(r.status["groups"][0]["ip"], "127.0.1.1");
        EXPECT_TRUE(fileExists(dataFile("gateways.json")));
        // No router file may exist yet; this makes the read at the end proof that the last refresh
        // wrote it.
        EXPECT_FALSE(fileExists(runFile("router.json")));

        // A daemon runs and the gateway changes: router.json carries the new one.
        ASSERT_FALSE(writeFileAtomic(dataFile("gateways.json"), R"({"chatgpt":{"ip":"127.0.9.9","checked":1}})", 0600));
        // exec replaces bash without changing the pid, so daemon.pid names a sleeping process
        // whose command line reads "zelkctl daemon".
        BgProc daemon({"/bin/bash", "-c", "exec -a 'zelkctl daemon' sleep 60"});
        ASSERT_FALSE(writePid("daemon.pid", daemon.pid));
        ASSERT_TRUE(waitForFile("/proc/" + std::to_string(daemon.pid) + "/cmdline", 2s));
        // The /proc entry exists before bash has replaced itself, so finding it does not prove the
        // new name is in place. The loop gives daemonPid() up to 100 * 20 ms = 2 s to report the
        // process.
        for (int i = 0; i < 100 && daemonPid() == 0; i++) ::usleep(20000);
        ASSERT_GT(daemonPid(), 0);
        r = aiRefresh();
        ASSERT_FALSE(r.err) << r.err.msg();
        json cfg;
        ASSERT_FALSE(readJSON(runFile("router.json"), cfg));
        EXPECT_EQ(cfg["groups"]["chatgpt"]["gateway"], "127.0.1.1") << cfg.dump();
        EXPECT_EQ(cfg["groups"]["chatgpt"]["mode"], "gateway") << cfg.dump();
      },
      o);
}

}  // namespace
}  // namespace zelk

// The daemon's gateway refresh end to end: the built zelkctl, the stand-in
// core, stand-in DNS and TLS fronts on loopback, in private network, mount
// and pid namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/gostr.h"
#include "common/jsonutil.h"
#include "controller/core/paths.h"
#include "daemon_sandbox.h"
#include "fakes/gw_standins.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

std::string storedGateway(const Sandbox& sb) {
  json doc;
  if (readJSON(sb.data.file("gateways.json"), doc) || !doc.contains("chatgpt")) return "";
  return doc["chatgpt"].value("ip", "");
}

std::string routerGateway(const Sandbox& sb) {
  json doc;
  if (readJSON(sb.run("router.json"), doc) || !doc.contains("groups") || !doc["groups"].contains("chatgpt")) return "";
  return doc["groups"]["chatgpt"].value("gateway", "");
}

TEST(DaemonGateways, RefreshAfterStartAndSIGUSR2AndTheWordReloadsOnChange) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.ownPids = true;
  o.tmpfsData = true;
  inNamespaces(
      [] {
        TempDir dir;
        testCert(dir, "good", {"chatgpt.com"}, "ca1", true);
        testCert(dir, "doh", {"127.0.0.53"}, "dohca", true);
        GwStandIn gw(dir, {front(dir, "127.0.1.1", "good"), front(dir, "127.0.1.2", "good")});
        gw.delays("127.0.1.2 400\n");
        DnsFake doh(dir, "127.0.0.53:53",
                       {"--a", "chatgpt.com=127.0.1.1,127.0.1.2", "--doh", "127.0.0.53:443", dir.file("doh.pem"),
                        dir.file("doh.key")});
        DnsFake other(dir, "127.0.0.54:53", {});
        DnsFake exclude(dir, "127.0.0.55:53", {});
        Sandbox sb([](Settings& s) {
          s.ai_enabled = true;
          s.ai_hidden = false;
          s.ai_services = {"chatgpt"};
          s.ai_route = "gateway";
        });
        sb.env["ZELK_ENDPOINTS"] = endpointsFile(dir, loopbackEndpoints());

        auto r = sb.ctl({"start"});
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        ASSERT_EQ(sb.state().ai_route, "gateway");
        // 3 s after the start: the front is stored and the router's file carries it.
        ASSERT_TRUE(waitFor([&] { return routerGateway(sb) == "127.0.1.1"; }, 30s))
            << readFileOr(sb.log("zelkctl.log"));
        EXPECT_EQ(storedGateway(sb), "127.0.1.1");
        std::string log = readFileOr(sb.log("zelkctl.log"));
        EXPECT_NE(log.find("[daemon] ai: шлюз ChatGPT: 127.0.1.1 (https://127.0.0.53/dns-query, "), std::string::npos)
            << log;
        EXPECT_NE(log.find("[daemon] ai: gateways changed, router updated"), std::string::npos) << log;
        EXPECT_TRUE(waitFor([&] { return readFileOr(sb.log("router.log")).find("config reloaded") != std::string::npos; },
                            10s))
            << readFileOr(sb.log("router.log"));

        // SIGUSR2: a full reload followed by another refresh (the stored front is probed again).
        int before = gw.hits("127.0.1.1");
        ::kill(sb.pidFile("daemon.pid"), SIGUSR2);
        EXPECT_TRUE(waitFor([&] { return gw.hits("127.0.1.1") > before; }, 30s));

        // The front stops answering: the word finds the other one and reloads the core.
        gw.delays("127.0.1.1 hang\n127.0.1.2 0\n");
        int64_t gen = sb.state().gen;
        r = sb.ctl({"gateways"});
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        EXPECT_TRUE(hasPrefix(r.out, "✓ ChatGPT            127.0.1.2 (https://127.0.0.53/dns-query, ")) << r.out;
        EXPECT_TRUE(hasSuffix(r.out, "ядро перезапущено с новыми шлюзами\n")) << r.out;
        EXPECT_NE(sb.state().gen, gen);
        EXPECT_TRUE(waitFor([&] { return routerGateway(sb) == "127.0.1.2"; }, 30s));

        r = sb.ctl({"stop"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
      },
      o);
}

}  // namespace
}  // namespace zelk::test

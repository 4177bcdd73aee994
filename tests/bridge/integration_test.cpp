// The bridge over the real controller: the module's wrapper runs the built
// zelkctl on a fixture data directory.
#include <gtest/gtest.h>

#include <thread>

#include "bridge/harness.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

TEST(BridgeIntegration, RealControllerCallsTickAndStream) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    std::string wrapper = "#!/bin/sh\nexec " + binPath("zelkctl") + " \"$@\"\n";
    writeFileOrDie(env.mod.file("zelkctl"), wrapper, 0755);
    writeFileOrDie(env.mod.file("bin/zelkctl"), wrapper, 0755);
    ScopedEnv noCgroup("ZELK_NO_CGROUP", "1");  // inherited by the bridge and its children
    env.start();
    LineClient c(17830);

    auto r = c.request(R"({"cmd":"call","id":"s","args":{"payload":{"cmd":"status"},"timeout_ms":60000}})", 70s);
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_EQ(r["id"], "s");
    const json& d = r["data"];
    EXPECT_EQ(d["code"], 0) << d.dump();
    ASSERT_TRUE(d.contains("reply")) << d.dump();
    EXPECT_EQ(d["reply"]["ok"], true);
    EXPECT_EQ(d["reply"]["data"]["running"], false);
    EXPECT_EQ(d["reply"]["data"]["phase"], "stopped");

    // The tick feeds "core".
    auto st = c.request(R"({"cmd":"state"})", 15s)["data"];
    for (int i = 0; i < 50 && st["core_ok"] != true; i++) {
      std::this_thread::sleep_for(300ms);
      c.request(R"({"cmd":"refresh"})");
      st = c.request(R"({"cmd":"state"})")["data"];
    }
    EXPECT_EQ(st["core_ok"], true) << st.dump();
    EXPECT_EQ(st["core"]["running"], false);
    EXPECT_EQ(st["core"]["phase"], "stopped");
    EXPECT_FALSE(st["core"]["node_name"].get<std::string>().empty());

    // Real stream lines arrive as events, the status on every third line.
    c.request(R"({"cmd":"sub","args":{"topics":["stream"]}})");
    bool sawTraffic = false, sawStatus = false;
    for (int i = 0; i < 6 && !(sawTraffic && sawStatus); i++) {
      auto ev = c.nextEvent("stream", 5s);
      ASSERT_TRUE(ev) << env.log();
      if ((*ev)["data"].contains("tr")) sawTraffic = true;
      if ((*ev)["data"].contains("s")) sawStatus = true;
    }
    EXPECT_TRUE(sawTraffic);
    EXPECT_TRUE(sawStatus);
  });
}

}  // namespace
}  // namespace zelk::test

// start, stop, restart and power through the API against the real daemon
// with the stand-in cores, inside private namespaces.
#include <gtest/gtest.h>

#include "common/jsonutil.h"
#include "controller/core/daemon_sandbox.h"

namespace zelk::test {
namespace {

json api(Sandbox& sb, const std::string& req) {
  ProcResult r = sb.ctl({"api", req}, 150);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line, nothing else: " << r.out;
  auto [doc, err] = parseJSON(r.out);
  EXPECT_FALSE(err) << r.out;
  return doc;
}

TEST(ApiServiceE2E, StartRestartPowerStop) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.ownPids = true;
  inNamespaces(
      [] {
        addDefaultRoute();
        Sandbox sb;
        // restart without a daemon starts one.
        json r = api(sb, R"({"cmd":"restart"})");
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["data"]["running"], true);
        EXPECT_EQ(r["data"]["phase"], "running");
        int64_t gen = sb.state().gen;

        r = api(sb, R"({"cmd":"start"})");
        EXPECT_EQ(r["ok"], true) << r.dump();

        // restart of a running daemon is a full reload (a new gen).
        r = api(sb, R"({"cmd":"restart"})");
        EXPECT_EQ(r["ok"], true) << r.dump();
        EXPECT_NE(sb.state().gen, gen);

        // The live figures of the running core.
        r = api(sb, R"({"cmd":"status"})");
        EXPECT_EQ(r["data"]["api_ok"], true) << r.dump();
        EXPECT_EQ(r["data"]["active_name"], "Test node");
        r = api(sb, R"({"cmd":"tick"})");
        EXPECT_TRUE(r["data"].contains("tr")) << r.dump();
        EXPECT_EQ(r["data"]["tr"]["ok"], true);

        // power: a bad argument, an unknown part (with the snapshot), then
        // the tunnel off, which stops the daemon (nothing else is on).
        r = api(sb, R"({"cmd":"power","args":[1]})");
        EXPECT_EQ(r["ok"], false);
        EXPECT_FALSE(r.contains("data"));
        r = api(sb, R"({"cmd":"power","args":{"part":"nope","on":true}})");
        EXPECT_EQ(r["error"], "неизвестная часть \"nope\"");
        EXPECT_EQ(r["data"]["running"], true);
        r = api(sb, R"({"cmd":"power","args":{"part":"tunnel","on":false}})");
        EXPECT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["data"]["running"], false);
        EXPECT_EQ(r["data"]["tunnel_on"], false);

        // start with every part off fails, with the snapshot.
        r = api(sb, R"({"cmd":"start"})");
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["data"]["phase"], "stopped") << r.dump();

        r = api(sb, R"({"cmd":"power","args":{"part":"tunnel","on":true}})");
        EXPECT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["data"]["running"], true);
        r = api(sb, R"({"cmd":"stop"})");
        EXPECT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["data"]["phase"], "stopped");
        EXPECT_EQ(r["data"]["running"], false);
        EXPECT_EQ(sb.state().phase, "stopped");
      },
      o);
}

}  // namespace
}  // namespace zelk::test

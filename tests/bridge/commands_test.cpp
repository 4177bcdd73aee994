// The bridge's own commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "bridge/harness.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

TEST(BridgeCommands, HelloAndInfoShapes) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    // The spaces around the version value are deliberate: hello must report it trimmed, as
    // "v3.0.1", and must give versionCode as the number 301, not as text.
    writeFileOrDie(env.mod.file("module.prop"), "id=zelkarn\nversion= v3.0.1 \nversionCode=301\n");
    env.start();
    LineClient a(17830), b(17830);
    // "info" from a client that never said hello shows an empty-ish name.
    auto info = b.request(R"({"cmd":"info","id":"i"})");
    ASSERT_EQ(info.value("ok", false), true) << info.dump();
    // Inside the raw string the \n is a JSON escape, so the bridge receives a real newline in the
    // client name. The log must show it as \x0a, while info must return it unchanged, joined to
    // ver by a space.
    auto hello = a.request(R"({"cmd":"hello","id":1,"args":{"client":"app\nx","ver":"2.1"}})");
    ASSERT_EQ(hello.value("ok", false), true);
    const json& h = hello["data"];
    // Pins the exact field count; each of the ten is checked below, so a field added to the reply
    // needs a new count and a check here.
    EXPECT_EQ(h.size(), 10u) << h.dump();
    EXPECT_EQ(h["bridge"], "1.0.0");
    EXPECT_EQ(h["proto"], 1);
    EXPECT_EQ(h["pid"], env.proc->pid);
    EXPECT_EQ(h["module"], "v3.0.1");
    EXPECT_EQ(h["module_code"], 301);
    EXPECT_EQ(h["uid"], 0);
    EXPECT_EQ(h["topics"], json::array({"state", "stream"}));
    EXPECT_EQ(h["commands"], json::array({"hello", "ping", "call", "sub", "unsub", "state", "refresh", "hint",
                                          "webroot.list", "webroot.tar", "webroot.file", "app.exempt", "info"}));
    EXPECT_EQ(h["system_app"], false);
    // Unix time in seconds, with 30 s of slack around the test's own clock.
    EXPECT_NEAR(double(h["since"].get<int64_t>()), double(::time(nullptr)), 30.0);
    // The client's text is escaped in the log.
    EXPECT_TRUE(eventually([&] { return env.log().find(": app\\x0ax 2.1") != std::string::npos; })) << env.log();

    // Asked again because a has said hello since the first info, so its name can now appear. d
    // below refers into info, which must not be reassigned while d is in use.
    info = b.request(R"({"cmd":"info"})");
    const json& d = info["data"];
    EXPECT_EQ(d.size(), 7u) << d.dump();
    EXPECT_EQ(d["bridge"], "1.0.0");
    EXPECT_EQ(d["app_uids"], json::array());
    EXPECT_EQ(d["stream_running"], false);
    EXPECT_EQ(d["poll_ms"], 0);
    ASSERT_EQ(d["clients"].size(), 2u);
    // Gathered in a set so that the check does not depend on the order in which clients are
    // listed.
    std::set<std::string> names;
    for (const auto& c : d["clients"]) {
      EXPECT_EQ(c.size(), 6u);
      EXPECT_EQ(c["subs"], json::array());
      EXPECT_EQ(c["screen"], true);
      names.insert(c["client"].get<std::string>());
    }
    EXPECT_EQ(names, (std::set<std::string>{"", "app\nx 2.1"}));
  });
}

TEST(BridgeCommands, SubUnsubHintRefreshAndState) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.start({"-poll", "200ms", "-poll-off", "2s"});
    LineClient c(17830);
    // "state" right after the start waits for the first document.
    auto st = c.request(R"({"cmd":"state","id":1})", 15s);
    ASSERT_EQ(st.value("ok", false), true) << st.dump();
    EXPECT_EQ(st["data"]["v"], 1);

    // A repeated topic counts once and an unknown one is dropped without failing the request.
    auto r = c.request(R"({"cmd":"sub","args":{"topics":["state","state","bogus"]}})");
    EXPECT_EQ(r["data"]["topics"], json::array({"state"}));
    auto ev = c.nextEvent("state", 3s);
    ASSERT_TRUE(ev) << "the current document follows a sub";
    EXPECT_EQ((*ev)["data"]["v"], 1);
    // Exactly one event for the sub: the recompute it asks for changes nothing.
    EXPECT_FALSE(c.nextEvent("state", 1500ms));

    // With a state subscriber whose screen counts as on, the -poll interval applies.
    auto info = c.request(R"({"cmd":"info"})");
    EXPECT_EQ(info["data"]["poll_ms"], 200);
    EXPECT_EQ(c.request(R"({"cmd":"hint","args":{"screen":false}})")["data"], true);
    // The only subscriber's screen is now off, so the interval changes from 200 ms to the 2 s of
    // -poll-off.
    info = c.request(R"({"cmd":"info"})");
    EXPECT_EQ(info["data"]["poll_ms"], 2000);
    EXPECT_EQ(info["data"]["clients"][0]["screen"], false);
    // A hint with no screen value, or one that is not a boolean, still answers true but leaves the
    // stored false alone.
    EXPECT_EQ(c.request(R"({"cmd":"hint","args":{}})")["data"], true);
    EXPECT_EQ(c.request(R"({"cmd":"hint","args":{"screen":"yes"}})")["data"], true);
    EXPECT_EQ(c.request(R"({"cmd":"info"})")["data"]["clients"][0]["screen"], false);
    EXPECT_EQ(c.request(R"({"cmd":"refresh","id":2})")["data"], true);

    // The reply lists the topics still subscribed, here none, and with no state subscriber left
    // poll_ms falls back to 0.
    r = c.request(R"({"cmd":"unsub","args":{"topics":["stream","state"]}})");
    EXPECT_EQ(r["data"]["topics"], json::array());
    EXPECT_EQ(c.request(R"({"cmd":"info"})")["data"]["poll_ms"], 0);
    EXPECT_EQ(c.request(R"({"cmd":"info"})")["data"]["stream_running"], false)
        << "an unsub of a stream never subscribed releases nothing";
  });
}

TEST(BridgeCommands, ExemptionsOffAndMissingFeatures) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.start({"-no-exempt"});
    LineClient c(17830);
    // The refusal is an ordinary error reply, so it must still carry the request's id.
    auto r = c.request(R"({"cmd":"app.exempt","id":5})");
    EXPECT_EQ(r.value("error", ""), "exemptions are off (.no-appexempt)");
    EXPECT_EQ(r["id"], 5);
  });
}

}  // namespace
}  // namespace zelk::test

// Controller calls and the command runner.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "bridge/call.h"
#include "bridge/harness.h"
#include "bridge/runcmd.h"
#include "common/base64.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using bridge::decodeCallArgs;

TEST(BridgeCall, ArgumentsTable) {
  struct Case {
    std::optional<std::string> args;
    const char* err;  // empty: accepted
    std::string request;
    std::chrono::milliseconds timeout;
  };
  const std::string status = b64EncodeStd(R"({"cmd":"status"})");
  const Case cases[] = {
      {std::nullopt, "bad args: unexpected end of JSON input", "", 0ms},
      {"5", "bad args: the arguments must be a JSON object", "", 0ms},
      {"{}", "call: payload or b64 is required", "", 0ms},
      {"null", "call: payload or b64 is required", "", 0ms},
      {R"({"b64":""})", "call: payload or b64 is required", "", 0ms},
      {R"({"b64":7})", "bad args: \"b64\" must be a string", "", 0ms},
      {R"({"b64":"e30"})", "call: b64 is not base64", "", 0ms},
      {R"({"b64":"-_8="})", "call: b64 is not base64", "", 0ms},  // URL-safe alphabet refused
      {R"({"b64":"e30=","timeout_ms":1.5})", "bad args: \"timeout_ms\" must be a 64-bit integer", "", 0ms},
      {R"({"b64":"e30=","timeout_ms":"5"})", "bad args: \"timeout_ms\" must be a 64-bit integer", "", 0ms},
      {R"({"b64":"e30=","timeout_ms":1e3})", "bad args: \"timeout_ms\" must be a 64-bit integer", "", 0ms},
      {R"({"b64":"e30=","timeout_ms":9223372036854775808})", "bad args: \"timeout_ms\" must be a 64-bit integer", "", 0ms},
      {R"({"b64":"e3\r\n0="})", "", "e3\r\n0=", 150000ms},  // line breaks inside base64 are allowed
      {R"({"b64":"e30=","timeout_ms":0})", "", "e30=", 150000ms},
      {R"({"b64":"e30=","timeout_ms":-5})", "", "e30=", 150000ms},
      {R"({"b64":"e30=","timeout_ms":1})", "", "e30=", 1ms},
      {R"({"b64":"e30=","timeout_ms":700000})", "", "e30=", 600000ms},
      {R"({"b64":"e30=","timeout_ms":9223372036854775807})", "", "e30=", 600000ms},
      {R"({"payload":{"cmd":"status"}})", "", status, 150000ms},
      {R"({"payload": {"cmd" : "x", "n": 1.0} })", "", b64EncodeStd(R"({"cmd" : "x", "n": 1.0})"), 150000ms},
      {R"({"b64":"e30=","payload":{"cmd":"status"}})", "", "e30=", 150000ms},
  };
  for (const auto& c : cases) {
    auto [a, err] = decodeCallArgs(c.args);
    EXPECT_EQ(err.str() == "<nil>" ? "" : err.msg(), c.err) << c.args.value_or("(none)");
    if (err) continue;
    EXPECT_EQ(a.request, c.request) << *c.args;
    EXPECT_EQ(a.timeout, c.timeout) << *c.args;
  }
}

TEST(BridgeCall, LastJSONLineTable) {
  struct Case {
    const char* out;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"{}", "{}"},
      {"{", std::nullopt},
      {"log\n{\"ok\":true}\n\n\r\n", "{\"ok\":true}"},
      {"{\"a\":1}\n  {\"b\":2}  \nnot json\n", "{\"b\":2}"},
      {"{\"a\":1}\n{broken}\n", "{broken}"},
      {"x\n\t{\"a\":1}\t\r", "{\"a\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::lastJSONLine(c.out), c.want) << c.out;
}

TEST(BridgeCall, ReplyDataKeepsTheControllerLine) {
  bridge::RunResult r;
  r.code = 3;
  r.out = "note\n{\"ok\":false,\"n\":1.0}\n";
  r.err = "bad \xff";
  EXPECT_EQ(bridge::callReplyData(r, 12),
            "{\"code\":3,\"err\":\"bad \\ufffd\",\"ms\":12,\"out\":\"note\\n{\\\"ok\\\":false,\\\"n\\\":1.0}\\n\","
            "\"reply\":{\"ok\":false,\"n\":1.0}}");
  r.out = "{\"a\":1}\n{broken}";
  r.err.clear();
  r.timedOut = true;
  r.code = -1;
  std::string d = bridge::callReplyData(r, 5);
  EXPECT_EQ(d.find("\"reply\""), std::string::npos) << "a broken last line gives no reply, earlier lines are not tried";
  EXPECT_NE(d.find(",\"timeout\":true}"), std::string::npos);
}

TEST(BridgeCall, PeekCmd) {
  EXPECT_EQ(bridge::peekCmd(b64EncodeStd(R"({"cmd":"status"})")), "status");
  EXPECT_EQ(bridge::peekCmd(b64EncodeStd(R"({"x":1})")), "7 bytes");
  EXPECT_EQ(bridge::peekCmd("%%%"), "?");
}

TEST(BridgeRunCmd, ExitCodesAndCaps) {
  using bridge::runCmd;
  struct Case {
    const char* script;
    int code;
    bool timedOut;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"exit 0", 0, false, 5s},
      {"exit 3", 3, false, 5s},
      {"kill -TERM $$", 143, false, 5s},
      {"kill -KILL $$", 137, false, 5s},
      {"sleep 5", -1, true, 100ms},
      // Something the program started keeps the output open: the code is
      // kept after the 2 s wait, and a signal death reads -1.
      {"sleep 8 & exit 4", 4, false, 5s},
      {"sleep 8 & kill -TERM $$", -1, false, 5s},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = runCmd(c.timeout, std::nullopt, "/bin/sh", {"-c", c.script});
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_EQ(r.timedOut, c.timedOut) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.script;
  }
  auto r = runCmd(5s, std::nullopt, "/nonexistent/prog", {});
  EXPECT_EQ(r.code, -1);
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.err.find("/nonexistent/prog"), std::string::npos) << r.err;

  // Input is passed; output is capped while the exit code is kept.
  r = runCmd(20s, std::string("hello"), "/bin/sh",
             {"-c", "cat; head -c 52428800 /dev/zero; head -c 70000 /dev/zero >&2; exit 5"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.out.size(), bridge::kMaxCallOut);
  EXPECT_EQ(r.out.substr(0, 5), "hello");
  EXPECT_EQ(r.err.size(), bridge::kMaxCallErr);
  // A child that never reads its input does not hang the runner.
  r = runCmd(5s, std::string(1 << 20, 'x'), "/bin/sh", {"-c", "exit 0"});
  EXPECT_EQ(r.code, 0);
}

TEST(BridgeCall, LiveCalls) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.start();
    LineClient c(17830);
    // The payload goes out as the base64 of its exact bytes.
    auto r = c.request(R"({"cmd":"call","id":1,"args":{"payload":{"cmd":"status", "n":1.0}}})");
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_EQ(readFileOr(env.fake + "/api.req"), b64EncodeStd(R"({"cmd":"status", "n":1.0})"));
    EXPECT_EQ(r["data"]["code"], 0);
    EXPECT_FALSE(r["data"].contains("reply"));

    // Output, reply line, error output and the exit code.
    env.set("api.out", "progress\n{\"ok\":true,\"data\":{\"x\":1.0}}\n\n");
    env.set("api.errout", "warn \xff\n");
    env.set("api.rc", "3");
    c.send(R"({"cmd":"call","id":2,"args":{"b64":"e30="}})");
    auto line = c.readLine(10s);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("reply":{"ok":true,"data":{"x":1.0}})"), std::string::npos) << *line;
    EXPECT_NE(line->find(R"("code":3,"err":"warn \ufffd\n")"), std::string::npos) << *line;
    env.unset("api.out");
    env.unset("api.errout");
    env.unset("api.rc");

    // A time-out of 1 ms: a timed-out success reply.
    env.set("api.sleep", "2");
    r = c.request(R"({"cmd":"call","id":3,"args":{"b64":"e30=","timeout_ms":1}})");
    EXPECT_EQ(r["data"]["code"], -1);
    EXPECT_EQ(r["data"]["timeout"], true);
    EXPECT_TRUE(eventually([&] { return env.log().find("call timed out after 1ms: 2 bytes") != std::string::npos; }));
    env.unset("api.sleep");

    // A signal ends the controller: 128 + the signal.
    env.set("api.signal", "TERM");
    r = c.request(R"({"cmd":"call","args":{"b64":"e30="}})");
    EXPECT_EQ(r["data"]["code"], 143);
    env.unset("api.signal");
    // A missing wrapper: -1 and the start error.
    ::rename(env.mod.file("zelkctl").c_str(), env.mod.file("zelkctl.off").c_str());
    r = c.request(R"({"cmd":"call","args":{"b64":"e30="}})");
    EXPECT_GT(r["data"]["code"].get<int>(), 0) << r.dump();  // the shell reports the missing script
    EXPECT_NE(r["data"].value("err", "").find("zelkctl"), std::string::npos) << r.dump();
    ::rename(env.mod.file("zelkctl.off").c_str(), env.mod.file("zelkctl").c_str());

    // Argument errors come back with the id.
    r = c.request(R"({"cmd":"call","id":"e"})");
    EXPECT_EQ(r.value("error", ""), "bad args: unexpected end of JSON input");
    EXPECT_EQ(r["id"], "e");
  });
}

TEST(BridgeCall, SlotsPerClientAndService) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.start();
    env.set("api.sleep", "2");
    // Nine calls of one client: the ninth is refused at once.
    LineClient a(17830);
    auto aSent = std::chrono::steady_clock::now();
    for (int i = 0; i < 9; i++) a.send(R"({"cmd":"call","id":)" + std::to_string(i) + R"(,"args":{"b64":"e30="}})");
    auto first = a.readLine(1500ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, R"({"error":"too many requests at once","id":8,"ok":false})");
    // Two more clients with 8 each: 24 calls, 16 run at once, the rest wait.
    LineClient b(17830), c(17830);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; i++) {
      b.send(R"({"cmd":"call","args":{"b64":"e30="}})");
      c.send(R"({"cmd":"call","args":{"b64":"e30="}})");
    }
    // Each client's replies are read as they come: a call's wait for a slot
    // is its time from sending to the reply less its "ms".
    std::mutex mu;
    std::vector<int64_t> ms, waited;
    auto collect = [&](LineClient& cl, std::chrono::steady_clock::time_point sent) {
      for (int i = 0; i < 8; i++) {
        auto l = cl.readLine(30s);
        auto at = std::chrono::steady_clock::now();
        if (!l) {
          ADD_FAILURE() << "no reply";
          return;
        }
        auto [v, err] = parseJSON(*l);
        if (v.value("ok", false) != true) {
          ADD_FAILURE() << *l;
          continue;
        }
        int64_t m = v["data"]["ms"].get<int64_t>();
        std::lock_guard lk(mu);
        ms.push_back(m);
        waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - sent).count() - m);
      }
    };
    std::thread ra(collect, std::ref(a), aSent), rb(collect, std::ref(b), start), rc(collect, std::ref(c), start);
    ra.join();
    rb.join();
    rc.join();
    ASSERT_EQ(ms.size(), 24u);
    // Two rounds of 2 s: the queued calls waited for a worker.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3900ms);
    // "ms" counts from the worker, not from the queue: every run holds its
    // 2 s, and the 8 calls beyond 16 waited, outside their "ms", until the
    // first runs (begun after aSent) had ended.
    for (auto m : ms) EXPECT_GE(m, 2000) << m;
    std::sort(waited.begin(), waited.end(), std::greater<>());
    EXPECT_GE(waited[7], std::chrono::duration_cast<std::chrono::milliseconds>(aSent + 2s - start).count() - 100);
    // The refused call kept no slot: with its calls answered, the same
    // client again runs 8 at once.
    for (int i = 0; i < 8; i++) a.send(R"({"cmd":"call","id":)" + std::to_string(100 + i) + R"(,"args":{"b64":"e30="}})");
    for (int i = 0; i < 8; i++) {
      auto l = a.readLine(15s);
      ASSERT_TRUE(l);
      auto [v, err] = parseJSON(*l);
      EXPECT_EQ(v.value("ok", false), true) << *l;
    }
  });
}

TEST(BridgeCall, GrandchildHoldingThePipe) {
  ZELK_REQUIRE_ROOT();
  inNetns([] {
    BridgeEnv env;
    env.start();
    env.set("api.grandchild", "10");
    env.set("api.rc", "6");
    LineClient c(17830);
    auto start = std::chrono::steady_clock::now();
    auto r = c.request(R"({"cmd":"call","args":{"b64":"e30="}})", 15s);
    EXPECT_EQ(r["data"]["code"], 6) << r.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  });
}

}  // namespace
}  // namespace zelk::test

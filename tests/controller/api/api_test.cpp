// The API envelope (request forms, reply line, exit status) and batches.
#include "controller/api/api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/base64.h"
#include "controller/api/handle.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::TempDir;

// In-process runs read and write below a temporary data directory.
struct ApiDirs {
  TempDir data, mod;
  ApiDirs() {
    setPaths(mod.path, data.path);
    std::filesystem::create_directories(data.path + "/run");
    std::filesystem::create_directories(data.path + "/logs");
  }
};

std::string urlSafe(std::string b64) {
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b64;
}

TEST(ApiEnvelope, EveryRequestFormGivesTheSameReply) {
  ApiDirs dirs;
  // '?' and '>' make the encodings hold '/' and '+', so only the URL-safe
  // decoder reads the URL-safe forms.
  std::string req = R"({"cmd":"ai.hosts","args":{"x":"??>>"}})";
  std::string std64 = b64EncodeStd(req);
  ASSERT_NE(std64.find_first_of("+/"), std::string::npos);
  ASSERT_EQ(std64.back(), '=') << "pick a request whose encoding is padded";
  std::string nl = std64.substr(0, 10) + "\r\n" + std64.substr(10, 20) + "\n" + std64.substr(30);
  std::string unpadded = urlSafe(std64);
  while (unpadded.back() == '=') unpadded.pop_back();
  const std::string want = R"({"ok":true,"data":[]})";
  for (const std::string& text : {req, std64, nl, urlSafe(std64), unpadded,
                                  std::string(R"({"cmd":"ai.hosts","args":null})"),
                                  std::string(R"(  {"cmd":"ai.hosts"})")})
    EXPECT_EQ(apiReply(text), want) << text;
}

TEST(ApiEnvelope, BadRequests) {
  ApiDirs dirs;
  std::string deep = R"({"cmd":"ai.hosts","args":)" + std::string(1200, '[') + std::string(1200, ']') + "}";
  struct Case {
    std::string text;
    std::string wantPrefix;
  } cases[] = {
      {"", "bad request: "},
      {"[1,2]", "bad request: json: cannot unmarshal array into Req"},
      {" null", "bad request: json: cannot unmarshal null into Req"},
      {"null", "bad request: "},  // valid base64, so decoded, and not JSON
      {R"({"cmd":1})", "bad request: json: cannot unmarshal number into field cmd of type string"},
      {R"({"cmd":"ai.hosts"} x)", "bad request: "},
      {deep, "bad request: exceeded max depth"},
      // Valid base64 of something that is not JSON never falls through to
      // being read as JSON itself.
      {b64EncodeStd("not json"), "bad request: "},
  };
  for (const auto& c : cases) {
    auto [doc, err] = parseJSON(apiReply(c.text));
    ASSERT_FALSE(err) << c.text;
    EXPECT_EQ(doc["ok"], false) << c.text;
    EXPECT_FALSE(doc.contains("data")) << c.text;
    EXPECT_EQ(doc["error"].get<std::string>().rfind(c.wantPrefix, 0), 0u) << c.text << " -> " << doc["error"];
  }
}

TEST(ApiEnvelope, UnknownCommandIsQuoted) {
  ApiDirs dirs;
  EXPECT_EQ(apiReply(R"({"cmd":"no\"such"})"), R"({"ok":false,"error":"неизвестная команда \"no\\\"such\""})");
  EXPECT_EQ(apiReply(R"({"args":{}})"), R"({"ok":false,"error":"неизвестная команда \"\""})");
}

// The program itself: one line on standard output, exit status 0, for an
// argument and for "-" at the 4 MiB boundary of standard input.
TEST(ApiEnvelope, ProgramReadsStdinUpTo4MiB) {
  TempDir data, mod;
  auto env = test::ctlEnv(data, mod);
  auto padded = [](size_t total) {
    std::string head = R"({"cmd":"ai.hosts","args":{"pad":")";
    std::string tail = R"("}})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool ok;
  } cases[] = {
      {{"api", R"({"cmd":"ai.hosts"})"}, "", true},
      {{"api", "-"}, " \n" + std::string(R"({"cmd":"ai.hosts"})") + "\n\u00a0", true},
      {{"api", "-"}, padded(kMaxRequest), true},
      {{"api", "-"}, padded(kMaxRequest + 1), false},
      {{"api", " " + std::string(R"({"cmd":"ai.hosts"})")}, "", true},  // arguments are not trimmed, JSON allows the blank
      {{"api"}, "", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {test::binPath("zelkctl")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::ProcResult r = test::runProc(argv, env, c.input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line";
    auto [doc, err] = parseJSON(r.out);
    ASSERT_FALSE(err) << r.out;
    EXPECT_EQ(doc["ok"], c.ok) << r.out.substr(0, 200);
    if (!c.ok) {
      EXPECT_EQ(doc["error"].get<std::string>().rfind("bad request: ", 0), 0u);
    }
  }
}

TEST(ApiBatch, MembersAndRefusals) {
  ApiDirs dirs;
  struct Case {
    std::string req;
    std::string want;
  } cases[] = {
      {R"({"cmd":"batch","args":[{"cmd":"ai.hosts"},{"cmd":"start"},{"cmd":"batch","args":[]}]})",
       R"({"ok":true,"data":[{"ok":true,"data":[]},)"
       R"({"ok":false,"error":"команда недоступна в пакете: start"},)"
       R"({"ok":false,"error":"команда недоступна в пакете: batch"}]})"},
      {R"({"cmd":"batch","args":[]})", R"({"ok":true,"data":[]})"},
      {R"({"cmd":"batch"})", R"({"ok":true,"data":[]})"},
      {R"({"cmd":"batch","args":[null]})", R"({"ok":true,"data":[{"ok":false,"error":"команда недоступна в пакете: "}]})"},
      {R"({"cmd":"batch","args":{"cmd":"status"}})", R"({"ok":false,"error":"json: cannot unmarshal object into []Req"})"},
      {R"({"cmd":"batch","args":[{"cmd":"ai.hosts"},7]})", R"({"ok":false,"error":"json: cannot unmarshal number into Req"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(apiReply(c.req), c.want) << c.req;

  // A status member carries the whole snapshot in its slot.
  auto [doc, err] = parseJSON(apiReply(R"({"cmd":"batch","args":[{"cmd":"status"},{"cmd":"settings.get"}]})"));
  ASSERT_FALSE(err);
  EXPECT_EQ(doc["data"][0]["data"]["phase"], "stopped");
  EXPECT_TRUE(doc["data"][1]["data"].contains("clash_secret"));
}

// Maps in replies carry their keys in ascending order, also in a batch slot.
TEST(ApiRows, TgInfoKeysInOrder) {
  ApiDirs dirs;
  const std::string want = "installed,link,port,running,stats,transparent,ws";
  auto keys = [](const ojson& m) {
    std::string out;
    for (const auto& [k, v] : m.items()) out += (out.empty() ? "" : ",") + k;
    return out;
  };
  auto [alone, err] = parseOJSON(apiReply(R"({"cmd":"tg.info"})"));
  ASSERT_FALSE(err);
  EXPECT_EQ(keys(alone["data"]), want) << alone.dump();
  auto [batch, err2] = parseOJSON(apiReply(R"({"cmd":"batch","args":[{"cmd":"tg.info"}]})"));
  ASSERT_FALSE(err2);
  EXPECT_EQ(keys(batch["data"][0]["data"]), want) << batch.dump();
}

TEST(ApiRows, AIRefreshWithBypassOffAnswersStatusAndError) {
  ApiDirs dirs;
  Settings s = loadSettings();
  s.ai_enabled = false;
  ASSERT_FALSE(saveSettings(s));
  auto [doc, err] = parseJSON(apiReply(R"({"cmd":"ai.refresh"})"));
  ASSERT_FALSE(err);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["error"], "обход ИИ выключен");
  EXPECT_TRUE(doc["data"].is_object()) << doc.dump();
}

// A large batch run by an unprivileged user whose process limit is far
// below the number of members: a fixed pool still answers every member.
TEST(ApiBatch, HundredThousandMembersUnderLowProcessLimit) {
  ZELK_REQUIRE_ROOT();
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "needs setpriv and prlimit";
  TempDir data, mod;
  const int uid = 54321;
  for (const auto& d : {data.path, mod.path}) ASSERT_EQ(::chown(d.c_str(), uid, uid), 0);
  auto env = test::ctlEnv(data, mod);
  env["ZELK_ALLOW_NONROOT"] = "1";
  env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker needs a thread of its own at exit
  const size_t n = 100000;
  std::string req = R"({"cmd":"batch","args":[)";
  for (size_t i = 0; i < n; i++) req += i ? R"(,{"cmd":"ai.hosts"})" : R"({"cmd":"ai.hosts"})";
  req += "]}";
  test::ProcResult r = test::runProc({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(uid), "--clear-groups", "/usr/bin/prlimit",
                                      "--nproc=24:24", test::binPath("zelkctl"), "api", "-"},
                                     env, req, 240);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto [doc, err] = parseJSON(r.out);
  ASSERT_FALSE(err) << r.out.substr(0, 300) << r.err;
  ASSERT_EQ(doc["ok"], true) << r.out.substr(0, 300);
  ASSERT_EQ(doc["data"].size(), n);
  for (size_t i = 0; i < n; i += 997) EXPECT_EQ(doc["data"][i], json::parse(R"({"ok":true,"data":[]})")) << i;
  EXPECT_EQ(doc["data"][n - 1], json::parse(R"({"ok":true,"data":[]})"));
}

}  // namespace
}  // namespace zelk

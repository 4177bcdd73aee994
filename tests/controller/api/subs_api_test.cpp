// The catalogue through the built zelkctl: the subs.* and nodes.add/remove
// rows of the API and the words "add" and "update", against a stand-in
// provider and a stand-in daemon that records the reloads it is asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/nodes/build.h"
#include "controller/nodes/parse_links.h"
#include "support/bgproc.h"
#include "support/netfakes.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using V = std::vector<std::string>;

// The part after # becomes the node's name, which is what nodeNames() returns and the order checks
// below compare.
const std::string kT1 = "trojan://pass@t1.example:443?sni=t1.example#T1";
const std::string kT2 = "trojan://pass@t2.example:443?sni=t2.example#T2";
const std::string kSS = "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388#SS1";
// Next to a usable link this line is skipped with kBadWarn; pasted alone it makes the whole text
// an unknown format, with another message.
const std::string kBad = "foo://x.example:1#bad";
const std::string kBadWarn = "bad: протокол foo не поддерживается";

// Rebuilds an id with the same parser and builder as the program. The subscription's id is part of
// the input, so one link has different ids under A and as a manual node, where subID is empty. The
// link must be one that parses, since .value is taken unchecked.
std::string nodeIDOf(const std::string& link, const std::string& subID) {
  return nodeFromParams(ParseLink(link).value, subID).value.id;
}

// A data directory with a stand-in daemon, a stand-in provider on
// sub.test:8080 (scripted routes) and direct DNS on 127.0.0.1.
struct Rig {
  // Declaration order matters: env and script are initialised from these directories, and the
  // three helpers at the end are destroyed before the directories they work in.
  TempDir data, mod, work;
  std::map<std::string, std::string> env = test::ctlEnv(data, mod);
  std::string script = work.file("routes.json");
  // Holds the replies for all paths set so far; route() rewrites the script file from it, so
  // setting /b leaves /a in place.
  json routes = json::object();
  std::unique_ptr<test::DnsFake> dns;
  std::unique_ptr<test::HttpFake> http;
  std::unique_ptr<test::BgProc> daemon;

  Rig() {
    env["ZELK_FAKE_DIR"] = work.path;
    env["PATH"] = test::srcPath("tests/fakes/getprop") + ":" + std::string(getenv("PATH"));
    // The test process reads the stores itself through loadNodes(), loadSubs() and runFile(), so
    // it must look in the same directories as the zelkctl it starts.
    setPaths(mod.path, data.path);
    std::filesystem::create_directories(runDir());
    std::filesystem::create_directories(logDir());
    Settings s = loadSettings();
    s.dns_direct = "127.0.0.1";
    s.logging = true;
    EXPECT_FALSE(saveSettings(s));
    test::writeFileOrDie(script, "{}");
    dns = std::make_unique<test::DnsFake>(work, "127.0.0.1:53", V{"--a", "sub.test=127.0.0.1"});
    http = std::make_unique<test::HttpFake>(work, "127.0.0.1:8080", V{"--script", script});
    daemon = std::make_unique<test::BgProc>(
        std::vector<std::string>{test::srcPath("tests/fakes/fakedaemon/fakedaemon.py"), "zelkctl", "daemon"}, env);
    EXPECT_TRUE(test::waitForFile(runFile("daemon.pid"), 10s));
  }
  // Adds or replaces the reply for one path while the server keeps running. The key is the bare
  // path, without the query that url() appends.
  void route(const std::string& path, const std::string& body, int status = 200, double delay = 0) {
    routes[path] = {{"status", status}, {"body", body}, {"delay", delay}};
    test::writeFileOrDie(script, routes.dump());
  }
  // The token gives UpdateWalksEverySubscription something to look for: it must not show up in the
  // printed result.
  std::string url(const std::string& path) const { return "http://sub.test:8080" + path + "?token=s3cr3t"; }

  // Each call is a process of its own, so the data directory is all that carries state from one
  // call to the next.
  test::ProcResult ctl(const V& args) {
    V argv{test::binPath("zelkctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runProc(argv, env, "", 120);
  }
  // A refused request also exits with 0 and prints one line of JSON, so callers look for failure
  // in "ok" and "error", not in the exit code.
  json api(const json& req) {
    test::ProcResult r = ctl({"api", req.dump()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The first newline must be the last character. Empty output makes both sides npos, so that
    // case is left to the parse below.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line, nothing else: " << r.out;
    auto [doc, err] = parseJSON(r.out);
    EXPECT_FALSE(err) << r.out << r.err;
    return doc;
  }
  json api(const std::string& cmd, const json& args) { return api(json{{"cmd", cmd}, {"args", args}}); }
  // The reloads asked of the daemon since the last call.
  std::string signals() {
    // Reading also deletes the log, so a bare call serves to drop the reloads caused by a test's
    // preparation.
    std::string s = test::readFileOr(runFile("fakedaemon.log"));
    std::filesystem::remove(runFile("fakedaemon.log"));
    return s;
  }
  // The raw text, so that an "unchanged" check also notices a mere reordering or reformatting.
  std::string nodesText() const { return test::readFileOr(dataFile("nodes.json")); }
  V nodeNames() const {
    V out;
    for (const auto& n : loadNodes()) out.push_back(n.name);
    return out;
  }
  // Reads the store anew on each call; an unknown id gives a default record rather than a failure.
  Subscription sub(const std::string& id) const {
    for (const auto& s : loadSubs())
      if (s.id == id) return s;
    return {};
  }
};

// The log after exactly one reload; a second one would add a line and break the equality.
const std::string kReload = "USR2 lock=free\n";

V names(const json& subsList) {
  V out;
  for (const auto& s : subsList) out.push_back(s["name"]);
  return out;
}

TEST(SubsApi, AddEditRemoveAndTheirReloads) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Rig rig;
    json r = rig.api(json{{"cmd", "subs.list"}});
    // No subscriptions must give an empty list, not null or a missing key.
    EXPECT_EQ(r, json::parse(R"({"ok":true,"data":[]})"));

    // Arguments of the wrong shape: the decoding error and no data.
    for (const char* bad : {R"([1])", R"({"url":5})", R"({"insecure":"yes"})"}) {
      // The three shapes are an array for the object, a number for a string and a string for a
      // flag. Here and below, rfind(prefix, 0) == 0 means "starts with".
      r = rig.api("subs.add", json::parse(bad));
      EXPECT_EQ(r["ok"], false) << bad;
      EXPECT_EQ(r.value("error", "").rfind("json: cannot unmarshal", 0), 0u) << bad << ": " << r.dump();
      EXPECT_FALSE(r.contains("data")) << bad;
    }
    // A bad address: the zero record as data.
    r = rig.api("subs.add", {{"name", "X"}, {"url", "ftp://sub.test/x"}});
    EXPECT_EQ(r["error"], "ссылка подписки должна начинаться с http:// или https://");
    EXPECT_EQ(r["data"]["id"], "");
    EXPECT_EQ(r["data"]["enabled"], false);
    // Covers all the refused requests so far, as the log has not been read before.
    EXPECT_EQ(rig.signals(), "");

    rig.route("/a", kT1 + "\n" + kSS + "\n");
    r = rig.api("subs.add", {{"name", " A "}, {"url", rig.url("/a")}, {"user_agent", "UA/1"}, {"insecure", true}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    std::string a = r["data"]["id"];
    // The spaces around " A " are trimmed before the name is stored.
    EXPECT_EQ(r["data"]["name"], "A");
    EXPECT_EQ(r["data"]["node_count"], 2);
    EXPECT_EQ(r["data"]["insecure"], true);
    EXPECT_EQ(r["data"]["format"], "links");
    EXPECT_EQ(rig.signals(), kReload);

    // A first download that fails: the stored record with the error, no reload.
    r = rig.api("subs.add", {{"url", rig.url("/missing")}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "напрямую: HTTP 404");
    // No name was sent, so a numbered one is made up; A is the only record stored before it, hence
    // 2.
    EXPECT_EQ(r["data"]["name"], "Подписка 2");
    EXPECT_EQ(r["data"]["last_error"], "напрямую: HTTP 404");
    std::string b = r["data"]["id"];
    EXPECT_EQ(rig.signals(), "");

    // subs.edit: missing flags are false; only a change of "enabled" reloads.
    struct EditCase {
      json args;
      // Compared as a prefix. An empty one matches any text, so in the successful rows it is
      // wantData that tells success from failure.
      const char* wantErr;
      bool wantData;
      const char* wantSignals;
    } edits[] = {
        {{{"id", a}, {"name", "  A2 "}, {"enabled", true}, {"auto_update", true}}, "", true, ""},
        {{{"id", a}, {"user_agent", " "}}, "", true, "USR2 lock=free\n"},  // disables, clears the agent
        {{{"id", a}, {"url", "sub.test/a"}}, "ссылка подписки должна начинаться с http:// или https://", false, ""},
        {{{"id", "nope"}, {"enabled", true}}, "подписка не найдена", false, ""},
        {{{"id", a}, {"enabled", "yes"}}, "json: cannot unmarshal", false, ""},
        {json::parse(R"({"id":"a","info":{"total":1.5}})"), "json: cannot unmarshal", false, ""},
        {json::parse(R"({"id":"a","excluded":[{"id":7}]})"), "json: cannot unmarshal", false, ""},
        {json::array(), "json: cannot unmarshal", false, ""},
    };
    // The rows build on each other: the first keeps "enabled" true and so causes no reload, the
    // second leaves it out, which turns the subscription off and reloads.
    for (const auto& e : edits) {
      // Taken anew for each row, so that a refused edit is shown to leave the file byte for byte
      // as it was.
      std::string before = test::readFileOr(dataFile("subs.json"));
      r = rig.api("subs.edit", e.args);
      EXPECT_EQ(r.value("error", "").rfind(e.wantErr, 0), 0u) << e.args << ": " << r.dump();
      EXPECT_EQ(r.contains("data"), e.wantData) << e.args;
      EXPECT_EQ(rig.signals(), e.wantSignals) << e.args;
      if (!e.wantData) {
        EXPECT_EQ(test::readFileOr(dataFile("subs.json")), before) << e.args;
      }
    }
    Subscription sa = rig.sub(a);
    EXPECT_EQ(sa.name, "A2");
    EXPECT_EQ(sa.user_agent, "");
    // "insecure" was true when A was added; it is false now because the edits did not repeat it.
    EXPECT_FALSE(sa.enabled || sa.auto_update || sa.insecure);
    EXPECT_EQ(sa.url, rig.url("/a"));
    EXPECT_EQ(sa.node_count, 2) << "fields the edit does not name stay";

    // Removal: the list afterwards; an unknown id comes back with the list.
    r = rig.api("subs.remove", {{"id", b}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(names(r["data"]), V{"A2"});
    // The removal reloads even though this subscription's only download failed.
    EXPECT_EQ(rig.signals(), kReload);
    r = rig.api("subs.remove", {{"id", b}});
    EXPECT_EQ(r["error"], "подписка не найдена");
    EXPECT_EQ(names(r["data"]), V{"A2"});
    EXPECT_EQ(rig.signals(), "");
  });
}

TEST(SubsApi, UpdateRestoreAndNodes) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Rig rig;
    rig.route("/a", kT1 + "\n" + kSS + "\n");
    rig.route("/b", kT2 + "\n");
    std::string a = rig.api("subs.add", {{"name", "A"}, {"url", rig.url("/a")}})["data"]["id"];
    std::string b = rig.api("subs.add", {{"name", "B"}, {"url", rig.url("/b")}})["data"]["id"];
    rig.api("subs.edit", {{"id", b}});  // disabled
    // Drops the reloads of the two additions and of the edit, so the next check sees only the
    // update.
    rig.signals();
    std::this_thread::sleep_for(1100ms);  // a new attempt would get a later last_update
    int64_t bLast = rig.sub(b).last_update;

    // Without an id only enabled subscriptions; nothing changed: no reload.
    json r = rig.api(json{{"cmd", "subs.update"}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    // The reply lists both subscriptions, although only A was updated.
    EXPECT_EQ(names(r["data"]), (V{"A", "B"}));
    EXPECT_EQ(rig.signals(), "");
    EXPECT_EQ(rig.sub(b).last_update, bLast) << "a disabled subscription is left alone";

    // By id also a disabled one; a change reloads once.
    rig.route("/b", kT2 + "\n" + kBad + "\n" + kT1 + "\n");
    r = rig.api("subs.update", {{"id", b}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    // Three lines are served and two are usable, so the count is 2. Index 1 is B, as the list
    // keeps the order of addition.
    EXPECT_EQ(r["data"][1]["node_count"], 2);
    // A partly usable list still counts as success; the skipped line is only noted in last_error.
    EXPECT_EQ(r["data"][1]["last_error"], "пропущено 1: " + kBadWarn);
    EXPECT_EQ(rig.signals(), kReload);

    // Failures are joined; data still comes.
    rig.api("subs.edit", {{"id", b}, {"enabled", true}});
    rig.signals();
    rig.route("/a", "", 500);
    // This reply arrives with status 200 but holds no links, so B fails at parsing while A fails
    // at the HTTP status.
    rig.route("/b", "<html><body>nothing</body></html>");
    std::string nodesBefore = rig.nodesText();
    r = rig.api(json{{"cmd", "subs.update"}});
    EXPECT_EQ(r["ok"], false);
    // B's part is taken from its stored record; what is pinned here is the order of the two errors
    // and the "; " between them.
    EXPECT_EQ(r["error"], "напрямую: HTTP 500; " + rig.sub(b).last_error);
    EXPECT_EQ(r["data"].size(), 2u);
    // Failed updates keep the nodes of the last good download.
    EXPECT_EQ(rig.nodesText(), nodesBefore);
    EXPECT_EQ(rig.signals(), "");
    EXPECT_EQ(rig.api("subs.update", {{"id", "nope"}}),
              json::parse(R"({"ok":false,"error":"нет подписок для обновления"})"));
    // An edit with only the id turns the subscription off, so after these two there is nothing
    // enabled left to update.
    rig.api("subs.edit", {{"id", a}});
    rig.api("subs.edit", {{"id", b}});
    rig.signals();
    EXPECT_EQ(rig.api(json{{"cmd", "subs.update"}})["error"], "нет подписок для обновления");

    // nodes.remove excludes; subs.restore brings the node back with a reload.
    rig.route("/a", kT1 + "\n" + kSS + "\n");
    // The id must be built with A's id, since the node to remove is the one that belongs to A.
    std::string ss = nodeIDOf(kSS, a);
    r = rig.api("nodes.remove", {{"id", ss}});
    EXPECT_EQ(r, json::parse(R"({"ok":true})"));
    EXPECT_EQ(rig.signals(), kReload);
    EXPECT_EQ(rig.api("nodes.remove", {{"id", ss}}), json::parse(R"({"ok":false,"error":"узел не найден"})"));
    EXPECT_EQ(rig.signals(), "");
    // Removing a subscription's node is remembered in the subscription itself, which is what
    // subs.restore clears.
    EXPECT_EQ(rig.sub(a).excluded.size(), 1u);
    r = rig.api("subs.restore", {{"id", "nope"}});
    EXPECT_EQ(r, json::parse(R"({"ok":false,"error":"подписка не найдена"})"));
    r = rig.api("subs.restore", {{"id", a}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    // With nothing excluded the key is left out, not sent as an empty list.
    EXPECT_FALSE(r["data"][0].contains("excluded"));
    EXPECT_EQ(rig.signals(), kReload);
    V after = rig.nodeNames();
    // Exactly one: the node is back and has not been doubled.
    EXPECT_EQ(std::count(after.begin(), after.end(), "SS1"), 1);
    // A restore whose update fails: the error with the list.
    rig.route("/a", "", 503);
    r = rig.api("subs.restore", {{"id", a}});
    EXPECT_EQ(r["error"], "напрямую: HTTP 503");
    EXPECT_EQ(r["data"].size(), 2u);
    EXPECT_EQ(rig.signals(), "");

    // nodes.add: counts and skipped messages; "skipped" is always a list.
    r = rig.api("nodes.add", {{"text", kT1 + "\n" + kBad}});
    // T1 is already stored under A, but a pasted copy has no subscription and therefore another
    // id, so it counts as added.
    EXPECT_EQ(r, json({{"ok", true}, {"data", {{"added", 1}, {"skipped", {kBadWarn}}}}}));
    EXPECT_EQ(rig.signals(), kReload);
    r = rig.api("nodes.add", {{"text", kT1}});
    EXPECT_EQ(r, json({{"ok", true}, {"data", {{"added", 1}, {"skipped", json::array()}}}}));
    // The second pasted T1 would repeat the id of the first, so its id is derived from that one
    // and "dup".
    EXPECT_EQ(loadNodes().back().id, nodeID({nodeIDOf(kT1, ""), "dup"}));
    rig.signals();
    // Nothing usable: the parser's messages, nothing stored, no reload.
    struct NoneCase {
      json args;
      V skipped;
      const char* err;
    } none[] = {
        {{{"text", ""}}, {"пустой ответ сервера"}, "пустой ответ сервера"},
        {{{"text", 5}}, {"пустой ответ сервера"}, "пустой ответ сервера"},  // wrong type: no text
        {{{"text", R"({"endpoints":[]})"}}, {}, "не найдено ни одной ссылки"},
        {{{"text", kBad}}, {"неизвестный формат подписки"}, "неизвестный формат подписки"},
    };
    std::string nodesBefore2 = rig.nodesText();
    for (const auto& c : none) {
      r = rig.api("nodes.add", c.args);
      json skipped = json::array();
      for (const auto& w : c.skipped) skipped.push_back(w);
      // The whole reply is compared, so a failure must still carry data with a count of 0 and a
      // list, even an empty one.
      EXPECT_EQ(r, json({{"ok", false}, {"data", {{"added", 0}, {"skipped", skipped}}}, {"error", c.err}})) << c.args;
    }
    EXPECT_EQ(rig.nodesText(), nodesBefore2);
    EXPECT_EQ(rig.signals(), "");
  });
}

// A slow update racing an edit of another subscription and a pasted node,
// each in its own process: all three changes are kept.
TEST(SubsApi, UpdateRacingOtherChanges) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Rig rig;
    rig.route("/a", kT1 + "\n");
    rig.route("/b", kT2 + "\n");
    std::string a = rig.api("subs.add", {{"name", "A"}, {"url", rig.url("/a")}})["data"]["id"];
    std::string b = rig.api("subs.add", {{"name", "B"}, {"url", rig.url("/b")}})["data"]["id"];
    // Set only after both additions, so just the next download of A is slow.
    rig.route("/a", kT1 + "\n" + kSS + "\n", 200, 3.0);
    json upd;
    // Until the join, upd belongs to this thread; the main thread meanwhile calls only api(),
    // which leaves the Rig's members unchanged.
    std::thread slow([&] { upd = rig.api("subs.update", {{"id", a}}); });
    // Gives the update time to get into its download, so that the edit and the paste land in the
    // middle of it.
    std::this_thread::sleep_for(1s);
    // "enabled" is repeated because a missing flag would turn B off.
    json edit = rig.api("subs.edit", {{"id", b}, {"name", "B2"}, {"enabled", true}, {"via_proxy", true}});
    json add = rig.api("nodes.add", {{"text", "trojan://p@m.example:443#Manual"}});
    slow.join();
    EXPECT_EQ(upd["ok"], true) << upd.dump();
    EXPECT_EQ(edit["ok"], true) << edit.dump();
    EXPECT_EQ(add["ok"], true) << add.dump();
    EXPECT_EQ(rig.sub(b).name, "B2");
    EXPECT_TRUE(rig.sub(b).via_proxy);
    EXPECT_EQ(rig.sub(a).node_count, 2);
    // T1 was stored first, yet A's nodes now stand last: the update replaced them behind T2 and
    // Manual. Writing back a list read before the download would have lost Manual.
    EXPECT_EQ(rig.nodeNames(), (V{"T2", "Manual", "T1", "SS1"}));
  });
}

// A device property holding a control character is left out like a failed
// getprop; the download itself goes ahead with the other headers.
TEST(SubsApi, DevicePropertyWithControlCharacter) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Rig rig;
    test::writeFileOrDie(rig.work.file("getprop.ro.build.version.release"), "14\x01\n");
    test::writeFileOrDie(rig.work.file("getprop.ro.product.model"), "Pixel\r8\n");
    test::writeFileOrDie(rig.work.file("getprop.ro.product.manufacturer"), "Google\n");
    rig.route("/a", kT1 + "\n");
    json r = rig.api("subs.add", {{"url", rig.url("/a")}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The server logs one JSON record per request and line; the first is the download made by
    // subs.add.
    auto lines = split(test::readFileOr(rig.http->log), "\n");
    ASSERT_FALSE(lines.empty() || lines[0].empty());
    json headers = json::parse(lines[0])["headers"];
    EXPECT_FALSE(headers.contains("x-ver-os")) << headers;
    // The model is dropped for its carriage return, which leaves the manufacturer alone in the
    // header.
    EXPECT_EQ(headers["x-device-model"], "Google") << headers;
    EXPECT_EQ(headers["x-device-os"], "Android");
    EXPECT_TRUE(headers.contains("x-hwid"));
  });
}

TEST(SubsWords, AddPrintsSkippedAndCount) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Rig rig;
    // The same link twice in one call: both copies are kept, so the count printed below is 2.
    test::ProcResult r = rig.ctl({"add", kT1, kBad, kT1});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "  пропущено: " + kBadWarn + "\nдобавлено узлов: 2\n");
    EXPECT_EQ(rig.signals(), kReload);
    std::string id = nodeIDOf(kT1, "");
    auto nodes = loadNodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].id, id);
    // A repeat within one call gets its id from the first id and "2", unlike the "dup" of a repeat
    // in a later call.
    EXPECT_EQ(nodes[1].id, nodeID({id, "2"}));

    // Nothing usable: the skipped line, then the error exit with the status.
    std::string before = rig.nodesText();
    r = rig.ctl({"add", kBad});
    EXPECT_EQ(r.exitCode, 1);
    // Only the start is compared, up to the version, as the status line that follows is not the
    // subject here.
    EXPECT_EQ(r.out.rfind("  пропущено: неизвестный формат подписки\nZelkarn 3.0.1: ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "Ошибка: неизвестный формат подписки\n");
    // This document is recognised but holds no proxy node, so there is an error without a
    // "skipped" line.
    r = rig.ctl({"add", R"({"outbounds":[{"type":"direct","tag":"d"}]})"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.rfind("Zelkarn 3.0.1: ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "Ошибка: не найдено ни одной ссылки\n");
    EXPECT_EQ(rig.nodesText(), before);
    EXPECT_EQ(rig.signals(), "");
  });
}

TEST(SubsWords, UpdateWalksEverySubscription) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Rig rig;
    rig.route("/a", kT1 + "\n");
    rig.route("/b", kT2 + "\n");
    std::string a = rig.api("subs.add", {{"name", "A"}, {"url", rig.url("/a")}})["data"]["id"];
    std::string b = rig.api("subs.add", {{"name", "B"}, {"url", rig.url("/b")}})["data"]["id"];
    rig.api("subs.edit", {{"id", a}});  // disabled: the word still updates it
    rig.signals();

    rig.route("/a", kT1 + "\n" + kSS + "\n");
    rig.route("/b", "", 404);
    test::ProcResult r = rig.ctl({"update"});
    // One failing subscription does not change the exit code; it only shows as its own line.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "✓ A (изменения: true)\n✗ B: напрямую: HTTP 404\n");
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
    // One reload for the whole walk, not one per subscription.
    EXPECT_EQ(rig.signals(), kReload);

    r = rig.ctl({"update", a});
    EXPECT_EQ(r.out, "✓ A (изменения: false)\n");
    EXPECT_EQ(rig.signals(), kReload) << "the word reloads also without a change";
    r = rig.ctl({"update", "nope"});
    EXPECT_EQ(r.exitCode, 0);
    // An unknown id prints nothing and is no error, and the reload is still asked for.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(rig.signals(), kReload);
    // The later run for A alone has left B's recorded failure in place.
    EXPECT_EQ(rig.sub(b).last_error, "напрямую: HTTP 404");
  });
}

}  // namespace
}  // namespace zelk

// Subscription and node operations against stand-in providers inside a
// private network namespace: downloads, stored records, exclusions, races.
#include "controller/nodes/subs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base64.h"
#include "common/gostr.h"
#include "controller/core/numbers.h"
#include "controller/core/paths.h"
#include "controller/nodes/build.h"
#include "controller/nodes/net_client.h"
#include "controller/nodes/parse_links.h"
#include "controller/nodes/sub_fetch.h"
#include "support/bgproc.h"
#include "support/netfakes.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::DnsFake;
using test::HttpFake;
using V = std::vector<std::string>;

const std::string kT1 = "trojan://pass@t1.example:443?sni=t1.example#T1";
const std::string kT2 = "trojan://pass@t2.example:443?sni=t2.example#T2";
const std::string kSS = "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388#SS1";
const std::string kBad = "foo://x.example:1#bad";
// Part of each address that Catalogue::url builds, so the tests also see that the query reaches
// the provider.
constexpr const char* kSecret = "s3cr3tT0ken";

// A catalogue in a temporary data directory, direct DNS on 127.0.0.1, the
// fake getprop on PATH, and one stand-in provider with scripted routes.
struct Catalogue {
  // Members are built in the order declared: script and fakeDir need work to exist, and the
  // servers come last. Destruction runs the other way, so the servers go before the directories
  // they use.
  test::TempDir data, mod, work;
  std::string script = work.file("routes.json");
  json routes = json::object();
  test::ScopedPathPrefix getprop{test::srcPath("tests/fakes/getprop")};
  test::ScopedEnv fakeDir{"ZELK_FAKE_DIR", work.path.c_str()};
  std::unique_ptr<DnsFake> dns;
  std::unique_ptr<HttpFake> http;

  Catalogue() {
    // Has to come first, because runDir, logDir, the settings and the stored records depend on
    // these paths.
    setPaths(mod.path, data.path);
    std::filesystem::create_directories(runDir());
    std::filesystem::create_directories(logDir());
    Settings s = loadSettings();
    s.dns_direct = "127.0.0.1";
    s.logging = true;
    s.hwid = "HW-device-1";
    EXPECT_FALSE(saveSettings(s));
    setLogging(true);
    // These three values come back in the x-ver-os and x-device-model headers that a later test
    // compares, the model being manufacturer and model joined by a blank.
    test::writeFileOrDie(work.file("getprop.ro.build.version.release"), "14\n");
    test::writeFileOrDie(work.file("getprop.ro.product.model"), "Pixel 8\n");
    test::writeFileOrDie(work.file("getprop.ro.product.manufacturer"), "Google\n");
    // The script has to exist before the HTTP server is started with its path.
    writeRoutes();
    // Port 53 is privileged, one reason why the tests using this fixture require root and a
    // network namespace of their own.
    dns = std::make_unique<DnsFake>(work, "127.0.0.1:53", V{"--a", "sub.test=127.0.0.1", "--a", "other.test=127.0.0.1"});
    http = std::make_unique<HttpFake>(work, "127.0.0.1:8080", V{"--script", script});
  }
  // The servers keep running while this file is rewritten; the tests rely on the next request
  // seeing the new routes.
  void writeRoutes() { test::writeFileOrDie(script, routes.dump()); }
  // A route answering 200 with body and headers.
  void route(const std::string& path, const std::string& body, json headers = json::object(), int status = 200,
             double delay = 0) {
    // Replaces the whole entry, so headers of an earlier call do not linger. The check that stored
    // figures survive a missing header depends on that.
    routes[path] = {{"status", status}, {"body", body}, {"headers", headers}, {"delay", delay}};
    writeRoutes();
  }
  std::string url(const std::string& path) const { return "http://sub.test:8080" + path + "?token=" + kSecret; }
  // Raw text and not parsed nodes, so that a test can demand an unchanged file.
  std::string nodesText() const { return test::readFileOr(dataFile("nodes.json")); }
  std::string subsText() const { return test::readFileOr(dataFile("subs.json")); }
  std::string logText() const { return test::readFileOr(logFile("zelkctl.log")); }
  Subscription sub(const std::string& id) const {
    for (const auto& s : loadSubs())
      if (s.id == id) return s;
    // An unknown ID gives a default record, so the checks that follow fail on its fields.
    return {};
  }
  V nodeNames() const {
    V out;
    for (const auto& n : loadNodes()) out.push_back(n.name);
    return out;
  }
  // The last request the provider logged.
  json lastRequest() const {
    // The log holds one JSON object per line. The final line break leaves an empty piece after the
    // split, which must go before the last line is parsed.
    auto lines = split(test::readFileOr(http->log), "\n");
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Null when nothing has been requested yet.
    return lines.empty() ? json() : json::parse(lines.back());
  }
};

// The ID depends on the subscription as well as the link, so the same link has different IDs in
// two subscriptions. Pasted nodes use an empty subID.
std::string nodeIDOf(const std::string& link, const std::string& subID) {
  return nodeFromParams(ParseLink(link).value, subID).value.id;
}

TEST(Subscriptions, AddUpdateExcludeRestore) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Catalogue c;
    std::string title = b64EncodeStd("Мой провайдер");
    // Three links of which one is unsupported, hence two nodes and one skipped entry below.
    c.route("/s1", b64EncodeStd(kT1 + "\n" + kBad + "\n" + kSS + "\n"),
            {{"Subscription-Userinfo", "upload=1; download=2.5; total=1e3; expire=1700000000"},
             {"Profile-Title", "base64:" + title},
             {"Profile-Web-Page-Url", "https://panel.example/"},
             {"Profile-Update-Interval", "12"}});

    // No name is given and the address has blanks around it: the stored name comes from the
    // provider's title and the stored address is trimmed.
    auto [rec, err] = addSubscription("", "  " + c.url("/s1") + " ", "", false, false);
    ASSERT_FALSE(err) << err.msg();
    EXPECT_EQ(rec.id.size(), 8u);
    EXPECT_EQ(rec.name, "Мой провайдер");  // automatic name replaced by the title
    EXPECT_EQ(rec.url, c.url("/s1"));
    EXPECT_TRUE(rec.enabled && rec.auto_update);
    EXPECT_EQ(rec.format, "base64");
    EXPECT_EQ(rec.node_count, 2);
    // A partial success: the call returns no error, yet the record says what was skipped.
    EXPECT_EQ(rec.last_error, "пропущено 1: bad: протокол foo не поддерживается");
    ASSERT_TRUE(rec.info.has_value());
    // The header said 2.5, and fractions are cut off.
    EXPECT_EQ(rec.info->download, 2);
    EXPECT_EQ(rec.info->total, 1000);
    EXPECT_EQ(rec.info->expire, 1700000000);
    EXPECT_EQ(rec.web_page, "https://panel.example/");
    EXPECT_GT(rec.last_update, 0);
    EXPECT_EQ(c.nodeNames(), (V{"T1", "SS1"}));
    EXPECT_EQ(loadNodes()[0].id, nodeIDOf(kT1, rec.id));

    // Exactly the specified request headers reached the provider (plus the
    // HTTP client's own Host and Accept-Encoding).
    json req = c.lastRequest();
    json want = {{"host", "sub.test:8080"}, {"user-agent", "v2rayNG/1.10.5"}, {"accept", "*/*"},
                 {"accept-encoding", "gzip"}, {"x-hwid", "HW-device-1"},  {"x-device-os", "Android"},
                 {"x-ver-os", "14"},          {"x-device-model", "Google Pixel 8"}};
    EXPECT_EQ(req["headers"], want);
    EXPECT_EQ(req["path"], "/s1?token=" + std::string(kSecret));

    // Adding the same address again, or one that is not http(s).
    EXPECT_EQ(addSubscription("x", c.url("/s1"), "", false, false).err.msg(),
              "такая подписка уже добавлена (Мой провайдер)");
    // The last two have an accepted scheme but no host, and get the same refusal.
    for (const char* bad : {"ftp://sub.test/x", "sub.test/x", "http://", "https:///p"}) {
      EXPECT_EQ(addSubscription("x", bad, "", false, false).err.msg(),
                "ссылка подписки должна начинаться с http:// или https://")
          << bad;
    }

    // A removed node stays out of later updates until restored.
    std::string ssID = nodeIDOf(kSS, rec.id);
    ASSERT_FALSE(removeNode(ssID));
    EXPECT_EQ(removeNode(ssID).msg(), "узел не найден");
    Subscription s = c.sub(rec.id);
    // The exclusion keeps the name beside the ID, since the node itself is gone from the store.
    ASSERT_EQ(s.excluded.size(), 1u);
    EXPECT_EQ(s.excluded[0].id, ssID);
    EXPECT_EQ(s.excluded[0].name, "SS1");
    EXPECT_EQ(s.node_count, 1);
    auto [ch1, e1] = updateSubscription(rec.id);
    ASSERT_FALSE(e1) << e1.msg();
    // The provider still offers SS1, but exclusions are taken out before the comparison, so T1
    // against T1 is no change.
    EXPECT_FALSE(ch1);
    EXPECT_EQ(c.nodeNames(), V{"T1"});
    EXPECT_EQ(c.sub(rec.id).node_count, 1);

    ASSERT_FALSE(restoreExcluded(rec.id));
    // The key disappears from the file altogether instead of staying as an empty list.
    EXPECT_EQ(c.subsText().find("excluded"), std::string::npos);
    auto [ch2, e2] = updateSubscription(rec.id);
    ASSERT_FALSE(e2) << e2.msg();
    // Restoring only lifts the exclusion; the node itself comes back with this update, which
    // therefore counts as a change.
    EXPECT_TRUE(ch2);
    EXPECT_EQ(c.nodeNames(), (V{"T1", "SS1"}));

    // Same nodes in another order: no change, stored order follows the body.
    c.route("/s1", kSS + "\n" + kT1 + "\n");
    auto [ch3, e3] = updateSubscription(rec.id);
    ASSERT_FALSE(e3) << e3.msg();
    // The result tells whether the set of nodes changed. The new order is stored all the same, as
    // the next check shows.
    EXPECT_FALSE(ch3);
    EXPECT_EQ(c.nodeNames(), (V{"SS1", "T1"}));
    EXPECT_EQ(c.sub(rec.id).last_error, "");
    EXPECT_EQ(c.sub(rec.id).format, "links");
    EXPECT_TRUE(c.sub(rec.id).info.has_value()) << "no header: the stored figures stay";

    // A renamed node (new name, same server): a change; so is one node less.
    c.route("/s1", kSS + "\n" + "trojan://pass@t1.example:443?sni=t1.example#T1-renamed\n");
    EXPECT_TRUE(updateSubscription(rec.id).value);
    c.route("/s1", kSS + "\n");
    EXPECT_TRUE(updateSubscription(rec.id).value);

    // A name the user chose stays; an empty title changes nothing.
    auto [r2, e4] = addSubscription("Мой выбор", c.url("/s2"), "UA/2", false, false);
    // No route for /s2 exists yet. The record is returned and kept together with the error, so the
    // subscription can be updated later without being added again.
    EXPECT_EQ(e4.msg(), "напрямую: HTTP 404");
    EXPECT_EQ(r2.name, "Мой выбор");
    EXPECT_EQ(r2.last_error, "напрямую: HTTP 404");
    EXPECT_EQ(r2.user_agent, "UA/2");
    c.route("/s2", kT2, {{"Profile-Title", "Другое"}});
    ASSERT_FALSE(updateSubscription(r2.id).err);
    // The title replaces a name only when that name was automatic.
    EXPECT_EQ(c.sub(r2.id).name, "Мой выбор");
    EXPECT_EQ(c.lastRequest()["headers"]["user-agent"], "UA/2");

    // Removal takes its nodes along; other subscriptions keep theirs.
    ASSERT_FALSE(removeSubscription(rec.id));
    EXPECT_EQ(removeSubscription(rec.id).msg(), "подписка не найдена");
    EXPECT_EQ(c.nodeNames(), V{"T2"});
    EXPECT_EQ(updateSubscription(rec.id).err.msg(), "подписка не найдена");
  });
}

TEST(Subscriptions, FailuresKeepNodesAndRecordTheError) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Catalogue c;
    c.route("/s", kT1 + "\n" + kT2 + "\n");
    auto [rec, err] = addSubscription("S", c.url("/s"), "", false, false);
    ASSERT_FALSE(err) << err.msg();
    // Taken once after the good download; each failure below must leave exactly this text.
    const std::string nodes = c.nodesText();

    const std::string limit =
        "напрямую: достигнут лимит устройств подписки (HWID HW-device-1) — удалите старое устройство в кабинете или "
        "впишите HWID уже подключённого устройства";
    struct Case {
      const char* name;
      json route;
      bool noHWID;
      std::string err;
    } cases[] = {
        {"device limit wins over 200", {{"body", kT1}, {"headers", {{"X-Hwid-Max-Devices-Reached", "TRUE"}}}}, false,
         limit},
        {"HWID needed", {{"status", 403}, {"headers", {{"X-Hwid-Not-Supported", "true"}}}}, false,
         "напрямую: HTTP 403: подписка требует HWID — включите «Отправлять HWID» в настройках подписок"},
        {"404 with no_hwid", {{"status", 404}}, true,
         "напрямую: HTTP 404: подписка требует HWID — включите «Отправлять HWID» в настройках подписок"},
        {"plain status", {{"status", 503}}, false, "напрямую: HTTP 503"},
        {"HTML page", {{"body", "<html><body>Log in</body></html>"}}, false,
         "сервер вернул HTML-страницу вместо подписки (проверьте ссылку или User-Agent)"},
        {"empty body", {{"body", " \n"}}, false, "пустой ответ сервера"},
        {"only bad links", {{"body", kBad + "\n" + kBad}}, false, "неизвестный формат подписки"},
        {"sing-box without nodes", {{"body", R"({"outbounds":[{"type":"direct"}]})"}}, false,
         "в подписке нет поддерживаемых узлов"},
    };
    for (const auto& k : cases) {
      Settings s = loadSettings();
      // Set in both directions for each row, so the row that switches HWID off does not affect the
      // ones after it.
      s.no_hwid = k.noHWID;
      ASSERT_FALSE(saveSettings(s));
      // Written directly because route() would always add a status, a body, headers and a delay.
      c.routes["/s"] = k.route;
      c.writeRoutes();
      int64_t before = c.sub(rec.id).last_update;
      auto [changed, uerr] = updateSubscription(rec.id);
      EXPECT_EQ(uerr.msg(), k.err) << k.name;
      EXPECT_FALSE(changed) << k.name;
      EXPECT_EQ(c.nodesText(), nodes) << k.name << ": nodes.json must stay byte for byte";
      Subscription now = c.sub(rec.id);
      EXPECT_EQ(now.last_error, k.err) << k.name;
      // Not strictly greater, since two attempts can fall within the same second.
      EXPECT_GE(now.last_update, before) << k.name;
      // Count and format still describe the nodes in the store, which came from the last good
      // download.
      EXPECT_EQ(now.node_count, 2) << k.name;
      EXPECT_EQ(now.format, "links") << k.name;
      // Switching HWID off also holds back the device description, not just the ID.
      if (k.noHWID) {
        EXPECT_FALSE(c.lastRequest()["headers"].contains("x-hwid")) << k.name;
        EXPECT_FALSE(c.lastRequest()["headers"].contains("x-device-os")) << k.name;
      }
    }
    EXPECT_NE(c.logText().find("subscription \"S\" update failed: напрямую: HTTP 503"), std::string::npos);

    // A user agent that would inject a header fails that download only.
    auto subs = loadSubs();
    // The line break would end the header and start another one, so no request may be made with
    // this value.
    subs[0].user_agent = "ua\r\nX-Evil: 1";
    ASSERT_FALSE(saveSubs(subs));
    auto [ch, uerr] = updateSubscription(rec.id);
    ASSERT_TRUE(uerr);
    // rfind with position 0 is a prefix test. The wording after the prefix is left open.
    EXPECT_TRUE(uerr.msg().rfind("напрямую: ", 0) == 0) << uerr.msg();
    EXPECT_EQ(c.nodesText(), nodes);
  });
}

TEST(Subscriptions, BodyOverSixteenMiBIsCutAndParsed) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Catalogue c;
    {
      std::ofstream f(c.work.file("big.txt"), std::ios::binary);
      f << kT1 << "\n";
      // One '#', 1022 letters and a line break make 1024 bytes, so 20 * 1024 such lines are 20
      // MiB. A cut at 16 MiB falls inside a comment line, which is ignored even when incomplete.
      std::string pad = "#" + std::string(1022, 'p') + "\n";
      for (int i = 0; i < 20 * 1024; i++) f << pad;  // 20 MiB of comment lines
      f << kT2 << "\n";                              // beyond the cut
    }
    // Served from a file, which keeps the 20 MiB out of the JSON script.
    c.routes["/big"] = {{"body_file", c.work.file("big.txt")}};
    c.writeRoutes();
    auto [rec, err] = addSubscription("Big", c.url("/big"), "", false, false);
    ASSERT_FALSE(err) << err.msg();
    // T2 lies beyond the cut and is absent; the shortened body is no error in itself.
    EXPECT_EQ(c.nodeNames(), V{"T1"});
  });
}

// A download that another process's removal overtakes writes nothing; edits
// of other subscriptions and nodes made during a download survive it.
TEST(Subscriptions, ChangesDuringADownloadSurvive) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Catalogue c;
    c.route("/a", kT1);
    c.route("/b", kT2);
    auto a = addSubscription("A", c.url("/a"), "", false, false).value;
    auto b = addSubscription("B", c.url("/b"), "", false, false).value;
    ASSERT_EQ(c.nodeNames(), (V{"T1", "T2"}));

    // Removed while downloading.
    c.route("/a", kT1 + "\n" + kSS, json::object(), 200, 2.0);
    std::thread removal([&] {
      // The provider waits 2 seconds before it answers, so half a second in, the request is under
      // way and nothing has been stored yet.
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(removeSubscription(a.id));
    });
    auto [ch, err] = updateSubscription(a.id);
    // Joined before any check, as the thread refers to local variables and its removal has to be
    // complete.
    removal.join();
    EXPECT_EQ(err.msg(), "подписка удалена во время обновления");
    // Neither the old T1 nor the newly offered SS1 may be written for a record that no longer
    // exists.
    EXPECT_EQ(c.nodeNames(), V{"T2"});
    EXPECT_EQ(loadSubs().size(), 1u);

    // Racing an edit of another subscription and a pasted node.
    c.route("/b", kT2 + "\n" + kSS, json::object(), 200, 2.0);
    std::thread others([&] {
      std::this_thread::sleep_for(500ms);
      // Loading, changing and saving must happen under the store lock, or the update could write
      // in between and one of the two changes would be lost.
      auto lock = lockFile("store.lock", 20s);
      // Inside a lambda a fatal check only leaves the lambda, so the test itself goes on to the
      // join.
      ASSERT_FALSE(lock.err);
      auto subs = loadSubs();
      // After the removal of A the only record left is B, the one being downloaded. The update
      // therefore has to start from the stored record as it is at writing time, not from the copy
      // it read before the download.
      subs[0].user_agent = "edited";  // as subs.edit writes it
      ASSERT_FALSE(saveSubs(subs));
      lock.value.Unlock();
      EXPECT_EQ(addManualNodes(kT1).added, 1);
    });
    auto [ch2, err2] = updateSubscription(b.id);
    others.join();
    ASSERT_FALSE(err2) << err2.msg();
    EXPECT_TRUE(ch2);
    EXPECT_EQ(c.sub(b.id).user_agent, "edited");
    // Before the update writes, the list is T2, T1. The old T2 of B is dropped, the pasted T1
    // stays, and the fresh T2 and SS1 follow it.
    EXPECT_EQ(c.nodeNames(), (V{"T1", "T2", "SS1"}));  // the pasted node kept its place
  });
}

// The core's mixed inbound as the tunnel: order of attempts and the joined error.
TEST(Subscriptions, TunnelThenDirect) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Catalogue c;
    std::filesystem::create_symlink(test::srcPath("tests/fakes/fakecore/fakecore.py"), c.work.file("sing-box"));
    // The literal port has to equal portMixed, which is where the wait below expects the listener.
    test::writeFileOrDie(c.work.file("sb.json"),
                         R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":17891}]})");
    test::writeFileOrDie(c.work.file("fakecore.json"), R"({"sing-box":{"proxy_502":true}})");
    test::BgProc core({"/usr/bin/python3", c.work.file("sing-box"), "run", "-c", c.work.file("sb.json")}, {},
                      c.work.file("core.log"));
    // Without the wait the first attempt could meet a closed port instead of the 502 this test is
    // about.
    ASSERT_TRUE(test::waitForPort("127.0.0.1", portMixed, 10s)) << test::readFileOr(c.work.file("core.log"));

    // Through the tunnel first; its 502 falls back to a direct success.
    c.route("/s", kT1);
    // The fourth argument asks for the tunnel first. Its failure is not reported, because the
    // direct attempt after it succeeds.
    auto [rec, err] = addSubscription("S", "http://127.0.0.1:8080/s", "", true, false);
    ASSERT_FALSE(err) << err.msg();
    EXPECT_EQ(c.nodeNames(), V{"T1"});

    c.route("/s", "", json::object(), 503);
    // When both ways fail, the errors are joined in the order of the attempts.
    EXPECT_EQ(updateSubscription(rec.id).err.msg(), "через туннель: HTTP 502; напрямую: HTTP 503");
    auto subs = loadSubs();
    // Changes only which way is tried first; the other one remains the fallback, as the swapped
    // message shows.
    subs[0].via_proxy = false;
    ASSERT_FALSE(saveSubs(subs));
    EXPECT_EQ(updateSubscription(rec.id).err.msg(), "напрямую: HTTP 503; через туннель: HTTP 502");

    // The tunnel carries the download when it works.
    test::writeFileOrDie(c.work.file("fakecore.json"), "{}");
    std::this_thread::sleep_for(600ms);  // the stand-in re-reads its faults
    subs[0].via_proxy = true;
    ASSERT_FALSE(saveSubs(subs));
    c.route("/s", kT2);
    // Called directly because its result says which way was used. The route also answers direct
    // requests, so success alone would prove nothing about the tunnel.
    auto r = fetchSubscription(loadSettings(), loadSubs()[0]);
    ASSERT_FALSE(r.err) << r.err.msg();
    EXPECT_TRUE(r.value.ViaProxy);
  });
}

TEST(Subscriptions, UntrustedCertificateUntilInsecure) {
  ZELK_REQUIRE_ROOT();
  test::inNetns(
      [] {
        Catalogue c;
        // Two separate authorities: "user" signs the certificate for sub.test and "stranger" the
        // one for other.test.
        ASSERT_TRUE(test::makeTestCA(c.work.path, "leaf", {"sub.test"}, "user"));
        ASSERT_TRUE(test::makeTestCA(c.work.path, "other", {"other.test"}, "stranger"));
        std::filesystem::create_directories("/data/misc/user/0/cacerts-added");
        // The directory where Android keeps certificates added by the user. Only the "user"
        // authority is put there, so the other server stays unknown.
        std::filesystem::copy_file(c.work.file("user.pem"), "/data/misc/user/0/cacerts-added/0a1b2c3d.0");
        // Both servers read the same script, so one route for /s serves the two ports.
        HttpFake good(c.work, "127.0.0.1:8443",
                      {"--tls", c.work.file("leaf.pem"), c.work.file("leaf.key"), "--script", c.script});
        HttpFake bad(c.work, "127.0.0.1:9443",
                     {"--tls", c.work.file("other.pem"), c.work.file("other.key"), "--script", c.script});
        c.route("/s", kT1);
        auto [rec, err] = addSubscription("TLS", "https://sub.test:8443/s", "", false, false);
        ASSERT_FALSE(err) << err.msg();  // the user's CA is trusted

        auto [rec2, err2] = addSubscription("Bad", "https://other.test:9443/s", "", false, false);
        ASSERT_TRUE(err2);
        EXPECT_NE(err2.msg().find("certificate signed by unknown authority"), std::string::npos) << err2.msg();
        auto subs = loadSubs();
        // Index 1 is the second record, which was stored although its download failed. The flag
        // belongs to that record alone.
        subs[1].insecure = true;
        ASSERT_FALSE(saveSubs(subs));
        auto [ch, err3] = updateSubscription(rec2.id);
        ASSERT_FALSE(err3) << err3.msg();
      },
      true);
}

// The subscription address is a credential: after every kind of failure,
// neither the error, subs.json nor the log holds its path or query.
TEST(Subscriptions, AddressNeverShownAfterFailures) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    Catalogue c;
    ASSERT_TRUE(test::makeTestCA(c.work.path, "other", {"sub.test"}, "stranger"));
    HttpFake tls(c.work, "127.0.0.1:9443", {"--tls", c.work.file("other.pem"), c.work.file("other.key")});
    ASSERT_EQ(test::runProc({"/usr/sbin/ip", "addr", "add", "10.99.0.1/32", "dev", "lo"}).exitCode, 0);
    // Dropped packets get no answer at all, so the connection runs into its time limit instead of
    // being refused.
    ASSERT_EQ(test::runProc({"/usr/sbin/iptables", "-w", "-A", "INPUT", "-d", "10.99.0.1", "-j", "DROP"}).exitCode, 0);
    // The target carries the marker too: the address reached by the redirect must stay hidden just
    // like the one entered.
    c.routes["/jump-s3cr3tPath"] = {{"status", 302},
                                    {"headers", {{"Location", "http://127.0.0.9:1/deep-s3cr3tPath?k=s3cr3tT0ken"}}}};
    c.writeRoutes();
    c.route("/st-s3cr3tPath", "", json::object(), 503);
    // Path and query both contain "s3cr3t", so a single search finds either of them.
    struct Case {
      const char* kind;
      std::string url, errPart;
    } cases[] = {
        {"refused", "http://127.0.0.1:1/r-s3cr3tPath?token=s3cr3tT0ken", "connection refused"},
        {"TLS", "https://sub.test:9443/t-s3cr3tPath?token=s3cr3tT0ken", "certificate"},
        {"time-out", "http://10.99.0.1/x-s3cr3tPath?token=s3cr3tT0ken", "timeout"},
        {"redirect to a dead host", "http://sub.test:8080/jump-s3cr3tPath?token=s3cr3tT0ken", "refused"},
        {"HTTP status", "http://sub.test:8080/st-s3cr3tPath?token=s3cr3tT0ken", "HTTP 503"},
    };
    for (const auto& k : cases) {
      // The record is stored despite the error, which is what makes last_error and subs.json worth
      // checking.
      auto [rec, err] = addSubscription(k.kind, k.url, "", false, false);
      ASSERT_TRUE(err) << k.kind;
      EXPECT_NE(err.msg().find(k.errPart), std::string::npos) << k.kind << ": " << err.msg();
      for (const std::string& text : {err.msg(), rec.last_error, c.logText()}) {
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << k.kind << ": " << text;
      }
      // subs.json holds the address itself in "url", and nowhere else.
      std::string subsText = c.subsText();
      size_t first = subsText.find("s3cr3t");
      // Proves that the marker did reach the file, so its absence from the error texts means
      // something.
      ASSERT_NE(first, std::string::npos);
      auto all = loadSubs();
      for (const auto& s : all) EXPECT_EQ(s.last_error.find("s3cr3t"), std::string::npos) << k.kind;
    }
  });
}

TEST(Subscriptions, ManualNodes) {
  test::TempDir data, mod;
  // Pasting links needs no network, so this test runs without root and sets up only the
  // directories it uses.
  setPaths(mod.path, data.path);
  std::filesystem::create_directories(runDir());
  AddedNodes r = addManualNodes(kT1 + "\n" + kBad + "\n" + kT1);
  ASSERT_FALSE(r.err) << r.err.msg();
  // A link repeated within one paste counts as a second node and is re-keyed.
  EXPECT_EQ(r.added, 2);
  EXPECT_EQ(r.warnings, V{"bad: протокол foo не поддерживается"});
  AddedNodes again = addManualNodes(kT1);
  EXPECT_EQ(again.added, 1);
  // Pasted nodes belong to no subscription, which is written as an empty ID.
  std::string id = nodeIDOf(kT1, "");
  std::string second = nodeID({id, "2"});  // re-keyed within the paste
  std::string dup = nodeID({id, "dup"});   // taken by the stored node: "dup"
  auto nodes = loadNodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].id, id);
  EXPECT_EQ(nodes[1].id, second);
  EXPECT_EQ(nodes[2].id, dup);
  ASSERT_EQ(addManualNodes(kT1).added, 1);
  // The link's own ID is taken, and so is the one derived from it with "dup", so the step is
  // applied once more to that derived ID.
  EXPECT_EQ(loadNodes().back().id, nodeID({dup, "dup"}));  // "dup" again until free

  // Nothing usable: the first warning, or the generic message; nothing stored.
  AddedNodes none = addManualNodes("hello");
  EXPECT_EQ(none.added, 0);
  EXPECT_EQ(none.err.msg(), "неизвестный формат подписки");
  // The document is recognised but holds no nodes and causes no warning, so only the general
  // message is left to return.
  EXPECT_EQ(addManualNodes(R"({"endpoints":[]})").err.msg(), "не найдено ни одной ссылки");
  // Three nodes plus the fourth paste; the two failed calls added nothing.
  EXPECT_EQ(loadNodes().size(), 4u);
}

}  // namespace
}  // namespace zelk

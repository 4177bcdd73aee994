// The diagnostics report: bounds and the foreign-chain rule as tables; the
// map, the text and saving with the built zelkctl inside a private namespace
// (real iptables, tmpfs /data, a scratch root for the shared folders).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/gostr.h"
#include "controller/api/diag.h"
#include "controller/core/daemon_sandbox.h"
#include "controller/core/paths.h"
#include "controller/steering/gateways.h"

namespace zelk {
namespace {

using namespace test;

// Limits count bytes, and the mark "…" takes three in UTF-8, four with its line break. With a
// limit of 12, "aaaa" plus the mark is 4 + 4 = 8 bytes; keeping "bbbb" too would make 9 + 4 = 13,
// so the cut falls back to the line before. The tail case is the same sum from the other end. A
// single line of 40 bytes has no line break to cut at, so only the mark remains.
TEST(DiagBounds, CutAtLinesKeepingTheRightEnd) {
  struct Case {
    const char* what;
    std::string text;
    size_t max;
    bool keepEnd;
    std::string want;
  } cases[] = {
      {"short stays", "a\nb\n", 10, false, "a\nb\n"},
      {"head kept", "aaaa\nbbbb\ncccc\n", 12, false, "aaaa\n…"},
      {"tail kept", "aaaa\nbbbb\ncccc", 12, true, "…\ncccc"},
      {"one long line", std::string(40, 'x'), 12, false, "\n…"},
  };
  for (const auto& c : cases) {
    std::string got = boundLines(c.text, c.max, c.keepEnd);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_LE(got.size(), c.max) << c.what;
  }
}

// A chain name found in foreign rules ends up as an iptables argument. One that starts with "-"
// would be read as an option ("-Z" zeroes counters) and "!" is iptables' negation, so both are
// refused, as are the empty name, the service's own ZELK_ chains and anything over 40 characters.
TEST(DiagBounds, ForeignChainsThatMayBeListed) {
  struct Case {
    std::string name;
    bool listable;
  } cases[] = {
      {"other_out", true},     {std::string(40, 'c'), true}, {std::string(41, 'c'), false},
      {"ZELK_OUT", false},     {"-Z", false},                {"--zero", false},
      {"!x", false},           {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(listableForeignChain(c.name), c.listable) << c.name;
}

// Runs one iptables command, with -w to wait for the lock other iptables processes may hold. The
// ASSERT returns from this helper only: a failed setup step marks the test as failed, but the
// caller carries on.
void ipt(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/sbin/iptables", "-w"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProc(argv);
  ASSERT_EQ(r.exitCode, 0) << join(args, " ") << ": " << r.err;
}

// Packets counted by the first rule of mangle OUTPUT.
int64_t firstOutputCounter() {
  // The listing starts with the chain line and the column titles, so the first rule is the third
  // line. -x prints exact counts; without it a large count is shortened to something like "12K",
  // which stoll would read as 12.
  auto r = runProc({"/usr/sbin/iptables", "-w", "-t", "mangle", "-L", "OUTPUT", "-v", "-n", "-x"});
  auto lines = split(r.out, "\n");
  // An OUTPUT chain without rules gives -1, which also fails the caller's check for a count above
  // zero.
  if (lines.size() < 3) return -1;
  auto w = split(trimSpace(lines[2]), " ");
  return w.empty() ? -1 : std::stoll(w[0]);
}

TEST(Diag, MapAndTextOfAStoppedService) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.tmpfsData = true;
  o.ownPids = true;
  inNamespaces(
      [] {
        // The quote in the node name checks escaping in the settings line, and the app that is not
        // installed separates the count of configured apps from the list of installed ones.
        Sandbox sb([](Settings& s) {
          s.ai_enabled = true;
          s.ai_node = "n\"1";
          s.ai_services = {"chatgpt", "claude"};
          s.ai_apps = {kAppPkg, "not.installed"};
        });
        writeFileOrDie(sb.fake.file("getprop.ro.build.version.release"), "14\n");
        writeFileOrDie(sb.fake.file("getprop.ro.build.version.sdk"), "34\n");
        // Another program's hooks: a long chain, a comment naming a chain
        // over the length limit, and a comment that would zero every counter
        // if it reached iptables.
        std::string longName(41, 'q');
        ipt({"-t", "mangle", "-N", "other_chain"});
        // 31 rules and the "-N" line make 32 lines of listing, two more than the report shows for
        // one chain. The ports number the rules, so the check on the hooks text can tell where the
        // cut fell.
        for (int i = 0; i < 31; i++) ipt({"-t", "mangle", "-A", "other_chain", "-p", "tcp", "--dport", std::to_string(1000 + i), "-j", "RETURN"});
        ipt({"-t", "mangle", "-N", "counted"});
        ipt({"-t", "mangle", "-A", "counted", "-j", "RETURN"});
        // Inserted at position 1 because firstOutputCounter reads the first rule only. The jump
        // goes to a chain that just returns, so traffic passes on to the later rules.
        ipt({"-t", "mangle", "-I", "OUTPUT", "1", "-m", "comment", "--comment", "-Z hidden", "-j", "counted"});
        ipt({"-t", "mangle", "-A", "OUTPUT", "-j", "other_chain"});
        ipt({"-t", "mangle", "-A", "OUTPUT", "-m", "comment", "--comment", longName, "-j", "other_chain"});
        // The attempt to connect is enough to count packets in OUTPUT; nothing has to answer, and
        // the exit status is ignored.
        runProc({"/usr/bin/curl", "-s", "-m", "1", "http://127.0.0.1:9/"});
        int64_t packets = firstOutputCounter();
        ASSERT_GT(packets, 0);

        // Stored gateways, more host records than are shown, a router log of
        // very long lines (60 KB host names).
        setPaths(sb.mod.path, sb.data.path);
        GwState gws;
        // The first record has an address, a delay of 42 and its last flag set; the second has no
        // address but an error text. The gateway lines checked further down show how each form is
        // printed.
        gws["chatgpt"] = {"10.0.0.1", "pool", 42, 1700000000, "", true};
        gws["claude"] = {"", "", 0, 1700000000, "шлюз не найден", false};
        ASSERT_FALSE(saveGateways(gws));
        json hosts = json::object();
        for (int i = 0; i < 85; i++)
          hosts["h" + std::to_string(i) + ".test"] = {{"host", "h" + std::to_string(i) + ".test"},
                                                      {"route", i % 2 ? "direct" : "gateway 10.0.0.1"},
                                                      {"count", i}, {"last", 1700000000 + i}};
        writeFileOrDie(sb.run("ai_hosts.json"), hosts.dump());
        std::string bigLine(60000, 'h');
        std::string router;
        // About 30 * 60 KB = 1.8 MB of log, so the report has to drop most of it, and the short
        // line added last shows which end was kept.
        for (int i = 0; i < 30; i++) router += "line " + std::to_string(i) + " " + bigLine + "\n";
        router += "newest line\n";
        writeFileOrDie(sb.log("router.log"), router);

        auto r = sb.ctl({"api", R"({"cmd":"diag"})"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto [doc, err] = parseJSON(r.out);
        ASSERT_FALSE(err) << r.out.substr(0, 300);
        const json& d = doc["data"];
        std::vector<std::string> keys;
        for (auto& [k, v] : d.items()) keys.push_back(k);
        // The whole key list is compared, so a key added to the report or dropped from it fails
        // here. The parsed object hands out its keys sorted whatever the reply's order was, which
        // is why the order is checked on the raw text next.
        EXPECT_EQ(keys, (std::vector<std::string>{
                            "ai_apps",     "ai_hosts",    "android",      "arch",          "caps",
                            "counters",    "data_dir",    "filter_hooks", "fwmark_accept", "gateways",
                            "hooks",       "ip_rule",     "kernel",       "log_qrlnctl",   "log_router",
                            "log_singbox", "log_tgws",    "log_xray",     "module_dir",    "route4",
                            "route6",      "router_sockets", "rules",     "settings",      "sing_box",
                            "state",       "tg",          "users",        "version",       "xray"}));
        // Keys of the reply are sorted; the records inside keep their order.
        EXPECT_LT(r.out.find("\"ai_apps\""), r.out.find("\"xray\""));
        EXPECT_LT(r.out.find("\"phase\""), r.out.find("\"since\""));
        EXPECT_EQ(d["version"], "3.0.1");
        EXPECT_EQ(d["arch"], "arm64");
        // Only the installed app is listed, with its uid; "not.installed" is left out here.
        EXPECT_EQ(d["ai_apps"], std::string(kAppPkg) + "(" + std::to_string(kAppUID) + ")");
        EXPECT_TRUE(d["users"].is_array());
        EXPECT_TRUE(d["caps"].is_object());
        EXPECT_EQ(d["android"], "14 (SDK 34)") << d["android"];
        std::string settings = d["settings"];
        EXPECT_TRUE(hasPrefix(settings, "mode=whitelist apps=1 proxy_mode=")) << settings;
        EXPECT_NE(settings.find(R"(ai=true ai_route=)"), std::string::npos) << settings;
        // The node name n"1 comes out quoted and escaped. The count of 2 is that of the configured
        // apps, including the one that is not installed.
        EXPECT_NE(settings.find(R"(ai_node="n\"1" ai_apps=2 services=[chatgpt claude] extra=0)"), std::string::npos)
            << settings;

        // The relay's link (with its secret) never appears.
        auto [tg, terr] = parseJSON(d["tg"].get<std::string>());
        // The value is JSON text held in a string, so it needs a parse of its own before its keys
        // can be looked at.
        ASSERT_FALSE(terr);
        EXPECT_FALSE(tg.contains("link"));

        std::string gw = d["gateways"];
        std::vector<std::string> gwLines = split(gw, "\n");
        ASSERT_EQ(gwLines.size(), 3u) << gw;
        // The stored 42 becomes "42 мс" and the set flag adds the remark at the end of the line.
        // The Claude record has no address, so its error text stands in that place.
        EXPECT_TRUE(hasPrefix(gwLines[0], "ChatGPT: 10.0.0.1 (pool, 42 мс, ")) << gw;
        EXPECT_TRUE(hasSuffix(gwLines[0], " — только основной домен")) << gw;
        EXPECT_TRUE(hasPrefix(gwLines[1], "Claude: шлюз не найден (")) << gw;

        std::string hostsText = d["ai_hosts"];
        // 85 records went in, so 80 line ends show that the list was cut.
        EXPECT_EQ(std::count(hostsText.begin(), hostsText.end(), '\n'), 80);
        EXPECT_NE(hostsText.find(" — НАПРЯМУЮ, соединений: "), std::string::npos);
        EXPECT_NE(hostsText.find(" — шлюз 10.0.0.1, соединений: "), std::string::npos);

        std::string logRouter = d["log_router"];
        // The limit holds for the value as a whole, and the end of the log survives the cut. The
        // final line break is gone, or the suffix would not match.
        EXPECT_LE(logRouter.size(), kDiagValueMax);
        EXPECT_TRUE(hasSuffix(logRouter, "newest line"));

        std::string hooks = d["hooks"];
        EXPECT_NE(hooks.find("\n\nmangle other_chain:\n-N other_chain\n"), std::string::npos) << hooks;
        EXPECT_TRUE(hasSuffix(hooks, "--dport 1028 -j RETURN\n…")) << hooks;  // "-N" and 29 rules of 31
        // The name of 41 characters was seen, since the text report further down names it among
        // the foreign hooks, but it gets no listing of its own. The same goes for "-Z".
        EXPECT_EQ(hooks.find("mangle " + longName + ":"), std::string::npos);
        EXPECT_EQ(hooks.find("mangle -Z"), std::string::npos);
        // The count may have grown through later traffic, so it is compared with "at least"; a
        // "-Z" that reached iptables would have set it back.
        EXPECT_GE(firstOutputCounter(), packets);  // nothing zeroed

        EXPECT_EQ(d["filter_hooks"], "-P OUTPUT ACCEPT");
        // No rule in OUTPUT jumps to this chain, yet it is listed once it exists: the report looks
        // for it by name.
        ipt({"-N", "pelmask_out"});
        ipt({"-A", "pelmask_out", "-j", "RETURN"});
        auto again = sb.ctl({"diag"});
        EXPECT_NE(again.out.find("filter OUTPUT:\n-P OUTPUT ACCEPT\n\npelmask_out:\n-N pelmask_out\n-A pelmask_out -j "
                                 "RETURN\n"),
                  std::string::npos);

        // The text: groups in order, no live core lines while stopped.
        std::string text = again.out;
        // Each entry is a piece of text that must follow the one before it. Together they fix the
        // order of the sections, and the data set up above makes some of them specific, such as
        // the foreign chain names and the installed app.
        const std::string order[] = {"Версия: 3.0.1 (arm64)\n", "Android: 14 (SDK 34)\n", "TPROXY IPv4: ",
                               "Пользователи Android: [0]\n", "Настройки: mode=whitelist", "Состояние: {",
                               "Другие модули перехвата: [-Z other_chain " + longName + "]\n",
                               "tcp_fwmark_accept: ", "\n--- ИИ ---\nПриложения ИИ (установлены): com.test.app(10123)\n",
                               "Шлюзы:\nChatGPT: ", "Домены приложений ИИ:\n", "Соединения с роутером сейчас:\n",
                               "\n--- Telegram WS ---\n", "\n--- журнал службы ---\n", "\n--- SNI-роутер (ИИ) ---\n",
                               "\n--- sing-box ---\n", "\n--- xray ---\n", "\n--- порядок хуков ---\nmangle OUTPUT:\n",
                               "\nfilter OUTPUT:\n", "\n--- счётчики ---\n", "\nroute table 20250: ",
                               "\nroute table 20251: ", "\nip rule:\n", "\nПравила Zelkarn:\n"};
        // The search for each part starts where the last match ended, so a part that is present
        // but too early counts as missing. After a miss the position stays put, and one gap does
        // not make all later parts fail as well.
        size_t at = 0;
        for (const std::string& part : order) {
          size_t p = text.find(part, at);
          EXPECT_NE(p, std::string::npos) << "missing or out of order: " << part;
          if (p != std::string::npos) at = p + part.size();
        }
        EXPECT_EQ(text.find("sing-box сейчас"), std::string::npos);
        EXPECT_EQ(text.find("Узел сейчас"), std::string::npos);
        // The report has a limit of its own, on top of the limit for each value.
        EXPECT_LE(text.size(), kDiagReportMax);

        // No gateways stored.
        ::unlink(sb.data.file("gateways.json").c_str());
        auto none = sb.ctl({"api", R"({"cmd":"diag.text"})"});
        // The api form answers in JSON, so line breaks appear here as a backslash and an "n"; the
        // raw string literal matches exactly that.
        EXPECT_NE(none.out.find(R"(Шлюзы:\nещё не подбирались\n)"), std::string::npos) << none.out.substr(0, 200);
      },
      o);
}

// Counterpart of the stopped case: the two live lines that must be missing there have to appear
// once the service has started.
TEST(Diag, LiveLinesWhileRunning) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.tmpfsData = true;
  o.ownPids = true;
  inNamespaces(
      [] {
        Sandbox sb;
        auto st = sb.ctl({"start"});
        ASSERT_EQ(st.exitCode, 0) << st.out << st.err;
        auto r = sb.ctl({"diag"});
        EXPECT_NE(r.out.find("\nsing-box сейчас: отвечает, "), std::string::npos) << r.out.substr(0, 2000);
        EXPECT_NE(r.out.find("\nУзел сейчас: "), std::string::npos);
        size_t rules = r.out.find("\nПравила Zelkarn:\niptables -t mangle -N ZELK_");
        // Must end the test on failure: with npos as the start, the next search finds nothing and
        // substr would throw while building the message.
        ASSERT_NE(rules, std::string::npos) << r.out;
        // Searched from the rules section on, so that text in an earlier section, such as the hook
        // listing, cannot satisfy the check.
        EXPECT_NE(r.out.find("\niptables -t mangle -A OUTPUT ", rules), std::string::npos) << r.out.substr(rules);
      },
      o);
}

// ---------------------------------------------------------------------------
// Saving.

struct Saved {
  std::string reply;
  std::string path;
};

TEST(DiagSave, FolderOrderOwnerModeAndPlantedLinks) {
  ZELK_REQUIRE_ROOT();
  NsOptions o;
  o.tmpfsData = true;
  o.ownPids = true;
  o.extraRootDirs = {"sdcard", "storage"};
  inNamespaces(
      [] {
        Sandbox sb;
        // No folder at all.
        auto none = sb.ctl({"diag-save"});
        // The command line form reports the failure through exit status 1 and standard error; the
        // api form below gives the same text in its reply.
        EXPECT_EQ(none.exitCode, 1);
        EXPECT_TRUE(hasPrefix(none.err, "Ошибка: папка Download не найдена\n")) << none.err;
        auto api = sb.ctl({"api", R"({"cmd":"diag.save"})"});
        EXPECT_EQ(trimSpace(api.out), R"({"ok":false,"error":"папка Download не найдена"})");

        // Folder order: /sdcard/Download is a file (skipped), the second exists.
        writeFileOrDie("/sdcard/Download", "not a folder");
        std::filesystem::create_directories("/storage/emulated/0/Download");
        // A third folder that would also do. It has to stay empty, which shows that the search
        // stops at the first folder that works.
        std::filesystem::create_directories("/data/media/0/Download");
        auto r = sb.ctl({"diag-save"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::string name = trimSpace(r.out);
        ASSERT_TRUE(hasPrefix(name, "Download/Zelkarn-diag-")) << name;
        EXPECT_TRUE(hasSuffix(name, ".txt"));
        // The answer names the file from "Download/" on and not which folder was chosen, so the
        // expected parent is put in front here.
        std::string file = "/storage/emulated/0/" + name;
        struct stat st {};
        // lstat does not follow links, so a link left at this name would show up as a link and not
        // as the file behind it.
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask 07777 includes the setuid, setgid and sticky bits, so those have to be clear
        // too.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 1023u);
        EXPECT_EQ(st.st_gid, 1023u);
        EXPECT_TRUE(hasPrefix(readFileOr(file), "Версия: 3.0.1 (arm64)\n"));
        EXPECT_TRUE(std::filesystem::is_empty("/data/media/0/Download"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/storage/emulated/0/Download"),
                                std::filesystem::directory_iterator()),
                  1);  // no temporary left behind

        // A folder whose writes fail is remembered and the next one is used;
        // with none left the write error is the answer.
        std::filesystem::remove("/sdcard/Download");
        std::filesystem::create_directories("/sdcard/Download");
        // A file system of 4 KB cannot hold the 64 KB report: the folder exists and is a
        // directory, but writing the contents fails.
        ASSERT_EQ(::mount("tmpfs", "/sdcard/Download", "tmpfs", 0, "size=4k"), 0);
        auto next = saveDiagTo({"/sdcard/Download", "/data/media/0/Download"}, "r.txt", std::string(64 * 1024, 'x'));
        EXPECT_EQ(next.value, "Download/r.txt") << next.err.msg();
        // The failed attempt must take its partly written file with it before the next folder is
        // tried.
        EXPECT_TRUE(std::filesystem::is_empty("/sdcard/Download"));
        auto full = saveDiagTo({"/sdcard/Download"}, "r.txt", std::string(64 * 1024, 'x'));
        // The message names the final path, not that of a temporary file.
        EXPECT_EQ(full.err.msg(), "write /sdcard/Download/r.txt: no space left on device");
        EXPECT_TRUE(std::filesystem::is_empty("/sdcard/Download"));

        // Links planted at the final name are replaced, never followed.
        writeFileOrDie("/data/victim", "precious");
        const std::string dir = "/data/media/0/Download";
        ASSERT_EQ(::symlink("/data/victim", (dir + "/sym.txt").c_str()), 0);
        // A hard link shares the victim's contents and owner. Writing in place or changing the
        // owner through this name would alter /data/victim, so the report has to arrive as a new
        // file that takes over the name.
        ASSERT_EQ(::link("/data/victim", (dir + "/hard.txt").c_str()), 0);
        for (const char* n : {"sym.txt", "hard.txt"}) {
          auto s = saveDiagTo({dir}, n, "report");
          EXPECT_EQ(s.value, std::string("Download/") + n) << s.err.msg();
          ASSERT_EQ(::lstat((dir + "/" + n).c_str(), &st), 0);
          // For sym.txt this proves the link is gone. hard.txt was a regular file before as well,
          // so there the proof is the new contents together with the unchanged victim below.
          EXPECT_TRUE(S_ISREG(st.st_mode)) << n;
          EXPECT_EQ(readFileOr(dir + "/" + n), "report");
        }
        EXPECT_EQ(readFileOr("/data/victim"), "precious");
        ASSERT_EQ(::stat("/data/victim", &st), 0);
        // The saved report was given to another owner, so a victim still owned by root shows that
        // the change did not reach it through either link.
        EXPECT_EQ(st.st_uid, 0u);
      },
      o);
}

// A directory at the report's name (any app can make one in Download) does
// not block the save: the report gets a name with a random part instead,
// and that name is the answer. A link to a directory is replaced as any link.
TEST(DiagSave, DirectoryAtTheName) {
  TempDir root, elsewhere;
  const std::string dir = root.path;
  // One directory is empty and one holds a file, because an empty one could be removed without an
  // error. Both have to survive.
  std::filesystem::create_directories(dir + "/empty.txt");
  std::filesystem::create_directories(dir + "/full.txt");
  writeFileOrDie(dir + "/full.txt/inside", "kept");
  // If the link were followed, the report would land in the other directory, which is checked to
  // be empty at the end.
  ASSERT_EQ(::symlink(elsewhere.path.c_str(), (dir + "/link.txt").c_str()), 0);
  // The answer as a pattern: '#' stands for one lower-case hex digit.
  auto matches = [](const std::string& got, const std::string& pattern) {
    // Equal lengths are required first, so one index is valid for both strings.
    if (got.size() != pattern.size()) return false;
    for (size_t i = 0; i < got.size(); i++) {
      bool hex = (got[i] >= '0' && got[i] <= '9') || (got[i] >= 'a' && got[i] <= 'f');
      if (pattern[i] == '#' ? !hex : got[i] != pattern[i]) return false;
    }
    return true;
  };
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"empty.txt", "Download/empty-######.txt"},
      {"full.txt", "Download/full-######.txt"},
      {"link.txt", "Download/link.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [saved, err] = saveDiagTo({dir}, c.name, "report");
    ASSERT_FALSE(err) << err.msg();
    EXPECT_TRUE(matches(saved, c.want)) << saved;
    // The answer starts with "Download/" although the folder here is a temporary directory with
    // another name, so that prefix is cut off before the real path is built.
    std::string file = dir + "/" + saved.substr(std::string("Download/").size());
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFileOr(file), "report");
  }
  EXPECT_EQ(readFileOr(dir + "/full.txt/inside"), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/empty.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path));
  // The five entries are empty.txt, full.txt, the two reports with random parts in their names,
  // and link.txt, which counts once because the report took the link's place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 5)
      << "two directories and three reports, no temporary left";
}

}  // namespace
}  // namespace zelk

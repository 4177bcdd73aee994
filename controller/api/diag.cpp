/*
 * Collects the state of the phone into a map of named values, lays it out as one text report and
 * stores that in a download folder. diagnostics gathers the values and bounds the texts among
 * them; diagTextOf arranges them, adds a few live answers and bounds the whole. saveDiag stamps
 * the file name with local time, and saveDiagTo tries the folders in turn until one takes the
 * file. Most collecting steps turn a failure into an empty or partial text, so one broken tool
 * does not cost the rest of the report.
 */
#include "controller/api/diag.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "common/exec.h"
#include "common/gostr.h"
#include "controller/api/selftest.h"
#include "controller/api/status.h"
#include "controller/core/daemon_state.h"
#include "controller/core/numbers.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "controller/nodes/coreprobe.h"
#include "controller/steering/ai.h"
#include "controller/steering/ai_hosts.h"
#include "controller/steering/caps.h"
#include "controller/steering/gateways.h"
#include "controller/steering/netfilter_check.h"
#include "controller/steering/tg_status.h"
#include "controller/steering/uids.h"

namespace zelk {

namespace {

using std::chrono::milliseconds;

// Android's media_rw: the owner of files in the shared storage.
constexpr uid_t kMediaRW = 1023;
constexpr size_t kForeignChainNameMax = 40;
constexpr int kForeignChainLines = 30;
constexpr size_t kHostLines = 80;

// The error is dropped and whatever output came with it is used, so a failed command cannot end
// the collecting.
std::string runText(milliseconds limit, const std::string& prog, const std::vector<std::string>& args) {
  return run(limit, prog, args).value;
}

std::string iptText(const std::string& tool, const std::vector<std::string>& args) { return ipt(tool, args).value; }

// Without a line feed find returns npos, and substr then gives the whole text.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string versionOf(const std::string& prog) {
  auto [o, err] = run(milliseconds(10000), binPath(prog), {"version"});
  // The tool's own output is shown after the prefix, and the error value itself is not printed.
  if (err) return "ошибка: " + o;
  return firstLine(o);
}

std::string getprop(const std::string& name) { return runText(milliseconds(5000), "getprop", {name}); }

// The text filter keeps our own chains and also the jumps to them from built-in chains. Tool and
// table are put before each line because the -S output names neither.
std::string rulesText() {
  std::string out;
  for (const char* tool : {"iptables", "ip6tables"})
    for (const char* table : {"mangle", "nat", "filter"})
      for (const auto& line : split(iptText(tool, {"-t", table, "-S"}), "\n"))
        if (line.find("ZELK_") != std::string::npos) out += std::string(tool) + " -t " + table + " " + line + "\n";
  return out;
}

std::string hooksText() {
  std::string out = "mangle OUTPUT:\n" + hookOrder("iptables", "mangle", "OUTPUT");
  out += "\n\nmangle PREROUTING:\n" + hookOrder("iptables", "mangle", "PREROUTING");
  out += "\n\nmangle POSTROUTING:\n" + hookOrder("iptables", "mangle", "POSTROUTING");
  out += "\n\nnat OUTPUT:\n" + hookOrder("iptables", "nat", "OUTPUT");
  for (const auto& name : foreignHooks()) {
    // The name comes from another program's rule and becomes a command argument below, so it has
    // to pass this test first.
    if (!listableForeignChain(name)) continue;
    auto [listing, err] = ipt("iptables", {"-t", "mangle", "-S", name});
    if (err || listing.empty()) continue;
    std::vector<std::string> lines = split(listing, "\n");
    // 31 lines become the first 30 and a line with "…", while 30 stay whole.
    if (lines.size() > size_t(kForeignChainLines)) {
      lines.resize(kForeignChainLines);
      listing = join(lines, "\n") + "\n…";
    }
    out += "\n\nmangle " + name + ":\n" + listing;
  }
  return out;
}

std::string countersText() {
  const std::pair<const char*, const char*> chains[] = {{"mangle", "ZELK_OUT"}, {"mangle", "ZELK_APP"},
                                                        {"mangle", "ZELK_PRE"}, {"nat", "ZELK_AI"},
                                                        {"nat", "ZELK_AISEL"}, {"nat", "ZELK_DNS"}};
  std::vector<std::string> parts;
  // -x prints exact counts instead of rounded K or M figures, so two reports can be compared, and
  // -n avoids name lookups.
  for (const auto& [table, chain] : chains) parts.push_back(iptText("iptables", {"-t", table, "-L", chain, "-v", "-n", "-x"}));
  return join(parts, "\n");
}

std::string filterHooksText() {
  std::string out = iptText("iptables", {"-t", "filter", "-S", "OUTPUT"});
  // This chain need not exist; when listing it fails or gives nothing, its section is left out.
  auto [pel, err] = ipt("iptables", {"-t", "filter", "-S", "pelmask_out"});
  if (!err && !pel.empty()) out += "\n\npelmask_out:\n" + pel;
  return out;
}

std::string tgwsText() {
  std::vector<std::string> hits;
  for (const auto& line : split(tailFile(logFile("zelkctl.log"), 400), "\n"))
    if (line.find("[tgws]") != std::string::npos) hits.push_back(line);
  // Only the newest 30 hits stay: of 45, the first 15 are erased.
  if (hits.size() > 30) hits.erase(hits.begin(), hits.end() - 30);
  return join(hits, "\n") + "\n" + lastErrLines("tgws.log");
}

// Long lists such as apps and domains appear only as their sizes, which keeps the summary to one
// line. ai_node is quoted so that an empty value remains visible.
std::string settingsLine(const Settings& s) {
  return fmt::format(
      "mode={} apps={} proxy_mode={} ipv6={} quic={} dns={}/{} strategy={} ru={} net={} lan_proxy={} "
      "direct_cidrs={} dns_capture={} | ai={} ai_route={} ai_node={} ai_apps={} services={} extra={} fail_block={}",
      s.app_mode, s.apps.size(), s.proxy_mode, s.ipv6, goBool(s.block_quic), s.dns_remote, s.dns_direct,
      s.dns_strategy, goBool(s.bypass_ru), s.tunnel_net, goBool(s.lan_proxy), s.direct_cidrs.size(), s.dns_capture,
      goBool(s.ai_enabled), s.ai_route, goQuote(s.ai_node), s.ai_apps.size(), goList(s.ai_services),
      s.ai_domains.size(), goBool(s.ai_fail_block));
}

std::string two(int v) { return fmt::format("{:02d}", v); }

std::string gatewaysText() {
  GwState gws = loadGateways();
  std::string out;
  // Walking the groups instead of the map gives the report the order of aiGroups. A group without
  // a stored result is skipped.
  for (const AIGroup& g : aiGroups()) {
    auto it = gws.find(std::string(g.ID));
    if (it == gws.end()) continue;
    const GwEntry& e = it->second;
    struct tm t = localTm(time_t(e.Checked));
    // tm_mon counts from 0, so March is 2 and prints as 03.
    std::string when = two(t.tm_mon + 1) + "-" + two(t.tm_mday) + " " + two(t.tm_hour) + ":" + two(t.tm_min);
    // An empty IP marks a search that found no gateway, and the stored error is then shown in its
    // place.
    if (!e.IP.empty()) {
      out += fmt::format("{}: {} ({}, {} мс, {})", g.Title, e.IP, e.Source, e.RTT, when);
      if (e.Partial) out += " — только основной домен";
    } else {
      out += fmt::format("{}: {} ({})", g.Title, e.Error, when);
    }
    out += "\n";
  }
  return out.empty() ? "ещё не подбирались\n" : out;
}

std::string hostRoute(const std::string& route) {
  // The prefix with its space is 8 characters long, so "gateway X" gives "X".
  if (hasPrefix(route, "gateway ")) return "шлюз " + route.substr(8);
  if (route == "error") return "ОШИБКА: начало TLS не прочитано";
  if (route == "direct") return "НАПРЯМУЮ";
  return "обход (" + route + ")";
}

std::string hostsText() {
  std::string out;
  size_t n = 0;
  for (const AIHost& h : aiHostList()) {
    // n is compared before it grows, so 80 hosts are printed and the loop stops at the 81st.
    if (n++ == kHostLines) break;
    struct tm t = localTm(time_t(h.Last));
    out += fmt::format("{} — {}, соединений: {}, {}:{}\n", h.Host, hostRoute(h.Route), h.Count, two(t.tm_hour),
                       two(t.tm_min));
  }
  return out.empty() ? "пока нет данных\n" : out;
}

std::string aiAppsText(const Settings& s) {
  std::map<std::string, int> installed = packageUIDs();
  std::vector<std::string> parts;
  for (const auto& p : s.ai_apps) {
    // The settings may name packages this phone does not have; those are left out, and the others
    // get their UID in brackets.
    auto it = installed.find(p);
    if (it != installed.end()) parts.push_back(fmt::format("{}({})", p, it->second));
  }
  return join(parts, " ");
}

// A file that cannot be read gives an empty text, so a kernel without the setting just shows no
// value.
std::string readTrimmed(const std::string& path) {
  auto [t, err] = readFile(path);
  return err ? "" : trimSpace(t);
}

// Text of a map value ("" for values that are not text).
std::string textOf(const DiagMap& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

// "%v" of a value: texts as they are, lists in square brackets.
std::string valueOf(const DiagMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  const ojson& v = it->second;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::vector<std::string> items;
    // Elements that are not text go through dumpJSON, so ["a",10] becomes [a 10].
    for (const auto& e : v) items.push_back(e.is_string() ? e.get<std::string>() : dumpJSON(e));
    return "[" + join(items, " ") + "]";
  }
  return dumpJSON(v);
}

// A missing key or a value of another type counts as "нет", so a map without caps can still be
// reported.
const char* yesNo(const ojson& caps, const char* key) {
  auto it = caps.find(key);
  return it != caps.end() && it->is_boolean() && it->get<bool>() ? "да" : "нет";
}

// A label line and a text, ending with a line feed.
std::string block(const std::string& label, const std::string& text) {
  std::string out = label + "\n" + text;
  // back() needs a non-empty string, which the line feed after the label ensures. With an empty
  // text that line feed also ends the block, and no second one is added.
  if (out.back() != '\n') out += "\n";
  return out;
}

}  // namespace

bool listableForeignChain(const std::string& name) {
  // Our own chains are left out here because rulesText already lists them.
  if (name.empty() || hasPrefix(name, "ZELK_") || runeCount(name) > kForeignChainNameMax) return false;
  // Never an option: a name taken from another program's rule could
  // otherwise turn a listing into "-Z" (zero counters) or worse.
  return name[0] != '-' && name[0] != '!';
}

// The mark takes 3 bytes and its line feed 1, so max - 4 bytes remain for text; max must therefore
// be at least 4 whenever the text is longer than max. With 100 bytes and max 20, keepEnd searches
// for a line feed from byte 84 and keeps what follows it, at most 15 bytes. The other way searches
// back from byte 16 and keeps at most 16. If no line feed is found there, only the mark and its
// line feed remain.
std::string boundLines(const std::string& text, size_t max, bool keepEnd) {
  if (text.size() <= max) return text;
  const std::string mark = "…";
  if (keepEnd) {
    size_t from = text.size() - (max - mark.size() - 1);
    size_t nl = text.find('\n', from);
    std::string rest = nl == std::string::npos ? "" : text.substr(nl + 1);
    return mark + "\n" + rest;
  }
  size_t upto = max - mark.size() - 1;
  size_t nl = text.rfind('\n', upto);
  return (nl == std::string::npos ? "" : text.substr(0, nl)) + "\n" + mark;
}

DiagMap diagnostics() {
  Settings s = loadSettings();
  DiagMap m;
  m["version"] = std::string(kVersion);
  m["arch"] = "arm64";
  m["module_dir"] = modDir();
  m["data_dir"] = dataDir();
  m["caps"] = capsJSON(detectCaps());
  m["sing_box"] = versionOf("sing-box");
  m["xray"] = versionOf("xray");
  m["android"] = getprop("ro.build.version.release") + " (SDK " + getprop("ro.build.version.sdk") + ")";
  m["kernel"] = runText(milliseconds(5000), "uname", {"-r"});
  m["rules"] = rulesText();
  m["hooks"] = hooksText();
  m["counters"] = countersText();
  m["fwmark_accept"] = readTrimmed("/proc/sys/net/ipv4/tcp_fwmark_accept");
  m["route4"] = routeTable(false);
  m["route6"] = routeTable(true);
  m["ip_rule"] = runText(milliseconds(5000), "ip", {"rule", "show"});
  ojson users = ojson::array();
  for (int u : androidUsers()) users.push_back(u);
  m["users"] = users;
  m["state"] = stateToJSON(readState());
  m["log_qrlnctl"] = tailFile(logFile("zelkctl.log"), 40);
  m["log_singbox"] = tailFile(logFile("sing-box.log"), 40);
  m["log_xray"] = tailFile(logFile("xray.log"), 30);
  m["log_router"] = tailFile(logFile("router.log"), 60);
  m["log_tgws"] = tgwsText();
  json tg = tgInfo(s);
  if (tg.is_object()) tg.erase("link");  // the link carries the relay's secret
  // Stored as text, not as an object, so that the bounding loop below covers it and textOf can
  // read it.
  m["tg"] = dumpJSON(tg);
  m["filter_hooks"] = filterHooksText();
  m["router_sockets"] = routerSockets();
  m["settings"] = settingsLine(s);
  m["gateways"] = gatewaysText();
  m["ai_apps"] = aiAppsText(s);
  m["ai_hosts"] = hostsText();
  // This runs after every value is set. Logs grow at the end, so the "log_" keys keep their last
  // lines, while other texts keep their first. Lists and objects such as users, caps and state are
  // not cut.
  for (auto& [k, v] : m)
    if (v.is_string()) v = boundLines(v.get<std::string>(), kDiagValueMax, hasPrefix(k, "log_"));
  return m;
}

ojson diagJSON(const DiagMap& m) {
  ojson o = ojson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Most lines come from the map, but the foreign hooks and the core's answer are asked at this
// moment and may differ from the collected values. The map may lack keys: the helpers return an
// empty text, and caps and state are tested before use.
std::string diagTextOf(const DiagMap& m) {
  std::string out;
  // 1.
  out += "Версия: " + valueOf(m, "version") + " (" + valueOf(m, "arch") + ")\n";
  out += "Android: " + valueOf(m, "android") + "\n";
  out += "Ядро Linux: " + valueOf(m, "kernel") + "\n";
  out += "sing-box: " + valueOf(m, "sing_box") + "\n";
  out += "xray: " + valueOf(m, "xray") + "\n";
  // 2.
  ojson caps = m.count("caps") ? m.at("caps") : ojson::object();
  out += fmt::format("TPROXY IPv4: {}, IPv6: {}; NAT IPv6: {}; owner-match: {}; iptables-restore -w: {}\n",
                     yesNo(caps, "tproxy4"), yesNo(caps, "tproxy6"), yesNo(caps, "nat6"), yesNo(caps, "owner"),
                     yesNo(caps, "restore_wait"));
  // 3.
  out += "Пользователи Android: " + valueOf(m, "users") + "\n";
  out += "Настройки: " + valueOf(m, "settings") + "\n";
  out += "Состояние: " + (m.count("state") ? dumpJSON(m.at("state")) : std::string("null")) + "\n";
  // 4.
  out += "Другие модули перехвата: " + goList(foreignHooks()) + "\n";
  out += "tcp_fwmark_accept: " + valueOf(m, "fwmark_accept") + "\n";
  // 5.
  if (getStatus().running) {
    // The map holds only a summary line of the settings, so the full ones are loaded again for the
    // probe.
    Settings s = loadSettings();
    // The steady clock keeps the measured time right even if the phone's time is set meanwhile.
    auto t0 = std::chrono::steady_clock::now();
    Error err = coreResponds(s);
    auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (err)
      out += "sing-box сейчас: НЕ ОТВЕЧАЕТ (" + err.msg() + ")\n";
    else
      out += fmt::format("sing-box сейчас: отвечает, {} мс\n", ms);
    // An empty answer means that no current node is known, and the line is left out.
    if (std::string now = clashNow("proxy", s); !now.empty()) out += "Узел сейчас: " + now + "\n";
  }
  // 6.
  out += "\n--- ИИ ---\n";
  out += "Приложения ИИ (установлены): " + valueOf(m, "ai_apps") + "\n";
  out += block("Шлюзы:", textOf(m, "gateways"));
  out += block("Домены приложений ИИ:", textOf(m, "ai_hosts"));
  out += block("Соединения с роутером сейчас:", textOf(m, "router_sockets"));
  // 7.
  out += "\n" + block("--- Telegram WS ---", textOf(m, "tg") + "\n" + textOf(m, "log_tgws"));
  // 8.
  out += "\n" + block("--- журнал службы ---", textOf(m, "log_qrlnctl"));
  out += "\n" + block("--- SNI-роутер (ИИ) ---", textOf(m, "log_router"));
  out += "\n" + block("--- sing-box ---", textOf(m, "log_singbox"));
  out += "\n" + block("--- xray ---", textOf(m, "log_xray"));
  // 9.
  out += "\n" + block("--- порядок хуков ---", textOf(m, "hooks"));
  out += "\n" + block("filter OUTPUT:", textOf(m, "filter_hooks"));
  out += "\n" + block("--- счётчики ---", textOf(m, "counters"));
  out += fmt::format("\nroute table {}: {}\n", routeTable4, textOf(m, "route4"));
  out += fmt::format("route table {}: {}\n", routeTable6, textOf(m, "route6"));
  // 10.
  out += "\n" + block("ip rule:", textOf(m, "ip_rule"));
  out += "\n" + block("Правила Zelkarn:", textOf(m, "rules"));
  // Eight values at the 512 KiB limit already make 4 MiB, so the whole needs its own bound.
  // Cutting at the end keeps the versions and settings at the top and gives up the rules and
  // routes first.
  return boundLines(out, kDiagReportMax, false);
}

std::string diagText() { return diagTextOf(diagnostics()); }

namespace {

constexpr int kDirNameRetries = 4;

// name with "-" and six random hexadecimal characters before its ".txt".
std::string randomizedName(const std::string& name) {
  std::string tag = "-" + randHex(3);
  // The tag goes before the extension so that the file still opens as text: "a.txt" becomes, for
  // example, "a-0f1e2d.txt".
  if (hasSuffix(name, ".txt")) return name.substr(0, name.size() - 4) + tag + ".txt";
  return name + tag;
}

// Renames tmp to dir/name, replacing a file or link there. When a directory
// holds the name (any app may make one), a few unpredictable names are
// tried instead; name is left as the one used.
Error renameOverFile(const std::string& tmp, const std::string& dir, std::string& name) {
  // Each retry starts from this copy, so that tags do not pile up in the name.
  const std::string base = name;
  for (int attempt = 0;; attempt++) {
    std::string final = dir + "/" + name;
    if (::rename(tmp.c_str(), final.c_str()) == 0) return {};
    // errno is saved at once, because later calls may overwrite it.
    int e = errno;
    bool dirThere = e == EISDIR || e == EEXIST || e == ENOTEMPTY;
    // Attempts run from 0 to 4, so the plain name is followed by up to four random ones. An error
    // that has nothing to do with a directory at the name ends the loop at once.
    if (!dirThere || attempt == kDirNameRetries) return pathError("rename", final, e);
    name = randomizedName(base);
  }
}

}  // namespace

// Each folder gets a complete attempt: temporary file, rights, content, owner, close, rename. A
// failure is remembered and the next folder is tried, so an error is returned only when none
// worked.
Result<std::string> saveDiagTo(const std::vector<std::string>& folders, const std::string& name,
                               const std::string& report) {
  Error writeErr;
  for (const auto& dir : folders) {
    struct stat st {};
    // stat follows links, so a folder reached through a symbolic link is accepted. Missing folders
    // are skipped without recording an error.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string final = dir + "/" + name;
    // A fresh file under a name of our own, then renamed over the final name:
    // a link planted there is replaced, never followed.
    std::string tmp;
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; i++) {
      // The temporary file lies in the target folder because rename cannot cross file systems. The
      // rename then puts the finished report in place in one step, so no reader finds half of it
      // under the final name.
      tmp = fmt::format("{}/.{}.{}.{}", dir, name, ::getpid(), i);
      // O_CREAT with O_EXCL fails if anything has this name, even a dangling link, so an existing
      // file is not opened or truncated here.
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      // Only a taken name is worth another number; errors such as a read-only folder would repeat
      // 100 times.
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      writeErr = pathError("open", final, errno);
      continue;
    }
    Error err;
    // The umask can remove bits from the mode given to open, so the mode is set again explicitly.
    if (::fchmod(fd, 0644) != 0) err = pathError("chmod", final, errno);
    for (size_t off = 0; !err && off < report.size();) {
      // write may take only part of the data, so off advances by what was taken and the loop goes
      // on from there. An interrupted call is repeated with off unchanged.
      ssize_t w = ::write(fd, report.data() + off, report.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = pathError("write", final, errno);
        break;
      }
      off += size_t(w);
    }
    if (!err) {
      // Only an interruption is retried. Any other failure to change the owner is ignored, since
      // the report is complete without it.
      while (::fchown(fd, kMediaRW, kMediaRW) != 0 && errno == EINTR) {
      }
    }
    // Some file systems report a failed write only on close, so this is checked before the rename;
    // a damaged report must not replace an earlier one.
    if (::close(fd) != 0 && !err) err = pathError("close", final, errno);
    std::string saved = name;
    if (!err) err = renameOverFile(tmp, dir, saved);
    if (err) {
      ::unlink(tmp.c_str());
      writeErr = err;
      continue;
    }
    // saved may differ from name after a clash with a directory, so the caller has to show this
    // text and not the name it asked for.
    return {"Download/" + saved, {}};
  }
  // The last write error goes before the "not found" message, which is thus kept for the case that
  // no folder existed.
  if (writeErr) return {"", writeErr};
  return {"", Error("папка Download не найдена")};
}

Result<std::string> saveDiag() {
  // The report is built first and can take a while, so the time in the name is that of saving.
  std::string report = diagText();
  struct tm t = localTm(std::time(nullptr));
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give 2024-01. Padded fields in this
  // order make the names sort by time.
  std::string name = fmt::format("Zelkarn-diag-{:04d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}.txt", t.tm_year + 1900,
                                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return saveDiagTo({"/sdcard/Download", "/storage/emulated/0/Download", "/data/media/0/Download"}, name, report);
}

}  // namespace zelk

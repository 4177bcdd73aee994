/*
 * Keeps one JSON document about the controller, its core and the neighbouring services up to date,
 * and broadcasts it when its content changes. One thread runs loop(), which calls compute() and
 * then waits for a kick or the end of the poll interval; another runs watchFiles(), which turns
 * inotify events into eventKick() and so folds a burst into one kick(). compute() runs commands,
 * reads files, passes their text to the free functions and publishes the result under mu_, where
 * currentDoc() and eventBytes() copy it. sigMu_ guards the wake-up flags and evMu_ the burst flag.
 * The core, ping and hook caches have no lock, so compute() must not run on two threads at once.
 */
#include "bridge/state.h"

#include <curl/curl.h>
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <map>
#include <memory>
#include <thread>

#include "bridge/appinfo.h"
#include "bridge/config.h"
#include "bridge/log.h"
#include "bridge/protocol.h"
#include "bridge/runcmd.h"
#include "bridge/server.h"
#include "common/fsutil.h"
#include "common/gostr.h"
#include "common/rawjson.h"

namespace zelk::bridge {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Accepts an optional sign and decimal digits, nothing else: no spaces, no bare sign. On failure
// out keeps its old value. Example: "-12" skips the sign, collects 12 and stores -12.
bool parseInt(std::string_view s, int64_t& out) {
  // Text of at most 18 characters holds at most 18 digits, which fits in int64_t, so the
  // multiplication below cannot overflow.
  if (s.empty() || s.size() > 18) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  int64_t v = 0;
  for (size_t k = i; k < s.size(); k++) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  out = s[0] == '-' ? -v : v;
  return true;
}

// Splits on runs of whitespace, so leading, trailing and doubled blanks give no empty fields. The
// views point into line: the caller must keep that text alive while it uses them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> f;
  while (!line.empty()) {
    size_t b = line.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) break;
    line.remove_prefix(b);
    size_t e = line.find_first_of(" \t\r\n\v\f");
    f.push_back(line.substr(0, e));
    if (e == std::string_view::npos) break;
    line.remove_prefix(e);
  }
  return f;
}

int64_t unixNow() { return unixSeconds(std::chrono::system_clock::now()); }

// Percent-encodes byte by byte, so a node name stays one segment of the URL path: "a b/c" becomes
// "a%20b%2Fc". UTF-8 letters come out as one escape per byte.
std::string pathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would make c >> 4 a negative index into hex.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' ||
                c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// libcurl's write callback; ud is the std::string given as CURLOPT_WRITEDATA. Returning a count
// other than the one offered makes libcurl fail the transfer, which clashNow() sees as a result
// other than CURLE_OK.
size_t curlWrite(char* p, size_t sz, size_t n, void* ud) {
  auto* body = static_cast<std::string*>(ud);
  size_t len = sz * n;
  if (body->size() + len > (1u << 20)) return 0;  // over 1 MiB: abort
  body->append(p, len);
  return len;
}

}  // namespace

// ---- pure pieces ----

ojson coreToJSON(const CoreStatus& c) {
  // The first six members are present in every status; mode, error and warning appear when they
  // hold text, so a reader must accept their absence.
  ojson o = ojson::object();
  o["running"] = c.running;
  o["tunnel_on"] = c.tunnelOn;
  o["tunnel_live"] = c.tunnelLive;
  o["phase"] = c.phase;
  o["active_name"] = c.activeName;
  o["node_name"] = c.nodeName;
  if (!c.mode.empty()) o["mode"] = c.mode;
  if (!c.error.empty()) o["error"] = c.error;
  if (!c.warning.empty()) o["warning"] = c.warning;
  return o;
}

// Works on the last JSON line of the output, so other text before it does no harm. That line must
// be an object with "ok" true and a "data" member, and the status must have a boolean "running";
// otherwise the result is nullopt and compute() falls back to a remembered status.
std::optional<CoreStatus> parseTick(std::string_view out) {
  auto line = lastJSONLine(out);
  if (!line) return std::nullopt;
  auto [env, err] = parseJSON(*line);
  if (err || !env.is_object()) return std::nullopt;
  auto okIt = env.find("ok");
  if (okIt != env.end() && !okIt->is_boolean() && !okIt->is_null()) return std::nullopt;
  if (okIt == env.end() || !okIt->is_boolean() || !okIt->get<bool>()) return std::nullopt;
  auto dataRaw = rawjson::member(*line, "data");
  if (!dataRaw || dataRaw->empty()) return std::nullopt;
  std::string_view statusRaw = *dataRaw;
  // The status may sit in data itself or one level down in "s". A raw value of two characters or
  // fewer, such as {}, counts as empty and leaves data as the source.
  if (auto sRaw = rawjson::member(*dataRaw, "s"); sRaw && sRaw->size() > 2) statusRaw = *sRaw;
  auto [st, err2] = parseJSON(statusRaw);
  if (err2 || !st.is_object()) return std::nullopt;
  auto run = st.find("running");
  if (run == st.end() || !run->is_boolean()) return std::nullopt;
  CoreStatus c;
  c.running = run->get<bool>();
  getBool(st, "tunnel_live", c.tunnelLive);
  // Seeded before "tunnel_on" is read, so tunnel_live serves as the default. Swapping these two
  // lines would overwrite an explicit "tunnel_on".
  c.tunnelOn = c.tunnelLive;
  getBool(st, "tunnel_on", c.tunnelOn);
  getString(st, "phase", c.phase);
  getString(st, "active_name", c.activeName);
  getString(st, "node_name", c.nodeName);
  getString(st, "mode", c.mode);
  getString(st, "error", c.error);
  getString(st, "warning", c.warning);
  return c;
}

// The limit is exclusive: after a failed tick a status 119 s old is still shown as stale, one of
// exactly 120 s is not. lastAge has no meaning without a remembered status, hence the haveLast
// test before it.
CoreChoice chooseCore(bool tickOK, bool haveLast, Clock::duration lastAge) {
  if (tickOK) return CoreChoice::Fresh;
  if (haveLast && lastAge < 120s) return CoreChoice::Stale;
  return CoreChoice::None;
}

std::chrono::nanoseconds pollInterval(int subscribers, bool screenOn, std::chrono::nanoseconds pollOn,
                                      std::chrono::nanoseconds pollOff) {
  // Zero is a signal to loop(), not a period: it then waits without a timeout until a kick or
  // cadence change.
  if (subscribers == 0) return std::chrono::nanoseconds(0);
  return screenOn ? pollOn : pollOff;
}

// Counts table rows whose flags column is 0x2, a completed entry, and whose device name in the
// sixth column starts with one of the prefixes. An unresolved neighbour has other flags and is
// left out.
int countTetherClients(std::string_view arp) {
  static const char* prefixes[] = {"wlan", "swlan", "ap", "rndis", "usb", "ncm", "bt-pan", "p2p"};
  int n = 0;
  bool first = true;
  for (const auto& line : split(arp, "\n")) {
    // The first line of the table holds the column titles.
    if (first) {
      first = false;
      continue;
    }
    auto f = fields(line);
    if (f.size() < 6 || f[2] != "0x2") continue;
    for (const char* p : prefixes) {
      if (hasPrefix(f[5], p)) {
        n++;
        // One match is enough; without the break a device name that fits two prefixes would be
        // counted twice.
        break;
      }
    }
  }
  return n;
}

// The rule has to end where its line ends, so a rule jumping to a longer chain name such as
// ZAPRET2_OUT2 does not match. The search moves on by one character after each rejected hit.
bool hasZapretAnchor(std::string_view listing) {
  static constexpr std::string_view kHook = "-A OUTPUT -j ZAPRET2_OUT";
  for (size_t pos = listing.find(kHook); pos != std::string_view::npos; pos = listing.find(kHook, pos + 1)) {
    bool lineStart = pos == 0 || listing[pos - 1] == '\n';
    bool lineEnd = pos + kHook.size() < listing.size() && listing[pos + kHook.size()] == '\n';
    if (lineStart && lineEnd) return true;
  }
  // Covers a listing whose last line has no newline, which the lineEnd test in the loop rejects.
  return hasSuffix(trimSpaceView(listing), kHook);
}

// Each switch starts on and is turned off by a trimmed line of exactly "name=0". A missing file, a
// missing line or any other value leaves it on, and a later "wd=1" does not undo an earlier
// "wd=0".
Components parseComponents(const std::optional<std::string>& text) {
  Components c;
  if (!text) return c;
  for (const auto& line : split(*text, "\n")) {
    std::string_view t = trimSpaceView(line);
    if (t == "wd=0") c.wd = false;
    if (t == "z2=0") c.z2 = false;
    if (t == "ai=0") c.ai = false;
    if (t == "tg=0") c.tg = false;
    if (t == "hs=0") c.hs = false;
  }
  return c;
}

bool autostartOn(std::string_view ini) {
  for (const auto& line : split(ini, "\n"))
    if (hasPrefix(trimSpaceView(line), "autostart=1")) return true;
  return false;
}

int64_t statStartTicks(std::string_view stat) {
  // The process name stands in parentheses and may itself contain blanks or ")". Starting after
  // the last ")" keeps the field positions fixed: f[0] is the third field of the stat line, so
  // f[19] is the 22nd, the start time.
  size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return -1;
  auto f = fields(stat.substr(paren + 1));
  int64_t v = 0;
  if (f.size() < 20 || !parseInt(f[19], v)) return -1;
  return v;
}

// The name alone is not enough, since another program may run its own sing-box or xray; the
// executable path ties the process to this module.
bool isModuleCore(std::string_view comm, std::string_view exe) {
  return (comm == "sing-box" || comm == "xray") && exe.find("Zelkarn") != std::string_view::npos;
}

bool cachedCoreStillValid(std::string_view comm, std::string_view exe, int64_t startTicks, int64_t cachedTicks) {
  // The test for startTicks >= 0 keeps an unreadable stat (-1) from matching a cached -1.
  return isModuleCore(comm, exe) && startTicks >= 0 && startTicks == cachedTicks;
}

// Reads the API address and secret from the core's own configuration, then follows the "now"
// member of each group until it reaches an entry that is not a group. Example: proxy -> auto ->
// node1 takes three requests and gives the tag "node1". If a step fails, tag keeps the last name
// reached and delay stays empty; if "proxy" itself is the end, tag stays unset.
ClashNow clashNow(const std::string& singboxPath) {
  ClashNow r;
  auto text = readSmallFile(singboxPath, 16u << 20);
  if (!text) return r;
  auto [doc, err] = parseJSON(*text);
  if (err || !doc.is_object()) return r;
  std::string addr, secret;
  auto exp = doc.find("experimental");
  if (exp != doc.end() && exp->is_object()) {
    auto api = exp->find("clash_api");
    if (api != exp->end() && api->is_object()) {
      getString(*api, "external_controller", addr);
      getString(*api, "secret", secret);
    }
  }
  if (addr.empty()) return r;
  static std::once_flag curlInit;
  // libcurl's global setup should happen once, before the first handle is made; call_once also
  // holds for callers on several threads.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return r;
  curl_slist* hdrs = nullptr;
  if (!secret.empty()) hdrs = curl_slist_append(hdrs, ("Authorization: Bearer " + secret).c_str());
  std::string name = "proxy";
  bool ok = false;
  // The bound ends a walk through groups that refer to each other. If the fourth answer is still a
  // group, its "now" becomes the tag, without a delay.
  for (int i = 0; i < 4; i++) {
    std::string body;
    std::string url = "http://" + addr + "/proxies/" + pathEscape(name);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // An empty proxy string also overrides proxy environment variables, so the request goes
    // straight to the control API.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 1500L);
    // Keeps libcurl from using signals for timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curlWrite);
    // body is new in each pass, so the handle must be given its address again before each request.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // Failures leave the loop with break, not return, so that the header list and the handle are
    // freed below.
    if (curl_easy_perform(h) != CURLE_OK) break;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) break;
    auto [v, perr] = parseJSON(body);
    if (perr || !v.is_object()) break;
    std::string type, now;
    getString(v, "type", type);
    getString(v, "now", now);
    if (type == "URLTest" || type == "Fallback" || type == "Selector") {
      if (now.empty()) break;
      name = now;
      continue;
    }
    ok = true;
    auto hist = v.find("history");
    if (hist != v.end() && hist->is_array() && !hist->empty()) {
      // The last history entry supplies the delay; a value of 0 or less is treated as no
      // measurement.
      int64_t d = 0;
      if (getInt(hist->back(), "delay", d) && d > 0) r.delay = d;
    }
    break;
  }
  if (!ok) r.delay.reset();
  if (name != "proxy") r.tag = name;
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return r;
}

// ---- the engine ----

StateEngine::StateEngine(Server& s) : s_(s) {}
StateEngine::~StateEngine() = default;

// Both threads are detached and use this, and nothing here stops or joins them. The engine and its
// Server must therefore outlive them.
void StateEngine::start() {
  std::thread([this] { loop(); }).detach();
  std::thread([this] { watchFiles(); }).detach();
}

// The flag keeps the request until loop() looks, so a kick during compute() is not lost; several
// kicks before that look lead to one more computation.
void StateEngine::kick() {
  std::lock_guard lk(sigMu_);
  kickPending_ = true;
  sigCv_.notify_all();
}

// Makes loop() read the interval again without recomputing. Needed when the audience changes,
// above all from none to some, because the wait without subscribers has no timeout.
void StateEngine::cadenceChanged() {
  std::lock_guard lk(sigMu_);
  cadPending_ = true;
  sigCv_.notify_all();
}

void StateEngine::kickSoon() {
  for (auto d : {std::chrono::milliseconds(1200), std::chrono::milliseconds(4000)}) {
    auto t = std::make_shared<asio::steady_timer>(s_.ioc, d);
    // The handler holds the shared_ptr to its own timer. Without that copy the timer would be
    // destroyed at the end of this pass, which cancels the wait.
    t->async_wait([this, t](const boost::system::error_code& ec) {
      if (!ec) kick();
    });
  }
}

void StateEngine::eventKick() {
  std::lock_guard lk(evMu_);
  // A timer is already running and its kick will cover this event too. Later events do not extend
  // the 300 ms, so a steady stream of them cannot put the kick off.
  if (evPending_) return;
  evPending_ = true;
  auto t = std::make_shared<asio::steady_timer>(s_.ioc, 300ms);
  t->async_wait([this, t](const boost::system::error_code&) {
    {
      std::lock_guard lk2(evMu_);
      // Cleared before kick(), so an event that arrives from here on arms a new timer. It is
      // cleared on an error as well; otherwise one failed wait would block later file events.
      evPending_ = false;
    }
    kick();
  });
}

std::chrono::nanoseconds StateEngine::interval() {
  auto a = s_.stateAudience();
  return pollInterval(a.count, a.screenOn, s_.cfg.pollOn, s_.cfg.pollOff);
}

std::optional<StateEngine::Doc> StateEngine::currentDoc() {
  std::lock_guard lk(mu_);
  // An empty cur_ means that no computation has finished yet.
  if (cur_.empty()) return std::nullopt;
  return Doc{cur_, at_};
}

// Wraps the present document as an event line with its existing seq; asking for it does not count
// as a change.
std::optional<std::string> StateEngine::eventBytes() {
  std::lock_guard lk(mu_);
  if (cur_.empty()) return std::nullopt;
  return eventLine("state", cur_);
}

// Computes once at the start, then once per kick or elapsed interval, with starts at least a
// second apart. The inner loop leaves on a kick or a timeout; a mere cadence change goes round
// again with a new interval.
void StateEngine::loop() {
  for (;;) {
    compute();
    for (;;) {
      // Read before sigMu_ is taken. If the audience changes in between, cadPending_ is already
      // set when the wait checks its predicate, so the old interval is not slept through.
      auto iv = interval();
      std::unique_lock lk(sigMu_);
      auto pred = [this] { return kickPending_ || cadPending_; };
      bool signalled;
      if (iv > std::chrono::nanoseconds(0)) {
        signalled = sigCv_.wait_for(lk, iv, pred);
      } else {
        sigCv_.wait(lk, pred);
        signalled = true;
      }
      if (signalled && cadPending_) {
        cadPending_ = false;
        // When both flags are set the kick wins, and the computation is not delayed by another
        // wait.
        if (!kickPending_) continue;
      }
      kickPending_ = false;
      break;
    }
    // lastRun_ is the start of the last computation, not its end. If that took 0.3 s and a kick
    // was waiting, the sleep is about 0.7 s; after one of a second or more there is none.
    auto since = Clock::now() - lastRun_;
    if (since < 1s) {
      std::this_thread::sleep_for(1s - since);
      std::lock_guard lk(sigMu_);
      // Kicks that came during the sleep are answered by the compute() that follows at once, so
      // they must not cause a second one.
      kickPending_ = false;
    }
  }
}

// Gives the Unix second at which the module's core started, or nullopt. The cached pid is tried
// first; the scan of /proc runs when there is none or it no longer fits.
std::optional<int64_t> StateEngine::coreSince() {
  auto now = std::chrono::system_clock::now();
  if (corePid_ > 0) {
    // The cached time holds only while the pid is still that core: a short
    // child of the module can reuse the pid.
    std::string base = "/proc/" + std::to_string(corePid_);
    std::string comm = readTrim(base + "/comm");
    char exe[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    auto stat = readSmallFile(base + "/stat");
    if (n > 0 && stat &&
        cachedCoreStillValid(comm, std::string_view(exe, size_t(n)), statStartTicks(*stat), coreStartTicks_))
      return coreSince_;
    corePid_ = 0;
  }
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  int bestPid = 0;
  int64_t best = -1;
  while (dirent* e = ::readdir(d)) {
    int64_t pid = 0;
    // Process directories have numeric names; the other entries of /proc fail the parse.
    if (!parseInt(e->d_name, pid) || pid <= 0) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string comm = readTrim(base + "/comm");
    // A cheap filter by name before the link and stat are read for the few candidates.
    if (comm != "sing-box" && comm != "xray") continue;
    char exe[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0 || !isModuleCore(comm, std::string_view(exe, size_t(n)))) continue;
    auto stat = readSmallFile(base + "/stat");
    if (!stat) continue;
    int64_t st = statStartTicks(*stat);
    if (st < 0) continue;
    // With several matching processes the one with the lowest start tick, the oldest, is taken.
    if (best < 0 || st < best) {
      best = st;
      bestPid = int(pid);
    }
  }
  ::closedir(d);
  if (best < 0) return std::nullopt;
  std::string up = readTrim("/proc/uptime");
  auto f = fields(up);
  if (f.empty()) return std::nullopt;
  std::string whole(f[0].substr(0, f[0].find('.')));
  int64_t upSec = 0;
  if (!parseInt(whole, upSec)) return std::nullopt;
  corePid_ = bestPid;
  coreStartTicks_ = best;
  // Boot time is now minus uptime, and ticks count from boot at 100 per second. Example: now
  // 1000000, uptime 5000 s and start tick 120000 give 1000000 + 1200 - 5000 = 996200. Uptime loses
  // its fraction, so the result is accurate to about a second; caching it stops it from flickering
  // between two values and causing false changes.
  coreSince_ = unixSeconds(now) + best / 100 - upSec;
  return coreSince_;
}

// Collects each section into doc, compares the whole with the previous content, then publishes. It
// blocks on child processes, HTTP and file reads, for up to several seconds, so it belongs on the
// engine's thread and not on an I/O thread.
void StateEngine::compute() {
  const Config& c = s_.cfg;
  auto now = Clock::now();
  lastRun_ = now;
  ojson doc = ojson::object();
  doc["v"] = 1;
  // seq and now stay 0 until the comparison is done; with real values the content would differ on
  // each run and each run would send an event.
  doc["seq"] = 0;
  doc["now"] = 0;

  // Controller status.
  RunResult tr = runCmd(8s, std::nullopt, c.modDir + "/bin/zelkctl", {"api", tickRequestB64()});
  std::optional<CoreStatus> fresh = parseTick(tr.out);
  std::optional<CoreStatus> core;
  bool stale = false;
  // The age is measured from the start of this computation to the start of the last one with a
  // good tick; the time the commands take is not in it.
  switch (chooseCore(fresh.has_value(), lastCore_.has_value(), now - lastCoreAt_)) {
    case CoreChoice::Fresh:
      core = fresh;
      lastCore_ = fresh;
      lastCoreAt_ = now;
      break;
    case CoreChoice::Stale:
      core = lastCore_;
      stale = true;
      break;
    case CoreChoice::None:
      break;
  }
  doc["core"] = core ? coreToJSON(*core) : ojson(nullptr);
  // Reports the tick of this run, even when core shows a remembered status: a stale document has
  // core_ok false and core_stale true.
  doc["core_ok"] = fresh.has_value();
  doc["core_stale"] = stale;
  if (core && core->running) {
    auto since = coreSince();
    // The node and delay are asked for at most about every 15 s, however often kicks arrive. A
    // failed walk is kept for that time as well, since pingAt_ moves on either way.
    if (!pinged_ || now - pingAt_ > 15s) {
      ClashNow cn = clashNow(c.dataDir + "/run/sing-box.json");
      pingTag_ = cn.tag;
      pingMs_ = cn.delay;
      pingAt_ = now;
      pinged_ = true;
    }
    doc["node_tag"] = pingTag_ ? ojson(*pingTag_) : ojson(nullptr);
    doc["ping_ms"] = pingMs_ ? ojson(*pingMs_) : ojson(nullptr);
    doc["since"] = since && *since > 0 ? ojson(*since) : ojson(nullptr);
  } else {
    // Drops both caches when no running core is known, so a restarted core is looked up and pinged
    // in the next run instead of showing old values.
    corePid_ = 0;
    pinged_ = false;
    doc["node_tag"] = nullptr;
    doc["ping_ms"] = nullptr;
    doc["since"] = nullptr;
  }
  // zapret2.
  {
    std::string pidText = readTrim(c.z2State + "/nfqws2.pid");
    int64_t pid = 0;
    bool alive = false;
    // The text must be a positive number before it becomes part of a /proc path. The command line
    // is checked too, since a leftover pid file may name a pid that now belongs to another
    // process.
    if (parseInt(pidText, pid) && pid >= 1) {
      auto cmdline = readSmallFile("/proc/" + pidText + "/cmdline");
      alive = cmdline && cmdline->find("nfqws2") != std::string::npos;
    }
    // Listing the rules starts a process, so the answer is kept for 60 s and renewed early when
    // the pid text changes.
    if (!anchorListed_ || pidText != z2pid_ || now - anchorAt_ > 60s) {
      RunResult ir = runCmd(4s, std::nullopt, "iptables", {"-w", "2", "-t", "mangle", "-S", "OUTPUT"});
      // After a failed listing the old answer and its time stay as they are, so the next run tries
      // again.
      if (ir.code == 0) {
        anchor_ = hasZapretAnchor(ir.out);
        anchorAt_ = now;
        z2pid_ = pidText;
        anchorListed_ = true;
      }
    }
    ojson z2 = ojson::object();
    z2["on"] = alive || anchor_;
    // Process and hook should come and go together. With only one of them present, "on" is true
    // and so is "degraded"; with both or neither, "degraded" is false.
    z2["degraded"] = alive != anchor_;
    z2["vpn_paused"] = fileExists(c.z2Panel + "/vpn.paused");
    auto ini = readSmallFile(c.modDir + "/zapret2/runtime.ini");
    z2["autostart"] = ini && autostartOn(*ini);
    doc["z2"] = z2;
  }
  // Hotspot.
  {
    std::string dir = c.dataDir + "/hotspot";
    ojson hs = ojson::object();
    bool active = fileExists(dir + "/active");
    hs["enabled"] = readTrim(dir + "/enabled") == "1";
    hs["active"] = active;
    int clients = 0;
    // Neighbour entries count as hotspot clients only while the hotspot is active; otherwise wlan
    // neighbours of an ordinary connection would show up here.
    if (active) {
      auto arp = readSmallFile("/proc/net/arp");
      clients = arp ? countTetherClients(*arp) : 0;
    }
    hs["clients"] = clients;
    doc["hs"] = hs;
  }
  // wendlar.
  {
    ojson wd = ojson::object();
    wd["enabled"] = readTrim(c.wdDir + "/enabled") == "1";
    wd["active"] = fileExists(c.wdDir + "/active");
    std::string st = readTrim(c.wdDir + "/state");
    std::string mode = readTrim(c.wdDir + "/mode");
    wd["state"] = st.empty() ? "unknown" : st;
    wd["mode"] = mode.empty() ? "auto" : mode;
    wd["direct_apps"] = countLines(c.wdDir + "/exclude_apps.list");
    doc["wd"] = wd;
  }
  // zez.
  {
    std::string dir = c.dataDir + "/zez";
    ojson zez = ojson::object();
    zez["enabled"] = readTrim(dir + "/enabled") == "1";
    std::string pidText = readTrim(dir + "/pid");
    int64_t pid = 0;
    zez["running"] = !pidText.empty() && parseInt(pidText, pid) && fileExists("/proc/" + pidText);
    doc["zez"] = zez;
  }
  // Component switches.
  {
    Components cs = parseComponents(readSmallFile(c.dataDir + "/components"));
    doc["components"] = ojson{{"wd", cs.wd}, {"z2", cs.z2}, {"ai", cs.ai}, {"tg", cs.tg}, {"hs", cs.hs}};
  }
  // The module.
  {
    ModuleVersion mv = moduleVersion(c.modDir);
    ojson m = ojson::object();
    m["version"] = mv.version;
    m["code"] = mv.code;
    m["bridge"] = kBridgeVersion;
    doc["module"] = m;
  }

  // Taken while seq and now are still 0, so the key stands for the content alone.
  std::string key = dumpJSON(doc);
  bool changed = false;
  std::string line;
  {
    std::lock_guard lk(mu_);
    if (cur_.empty() || key != key_) {
      changed = true;
      seq_++;
      key_ = key;
    }
    // Without a change seq stays the same but now and at_ still advance, so a reader of
    // currentDoc() can tell how fresh the document is.
    doc["seq"] = seq_;
    doc["now"] = unixNow();
    cur_ = dumpJSON(doc);
    at_ = Clock::now();
    if (changed) line = eventLine("state", cur_);
  }
  // Sent after mu_ is released, so the fan-out to clients does not hold up readers of the document
  // or nest the server's locks inside this one.
  if (changed) s_.broadcast("state", line);
}

// Watches directories rather than files, so files that are replaced by rename or do not exist yet
// are noticed. Directories that are missing are tried again every 30 s. If inotify cannot be set
// up or read, the thread ends and polling and other kicks remain.
void StateEngine::watchFiles() {
  const Config& c = s_.cfg;
  struct Spec {
    std::string dir;
    std::vector<std::string> names;
  };
  const std::vector<Spec> specs = {
      {c.dataDir + "/run", {"state.json", "daemon.pid", "settings.json"}},
      {c.dataDir, {"components", "settings.json", "state.json"}},
      {c.wdDir, {"active", "state", "enabled", "mode", "exclude_apps.list", "force"}},
      {c.z2State, {"nfqws2.pid"}},
      {c.z2Panel, {"vpn.paused"}},
      {c.dataDir + "/hotspot", {"active", "enabled"}},
      {c.dataDir + "/zez", {"enabled", "pid"}},
      {c.modDir + "/zapret2", {"runtime.ini"}},
  };
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    logf("inotify: {} (file events off, polling only)", sysError("inotify_init1", errno));
    return;
  }
  std::map<int, std::vector<size_t>> byWd;  // watch -> specs (one thread: no lock needed)
  std::vector<bool> watched(specs.size(), false);
  const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVE_SELF;
  auto rewatch = [&] {
    for (size_t i = 0; i < specs.size(); i++) {
      if (watched[i]) continue;
      // inotify returns the same descriptor when two paths lead to the same directory, which is
      // why byWd keeps a list of specs per watch.
      int wd = ::inotify_add_watch(fd, specs[i].dir.c_str(), mask | IN_ONLYDIR);
      if (wd < 0) continue;
      byWd[wd].push_back(i);
      watched[i] = true;
    }
  };
  // Marks the directories of a dead watch as unwatched so that the next rewatch() tries their
  // paths again. An unknown descriptor is ignored.
  auto forget = [&](int wd) {
    auto it = byWd.find(wd);
    if (it == byWd.end()) return;
    for (size_t i : it->second) watched[i] = false;
    byWd.erase(it);
  };
  rewatch();
  auto nextRewatch = Clock::now() + 30s;
  // The alignment allows the cast to inotify_event below; the size leaves room for many events per
  // read.
  alignas(inotify_event) char buf[64 << 10];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextRewatch - Clock::now()).count();
    if (left <= 0) {
      rewatch();
      nextRewatch = Clock::now() + 30s;
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, int(left));
    // Timeouts and interruptions both go back to the top, where the remaining time is worked out
    // afresh.
    if (pr <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logf("inotify read: {}", sysError("read", errno));
      ::close(fd);
      return;
    }
    bool relevant = false;
    for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      // Events vary in length: the fixed header is followed by len bytes of name. The step comes
      // before any continue, so a skipped event cannot stall the loop.
      off += ssize_t(sizeof(inotify_event) + ev->len);
      if (ev->mask & (IN_IGNORED | IN_MOVE_SELF)) {
        // A watch follows the directory itself, not its path. After a rename it would report on
        // the moved one, so it is removed and the path can be watched anew. The IN_IGNORED that
        // follows finds nothing left to forget.
        if (ev->mask & IN_MOVE_SELF) (void)::inotify_rm_watch(fd, ev->wd);
        forget(ev->wd);
        continue;
      }
      auto it = byWd.find(ev->wd);
      if (it == byWd.end() || ev->len == 0) continue;
      // The kernel pads the name with NUL bytes up to len, so its length has to be measured.
      std::string name(ev->name, strnlen(ev->name, ev->len));
      size_t slash = name.rfind('/');
      if (slash != std::string::npos) name = name.substr(slash + 1);
      for (size_t i : it->second)
        for (const auto& want : specs[i].names)
          if (want == name) relevant = true;
    }
    // One call per buffer, after all its events are read; files not named in specs cause no
    // recomputation.
    if (relevant) eventKick();
  }
}

}  // namespace zelk::bridge

// The stores of the data directory: settings.json, subs.json, nodes.json and
// the hwid file.
#include "controller/core/store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/fsutil.h"
#include "common/gostr.h"
#include "common/rawjson.h"
#include "common/staletemps.h"
#include "controller/core/paths.h"

namespace zelk {

// Fills n bytes, then turns each into two digits, so randHex(8) gives 16 characters. The fill is a
// loop because one call may return fewer bytes than asked for; got counts the bytes already in
// place and is where the next read continues.
std::string randHex(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call before any byte arrived, so got is still right and the same
      // request is repeated.
      if (errno == EINTR) continue;
      // No random source at all: fall back to /dev/urandom.
      int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ssize_t k = ::read(fd, bytes.data() + got, n - got);
        ::close(fd);
        // A short read counts as progress: the loop goes round again and asks getrandom first for
        // what is left.
        if (k > 0) {
          got += static_cast<size_t>(k);
          continue;
        }
      }
      break;
    }
    got += static_cast<size_t>(r);
  }
  static const char hexdig[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // The byte has to be unsigned here: as a signed char, 0xA7 would be negative and c >> 4 would
  // index before the table. Unsigned, it gives 10 and 7, hence "a7".
  for (unsigned char c : bytes) {
    out.push_back(hexdig[c >> 4]);
    out.push_back(hexdig[c & 15]);
  }
  return out;
}

// Returns the stored id if it passes validHWID after trimming (the file ends in a newline);
// otherwise makes a new one of 16 hexadecimal characters and stores it. If the write fails the new
// id is still returned, but it lasts only for this call, and the next one makes another.
std::string autoHWID() {
  std::string path = dataFile("hwid");
  auto [data, err] = readFile(path);
  if (!err) {
    std::string t = trimSpace(data);
    if (validHWID(t)) return t;
  }
  std::string id = randHex(8);
  std::string content = id + "\n";
  ignoreError(writeFilePlain(path, content, 0600), "the next load tries again");
  return id;
}

namespace {

// Whether a store's bytes decode as the loads read them: a JSON object
// (settings) or a JSON list or null (the list stores).
bool decodes(std::string_view text, bool wantObject) {
  auto [v, err] = parseJSON(text);
  if (err) return false;
  // null passes as a list because loadSubs and loadNodes read it as an empty one, so nothing is
  // lost by writing over it. The settings have no such case: a list, a number or null there counts
  // as undecodable.
  return wantObject ? v.is_object() : (v.is_array() || v.is_null());
}

std::string baseName(const std::string& path) {
  size_t k = path.rfind('/');
  return k == std::string::npos ? path : path.substr(k + 1);
}

}  // namespace

bool moveAsideIfBroken(const std::string& path, bool wantObject) {
  // Only a regular file that was read and does not decode is moved; what
  // cannot be read at all (a FIFO, a device, a huge file) is left alone.
  auto [data, err] = readFile(path);
  // A missing file also ends here, through err, so a first save moves nothing.
  if (err || decodes(data, wantObject)) return false;
  auto [aside, merr] = moveAside(path, ::time(nullptr));
  if (merr) {
    logf("{}: undecodable, could not move it aside: {}", baseName(path), errnoText(merr.sys()));
    return false;
  }
  logf("{}: undecodable, moved aside to {}", baseName(path), baseName(aside));
  return true;
}

// ---- settings.json ----

namespace {

std::string settingsPath() { return dataFile("settings.json"); }

// Upgrade steps of older layouts, by stored version v.
void upgrade(Settings& s, int64_t v) {
  // The steps are independent tests, not a chain of cases: version 0 runs all of them, version 5
  // only the test_url step and the new version number. This one and the ai_route step overwrite
  // whatever was stored.
  if (v < 2) s.ipv6 = "block";
  // Only a value still at 12 is raised; another interval, such as 6, is kept.
  if (v < 5 && s.sub_update_hours == 12) s.sub_update_hours = 24;
  if (v < 6 && s.test_url == kOldTestURL) s.test_url = kDefaultTestURL;
  if (v < 4) s.ai_route = "gateway";
  // The bound equals kSettingsVersion and has to move with it. A file with a higher number, such
  // as 7, keeps that number.
  if (v < 6) s.settings_version = kSettingsVersion;
}

// The three cases lead loadSettings to different acts: Missing lets it create the file, Broken
// forbids any write, Ok allows an upgrade save.
enum class Stored { Missing, Broken, Ok };

// What one read of settings.json found. s is usable in every state, because it starts from the
// defaults; version and emptySecret describe the file before any upgrade or normalising and decide
// whether it must be saved again.
struct Decoded {
  Stored st = Stored::Missing;
  Settings s;
  int64_t version = 0;
  bool emptySecret = true;
};

Decoded readStoredSettings() {
  Decoded d;
  d.s = defaultSettings();
  auto [data, err] = readFile(settingsPath());
  if (err) {
    // Only a file that does not exist is Missing. Any other read error, such as denied permission,
    // is Broken, so that loadSettings does not try to create a file over one it could not read.
    d.st = isNotExist(err) ? Stored::Missing : Stored::Broken;
    return d;
  }
  auto [obj, perr] = parseJSON(data);
  if (perr || !obj.is_object()) {
    d.st = Stored::Broken;
    return d;
  }
  d.st = Stored::Ok;
  // Decodes over the defaults set above, so a key the file lacks keeps its default value.
  settingsFromJSON(obj, d.s);
  d.version = 0;
  getInt(obj, "settings_version", d.version);
  // Has to be taken here, before the caller normalises its copy, as it tells what the file itself
  // yielded.
  d.emptySecret = d.s.clash_secret.empty();
  return d;
}

// Creates settings.json only when no file exists (link of a complete
// temporary file); EEXIST tells that another process was first.
Error createSettings(const Settings& s) {
  std::string path = settingsPath();
  removeStaleTemps(path);
  // The process id keeps two processes that start together from writing to the same temporary
  // file.
  std::string tmp = fmt::format("{}.tmp.{}", path, ::getpid());
  std::string text = dumpJSON(settingsToJSON(s), 2);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(tmp.c_str());  // stale, or planted: made afresh once
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return pathError("open", tmp, errno);
  size_t off = 0;
  // write may take only part of the text, so off moves on by what was accepted until all of it is
  // out.
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Kept before close and unlink, which may change errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return pathError("write", tmp, e);
    }
    off += static_cast<size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
  // link fails with EEXIST when the name is taken, where rename would replace the other process's
  // file. As the text is complete by now, a reader sees either no file or a whole one.
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  // The error carries the code of link as well as the text, because loadSettings tests sys() for
  // EEXIST.
  if (rc != 0) return Error(fmt::format("link {} {}: {}", tmp, path, errnoText(e)), e);
  return {};
}

}  // namespace

// Reads, upgrades and normalises, then writes only if the file is missing, of an older layout or
// without a secret. The upgrade comes before normalize so that the values it sets are checked too.
// With no file, version is 0 and the defaults also pass through every upgrade step.
Settings loadSettings() {
  for (int pass = 0;; pass++) {
    Decoded d = readStoredSettings();
    Settings s = d.s;
    upgrade(s, d.version);
    s.normalize();
    switch (d.st) {
      case Stored::Broken:
        // Defaults for this run; the file stays as it is.
        return s;
      case Stored::Missing: {
        Error err = createSettings(s);
        // Losing the race means a complete file now exists, so the second pass reads that one and
        // drops the settings made here. Only one retry is allowed, which bounds the loop.
        if (err && err.sys() == EEXIST && pass == 0) continue;  // another process was first
        return s;
      }
      case Stored::Ok:
        break;
    }
    // The usual way out, without a write. A file with a version above kSettingsVersion also leaves
    // here and is not rewritten.
    if (!d.emptySecret && d.version >= kSettingsVersion) return s;
    // Upgrade save, then take what is stored (another process may have saved
    // at the same moment; everyone must agree on one secret).
    if (saveSettings(s)) return s;
    // Reads back instead of returning s: if another process saved in between, its values are the
    // ones in the file. If the file cannot be read now, s is the best answer left.
    Decoded again = readStoredSettings();
    if (again.st != Stored::Ok) return s;
    Settings stored = again.s;
    stored.normalize();
    return stored;
  }
}

Settings settingsFromText(std::string_view text) {
  Settings s = defaultSettings();
  int64_t version = 0;
  auto [obj, perr] = parseJSON(text);
  if (!perr && obj.is_object()) {
    settingsFromJSON(obj, s);
    getInt(obj, "settings_version", version);
  }
  // Runs for undecodable text too, with version 0, so the result matches what loadSettings gives
  // when there is no file: ipv6 is "block" and ai_route is "gateway" before normalising.
  upgrade(s, version);
  s.normalize();
  return s;
}

Error saveSettings(Settings& s) {
  s.normalize();
  std::string path = settingsPath();
  // Has to come before writeJSON, which puts the new text at this path and would leave nothing of
  // the old bytes to keep.
  moveAsideIfBroken(path, true);
  return writeJSON(path, settingsToJSON(s));
}

// ---- subs.json ----

ojson subToJSON(const Subscription& s) {
  ojson o = ojson::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["url"] = s.url;
  o["user_agent"] = s.user_agent;
  o["enabled"] = s.enabled;
  o["auto_update"] = s.auto_update;
  o["via_proxy"] = s.via_proxy;
  o["insecure"] = s.insecure;
  o["last_update"] = s.last_update;
  o["last_error"] = s.last_error;
  o["format"] = s.format;
  o["node_count"] = s.node_count;
  // An absent info is left out rather than written as zeros, so a load can tell "not known" from
  // four real zeros.
  if (s.info) {
    ojson i = ojson::object();
    i["upload"] = s.info->upload;
    i["download"] = s.info->download;
    i["total"] = s.info->total;
    i["expire"] = s.info->expire;
    o["info"] = std::move(i);
  }
  if (!s.web_page.empty()) o["web_page"] = s.web_page;
  if (!s.excluded.empty()) {
    ojson ex = ojson::array();
    for (const auto& e : s.excluded) {
      ojson x = ojson::object();
      x["id"] = e.id;
      x["name"] = e.name;
      ex.push_back(std::move(x));
    }
    o["excluded"] = std::move(ex);
  }
  return o;
}

Subscription subFromJSON(const json& o) {
  Subscription s;
  // An element that is no object becomes an empty record, so loadSubs returns as many entries as
  // the list has.
  if (!o.is_object()) return s;
  getString(o, "id", s.id);
  getString(o, "name", s.name);
  getString(o, "url", s.url);
  getString(o, "user_agent", s.user_agent);
  getBool(o, "enabled", s.enabled);
  getBool(o, "auto_update", s.auto_update);
  getBool(o, "via_proxy", s.via_proxy);
  getBool(o, "insecure", s.insecure);
  getInt(o, "last_update", s.last_update);
  getString(o, "last_error", s.last_error);
  getString(o, "format", s.format);
  getInt(o, "node_count", s.node_count);
  if (auto it = o.find("info"); it != o.end() && it->is_object()) {
    SubInfo i;
    getInt(*it, "upload", i.upload);
    getInt(*it, "download", i.download);
    getInt(*it, "total", i.total);
    getInt(*it, "expire", i.expire);
    // Set as soon as "info" is an object, even an empty one; its four numbers then stay 0.
    s.info = i;
  }
  getString(o, "web_page", s.web_page);
  if (auto it = o.find("excluded"); it != o.end() && it->is_array()) {
    for (const auto& el : *it) {
      ExcludedNode e;
      getString(el, "id", e.id);
      getString(el, "name", e.name);
      s.excluded.push_back(std::move(e));
    }
  }
  return s;
}

std::vector<Subscription> loadSubs() {
  std::vector<Subscription> out;
  json doc;
  // readJSON returns an error, so true means failure; a missing file, a broken one and null all
  // give an empty list.
  if (readJSON(dataFile("subs.json"), doc) || !doc.is_array()) return out;
  out.reserve(doc.size());
  for (const auto& el : doc) out.push_back(subFromJSON(el));
  return out;
}

Error saveSubs(const std::vector<Subscription>& subs) {
  ojson arr = ojson::array();
  for (const auto& s : subs) arr.push_back(subToJSON(s));
  std::string path = dataFile("subs.json");
  moveAsideIfBroken(path, false);
  return writeJSON(path, arr);
}

// ---- nodes.json ----

namespace {

using rawjson::skipString;
using rawjson::skipValue;
using rawjson::skipWS;

// The raw text of the fragments "singbox" and "xray" of every element of a
// valid JSON list, by element index (later duplicate keys win).
struct RawFrags {
  std::string singbox, xray;
};

// Walks the text itself instead of the parsed tree, so that fragments are not rebuilt from parsed
// values. It checks little and relies on the caller having parsed the text first. For
// [{"xray":null},5] it returns two entries, both empty.
std::vector<RawFrags> rawFragments(std::string_view t) {
  std::vector<RawFrags> out;
  // A byte-order mark in front is read past, as the parser does.
  size_t i = skipWS(t, t.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0);
  if (i >= t.size() || t[i] != '[') return out;
  i++;
  while (true) {
    i = skipWS(t, i);
    if (i >= t.size() || t[i] == ']') break;
    RawFrags rf;
    if (t[i] == '{') {
      i++;
      while (true) {
        i = skipWS(t, i);
        if (i >= t.size()) break;
        if (t[i] == '}') {
          i++;
          break;
        }
        if (t[i] == ',') {
          i++;
          continue;
        }
        size_t kEnd = skipString(t, i);
        std::string_view keyTok = t.substr(i, kEnd - i);
        std::string key;
        if (keyTok.find('\\') != std::string_view::npos) {
          auto [k, err] = parseJSON(keyTok);
          if (!err && k.is_string()) key = k.get<std::string>();
        } else if (keyTok.size() >= 2) {
          key = std::string(keyTok.substr(1, keyTok.size() - 2));
        }
        i = skipWS(t, kEnd);
        if (i < t.size() && t[i] == ':') i++;
        i = skipWS(t, i);
        size_t vEnd = skipValue(t, i);
        std::string_view val = t.substr(i, vEnd - i);
        if (key == "singbox" || key == "xray") {
          // null becomes "", the mark for an absent fragment, and also clears an earlier
          // duplicate. Compacting takes out the indentation that nodesToText put in, so it does
          // not build up over loads and saves.
          std::string frag = val == "null" ? std::string() : compactJSON(val);
          (key == "singbox" ? rf.singbox : rf.xray) = std::move(frag);
        }
        i = vEnd;
      }
    } else {
      i = skipValue(t, i);
    }
    // Pushed for elements that are no objects as well; otherwise the later fragments would slip to
    // the wrong node in loadNodes.
    out.push_back(std::move(rf));
    i = skipWS(t, i);
    if (i < t.size() && t[i] == ',') i++;
  }
  return out;
}

void nodeScalars(const json& o, Node& n) {
  getString(o, "id", n.id);
  getString(o, "sub_id", n.sub_id);
  getString(o, "name", n.name);
  getString(o, "type", n.type);
  getString(o, "server", n.server);
  getInt(o, "port", n.port);
  getString(o, "engine", n.engine);
  getString(o, "network", n.network);
  getString(o, "security", n.security);
  getString(o, "sb_kind", n.sb_kind);
  getString(o, "warn", n.warn);
}

// Adds one member to an open object. The comma goes in front of every member but the first, so
// optional fields can be skipped without a trailing comma. valueText must already be JSON, and key
// is written without escaping.
void appendField(std::string& out, const std::string& pad, bool& first, const char* key,
                 const std::string& valueText) {
  if (!first) out += ",\n";
  first = false;
  out += pad;
  out += '"';
  out += key;
  out += "\": ";
  out += valueText;
}

std::string jstr(const std::string& s) { return dumpJSON(json(s)); }

}  // namespace

ojson nodeToJSON(const Node& n) {
  ojson o = ojson::object();
  o["id"] = n.id;
  o["sub_id"] = n.sub_id;
  o["name"] = n.name;
  o["type"] = n.type;
  o["server"] = n.server;
  o["port"] = n.port;
  o["engine"] = n.engine;
  if (!n.network.empty()) o["network"] = n.network;
  if (!n.security.empty()) o["security"] = n.security;
  if (!n.singbox.empty()) {
    auto [v, err] = parseOJSON(n.singbox);
    // A fragment that does not parse turns into null, which nodeFromJSON reads as absent.
    o["singbox"] = err ? ojson() : v;
  }
  if (!n.sb_kind.empty()) o["sb_kind"] = n.sb_kind;
  if (!n.xray.empty()) {
    auto [v, err] = parseOJSON(n.xray);
    o["xray"] = err ? ojson() : v;
  }
  if (!n.warn.empty()) o["warn"] = n.warn;
  return o;
}

Node nodeFromJSON(const json& o) {
  Node n;
  if (!o.is_object()) return n;
  nodeScalars(o, n);
  // Here the fragment is written out again from the parsed tree, unlike in loadNodes, which keeps
  // the stored text.
  if (auto it = o.find("singbox"); it != o.end() && !it->is_null()) n.singbox = dumpJSON(*it);
  if (auto it = o.find("xray"); it != o.end() && !it->is_null()) n.xray = dumpJSON(*it);
  return n;
}

// Builds the text by hand so that fragments go in as text and not through a parsed tree. Fields
// and their order match nodeToJSON, and a new field has to be added to both and to nodeScalars.
// With indent 2, braces stand at 2 spaces and fields at 4.
std::string nodesToText(const std::vector<Node>& nodes, int indent) {
  if (nodes.empty()) return "[]";
  std::string pad1(static_cast<size_t>(indent), ' ');
  std::string pad2(static_cast<size_t>(2 * indent), ' ');
  std::string out = "[\n";
  for (size_t k = 0; k < nodes.size(); k++) {
    const Node& n = nodes[k];
    if (k) out += ",\n";
    out += pad1 + "{\n";
    bool first = true;
    appendField(out, pad2, first, "id", jstr(n.id));
    appendField(out, pad2, first, "sub_id", jstr(n.sub_id));
    appendField(out, pad2, first, "name", jstr(n.name));
    appendField(out, pad2, first, "type", jstr(n.type));
    appendField(out, pad2, first, "server", jstr(n.server));
    appendField(out, pad2, first, "port", std::to_string(n.port));
    appendField(out, pad2, first, "engine", jstr(n.engine));
    if (!n.network.empty()) appendField(out, pad2, first, "network", jstr(n.network));
    if (!n.security.empty()) appendField(out, pad2, first, "security", jstr(n.security));
    if (!n.singbox.empty()) appendField(out, pad2, first, "singbox", reindentJSON(n.singbox, indent, 2));
    if (!n.sb_kind.empty()) appendField(out, pad2, first, "sb_kind", jstr(n.sb_kind));
    if (!n.xray.empty()) appendField(out, pad2, first, "xray", reindentJSON(n.xray, indent, 2));
    if (!n.warn.empty()) appendField(out, pad2, first, "warn", jstr(n.warn));
    out += "\n" + pad1 + "}";
  }
  out += "\n]";
  return out;
}

std::vector<Node> loadNodes() {
  std::vector<Node> out;
  auto [data, err] = readFile(dataFile("nodes.json"));
  if (err) return out;
  auto [doc, perr] = parseJSON(data);
  if (perr || !doc.is_array()) return out;
  // Stays empty when the bytes are valid UTF-8, and the scan below then uses data directly;
  // otherwise it scans the repaired copy. Both strings outlive the views taken of them.
  std::string fixed = validUTF8(data) ? std::string() : toValidUTF8(data);
  std::vector<RawFrags> raw = rawFragments(fixed.empty() ? std::string_view(data) : std::string_view(fixed));
  out.reserve(doc.size());
  for (size_t k = 0; k < doc.size(); k++) {
    Node n;
    if (doc[k].is_object()) {
      nodeScalars(doc[k], n);
      // Element k of the parsed list belongs to raw[k]; the test covers a scan that ended early.
      if (k < raw.size()) {
        n.singbox = std::move(raw[k].singbox);
        n.xray = std::move(raw[k].xray);
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

Error saveNodes(const std::vector<Node>& nodes) {
  // A fragment that is not JSON would make the whole file unreadable (every
  // node lost on the next load): refuse the save instead.
  for (const auto& n : nodes) {
    for (const std::string* frag : {&n.singbox, &n.xray}) {
      // Empty means absent and is allowed. All nodes are checked before the file is touched, so a
      // refused save leaves the stored list as it was.
      if (!frag->empty() && !json::accept(frag->begin(), frag->end()))
        return errorf("node {}: {} fragment is not valid JSON", goQuote(n.id), frag == &n.singbox ? "singbox" : "xray");
    }
  }
  std::string path = dataFile("nodes.json");
  moveAsideIfBroken(path, false);
  return writeFileAtomic(path, nodesToText(nodes, 2), 0600);
}

}  // namespace zelk

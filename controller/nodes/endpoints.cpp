#include "controller/nodes/endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/gostr.h"
#include "common/jsonutil.h"
#include "controller/core/paths.h"

namespace zelk {

Endpoints builtinEndpoints() {
  Endpoints e;
  // A resolver in the country of the domestic domain list first, then three
  // global anycast resolvers.
  e.dnsFallback = {"77.88.8.8:53", "1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53"};
  // AI gateway discovery: a smart-DNS service answers AI host names with
  // the address of a TLS front that serves them. Its DoH host name is looked
  // up through two public resolvers and the service's own two plain
  // resolvers; the public answer (the real address, unreachable from where
  // the bypass is needed) is never taken as a gateway.
  e.dohURLs = {"https://dns.comss.one/dns-query"};
  e.smartDNSPlain = {"83.220.169.155", "212.109.195.93"};
  e.dnsBootstrap = {"77.88.8.8", "1.1.1.1", "83.220.169.155", "212.109.195.93"};
  e.dnsExclude = "8.8.8.8";
  // Fronts of this and two other smart-DNS services.
  e.gwPool = {"83.220.169.155", "212.109.195.93", "111.88.96.50", "111.88.96.51",
              "84.21.189.133",  "193.23.209.189", "45.155.204.190"};
  e.tgDCs = {{1, "149.154.175.53"}, {2, "149.154.167.51"},  {3, "149.154.175.100"},
             {4, "149.154.167.91"}, {5, "91.108.56.130"},   {203, "91.105.192.100"}};
  e.tgPort = 443;
  e.tgFront = "149.154.167.220";
  e.tgWSPrefix = "kws";
  e.tgWSDomain = ".web.telegram.org";
  e.tgOrigin = "https://web.telegram.org";
  e.tgNetMain = "149.154.167.0";
  e.tgNet203 = "91.105.192.0";
  // Trace pages that report the caller's public address and country: one
  // reached by address (no DNS needed), one by name.
  e.traceURLs = {"https://1.1.1.1/cdn-cgi/trace", "https://www.cloudflare.com/cdn-cgi/trace"};
  e.aiTrace = {{"chatgpt", "https://chatgpt.com/cdn-cgi/trace"},
               {"claude", "https://claude.ai/cdn-cgi/trace"},
               {"grok", "https://grok.com/cdn-cgi/trace"}};
  e.publicDNS = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};
  return e;
}

namespace {

constexpr off_t kMaxEndpointsFile = 1 << 20;

// A directory only root can change entries of: owned by root and writable by
// nobody else, or a root-owned sticky directory such as /tmp, where nobody
// else can rename or remove what root put there.
bool rootOnlyDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Every directory from "/" down to the one holding path, both as written
// (so no symbolic link on the way sits where another user could swap it) and
// as resolved.
bool rootOnlyAncestors(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return false;
    abs = std::string(cwd) + "/" + abs;
  }
  size_t slash = abs.rfind('/');
  std::string dir = slash == 0 ? "/" : abs.substr(0, slash);
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real)) return false;
  for (const std::string& d : {dir, std::string(real)}) {
    if (!rootOnlyDir("/")) return false;
    for (size_t i = d.find('/', 1); ; i = d.find('/', i + 1)) {
      std::string prefix = d.substr(0, i);
      if (!prefix.empty() && prefix != "/" && !rootOnlyDir(prefix)) return false;
      if (i == std::string::npos) break;
    }
  }
  return true;
}

// The reason the file cannot be used, or "" with its text.
std::string readOverride(const std::string& path, std::string& text) {
  if (!rootOnlyAncestors(path)) return "a directory on its path is not root's alone";
  // Non-blocking: a FIFO or device must not stall the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "not owned by root or writable by others";
  } else if (st.st_size > kMaxEndpointsFile) {
    why = "too large";
  }
  if (why.empty()) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > static_cast<size_t>(kMaxEndpointsFile)) {
        why = "too large";
        break;
      }
    }
  }
  ::close(fd);
  return why;
}

}  // namespace

bool loadEndpointsFile(const std::string& path, Endpoints& base) {
  std::string text;
  std::string why = readOverride(path, text);
  if (!why.empty()) {
    logf("endpoints: ignoring {}: {}", goQuote(path), why);
    return false;
  }
  auto [doc, err] = parseJSON(text);
  if (err || !doc.is_object()) {
    logf("endpoints: ignoring {}: not a JSON object", goQuote(path));
    return false;
  }

  Endpoints e = base;
  getStrings(doc, "dns_fallback", e.dnsFallback);
  getStrings(doc, "doh_urls", e.dohURLs);
  getStrings(doc, "dns_bootstrap", e.dnsBootstrap);
  getStrings(doc, "smartdns_plain", e.smartDNSPlain);
  getString(doc, "dns_exclude", e.dnsExclude);
  getStrings(doc, "gw_pool", e.gwPool);
  if (auto it = doc.find("tg_dcs"); it != doc.end() && it->is_object()) {
    std::map<int, std::string> dcs;
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) continue;
      char* end = nullptr;
      long n = std::strtol(k.c_str(), &end, 10);
      if (end && *end == 0 && n > 0 && n < 32768) dcs[static_cast<int>(n)] = v.get<std::string>();
    }
    e.tgDCs = dcs;
  }
  int port = e.tgPort;
  if (getInt(doc, "tg_port", port) && port > 0 && port < 65536) e.tgPort = port;
  getString(doc, "tg_front", e.tgFront);
  getString(doc, "tg_ws_prefix", e.tgWSPrefix);
  getString(doc, "tg_ws_domain", e.tgWSDomain);
  getString(doc, "tg_origin", e.tgOrigin);
  getString(doc, "tg_net_main", e.tgNetMain);
  getString(doc, "tg_net_203", e.tgNet203);
  getStrings(doc, "trace_urls", e.traceURLs);
  if (auto it = doc.find("ai_trace"); it != doc.end() && it->is_object()) {
    for (auto& [k, v] : it->items())
      if (v.is_string()) e.aiTrace[k] = v.get<std::string>();
  }
  getStrings(doc, "public_dns", e.publicDNS);
  base = e;
  return true;
}

namespace {

struct Table {
  Endpoints e;
  std::string override;
};

const Table& table() {
  static std::once_flag once;
  static Table t;
  std::call_once(once, [] {
    t.e = builtinEndpoints();
    if (const char* p = std::getenv("ZELK_ENDPOINTS"); p && *p && loadEndpointsFile(p, t.e)) t.override = p;
  });
  return t;
}

}  // namespace

const Endpoints& endpoints() { return table().e; }
const std::string& endpointsOverride() { return table().override; }

}  // namespace zelk

// Stand-ins of the AI gateway search for tests inside a private network and
// mount namespace: DNS and DNS-over-HTTPS servers (DnsFake), TLS fronts
// (gwfake.py), a root-owned ZELK_ENDPOINTS file that points every outside
// address of the search at loopback, and test CAs in the user certificate
// store the root pool reads (needs the tmpfs over /data).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/bgproc.h"
#include "support/netfakes.h"
#include "support/testenv.h"

namespace zelk::test {

// Everything a DNS stand-in was asked, one line per query.
inline std::string queriesOf(const DnsFake& d) { return readFileOr(d.log); }

// gwfake.py: TLS fronts on several addresses. Each front is "ip=cert,key";
// the control file holds per-address delays ("ip delay_ms" or "ip hang").
struct GwStandIn {
  GwStandIn(const TempDir& dir, const std::vector<std::string>& fronts)
      : log(dir.file("gw.log")), ready(dir.file("gw.ready")), control(dir.file("gw.control")) {
    writeFileOrDie(control, "");
    std::vector<std::string> argv = {"/usr/bin/python3", netFake("gwfake.py"), "--log", log, "--ready", ready,
                                     "--control", control};
    for (const auto& f : fronts) {
      argv.push_back("--front");
      argv.push_back(f);
    }
    proc = std::make_unique<BgProc>(argv, std::map<std::string, std::string>{}, dir.file("gw.err"));
    EXPECT_TRUE(waitForFile(ready, std::chrono::seconds(10))) << readFileOr(dir.file("gw.err"));
  }
  void delays(const std::string& text) { writeFileOrDie(control, text); }
  // Waits up to 5 s for a log line holding text (lines are written when a
  // connection ends, a moment after the client saw its handshake).
  bool logged(const std::string& text) const {
    for (int i = 0; i < 100; i++) {
      if (readFileOr(log).find(text) != std::string::npos) return true;
      ::usleep(50000);
    }
    return false;
  }
  // Completed or attempted handshakes at ip (any SNI), from the log.
  int hits(const std::string& ip) const {
    std::string t = readFileOr(log);
    int n = 0;
    for (size_t p = 0; (p = t.find(ip + " ", p)) != std::string::npos; p++)
      if (p == 0 || t[p - 1] == '\n') n++;
    return n;
  }
  std::string log, ready, control;
  std::unique_ptr<BgProc> proc;
};

// A CA named caName and one leaf for sans in dir; the CA is trusted through
// the primary user's certificate store when trusted is set.
inline void testCert(const TempDir& dir, const std::string& leaf, const std::vector<std::string>& sans,
                     const std::string& caName, bool trusted) {
  ASSERT_TRUE(makeTestCA(dir.path, leaf, sans, caName));
  if (!trusted) return;
  std::filesystem::create_directories("/data/misc/user/0/cacerts-added");
  std::filesystem::copy_file(dir.file(caName + ".pem"), "/data/misc/user/0/cacerts-added/" + caName + ".0",
                             std::filesystem::copy_options::overwrite_existing);
}

// "ip=cert,key" for gwfake.py.
inline std::string front(const TempDir& dir, const std::string& ip, const std::string& leaf) {
  return ip + "=" + dir.file(leaf + ".pem") + "," + dir.file(leaf + ".key");
}

// Writes a root-owned endpoints file (JSON object text) and returns its path.
inline std::string endpointsFile(const TempDir& dir, const std::string& json) {
  std::string f = dir.file("endpoints.json");
  writeFileOrDie(f, json, 0644);
  ::chmod(f.c_str(), 0644);
  return f;
}

// Every address of the gateway search on loopback: DoH 127.0.0.53 (by IP),
// bootstrap and plain smart DNS 127.0.0.54, exclusion 127.0.0.55, an empty
// built-in pool unless given.
inline std::string loopbackEndpoints(const std::string& doh = "https://127.0.0.53/dns-query",
                                     const std::string& pool = "[]") {
  return R"({"doh_urls":[")" + doh + R"("],"dns_bootstrap":["127.0.0.54"],"smartdns_plain":["127.0.0.54"],)" +
         R"("dns_exclude":"127.0.0.55","gw_pool":)" + pool + R"(,"dns_fallback":["127.0.0.54:53"]})";
}

}  // namespace zelk::test

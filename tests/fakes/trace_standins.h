// Stand-ins for the trace pages and public resolvers of the self-test,
// inside a test's private network and mount namespace: tracefake.py serves
// HTTPS trace pages on several addresses with a test CA trusted through the
// user certificate store (needs the tmpfs over /data), dnsfake.py answers
// the trace names, and a root-owned ZELK_ENDPOINTS file points the trace
// pages, AI trace pages and public resolvers at them.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/gw_standins.h"
#include "support/bgproc.h"
#include "support/netfakes.h"
#include "support/testenv.h"

namespace zelk::test {

// Names the trace stand-in's certificate holds.
inline const std::vector<std::string> kTraceNames = {"trace.test", "chatgpt.test", "claude.test", "grok.test"};

struct TraceStandIn {
  // listen: addresses ("ip" for port 443, or "ip:port"); the certificate is
  // valid for kTraceNames and every listen address.
  TraceStandIn(const TempDir& dir, const std::vector<std::string>& listen)
      : log(dir.file("trace.log")), ready(dir.file("trace.ready")), control(dir.file("trace.control")) {
    std::vector<std::string> sans = kTraceNames;
    for (const auto& l : listen) sans.push_back(l.substr(0, l.find(':')));
    testCert(dir, "trace", sans, "traceca", true);
    ::chmod("/data/misc", 0755);
    ::chmod("/data/misc/user", 0755);
    ::chmod("/data/misc/user/0", 0755);
    ::chmod("/data/misc/user/0/cacerts-added", 0755);
    ::chmod("/data/misc/user/0/cacerts-added/traceca.0", 0644);
    writeFileOrDie(control, "");
    std::vector<std::string> argv = {"/usr/bin/python3", netFake("tracefake.py"), "--cert", dir.file("trace.pem"),
                                     "--key", dir.file("trace.key"), "--control", control, "--log", log,
                                     "--ready", ready};
    for (const auto& l : listen) argv.insert(argv.end(), {"--listen", l});
    proc = std::make_unique<BgProc>(argv, std::map<std::string, std::string>{}, dir.file("trace.err"));
    EXPECT_TRUE(waitForFile(ready, std::chrono::seconds(10))) << readFileOr(dir.file("trace.err"));
  }
  void rules(const std::string& text) { writeFileOrDie(control, text); }
  std::string requests() const { return readFileOr(log); }
  std::string log, ready, control;
  std::unique_ptr<BgProc> proc;
};

// The endpoints file: general trace pages first (by address) and second
// (trace.test), AI trace pages on the AI names, public resolvers.
inline std::string traceEndpoints(const std::string& first, const std::string& second,
                                  const std::vector<std::string>& publicDNS, const std::string& extra = "") {
  std::string dns;
  for (const auto& d : publicDNS) dns += (dns.empty() ? "\"" : ",\"") + d + "\"";
  return R"({"trace_urls":[")" + first + R"(",")" + second + R"("],"public_dns":[)" + dns +
         R"(],"ai_trace":{"chatgpt":"https://chatgpt.test/cdn-cgi/trace","claude":"https://claude.test/cdn-cgi/trace",)" +
         R"("grok":"https://grok.test/cdn-cgi/trace"})" + extra + "}";
}

// Writes the endpoints file where app uids can read it (the tmpfs /data,
// root-owned, 0644) and returns its path.
inline std::string sharedEndpointsFile(const std::string& json) {
  ::mkdir("/data/local", 0755);
  std::string f = "/data/local/endpoints.json";
  writeFileOrDie(f, json, 0644);
  ::chmod(f.c_str(), 0644);
  return f;
}

}  // namespace zelk::test

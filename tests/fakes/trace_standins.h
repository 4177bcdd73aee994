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
inline const std::vector<std::string> kTraceNames = {"trace.test", "chatgpt.test", "claude.test", "grok.test",
                                                    "chatgpt.com"};

struct TraceStandIn {
  // listen: addresses ("ip" for port 443, or "ip:port"); the certificate is
  // valid for kTraceNames and every listen address.
  // prefix: put in front of the program (such as nsenter into another
  // network namespace).
  // relays: "ip=target" plain TCP relays on ip:443 that pass connections on
  // to target:443 from ip (SNI gateways).
  TraceStandIn(const TempDir& dir, const std::vector<std::string>& listen, const std::vector<std::string>& prefix = {},
               const std::vector<std::string>& relays = {})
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
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/usr/bin/python3", netFake("tracefake.py"), "--cert", dir.file("trace.pem"),
                                     "--key", dir.file("trace.key"), "--control", control, "--log", log,
                             "--ready", ready});
    for (const auto& l : listen) argv.insert(argv.end(), {"--listen", l});
    for (const auto& r : relays) argv.insert(argv.end(), {"--relay", r});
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
         R"(],"ai_trace":{"chatgpt":"https://chatgpt.com/cdn-cgi/trace","claude":"https://claude.test/cdn-cgi/trace",)" +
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

// "The internet": a peer network namespace behind a veth pair, on
// documentation addresses, which the rules intercept like any public one.
// The device (the test's namespace) reaches it directly from 192.0.2.1; the
// stand-in core's forwards leave from 198.51.100.7 (see coreFaults()), so a
// trace page tells the two routes apart. The peer serves trace pages on
// 203.0.113.1 (the first general page, by address), 203.0.113.2
// (trace.test) and 203.0.113.3 (chatgpt.test and chatgpt.com, the AI trace
// page), and DNS on 203.0.113.53. 203.0.113.20 is an SNI gateway in front of
// 203.0.113.3 (connections leave it from its own address); the gateway search
// only finds it after gatewayInPool().
struct Internet {
  static constexpr const char* kDirect = "192.0.2.1";
  static constexpr const char* kExit = "198.51.100.7";
  static constexpr const char* kGateway = "203.0.113.20";

  explicit Internet(const TempDir& dir) {
    holder = std::make_unique<BgProc>(std::vector<std::string>{"/usr/bin/unshare", "--net", "/bin/sleep", "100000"});
    std::string self = nsOf(::getpid());
    for (int i = 0; i < 200 && nsOf(holder->pid) == self; i++) ::usleep(10000);
    pid = std::to_string(holder->pid);
    sh("/usr/sbin/ip link add zi0 type veth peer name zi1 netns " + pid);
    sh("/usr/sbin/ip addr add 192.0.2.1/24 dev zi0 && /usr/sbin/ip link set zi0 up && "
       "/usr/sbin/ip addr add 198.51.100.7/32 dev lo && /usr/sbin/ip route add default via 192.0.2.2 && "
       "echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter");
    sh(peer() + "/bin/sh -c '/usr/sbin/ip link set lo up && /usr/sbin/ip link set zi1 up && "
       "/usr/sbin/ip addr add 192.0.2.2/24 dev zi1 && /usr/sbin/ip addr add 203.0.113.1/32 dev lo && "
       "/usr/sbin/ip addr add 203.0.113.2/32 dev lo && /usr/sbin/ip addr add 203.0.113.3/32 dev lo && "
       "/usr/sbin/ip addr add 203.0.113.53/32 dev lo && /usr/sbin/ip addr add 203.0.113.20/32 dev lo && /usr/sbin/ip route add 198.51.100.0/24 via 192.0.2.1 && "
       "echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter'");
    std::vector<std::string> in = {"/usr/bin/nsenter", "-t", pid, "-n"};
    trace = std::make_unique<TraceStandIn>(dir, std::vector<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.3"},
                                           in, std::vector<std::string>{"203.0.113.20=203.0.113.3"});
    std::string dnsLog = dir.file("inet-dns.log"), dnsReady = dir.file("inet-dns.ready");
    std::vector<std::string> argv = in;
    argv.insert(argv.end(), {"/usr/bin/python3", netFake("dnsfake.py"), "--listen", "203.0.113.53:53", "--log", dnsLog,
                             "--ready", dnsReady, "--a", "trace.test=203.0.113.2", "--a", "chatgpt.test=203.0.113.3", "--a", "chatgpt.com=203.0.113.3"});
    dns = std::make_unique<BgProc>(argv);
    EXPECT_TRUE(waitForFile(dnsReady, std::chrono::seconds(10)));
    endpoints = sharedEndpointsFile(endpointsJSON(false));
  }
  // The endpoints file's text. The address the resolver gives for an AI
  // name (the trace page itself) is never taken as a gateway: it is the
  // excluded resolver's answer too. Without gateway the gateway search thus
  // finds nothing; with it the pool holds the SNI gateway.
  static std::string endpointsJSON(bool gateway) {
    return traceEndpoints("https://203.0.113.1/cdn-cgi/trace", "https://trace.test/cdn-cgi/trace", {"203.0.113.53"},
                          std::string(R"(,"doh_urls":["https://203.0.113.9/dns-query"],"dns_bootstrap":["203.0.113.53"],)"
                                      R"("smartdns_plain":["203.0.113.53"],"dns_fallback":["203.0.113.53:53"],)") +
                              R"("dns_exclude":"203.0.113.53","gw_pool":[)" + (gateway ? R"("203.0.113.20")" : "") +
                              "]");
  }
  void gatewayInPool() { sharedEndpointsFile(endpointsJSON(true)); }
  // fakecore.json text: forwards into the stand-in internet, from the exit
  // address unless sameExit (then from the direct one, as a node that
  // leaves from the phone's own address).
  static std::string coreFaults(bool sameExit = false, const std::string& more = "") {
    return std::string(R"({"sing-box":{"forward":["203.0.113."],"hosts":{"chatgpt.com":"203.0.113.3"})") +
           (sameExit ? "" : R"(,"source":"198.51.100.7")") + more + "}}";
  }
  std::string peer() const { return "/usr/bin/nsenter -t " + pid + " -n "; }
  static void sh(const std::string& cmd) {
    auto r = runProc({"/bin/sh", "-c", cmd});
    EXPECT_EQ(r.exitCode, 0) << cmd << ": " << r.err;
  }
  static std::string nsOf(pid_t p) {
    char buf[256] = {0};
    std::string link = "/proc/" + std::to_string(p) + "/ns/net";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

  std::string pid;
  std::unique_ptr<BgProc> holder;
  std::unique_ptr<TraceStandIn> trace;
  std::unique_ptr<BgProc> dns;
  std::string endpoints;
};

}  // namespace zelk::test

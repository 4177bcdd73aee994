// The checker must itself catch what the cores refuse, or the generator
// tests that lean on it prove nothing.
#include "controller/nodes/config_validator.h"

#include <gtest/gtest.h>

#include "common/jsonutil.h"

namespace zelk::test {
namespace {

// A small sing-box document the checker accepts; cases break one thing.
json goodSingBox() {
  // The cases below address this document by position, as in outbounds[3] for the selector or
  // route.rules[3] for the private-address rule, so a new entry goes at the end of its list. It
  // also holds combinations that must be accepted: dns-in and dns-in6 share port 17893 on
  // different loopback addresses, and the selector names W, which is an endpoint and not an
  // outbound.
  return json::parse(R"({
    "dns": {"servers": [{"type":"udp","tag":"dns-remote","server":"1.1.1.1","detour":"proxy"},
                        {"type":"tls","tag":"dns-direct","server":"dns.example","domain_resolver":"dns-boot"},
                        {"type":"udp","tag":"dns-boot","server":"77.88.8.8"}],
            "rules": [{"domain_suffix":["a.example"],"action":"route","server":"dns-direct"}],
            "final": "dns-remote"},
    "inbounds": [{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":17891},
                 {"type":"direct","tag":"dns-in","listen":"127.0.0.1","listen_port":17893},
                 {"type":"direct","tag":"dns-in6","listen":"::1","listen_port":17893},
                 {"type":"tproxy","tag":"tproxy-in","listen":"::","listen_port":17890}],
    "outbounds": [{"type":"vless","tag":"A","server":"a.example","server_port":443},
                  {"type":"socks","tag":"X","server":"127.0.0.1","server_port":17900,"version":"5"},
                  {"type":"urltest","tag":"auto","outbounds":["A","X"]},
                  {"type":"selector","tag":"proxy","outbounds":["auto","A","X","W"],"default":"auto"},
                  {"type":"direct","tag":"direct"}],
    "endpoints": [{"type":"wireguard","tag":"W","peers":[{"address":"198.51.100.7","port":51820}]}],
    "route": {"rules": [{"action":"sniff"},
                        {"inbound":["dns-in","dns-in6"],"action":"hijack-dns"},
                        {"port":[53],"action":"hijack-dns"},
                        {"ip_is_private":true,"outbound":"direct"}],
              "final": "proxy", "default_domain_resolver": "dns-direct"}
  })");
}

json goodXray() {
  return json::parse(R"({
    "inbounds": [{"tag":"in-0","listen":"127.0.0.1","port":17900,"protocol":"socks"}],
    "outbounds": [{"tag":"out-0","protocol":"vless","streamSettings":{"sockopt":{"dialerProxy":"x0-hop"}}},
                  {"tag":"x0-hop","protocol":"socks","settings":{"servers":[{"address":"h","port":1080}]}},
                  {"protocol":"freedom","tag":"direct"}],
    "routing": {"domainStrategy":"AsIs","rules":[{"type":"field","inboundTag":["in-0"],"outboundTag":"out-0"}]}
  })");
}

// Puts each problem on its own line, so one find() searches them all and a failed check prints the
// full list. No problems give an empty string.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// The baseline for the fault cases: with no problems in the untouched pair, whatever they find
// comes from the single change they make. Comparing text instead of calling empty() shows the
// problems on failure.
TEST(ConfigValidator, AcceptsGoodDocuments) {
  EXPECT_EQ(joined(validatePair(goodSingBox().dump(), goodXray().dump())), "");
}

TEST(ConfigValidator, CatchesSingBoxFaults) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture; a case works on the
    // document it is handed and nothing else.
    void (*breakIt)(json&);
    const char* expect;  // part of the problem text
  };
  const Case cases[] = {
      {"duplicate outbound tag", [](json& d) { d["outbounds"][1]["tag"] = "A"; }, "duplicate outbound tag"},
      {"endpoint shares an outbound tag", [](json& d) { d["endpoints"][0]["tag"] = "A"; }, "duplicate outbound tag"},
      {"duplicate inbound tag", [](json& d) { d["inbounds"][2]["tag"] = "dns-in"; }, "duplicate inbound tag"},
      {"selector member missing", [](json& d) { d["outbounds"][3]["outbounds"].push_back("gone"); },
       "unknown tag \"gone\""},
      {"urltest member missing", [](json& d) { d["outbounds"][2]["outbounds"][0] = "gone"; }, "unknown tag"},
      {"selector default missing", [](json& d) { d["outbounds"][3]["default"] = "gone"; }, "default"},
      {"selector without members", [](json& d) { d["outbounds"][3]["outbounds"] = json::array(); }, "no members"},
      {"route outbound missing", [](json& d) { d["route"]["rules"][3]["outbound"] = "gone"; },
       "route rule outbound"},
      {"route inbound missing", [](json& d) { d["route"]["rules"][1]["inbound"].push_back("dns-in7"); },
       "route rule inbound"},
      {"route final missing", [](json& d) { d["route"]["final"] = "gone"; }, "route.final"},
      {"DNS detour missing", [](json& d) { d["dns"]["servers"][0]["detour"] = "gone"; }, "detour"},
      {"domain_resolver missing", [](json& d) { d["dns"]["servers"][1]["domain_resolver"] = "gone"; },
       "domain_resolver"},
      {"default_domain_resolver missing", [](json& d) { d["route"]["default_domain_resolver"] = "gone"; },
       "default_domain_resolver"},
      {"DNS rule server missing", [](json& d) { d["dns"]["rules"][0]["server"] = "gone"; }, "DNS rule server"},
      {"DNS final missing", [](json& d) { d["dns"]["final"] = "gone"; }, "dns.final"},
      {"server port too big", [](json& d) { d["outbounds"][0]["server_port"] = 70000; }, "outside 1..65535"},
      {"server port zero", [](json& d) { d["outbounds"][0]["server_port"] = 0; }, "outside 1..65535"},
      {"peer port negative", [](json& d) { d["endpoints"][0]["peers"][0]["port"] = -1; }, "outside 1..65535"},
      {"listen port too big", [](json& d) { d["inbounds"][0]["listen_port"] = 65536; }, "outside 1..65535"},
      {"port as text", [](json& d) { d["outbounds"][0]["server_port"] = "443"; }, "not an integer"},
      {"same address and port", [](json& d) { d["inbounds"][1]["listen_port"] = 17891; }, "both listen"},
      {"wildcard overlaps loopback", [](json& d) { d["inbounds"][3]["listen_port"] = 17891; }, "both listen"},
      {"inbound without tag", [](json& d) { d["inbounds"][0].erase("tag"); }, "without a tag"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the faults from adding up.
    json d = goodSingBox();
    c.breakIt(d);
    std::string problems = joined(validateSingBox(d.dump()));
    // EXPECT and not ASSERT, so one missed fault does not hide the cases after it.
    EXPECT_NE(problems.find(c.expect), std::string::npos) << c.what << ": got\n" << problems;
  }
  // Text that does not parse has to come back as a problem; an exception escaping the checker
  // would fail the test.
  EXPECT_FALSE(validateSingBox("{").empty());
}

TEST(ConfigValidator, CatchesXrayFaults) {
  struct Case {
    const char* what;
    void (*breakIt)(json&);
    const char* expect;
  };
  // The appended inbound has a tag of its own, in-1, so only address and port collide. Renaming
  // x0-hop to out-0 also breaks the dialerProxy of out-0, which is why the expected text names the
  // duplicate.
  const Case cases[] = {
      {"dialer chain to a missing tag",
       [](json& d) { d["outbounds"][0]["streamSettings"]["sockopt"]["dialerProxy"] = "hop"; }, "dialerProxy"},
      {"duplicate outbound tag", [](json& d) { d["outbounds"][1]["tag"] = "out-0"; }, "duplicate xray outbound"},
      {"rule to a missing outbound", [](json& d) { d["routing"]["rules"][0]["outboundTag"] = "out-9"; },
       "outboundTag"},
      {"rule from a missing inbound", [](json& d) { d["routing"]["rules"][0]["inboundTag"][0] = "in-9"; },
       "inboundTag"},
      {"inbound port out of range", [](json& d) { d["inbounds"][0]["port"] = 0; }, "outside 1..65535"},
      {"two inbounds on one port",
       [](json& d) { d["inbounds"].push_back(json::parse(R"({"tag":"in-1","listen":"127.0.0.1","port":17900})")); },
       "both listen"},
  };
  for (const auto& c : cases) {
    json d = goodXray();
    c.breakIt(d);
    std::string problems = joined(validateXray(d.dump()));
    EXPECT_NE(problems.find(c.expect), std::string::npos) << c.what << ": got\n" << problems;
  }
}

// Each document here is well formed by itself; what breaks is the relation between them, which
// only validatePair sees.
TEST(ConfigValidator, CatchesMismatchBetweenCores) {
  json x = goodXray();
  // With in-0 moved from 17900 to 17901, X still dials 17900 and finds no inbound there.
  x["inbounds"][0]["port"] = 17901;
  x["inbounds"][0]["listen"] = "127.0.0.1";
  EXPECT_NE(joined(validatePair(goodSingBox().dump(), x.dump())).find("where xray does not listen"),
            std::string::npos);
  // Empty text means there is no xray document, yet X still needs one.
  EXPECT_NE(joined(validatePair(goodSingBox().dump(), "")).find("without an xray document"), std::string::npos);
  json clash = goodXray();
  // 17891 is the port of mixed-in on the same address. X loses its inbound too, so the search is
  // for the clash text alone.
  clash["inbounds"][0]["port"] = 17891;
  EXPECT_NE(joined(validatePair(goodSingBox().dump(), clash.dump())).find("used by both cores"), std::string::npos);
}

}  // namespace
}  // namespace zelk::test

// Structural checks of generated core documents: what the cores refuse at
// start-up. Each function returns the list of problems (empty when fine).
#pragma once

#include <string>
#include <vector>

namespace zelk::test {

// sing-box document: unique outbound/endpoint tags, unique inbound tags,
// unique DNS server tags; selector/urltest members, selector default, route
// rule outbounds and inbounds, route final, DNS detours, domain resolvers,
// DNS rule servers and DNS final name existing objects; ports within
// 1..65535; no two inbounds listening on the same address and port.
std::vector<std::string> validateSingBox(const std::string& text);
// xray document: unique inbound and outbound tags, routing rules and
// dialerProxy chains naming existing tags, ports within 1..65535, no shared
// listen port.
std::vector<std::string> validateXray(const std::string& text);
// Both documents together: the above, plus every sing-box SOCKS outbound to
// 127.0.0.1 on an xray port reaching an xray inbound, and no port listened on
// by both cores.
std::vector<std::string> validatePair(const std::string& singbox, const std::string& xray);

}  // namespace zelk::test

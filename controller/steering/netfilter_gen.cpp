// GenRules: the rule set of a plan as restore text, in up to eight sections:
// 1 TPROXY marking, 2 TUN shield, 3 nat shield, 4 REDIRECT, 5 DNS capture,
// 6 AI bypass, 7 Telegram relay, 8 filter (always).
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "controller/nodes/cidrs.h"
#include "controller/steering/netfilter.h"

namespace zelk {

// Builds the iptables-restore text of a plan for one address family and lists the chains that
// removal has to know. The Gen constructor settles the family's conditions and direct networks;
// the section methods read them and append to one shared string, each writing a whole table block
// or nothing. Section order matters because each hook is inserted at position 1, so the last one
// written runs first: in nat OUTPUT, Telegram precedes AI, which precedes DNS capture. A chain
// declared by a section also has to be in ownChains, or removeChains will not delete it.
const std::vector<OwnChains>& ownChains() {
  static const std::vector<OwnChains> tables = [] {
    std::vector<OwnChains> t;
    OwnChains mangle{"mangle", {"ZELK_OUT", "ZELK_APP", "ZELK_PRE", "ZELK_MARK", "ZELK_TSH"}};
    for (int i = 0; i < 7; i++) mangle.chains.push_back(fmt::format("ZELK_G{}", i));
    for (int i = 0; i < 7; i++) mangle.chains.push_back(fmt::format("ZELK_GM{}", i));
    OwnChains nat{"nat",
                  {"ZELK_NAT", "ZELK_NSEL", "ZELK_NSH", "ZELK_AI", "ZELK_AISEL", "ZELK_TG",
                   "ZELK_DNS", "ZELK_DNSR"}};
    for (int i = 0; i < 7; i++) nat.chains.push_back(fmt::format("ZELK_NG{}", i));
    OwnChains filter{"filter", {"ZELK_FLT", "ZELK_FSEL", "ZELK_IN", "ZELK_AIF"}};
    t.push_back(std::move(mangle));
    t.push_back(std::move(nat));
    t.push_back(std::move(filter));
    return t;
  }();
  return tables;
}

std::string markText(uint32_t mark) { return fmt::format("0x{:x}", mark); }

// With lanProxy the reserved ranges that are also LAN ranges are left out and so get proxied. A
// range named in directCIDRs is added back, because duplicates are checked against the result
// alone.
std::vector<std::string> directNets(bool v6, const RulePlan& p) {
  std::vector<std::string> out;
  auto addReserved = [&](const auto& reserved, const auto& lan) {
    for (std::string_view r : reserved) {
      if (p.lanProxy && std::find(lan.begin(), lan.end(), r) != lan.end()) continue;
      out.emplace_back(r);
    }
  };
  if (v6) {
    addReserved(reservedCIDRs6, lanCIDRs6);
  } else {
    addReserved(reservedCIDRs4, lanCIDRs4);
  }
  for (const auto& c : p.directCIDRs) {
    bool isV6 = c.find(':') != std::string::npos;
    if (isV6 != v6) continue;
    if (std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(c);
  }
  return out;
}

// Lists the local ports that filter() closes to other apps and to the network. With xrayCount 2
// the range adds portXrayBase and portXrayBase + 1, for TCP and UDP alike. A listener added
// elsewhere stays outside the guard until its port is listed here.
GuardPorts guardPorts(const RulePlan& p) {
  GuardPorts g;
  g.tcp = {portMixed, portCoreAPI};
  g.udp = {portMixed};
  for (int k = 0; k < p.xrayCount; k++) {
    g.tcp.push_back(portXrayBase + k);
    g.udp.push_back(portXrayBase + k);
  }
  if (p.mode == "tproxy") {
    g.tcp.push_back(portTProxy);
    g.udp.push_back(portTProxy);
    for (const auto& gr : p.groups) {
      g.tcp.push_back(portGroupTProxyBase + gr.Idx);
      g.udp.push_back(portGroupTProxyBase + gr.Idx);
    }
  }
  if (!p.aiUIDs.empty()) {
    g.tcp.push_back(portAISocks);
    g.tcp.push_back(portRouterStats);
  }
  return g;
}

namespace {

// Builds one text; the conditions derived from the plan for the family.
struct Gen {
  // Held by reference, so the plan must outlive the Gen; GenRules keeps both within one call.
  const RulePlan& p;
  bool v6;
  bool full, dnsOnly, active, natDNS;
  std::vector<std::string> direct;
  std::string out;

  Gen(bool v6_, const RulePlan& plan) : p(plan), v6(v6_) {
    // IPv4 is always full. For IPv6, "proxy" is full, "dnsonly" is active but not full, and other
    // states are neither, which silences the sections that need active.
    full = !v6 || p.ipv6 == "proxy";
    dnsOnly = v6 && p.ipv6 == "dnsonly";
    active = full || dnsOnly;
    // In TPROXY mode UDP DNS goes through nat REDIRECT when the plan asks for it or the UDP path
    // is broken. IPv6 also needs a nat table; without one natDNS stays false.
    natDNS = p.mode == "tproxy" && (p.dnsViaNAT || p.udpBroken) && (!v6 || !p.noNat6);
    direct = directNets(v6, p);
    out.reserve(16384);
  }

  template <class... Args>
  void line(fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
    out.push_back('\n');
  }

  // Destinations the guard of the local ports covers: every address of the
  // device (a connection to its Wi-Fi, mobile or link-local address leaves on
  // "lo" just like one to loopback), or loopback alone without addrtype.
  std::string guardDst() const {
    if (p.loopbackGuard) return v6 ? "-d ::1/128" : "-d 127.0.0.0/8";
    return "-m addrtype --dst-type LOCAL";
  }

  void header(std::string_view table) { line("*{}", table); }
  // Under --noflush this line creates the chain or empties an existing one, so a repeated restore
  // does not append the rules twice.
  void declare(std::string_view chain) { line(":{} - [0:0]", chain); }

  // Traffic outside the chosen network returns before an app is selected. "wifi" returns whatever
  // does not leave by wlan; "mobile" returns wlan and eth. Other values add no rule.
  void netSkip(std::string_view chain) {
    if (p.tunnelNet == "wifi") {
      line("-A {} ! -o wlan+ -j RETURN", chain);
    } else if (p.tunnelNet == "mobile") {
      line("-A {} -o wlan+ -j RETURN", chain);
      line("-A {} -o eth+ -j RETURN", chain);
    }
  }

  // A whitelist emits one jump per uid, and an empty one selects nobody. A blacklist emits its
  // RETURN rules first, since they must precede the jump for the whole app range; other modes emit
  // that jump alone.
  void emitSelect(std::string_view chain, std::string_view target) {
    if (p.appMode == "whitelist") {
      for (int uid : p.uids) line("-A {} -m owner --uid-owner {} -j {}", chain, uid, target);
      return;
    }
    if (p.appMode == "blacklist") {
      for (int uid : p.uids) line("-A {} -m owner --uid-owner {} -j RETURN", chain, uid);
    }
    line("-A {} -m owner --uid-owner {} -j {}", chain, allAppUIDs, target);
  }

  void markBody(std::string_view chain, std::string_view target) {
    if (natDNS) {
      line("-A {} -p udp --dport 53 -j RETURN", chain);
    } else {
      line("-A {} -p {} --dport 53 -j {}", chain, "udp", target);
    }
    line("-A {} -p {} --dport 53 -j {}", chain, "tcp", target);
    // For "dnsonly" the chain ends here: DNS is marked and everything else goes back unmarked to
    // the filter section, which rejects it.
    if (!full) return;
    for (const auto& n : direct) line("-A {} -d {} -j RETURN", chain, n);
    line("-A {} -p tcp -j {}", chain, target);
    // QUIC is left unmarked here because filterSelRules rejects it.
    if (p.blockQUIC) line("-A {} -p udp --dport 443 -j RETURN", chain);
    line("-A {} -p udp -j {}", chain, target);
  }

  // Only DNS is redirected for UDP. The remaining UDP outside the direct networks is rejected by
  // filterSelRules, since otherwise it would bypass the proxy.
  void redirectBody(std::string_view chain, int port) {
    line("-A {} -p udp --dport 53 -j REDIRECT --to-ports {}", chain, portDNS);
    line("-A {} -p tcp --dport 53 -j REDIRECT --to-ports {}", chain, port);
    if (!full) return;
    for (const auto& n : direct) line("-A {} -d {} -j RETURN", chain, n);
    line("-A {} -p tcp -j REDIRECT --to-ports {}", chain, port);
  }

  // Section 1: marking for TPROXY.
  void tproxyMarking() {
    if (p.mode != "tproxy" || !active) return;
    header("mangle");
    for (auto c : {chainOut, chainApp, chainPre, chainMark}) declare(c);
    for (const auto& g : p.groups) {
      line(":ZELK_G{} - [0:0]", g.Idx);
      line(":ZELK_GM{} - [0:0]", g.Idx);
    }
    line("-A {} -j MARK --set-xmark {}/{}", chainMark, markText(mainMark), markText(wholeMarkMask));
    // ACCEPT ends the walk through mangle OUTPUT, so a group's mark is not overwritten by the
    // general selection further down.
    line("-A {} -j ACCEPT", chainMark);
    // The core's own traffic loses the bits in coreClearMask and returns before any selection.
    // Without this its outgoing connections would be captured and fed back to it.
    line("-A {} -m owner --gid-owner {} -j MARK --set-xmark 0x0/0x{:x}", chainOut, coreGID,
         coreClearMask);
    line("-A {} -m owner --gid-owner {} -j RETURN", chainOut, coreGID);
    line("-A {} -o lo -j RETURN", chainOut);
    netSkip(chainOut);
    if (!v6) {
      for (int uid : p.tgUIDs) {
        for (auto n : telegramCIDRs4) {
          // These connections must stay unmarked so that they reach the nat redirect written by
          // telegram(). The relay is IPv4 only; filter() rejects the IPv6 counterpart.
          line("-A {} -p tcp -d {} -m owner --uid-owner {} -j ACCEPT", chainOut, n, uid);
        }
      }
    }
    for (const auto& g : p.groups) {
      std::string m = markText(groupMark(g.Idx));
      line("-A ZELK_GM{} -j MARK --set-xmark {}/{}", g.Idx, m, markText(wholeMarkMask));
      line("-A ZELK_GM{} -j ACCEPT", g.Idx);
      markBody(fmt::format("ZELK_G{}", g.Idx), fmt::format("ZELK_GM{}", g.Idx));
      // Group jumps precede the general selection, so a group app uses its group's port even when
      // it is also in uids, and needs no whitelist entry.
      for (int uid : g.UIDs) line("-A {} -m owner --uid-owner {} -j ZELK_G{}", chainOut, uid, g.Idx);
    }
    emitSelect(chainOut, chainApp);
    markBody(chainApp, chainMark);
    // Marked packets arrive on lo because of the local route from setupPolicyRouting. That rule
    // tests the mainMark bits, so a group mark must contain them to get here. Without a mask
    // "--mark" compares the whole value, which keeps groups and the main port apart.
    for (std::string_view proto : {"tcp", "udp"}) {
      for (const auto& g : p.groups) {
        std::string m = markText(groupMark(g.Idx));
        line("-A {} -i lo -p {} -m mark --mark {} -j TPROXY --on-port {} --tproxy-mark {}/{}",
             chainPre, proto, m, portGroupTProxyBase + g.Idx, m, markText(wholeMarkMask));
      }
      std::string m = markText(mainMark);
      line("-A {} -i lo -p {} -m mark --mark {} -j TPROXY --on-port {} --tproxy-mark {}/{}",
           chainPre, proto, m, portTProxy, m, markText(wholeMarkMask));
    }
    line("-I OUTPUT 1 -j {}", chainOut);
    line("-I PREROUTING 1 -j {}", chainPre);
    line("COMMIT");
  }

  // Section 2: TUN shield.
  void tunShield() {
    // Emitted just for a whitelist with uids. Accepting their packets at the head of mangle OUTPUT
    // keeps later rules there from changing them.
    if (p.mode != "tun" || !full || p.appMode != "whitelist" || p.uids.empty()) return;
    header("mangle");
    declare(chainTunShield);
    line("-A {} -o lo -j RETURN", chainTunShield);
    emitSelect(chainTunShield, "ACCEPT");
    line("-I OUTPUT 1 -j {}", chainTunShield);
    line("COMMIT");
  }

  // Section 3: nat shield.
  void natShield() {
    // Accepts traffic already on its way to the proxy, by mark or by tunnel interface, so that nat
    // rules further down OUTPUT cannot redirect it.
    if ((p.mode != "tproxy" && p.mode != "tun") || !active || (v6 && p.noNat6)) return;
    header("nat");
    declare(chainNatShield);
    if (p.mode == "tproxy") {
      line("-A {} -m mark --mark {}/{} -j ACCEPT", chainNatShield, markText(mainMark),
           markText(mainMark));
    } else {
      line("-A {} -o {} -j ACCEPT", chainNatShield, "zelk0");
    }
    line("-I OUTPUT 1 -j {}", chainNatShield);
    line("COMMIT");
  }

  // Section 4: REDIRECT.
  void redirect() {
    if (p.mode != "redirect" || !active) return;
    header("nat");
    declare(chainNat);
    declare(chainNatSel);
    for (const auto& g : p.groups) line(":ZELK_NG{} - [0:0]", g.Idx);
    line("-A {} -m owner --gid-owner {} -j RETURN", chainNat, coreGID);
    line("-A {} -o lo -j RETURN", chainNat);
    netSkip(chainNat);
    for (const auto& g : p.groups) {
      // With Idx 2 the chain ZELK_NG2 redirects TCP to portGroupRedirectBase + 2, which is also
      // the port filter() accepts and shields for that group.
      redirectBody(fmt::format("ZELK_NG{}", g.Idx), portGroupRedirectBase + g.Idx);
      for (int uid : g.UIDs) line("-A {} -m owner --uid-owner {} -j ZELK_NG{}", chainNat, uid, g.Idx);
    }
    emitSelect(chainNat, chainNatSel);
    redirectBody(chainNatSel, portRedirect);
    line("-I OUTPUT 1 -j {}", chainNat);
    line("COMMIT");
  }

  // Section 5: DNS capture.
  void dnsCapture() {
    if (!natDNS || !active) return;
    header("nat");
    declare(chainDNS);
    declare(chainDNSRedir);
    line("-A {} -m owner --gid-owner {} -j RETURN", chainDNS, coreGID);
    line("-A {} -o lo -j RETURN", chainDNS);
    netSkip(chainDNS);
    line("-A {} -p udp --dport 53 -j REDIRECT --to-ports {}", chainDNSRedir, portDNS);
    for (const auto& g : p.groups) {
      for (int uid : g.UIDs) {
        line("-A {} -p udp --dport 53 -m owner --uid-owner {} -j {}", chainDNS, uid, chainDNSRedir);
      }
    }
    // The selection sends all of an app's traffic to the redirect chain, but that chain matches
    // only UDP 53; the rest falls off its end and continues unchanged.
    emitSelect(chainDNS, chainDNSRedir);
    line("-I OUTPUT 1 -j {}", chainDNS);
    line("COMMIT");
  }

  // Section 6: AI bypass.
  void aiBypass() {
    if (v6 || p.aiUIDs.empty()) return;
    header("nat");
    declare(chainAI);
    declare(chainAISel);
    line("-A {} -m owner --gid-owner {} -j RETURN", chainAI, coreGID);
    line("-A {} -o lo -j RETURN", chainAI);
    for (int uid : p.aiUIDs) {
      line("-A {} -p tcp --dport 443 -m owner --uid-owner {} -j {}", chainAI, uid, chainAISel);
    }
    // The whole reserved list is used rather than direct, so neither lanProxy nor directCIDRs
    // changes what the AI router receives.
    for (auto n : reservedCIDRs4) line("-A {} -d {} -j RETURN", chainAISel, n);
    line("-A {} -p tcp -j REDIRECT --to-ports {}", chainAISel, portRouter);
    line("-I OUTPUT 1 -j {}", chainAI);
    line("COMMIT");
  }

  // Section 7: Telegram relay.
  void telegram() {
    if (v6 || p.tgUIDs.empty()) return;
    header("nat");
    declare(chainTG);
    line("-A {} -m owner --gid-owner {} -j RETURN", chainTG, coreGID);
    line("-A {} -o lo -j RETURN", chainTG);
    for (int uid : p.tgUIDs) {
      // Every uid is paired with every network, so two apps and five networks would give ten
      // rules.
      for (auto n : telegramCIDRs4) {
        line("-A {} -p tcp -d {} -m owner --uid-owner {} -j REDIRECT --to-ports {}", chainTG, n,
             uid, portTGTransparent);
      }
    }
    line("-I OUTPUT 1 -j {}", chainTG);
    line("COMMIT");
  }

  // The per-app filter rules of ZELK_FSEL (without the chain prefix).
  std::vector<std::string> filterSelRules() {
    std::vector<std::string> r;
    if (full) {
      // Stands before the direct networks, so QUIC to those is rejected as well.
      if (p.blockQUIC) r.emplace_back("-p udp --dport 443 -j REJECT");
      if (p.mode == "redirect" || (p.mode == "tproxy" && p.udpBroken)) {
        // The exception is IPv6 TPROXY with broken UDP and no nat: nothing captures DNS there, so
        // it falls to the reject below unless its server is in a direct network.
        if (!v6 || natDNS || p.mode == "redirect") r.emplace_back("-p udp --dport 53 -j RETURN");
        for (const auto& n : direct) r.push_back("-d " + n + " -p udp -j RETURN");
        r.emplace_back("-p udp -j REJECT");
      }
    } else {
      if (dnsOnly) {
        r.emplace_back("-p udp --dport 53 -j RETURN");
        r.emplace_back("-p tcp --dport 53 -j RETURN");
      }
      for (const auto& n : direct) r.push_back("-d " + n + " -j RETURN");
      // A TCP reset makes the app fail at once instead of waiting. It is valid for TCP only, hence
      // the separate catch-all reject after it.
      r.emplace_back("-p tcp -j REJECT --reject-with tcp-reset");
      r.emplace_back("-j REJECT");
    }
    return r;
  }

  // Section 8: filter.
  void filter() {
    bool ai = !p.aiUIDs.empty();
    header("filter");
    declare(chainFilter);
    declare(chainFilterSel);
    declare(chainInput);
    if (ai) declare(chainAIFilter);
    // Stands first so that the core is not caught by the port guard or the app rejects below.
    line("-A {} -m owner --gid-owner {} -j RETURN", chainFilter, coreGID);
    if (v6) {
      for (int uid : p.tgUIDs) {
        for (auto n : telegramCIDRs6) {
          // The relay handles IPv4 alone, so relay apps get an immediate reset on IPv6 and can
          // fall back to IPv4.
          line("-A {} -p tcp -d {} -m owner --uid-owner {} -j REJECT --reject-with tcp-reset",
               chainFilter, n, uid);
        }
      }
    }
    if (!v6) {
      if ((p.mode == "redirect" || natDNS) && active) {
        line("-A {} -o lo -p udp --dport {} -j ACCEPT", chainFilter, portDNS);
      }
      // A redirected connection appears here with its local port and lo as the output. ACCEPT ends
      // the OUTPUT walk, so later rules of other programs cannot refuse it. With AI on and a
      // redirect group of Idx 1, the ports are portRouter, portRedirect and portGroupRedirectBase
      // + 1.
      std::vector<int> accepts;
      if (ai) accepts.push_back(portRouter);
      if (p.mode == "redirect" && active) {
        accepts.push_back(portRedirect);
        for (const auto& g : p.groups) accepts.push_back(portGroupRedirectBase + g.Idx);
      }
      for (int port : accepts) line("-A {} -o lo -p tcp --dport {} -j ACCEPT", chainFilter, port);
      // The reply direction is matched by source port, since the router's answers go to the
      // client's own port.
      if (ai) line("-A {} -o lo -p tcp --sport {} -j ACCEPT", chainFilter, portRouter);
      if (p.tgRelay) {
        for (int port : {portTGProxy, portTGTransparent}) {
          line("-A {} -o lo -p tcp --dport {} -j ACCEPT", chainFilter, port);
          line("-A {} -o lo -p tcp --sport {} -j ACCEPT", chainFilter, port);
        }
      }
    } else if (natDNS && active) {
      line("-A {} -o lo -p udp --dport {} -j ACCEPT", chainFilter, portDNS);
    }
    if (ai) {
      // aiBypass redirects TCP 443 over IPv4 alone, so QUIC is refused in both families and TCP
      // 443 in IPv6, which pushes the app to the path the router handles.
      line("-A {} -p udp --dport 443 -j REJECT", chainAIFilter);
      if (v6) line("-A {} -p tcp --dport 443 -j REJECT --reject-with tcp-reset", chainAIFilter);
      for (int uid : p.aiUIDs) {
        line("-A {} -m owner --uid-owner {} -j {}", chainFilter, uid, chainAIFilter);
      }
      if (!v6) line("-A {} ! -i lo -p tcp --dport {} -j DROP", chainInput, portRouter);
    }
    if (!v6 && p.tgRelay) {
      line("-A {} ! -i lo -p tcp --dport {} -j DROP", chainInput, portTGProxy);
      line("-A {} ! -i lo -p tcp --dport {} -j DROP", chainInput, portTGTransparent);
    }
    GuardPorts gp = guardPorts(p);
    for (int port : gp.tcp) {
      // Processes other than root are refused on these ports; the core has already returned by its
      // group. The accepts above must stay ahead of this rule. The INPUT rule below closes the
      // same port to packets from the network.
      line("-A {} -o lo {} -p tcp --dport {} -m owner ! --uid-owner 0 -j REJECT --reject-with "
           "tcp-reset",
           chainFilter, guardDst(), port);
      line("-A {} ! -i lo -p tcp --dport {} -j DROP", chainInput, port);
    }
    for (int port : gp.udp) {
      line("-A {} -o lo {} -p udp --dport {} -m owner ! --uid-owner 0 -j DROP", chainFilter,
           guardDst(), port);
      line("-A {} ! -i lo -p udp --dport {} -j DROP", chainInput, port);
    }
    if (p.mode == "redirect" || p.mode == "tproxy") {
      line("-A {} ! -i lo -p udp --dport {} -j DROP", chainInput, portDNS);
    }
    if (p.mode == "redirect") {
      line("-A {} ! -i lo -p tcp --dport {} -j DROP", chainInput, portRedirect);
      for (const auto& g : p.groups) {
        line("-A {} ! -i lo -p tcp --dport {} -j DROP", chainInput, portGroupRedirectBase + g.Idx);
      }
    }
    auto sel = filterSelRules();
    for (const auto& r : sel) line("-A {} {}", chainFilterSel, r);
    if (!sel.empty()) {
      if (p.tunnelNet == "wifi") {
        // Differs from netSkip by keeping marked packets: the policy route sends them out on lo,
        // so "! -o wlan+" alone would return them before ZELK_FSEL could reject QUIC or broken
        // UDP.
        line("-A {} ! -o wlan+ -m mark ! --mark {}/{} -j RETURN", chainFilter, markText(mainMark),
             markText(mainMark));
      } else if (p.tunnelNet == "mobile") {
        line("-A {} -o wlan+ -j RETURN", chainFilter);
        line("-A {} -o eth+ -j RETURN", chainFilter);
      }
      for (const auto& g : p.groups) {
        for (int uid : g.UIDs) {
          line("-A {} -m owner --uid-owner {} -j {}", chainFilter, uid, chainFilterSel);
        }
      }
      emitSelect(chainFilter, chainFilterSel);
    }
    line("-I OUTPUT 1 -j {}", chainFilter);
    line("-I INPUT 1 -j {}", chainInput);
    line("COMMIT");
  }
};

}  // namespace

std::string GenRules(bool v6, const RulePlan& plan) {
  // For IPv6 in state "block" all sections but filter() return without writing, while the filter
  // section is written for every plan, so the text is never empty.
  Gen g(v6, plan);
  g.tproxyMarking();
  g.tunShield();
  g.natShield();
  g.redirect();
  g.dnsCapture();
  g.aiBypass();
  g.telegram();
  g.filter();
  // A member of a local object is not moved implicitly on return; without std::move the whole text
  // would be copied.
  return std::move(g.out);
}

}  // namespace zelk

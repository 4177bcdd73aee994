/*
 * Checks that generated sing-box and xray documents are consistent, each within itself and as a
 * pair, and returns the problems as texts, with an empty list when none were found. Each validator
 * parses its document, gathers the tags, and only then checks the references, so a reference may
 * point at an element defined later. A walk over the whole tree then checks port values, and the
 * inbounds are compared for clashes. The helpers append to one list owned by the caller, so a
 * single run reports many problems together. validatePair runs both validators and then matches
 * loopback SOCKS outbounds against the ports xray listens on.
 */
#include "controller/nodes/config_validator.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/jsonutil.h"

namespace zelk::test {

namespace {

using Problems = std::vector<std::string>;

// Walks the whole document recursively and checks each value stored under one of the port keys,
// wherever it is. The path grows on the way down, so a message points at a place such as
// $.inbounds[0].listen_port.
void checkPorts(const json& v, const std::string& path, Problems& p) {
  static const std::set<std::string> portKeys = {"port", "server_port", "listen_port"};
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string sub = path + "." + it.key();
      if (portKeys.count(it.key())) {
        auto check = [&](const json& x) {
          // A port in quotes or with a fraction is reported here and not converted; get below
          // would throw on a text.
          if (!x.is_number_integer() && !x.is_number_unsigned()) {
            p.push_back(fmt::format("{}: port is not an integer: {}", sub, x.dump()));
            return;
          }
          int64_t n = x.get<int64_t>();
          // Both ends are allowed: 1 and 65535 pass, 0 and 65536 are reported.
          if (n < 1 || n > 65535) p.push_back(fmt::format("{}: port {} outside 1..65535", sub, n));
        };
        // Rules may match several ports, as in "port": [53, 443], so each element is checked by
        // itself.
        if (it->is_array()) {
          for (const auto& x : *it) check(x);
        } else {
          check(*it);
        }
      }
      checkPorts(*it, sub, p);
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); i++) checkPorts(v[i], fmt::format("{}[{}]", path, i), p);
  }
}

// Collects the "tag" of every element of list into tags, reporting duplicates.
void collectTags(const json& doc, const char* key, const char* what, std::set<std::string>& tags,
                 Problems& p) {
  auto it = doc.find(key);
  // A missing section is no problem in itself; a reference into it will fail later as an unknown
  // tag.
  if (it == doc.end()) return;
  if (!it->is_array()) {
    p.push_back(fmt::format("{} is not a list", key));
    return;
  }
  for (const auto& el : *it) {
    if (!el.is_object()) {
      p.push_back(fmt::format("{} element is not an object", key));
      continue;
    }
    auto t = el.find("tag");
    // An empty or non-text tag counts as no tag, so the set never holds an empty string and an
    // empty reference is always unknown.
    if (t == el.end() || !t->is_string() || t->get<std::string>().empty()) {
      // Untagged inbounds are passed over here because both validators report them in a loop of
      // their own; reporting here as well would list them twice.
      if (std::string(key) != "inbounds") p.push_back(fmt::format("{} without a tag: {}", what, el.dump()));
      continue;
    }
    // insert tells whether the tag was new. The set may already hold tags from an earlier call,
    // which is how an endpoint that repeats an outbound's tag is noticed.
    if (!tags.insert(t->get<std::string>()).second) {
      p.push_back(fmt::format("duplicate {} tag {}", what, t->dump()));
    }
  }
}

// Reports a reference that is not a text or names no collected tag. The set must be complete
// before the first call, or valid forward references would be reported.
void needTag(const std::set<std::string>& tags, const json& ref, const std::string& where, Problems& p) {
  if (!ref.is_string()) {
    p.push_back(fmt::format("{}: reference is not a text: {}", where, ref.dump()));
    return;
  }
  if (!tags.count(ref.get<std::string>())) p.push_back(fmt::format("{}: unknown tag {}", where, ref.dump()));
}

// Returns the default both for a missing key and for a value that is not a text. find on anything
// but an object yields end, so callers can pass list elements without checking their type first.
std::string strOr(const json& o, const char* key, std::string d = "") {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : d;
}

// An absent listen address reads as empty and is treated like one that covers all addresses.
bool wildcard(const std::string& addr) { return addr == "::" || addr == "0.0.0.0" || addr.empty(); }

// An inbound reduced to what the clash check needs. The port is 0 when the document holds
// something other than a number.
struct Listener {
  std::string listen;
  int64_t port;
  std::string tag;
};

void checkListeners(const std::vector<Listener>& ls, Problems& p) {
  for (size_t a = 0; a < ls.size(); a++) {
    for (size_t b = a + 1; b < ls.size(); b++) {
      if (ls[a].port != ls[b].port) continue;
      if (ls[a].listen == ls[b].listen || wildcard(ls[a].listen) || wildcard(ls[b].listen)) {
        p.push_back(fmt::format("inbounds {} and {} both listen on port {}", ls[a].tag, ls[b].tag, ls[a].port));
      }
    }
  }
}

// Reports a parse failure or a document that is not an object through the list, so callers test
// the list and can ignore the returned error.
Result<json> parseDoc(const std::string& text, Problems& p) {
  auto r = parseJSON(text);
  if (r.err) p.push_back("not JSON: " + r.err.msg());
  else if (!r.value.is_object()) p.push_back("document is not an object");
  return r;
}

std::vector<Listener> singBoxListeners(const json& doc) {
  std::vector<Listener> ls;
  if (auto in = doc.find("inbounds"); in != doc.end() && in->is_array()) {
    for (const auto& el : *in) {
      // An inbound without a port opens no socket that could clash, so it is left out.
      if (!el.is_object() || !el.contains("listen_port")) continue;
      // The type test keeps get from throwing on a text. The wrong type itself is reported by
      // checkPorts.
      ls.push_back({strOr(el, "listen"), el["listen_port"].is_number() ? el["listen_port"].get<int64_t>() : 0,
                    strOr(el, "tag")});
    }
  }
  return ls;
}

std::vector<Listener> xrayListeners(const json& doc) {
  std::vector<Listener> ls;
  if (auto in = doc.find("inbounds"); in != doc.end() && in->is_array()) {
    for (const auto& el : *in) {
      if (!el.is_object() || !el.contains("port")) continue;
      ls.push_back({strOr(el, "listen", "0.0.0.0"), el["port"].is_number() ? el["port"].get<int64_t>() : 0,
                    strOr(el, "tag")});
    }
  }
  return ls;
}

}  // namespace

std::vector<std::string> validateSingBox(const std::string& text) {
  Problems p;
  auto [doc, err] = parseDoc(text, p);
  // The list was empty before parsing, so an entry now means there is no usable object, and the
  // lookups below would have nothing to work on.
  if (!p.empty()) return p;

  std::set<std::string> outTags, inTags, dnsTags;
  collectTags(doc, "outbounds", "outbound", outTags, p);
  collectTags(doc, "endpoints", "outbound", outTags, p);  // endpoints share the outbound tag space
  collectTags(doc, "inbounds", "inbound", inTags, p);
  if (auto in = doc.find("inbounds"); in != doc.end() && in->is_array()) {
    for (const auto& el : *in) {
      if (strOr(el, "tag").empty()) p.push_back("inbound without a tag: " + el.dump());
    }
  }

  // Points into doc, which is not changed afterwards, so the pointer stays valid to the end of the
  // function.
  const json* dns = nullptr;
  if (auto d = doc.find("dns"); d != doc.end()) dns = &*d;
  if (dns) collectTags(*dns, "servers", "DNS server", dnsTags, p);

  // Outbound references.
  for (const char* list : {"outbounds", "endpoints"}) {
    auto it = doc.find(list);
    if (it == doc.end() || !it->is_array()) continue;
    for (const auto& ob : *it) {
      // Read with strOr, so an element that is no object just gives empty texts; collectTags has
      // already reported it.
      std::string tag = strOr(ob, "tag");
      std::string type = strOr(ob, "type");
      if (type == "selector" || type == "urltest") {
        // Kept outside the branch because the check of the default below needs the member list
        // again.
        auto m = ob.find("outbounds");
        if (m == ob.end() || !m->is_array() || m->empty()) {
          p.push_back(fmt::format("{} {}: no members", type, tag));
        } else {
          // A new set for each group, since the same outbound may belong to several groups but
          // only once to each.
          std::set<std::string> seen;
          for (const auto& ref : *m) {
            needTag(outTags, ref, fmt::format("{} {} member", type, tag), p);
            if (ref.is_string() && !seen.insert(ref.get<std::string>()).second) {
              p.push_back(fmt::format("{} {}: member {} listed twice", type, tag, ref.dump()));
            }
            // The group's own tag exists, so needTag accepts it; naming itself as a member has to
            // be caught separately.
            if (ref.is_string() && ref.get<std::string>() == tag) {
              p.push_back(fmt::format("{} {} lists itself", type, tag));
            }
          }
        }
        if (auto d = ob.find("default"); d != ob.end()) {
          needTag(outTags, *d, fmt::format("selector {} default", tag), p);
          // An existing tag is not enough: the default must be one of the group's members. With
          // members a and b, a default of c is reported here even if c is an outbound.
          if (m != ob.end() && m->is_array() && d->is_string() &&
              std::find(m->begin(), m->end(), *d) == m->end()) {
            p.push_back(fmt::format("selector {} default {} is not a member", tag, d->dump()));
          }
        }
      }
      // A detour names another outbound, while domain_resolver names a DNS server, so each is
      // looked up in its own set.
      if (auto d = ob.find("detour"); d != ob.end()) needTag(outTags, *d, "outbound " + tag + " detour", p);
      if (auto d = ob.find("domain_resolver"); d != ob.end()) {
        needTag(dnsTags, *d, "outbound " + tag + " domain_resolver", p);
      }
    }
  }

  // DNS references.
  if (dns) {
    if (auto sv = dns->find("servers"); sv != dns->end() && sv->is_array()) {
      for (const auto& srv : *sv) {
        std::string tag = strOr(srv, "tag");
        if (auto d = srv.find("detour"); d != srv.end()) needTag(outTags, *d, "DNS server " + tag + " detour", p);
        if (auto d = srv.find("domain_resolver"); d != srv.end()) {
          needTag(dnsTags, *d, "DNS server " + tag + " domain_resolver", p);
          // As with groups, the server's own tag is a known one, so resolving through itself needs
          // a check beyond needTag.
          if (d->is_string() && d->get<std::string>() == tag) p.push_back("DNS server " + tag + " resolves itself");
        }
        // Only the "local" type may go without an address. A missing type reads as empty and
        // therefore needs one too.
        if (strOr(srv, "type") != "local" && strOr(srv, "server").empty()) {
          p.push_back("DNS server " + tag + " without an address");
        }
      }
    }
    if (auto r = dns->find("rules"); r != dns->end()) {
      // The rules may be absent, but if the key is there it must hold a non-empty list.
      if (!r->is_array() || r->empty()) p.push_back("dns.rules present but empty");
      else
        for (const auto& rule : *r) {
          if (auto s = rule.find("server"); s != rule.end()) needTag(dnsTags, *s, "DNS rule server", p);
        }
    }
    if (auto f = dns->find("final"); f != dns->end()) needTag(dnsTags, *f, "dns.final", p);
  }

  // Route references.
  if (auto route = doc.find("route"); route != doc.end() && route->is_object()) {
    if (auto r = route->find("rules"); r != route->end() && r->is_array()) {
      for (const auto& rule : *r) {
        if (auto o = rule.find("outbound"); o != rule.end()) needTag(outTags, *o, "route rule outbound", p);
        if (auto in = rule.find("inbound"); in != rule.end()) {
          // The list form is required here, even for a single inbound.
          if (!in->is_array()) p.push_back("route rule inbound is not a list");
          else
            for (const auto& ref : *in) needTag(inTags, ref, "route rule inbound", p);
        }
        // A rule without an action counts as "route" and must name an outbound. A rule with
        // another action, such as "sniff", passes without one.
        std::string action = strOr(rule, "action", "route");
        if (action == "route" && !rule.contains("outbound")) p.push_back("route rule without outbound: " + rule.dump());
      }
    }
    if (auto f = route->find("final"); f != route->end()) needTag(outTags, *f, "route.final", p);
    if (auto d = route->find("default_domain_resolver"); d != route->end()) {
      needTag(dnsTags, *d, "route.default_domain_resolver", p);
    }
  }

  checkPorts(doc, "$", p);
  checkListeners(singBoxListeners(doc), p);
  return p;
}

// Follows the same order as validateSingBox for the xray layout, with tags first and references
// after them. The messages start with "xray" so that they can be told apart in the joined list of
// validatePair.
std::vector<std::string> validateXray(const std::string& text) {
  Problems p;
  auto [doc, err] = parseDoc(text, p);
  if (!p.empty()) return p;
  std::set<std::string> inTags, outTags;
  collectTags(doc, "inbounds", "xray inbound", inTags, p);
  collectTags(doc, "outbounds", "xray outbound", outTags, p);
  if (auto in = doc.find("inbounds"); in != doc.end() && in->is_array()) {
    for (const auto& el : *in) {
      if (strOr(el, "tag").empty()) p.push_back("xray inbound without a tag");
    }
  }
  if (auto ob = doc.find("outbounds"); ob != doc.end() && ob->is_array()) {
    for (const auto& o : *ob) {
      std::string tag = strOr(o, "tag");
      auto ss = o.find("streamSettings");
      if (ss == o.end() || !ss->is_object()) continue;
      auto so = ss->find("sockopt");
      if (so == ss->end() || !so->is_object()) continue;
      // An empty dialerProxy means that no proxy is set, so it is skipped; otherwise needTag would
      // report it as an unknown tag.
      if (auto d = so->find("dialerProxy"); d != so->end() && !(d->is_string() && d->get<std::string>().empty())) {
        needTag(outTags, *d, "xray outbound " + tag + " dialerProxy", p);
        // Dialling through itself refers to an existing tag, so needTag alone would accept it.
        if (d->is_string() && d->get<std::string>() == tag) p.push_back("xray outbound " + tag + " dials itself");
      }
    }
  }
  if (auto routing = doc.find("routing"); routing != doc.end() && routing->is_object()) {
    if (auto r = routing->find("rules"); r != routing->end() && r->is_array()) {
      for (const auto& rule : *r) {
        if (auto o = rule.find("outboundTag"); o != rule.end()) needTag(outTags, *o, "xray rule outboundTag", p);
        if (auto in = rule.find("inboundTag"); in != rule.end()) {
          if (!in->is_array()) p.push_back("xray rule inboundTag is not a list");
          else
            for (const auto& ref : *in) needTag(inTags, ref, "xray rule inboundTag", p);
        }
      }
    }
  }
  checkPorts(doc, "$", p);
  checkListeners(xrayListeners(doc), p);
  return p;
}

std::vector<std::string> validatePair(const std::string& singbox, const std::string& xray) {
  Problems p = validateSingBox(singbox);
  if (xray.empty()) {
    // The first validator keeps its parsed document to itself, so the text is parsed again here.
    auto [doc, err] = parseJSON(singbox);
    if (!err && doc.contains("outbounds")) {
      for (const auto& ob : doc["outbounds"]) {
        // With no xray document there is nothing expected to answer on loopback, so each such
        // outbound is a problem.
        if (strOr(ob, "type") == "socks" && strOr(ob, "server") == "127.0.0.1") {
          p.push_back("SOCKS outbound " + strOr(ob, "tag") + " to 127.0.0.1 without an xray document");
        }
      }
    }
    return p;
  }
  Problems px = validateXray(xray);
  p.insert(p.end(), px.begin(), px.end());
  auto [sb, e1] = parseJSON(singbox);
  auto [x, e2] = parseJSON(xray);
  // Both validators have already reported texts that do not parse, so nothing needs adding here.
  if (e1 || e2) return p;
  auto sbL = singBoxListeners(sb);
  auto xL = xrayListeners(x);
  std::set<int64_t> xPorts;
  for (const auto& l : xL) {
    xPorts.insert(l.port);
    for (const auto& s : sbL) {
      // The addresses are not compared, so the same port in both cores is reported even when they
      // listen on different addresses.
      if (s.port == l.port) p.push_back(fmt::format("port {} used by both cores", l.port));
    }
  }
  if (sb.contains("outbounds")) {
    for (const auto& ob : sb["outbounds"]) {
      if (strOr(ob, "type") != "socks" || strOr(ob, "server") != "127.0.0.1") continue;
      // An absent port reads as 0 and is then reported, unless an xray inbound was itself recorded
      // with 0.
      auto port = ob.value("server_port", int64_t(0));
      // For example, an outbound to port 20001 while xray listens only on 20002 is reported, since
      // its traffic would reach no inbound.
      if (!xPorts.count(port)) {
        p.push_back(fmt::format("SOCKS outbound {} points at port {} where xray does not listen", strOr(ob, "tag"),
                                port));
      }
    }
  }
  return p;
}

}  // namespace zelk::test

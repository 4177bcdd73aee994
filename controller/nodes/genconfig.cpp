/*
 * Turns the node list and the settings into the text of a sing-box configuration and, when at
 * least one node needs it, an xray one. Each usable node becomes a sing-box outbound or endpoint;
 * an xray node gets a local SOCKS port in xray and a sing-box outbound pointing at it, so the rest
 * of the configuration treats both kinds alike. The tags collected in that first loop feed the
 * selector, the url tests, the group outbounds and, through gen::Context, the dns, inbounds and
 * route sections, so the loop has to run first. The sing-box text is joined from finished pieces,
 * while the xray one is built as a tree.
 */
#include "controller/nodes/genconfig.h"

#include <set>

#include <fmt/format.h>

#include "controller/nodes/genconfig_parts.h"
#include "controller/nodes/tags.h"

namespace zelk {

namespace {

// The tolerance is in milliseconds and stops flapping between similar nodes: with the current one
// at 150 ms, a rival at 90 ms does not take over, but one at 60 ms does.
json urlTest(const std::string& tag, const std::vector<std::string>& members, const Settings& s) {
  return json{{"type", "urltest"},   {"tag", tag},       {"outbounds", members}, {"url", s.test_url},
              {"interval", "5m"},    {"tolerance", 80},  {"idle_timeout", "30m"}};
}

// The xray fragment {"main": {...}, "extra": [{...}, ...]}; false when it
// cannot be read or has no "main" object.
bool readXrayFragment(const std::string& text, json& main, std::vector<json>& extra) {
  auto [doc, err] = parseJSON(text);
  if (err || !doc.is_object()) return false;
  auto m = doc.find("main");
  if (m == doc.end() || !m->is_object()) return false;
  main = *m;
  extra.clear();
  // A missing or null "extra" means no helper outbounds. Any other non-array, or a single element
  // that is not an object, rejects the whole fragment, and extra may then be partly filled, so it
  // must not be used after false.
  auto e = doc.find("extra");
  if (e != doc.end() && !e->is_null()) {
    if (!e->is_array()) return false;
    for (const auto& x : *e) {
      if (!x.is_object()) return false;
      extra.push_back(x);
    }
  }
  return true;
}

// dialerProxy names another outbound by its tag. The extra outbounds get the prefix on their tags,
// so references to them need the same one: for k = 2, "frag" becomes "x2-frag". This lets two
// nodes both bring a "frag" without clashing.
void prefixDialer(json& ob, const std::string& prefix) {
  auto ss = ob.find("streamSettings");
  if (ss == ob.end() || !ss->is_object()) return;
  auto so = ss->find("sockopt");
  if (so == ss->end() || !so->is_object()) return;
  auto dp = so->find("dialerProxy");
  if (dp == so->end() || !dp->is_string()) return;
  const auto& v = dp->get_ref<const std::string&>();
  if (!v.empty()) *dp = prefix + v;
}

}  // namespace

Result<GenResult> GenerateConfigsAI(const std::vector<Node>& nodes, std::string_view mode, bool ai,
                                    const Settings& s, const TunSpec& tun) {
  Result<GenResult> res;
  // An empty node list is accepted when ai is on; the result then has "direct" as its only
  // outbound here, and every group points to it.
  if (nodes.empty() && !ai) {
    res.err = Error("нет узлов: добавьте подписку или ссылку");
    return res;
  }
  GenResult& r = res.value;
  TagSet tagSet;
  std::vector<std::string> nodeTags;
  // Outbounds and endpoints as text at their depth in the document (2).
  std::vector<std::string> sbOutbounds;
  std::vector<std::string> sbEndpoints;
  auto addOutbound = [&](const json& ob) { sbOutbounds.push_back(gen::dumpAt(ob, 2)); };
  json xInbounds = json::array();
  json xOutbounds = json::array();
  json xRules = json::array();
  // j counts all nodes that reach the configuration, k only the xray ones. Skipped nodes advance
  // neither, so the xray ports run without gaps from portXrayBase.
  int j = 0;
  int k = 0;

  for (const auto& n : nodes) {
    std::string tag = makeTag(n.name, tagSet);
    if (n.engine == "xray") {
      json main;
      std::vector<json> extra;
      if (!readXrayFragment(n.xray, main, extra)) continue;
      // The number k ties one node together: for k = 2, sing-box dials portXrayBase + 2, xray
      // receives it on in-2, and the routing rule sends it to out-2.
      std::string prefix = fmt::format("x{}-", k);
      std::string inTag = fmt::format("in-{}", k);
      std::string outTag = fmt::format("out-{}", k);
      int port = portXrayBase + k;
      main["tag"] = outTag;
      prefixDialer(main, prefix);
      for (auto& x : extra) {
        prefixDialer(x, prefix);
        auto t = x.find("tag");
        if (t != x.end() && t->is_string()) *t = prefix + t->get<std::string>();
      }
      xOutbounds.push_back(std::move(main));
      for (auto& x : extra) xOutbounds.push_back(std::move(x));
      xInbounds.push_back(json{{"tag", inTag},
                               {"listen", "127.0.0.1"},
                               {"port", port},
                               {"protocol", "socks"},
                               {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}}});
      xRules.push_back(json{{"type", "field"}, {"inboundTag", json::array({inTag})}, {"outboundTag", outTag}});
      addOutbound(json{{"type", "socks"},
                       {"tag", tag},
                       {"server", "127.0.0.1"},
                       {"server_port", port},
                       {"version", "5"}});
      k++;
    } else if (n.engine == "sing-box") {
      auto& list = n.sb_kind == "endpoint" ? sbEndpoints : sbOutbounds;
      std::string text;
      // The stored text is parsed into a tree only when emitCanonicalWithTag declines it. In the
      // fallback the assigned tag replaces one already in the object, and text that is not a JSON
      // object drops just this node.
      if (!gen::emitCanonicalWithTag(n.singbox, tag, 2, text)) {
        auto [ob, err] = parseJSON(n.singbox);
        if (err || !ob.is_object()) continue;
        ob["tag"] = tag;
        text = gen::dumpAt(ob, 2);
      }
      list.push_back(std::move(text));
    } else {
      continue;
    }
    // Recorded only after a successful conversion, so tagOf returns null for dropped nodes, and
    // favourites or groups that name them simply lose that member.
    r.Tags[n.id] = tag;
    nodeTags.push_back(tag);
    j++;
  }
  if (!nodes.empty() && j == 0) {
    res.err = Error("ни один узел не удалось преобразовать в конфигурацию");
    return res;
  }
  r.XrayN = k;

  auto tagOf = [&](const std::string& id) -> const std::string* {
    auto it = r.Tags.find(id);
    return it == r.Tags.end() ? nullptr : &it->second;
  };

  // The main selector and its url test.
  bool haveAuto = j >= 2;
  if (haveAuto) {
    std::vector<std::string> members;
    // Favourites narrow the url test, and seen removes repeats: favourites a, a and a dropped node
    // give the single member a. If none of them is present, all nodes are tested.
    if (!s.auto_all) {
      std::set<std::string> seen;
      for (const auto& id : s.favorites) {
        const std::string* t = tagOf(id);
        if (t && seen.insert(*t).second) members.push_back(*t);
      }
    }
    if (members.empty()) members = nodeTags;
    addOutbound(urlTest("auto", members, s));
  }
  if (j >= 1) {
    std::vector<std::string> members;
    if (haveAuto) members.push_back("auto");
    members.insert(members.end(), nodeTags.begin(), nodeTags.end());
    std::string def;
    // The default is the selected node if it is in the configuration, then "auto", then the only
    // node there is.
    if (const std::string* t = tagOf(s.selected_node)) {
      def = *t;
    } else if (haveAuto) {
      def = "auto";
    } else {
      def = nodeTags.front();
    }
    addOutbound(json{{"type", "selector"},
                     {"tag", "proxy"},
                     {"outbounds", members},
                     {"default", def},
                     {"interrupt_exist_connections", true}});
  }
  addOutbound(json{{"type", "direct"}, {"tag", "direct"}});

  // One outbound per app group.
  for (const auto& g : s.groups) {
    // Each pass adds exactly one entry to GroupOut, so entry i belongs to s.groups[i]; a new
    // branch must keep this.
    if (j == 0) {
      r.GroupOut.push_back("direct");
      continue;
    }
    std::vector<std::string> members;
    for (const auto& id : g.nodes) {
      if (const std::string* t = tagOf(id)) members.push_back(*t);
    }
    // With two or more nodes, a group left without usable ones gets its own url test over all of
    // them, unless it is the main group. The main group, or any such group when there is just one
    // node, follows "proxy" instead.
    if (members.empty() && !g.main && j >= 2) members = nodeTags;
    if (members.empty()) {
      r.GroupOut.push_back("proxy");
    } else if (members.size() == 1) {
      r.GroupOut.push_back(members.front());
    } else {
      // The tag is drawn from the same tagSet as the node tags, because outbound tags must be
      // unique within the configuration.
      std::string tag = makeTag("⚡ " + g.name, tagSet);
      addOutbound(urlTest(tag, members, s));
      r.GroupOut.push_back(tag);
    }
  }

  // The context holds pointers to the arguments and into the result, so Tags and GroupOut must be
  // complete before the sections are built, and it must not outlive this call.
  gen::Context ctx;
  ctx.mode = mode;
  ctx.ai = ai;
  ctx.s = &s;
  ctx.tun = &tun;
  ctx.j = j;
  ctx.tags = &r.Tags;
  ctx.groupOut = &r.GroupOut;
  if (mode == "tproxy" || mode == "redirect") ctx.dnsIn = dnsInbounds();

  // Top-level keys in ascending order, as the tree dump would write them.
  json experimental = {{"clash_api",
                        {{"external_controller", fmt::format("127.0.0.1:{}", portCoreAPI)},
                         {"secret", s.clash_secret}}}};
  std::string& sb = r.SingBox;
  size_t size = 1 << 16;
  // The 6 extra bytes are the separator between items: a comma, a newline and four spaces.
  for (const auto& t : sbOutbounds) size += t.size() + 6;
  for (const auto& t : sbEndpoints) size += t.size() + 6;
  sb.reserve(size);
  // The items were dumped at depth 2, so only the first line of each needs its indent added here.
  auto appendList = [&sb](const std::vector<std::string>& items) {
    if (items.empty()) {
      sb += "[]";
      return;
    }
    sb += "[\n    ";
    for (size_t i = 0; i < items.size(); i++) {
      if (i > 0) sb += ",\n    ";
      sb += items[i];
    }
    sb += "\n  ]";
  };
  sb += "{\n  \"dns\": ";
  sb += gen::dumpAt(gen::dnsSection(ctx), 1);
  // The key is left out when no node is an endpoint, whereas the outbounds list always holds at
  // least "direct".
  if (!sbEndpoints.empty()) {
    sb += ",\n  \"endpoints\": ";
    appendList(sbEndpoints);
  }
  sb += ",\n  \"experimental\": ";
  sb += gen::dumpAt(experimental, 1);
  sb += ",\n  \"inbounds\": ";
  sb += gen::dumpAt(gen::inboundsSection(ctx), 1);
  sb += ",\n  \"log\": ";
  sb += gen::dumpAt(singBoxLog(s), 1);
  sb += ",\n  \"outbounds\": ";
  appendList(sbOutbounds);
  sb += ",\n  \"route\": ";
  sb += gen::dumpAt(gen::routeSection(ctx), 1);
  sb += "\n}";

  // Without an xray node r.Xray stays empty and XrayN is 0.
  if (k >= 1) {
    xOutbounds.push_back(json{{"protocol", "freedom"}, {"tag", "direct"}});
    json x = json::object();
    x["log"] = xrayLog(xrayLevel(s.log_level), s);
    x["inbounds"] = std::move(xInbounds);
    x["outbounds"] = std::move(xOutbounds);
    x["routing"] = json{{"domainStrategy", "AsIs"}, {"rules", std::move(xRules)}};
    r.Xray = dumpJSON(x, 2);
  }
  return res;
}

std::string tagsJSONText(const GenResult& r) {
  json m = json::object();
  for (const auto& [id, tag] : r.Tags) m[id] = tag;
  return dumpJSON(m, 2);
}

// A position in the array is the group's index in s.groups, so a reader must use the same group
// order as the settings this result was made from.
std::string groupsJSONText(const GenResult& r) {
  json l = json::array();
  for (const auto& t : r.GroupOut) l.push_back(t);
  return dumpJSON(l, 2);
}

}  // namespace zelk

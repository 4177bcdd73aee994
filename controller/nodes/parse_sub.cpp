/*
 * Turns the text of a subscription body or a paste into catalogue nodes by trying one format after
 * another. ParseSubscription enters parseSubDepth at depth 0, and a base64 layer sends its decoded
 * text through the same tests at depth 1. Share links go line by line through ParseLink to Params
 * and through nodeFromParams to Node, with failures gathered as warnings. The order of the tests
 * matters, because one text can satisfy several of them. The value readers treat a wrong type or a
 * missing key as empty, so their callers need no checks of their own.
 */
#include "controller/nodes/parse_sub.h"

#include <charconv>
#include <unordered_map>
#include <utility>

#include "common/gostr.h"
#include "controller/nodes/build.h"
#include "controller/nodes/textfuncs.h"

namespace zelk {

namespace {

// Whether some line of text begins with "proxies:".
bool hasTopProxies(std::string_view text) {
  // The key must stand at the start of a line, so an indented "proxies:" inside another map does
  // not count.
  return hasPrefix(text, "proxies:") || text.find("\nproxies:") != std::string_view::npos;
}

// A value as text: see ms.
std::string valueText(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::string:
      return v.get_ref<const std::string&>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: {
      // Plain decimal, shortest form that reads back: 443, 0.5, never 4.43e+02.
      char buf[400];
      // Fixed notation can need over 300 characters for very large or very small doubles, hence
      // the 400-byte buffer.
      auto res = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
      return res.ec == std::errc() ? std::string(buf, res.ptr) : dumpJSON(v);
    }
    default:
      return dumpJSON(v);
  }
}

// ASCII case-insensitive search of a lower-case needle.
bool containsFold(std::string_view hay, std::string_view lowNeedle) {
  if (lowNeedle.size() > hay.size()) return false;
  for (size_t i = 0; i + lowNeedle.size() <= hay.size(); i++) {
    size_t j = 0;
    for (; j < lowNeedle.size(); j++) {
      char c = hay[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != lowNeedle[j]) break;
    }
    if (j == lowNeedle.size()) return true;
  }
  return false;
}

bool hasPrefixFold(std::string_view s, std::string_view lowPrefix) {
  // Cutting the text to the prefix's length leaves offset 0 as the one place where the search can
  // match.
  return s.size() >= lowPrefix.size() && containsFold(s.substr(0, lowPrefix.size()), lowPrefix);
}

ParsedSub badAnswer(std::string format, std::string warning) {
  ParsedSub r;
  r.format = std::move(format);
  r.warnings.push_back(std::move(warning));
  return r;
}

}  // namespace

std::string ms(const json& m, std::initializer_list<const char*> keys) {
  if (!m.is_object()) return {};
  for (const char* k : keys) {
    auto it = m.find(k);
    // A null moves on to the next key, but an empty string ends the search: {"a":null,"b":1} read
    // with keys a, b gives "1", while {"a":"","b":1} gives "".
    if (it != m.end() && !it->is_null()) return valueText(*it);
  }
  return {};
}

std::vector<std::string> mlist(const json& m, const char* key) {
  if (!m.is_object()) return {};
  auto it = m.find(key);
  if (it == m.end()) return {};
  if (it->is_array()) {
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const auto& e : *it) out.push_back(valueText(e));
    return out;
  }
  if (it->is_string()) return splitCSV(it->get_ref<const std::string&>());
  return {};
}

const json& mm(const json& m, const char* key) {
  // Static, so the returned reference outlives the call. In the other case the reference points
  // into m and is valid only as long as m is.
  static const json empty = json::object();
  if (!m.is_object()) return empty;
  auto it = m.find(key);
  return it != m.end() && it->is_object() ? *it : empty;
}

std::string shortLink(std::string_view link) {
  size_t hash = link.find('#');
  if (hash != std::string_view::npos && hash >= 1) return std::string(link.substr(hash + 1));
  if (link.size() <= 40) return std::string(link);
  return std::string(link.substr(0, 40)) + "…";
}

void dedupeNodes(std::vector<Node>& nodes) {
  std::unordered_map<std::string, int> seen;
  seen.reserve(nodes.size());
  for (Node& n : nodes) {
    // Counted under the original ID: of three nodes "a", the first keeps "a" and the others become
    // nodeID("a","2") and nodeID("a","3"). The result therefore depends on source order.
    int k = ++seen[n.id];
    if (k >= 2) n.id = nodeID({n.id, std::to_string(k)});
  }
}

// Repeated IDs are left as they are; parseSubDepth runs dedupeNodes on the result.
ParsedSub parseLinks(std::string_view text, std::string_view subID) {
  ParsedSub r;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = trimSpaceView(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#' || hasPrefix(line, "//") || line.find("://") == std::string_view::npos) {
      if (nl == std::string_view::npos) break;
      continue;
    }
    auto p = ParseLink(line);
    if (p.err) {
      r.warnings.push_back(shortLink(line) + ": " + p.err.msg());
    } else if (auto n = nodeFromParams(p.value, subID); n.err) {
      r.warnings.push_back(p.value.Name + ": " + n.err.msg());
    } else {
      r.nodes.push_back(std::move(n.value));
    }
    if (nl == std::string_view::npos) break;
  }
  return r;
}

ParsedSub parseSubDepth(std::string_view body, std::string_view subID, int depth) {
  // The byte order mark goes before trimming and testing, or text[0] would not be the "{" or "["
  // looked for below.
  if (hasPrefix(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  std::string_view text = trimSpaceView(body);
  if (text.empty()) return badAnswer("empty", "пустой ответ сервера");

  if (text[0] == '{' || text[0] == '[') {
    // Too deep or otherwise unreadable JSON is simply not JSON here.
    auto doc = parseJSON(text);
    if (!doc.err) {
      ParsedSub r = parseJSONSub(doc.value, subID);
      // A recognised document is final even without nodes, so its warnings reach the user. An
      // empty format lets the remaining tests run.
      if (!r.format.empty()) return r;
    }
  }

  // Tested before "://", since a Clash list may itself contain URLs and would otherwise be read as
  // share links.
  if (hasTopProxies(text)) {
    ParsedSub r = parseClash(text, subID);
    dedupeNodes(r.nodes);
    r.format = "clash";
    return r;
  }

  if (text.find("://") != std::string_view::npos) {
    ParsedSub r = parseLinks(text, subID);
    // At depth 0 a text with "://" but no usable node goes on, so an HTML page full of addresses
    // can still be reported as HTML. The link warnings are dropped in that case.
    if (!r.nodes.empty() || depth >= 1) {
      dedupeNodes(r.nodes);
      r.format = "links";
      return r;
    }
  }

  if (depth == 0) {
    auto dec = b64decode(text);
    if (!dec.err && !dec.value.empty()) {
      ParsedSub r = parseSubDepth(dec.value, subID, 1);
      // Only a link list is renamed; a Clash list inside base64 still reports "clash".
      if (r.format == "links") r.format = "base64";
      return r;
    }
  }

  if (containsFold(text, "<html") || containsFold(text, "<!doctype")) {
    return badAnswer("html", "сервер вернул HTML-страницу вместо подписки (проверьте ссылку или User-Agent)");
  }
  if (hasPrefixFold(text, "happ://")) {
    return badAnswer("happ",
                     "зашифрованные ссылки happ:// не поддерживаются — попросите у провайдера обычную ссылку");
  }
  return badAnswer("unknown", "неизвестный формат подписки");
}

ParsedSub ParseSubscription(std::string_view body, std::string_view subID) { return parseSubDepth(body, subID, 0); }

}  // namespace zelk

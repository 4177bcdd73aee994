// The node-edit command's decisions that touch no file: arguments, hashes,
// display fields, names and the edits file's text.
#include <openssl/evp.h>

#include "bridge/nodeedits.h"
#include "common/gostr.h"
#include "common/jsonutil.h"

namespace zelk::bridge {

using jv::Value;

NodesArgs parseNodesArgs(const std::vector<std::string>& args, const char* envData) {
  NodesArgs out;
  size_t k = 0;
  if (args.size() >= 2 && args[0] == "-data") {
    out.dataDir = args[1];
    k = 2;
  } else if (envData && *envData) {
    out.dataDir = envData;
  } else {
    out.dataDir = kDefaultDataDir;
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
  return out;
}

std::string nodeHash(const Value& node) {
  std::string text = jv::encodeValue(node);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr) != 1) n = 0;
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; i++) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

namespace {

bool isTrue(const Value* v) { return v && v->kind == jv::Kind::Bool && v->b; }

const Value* objectAt(const Value* v, std::string_view key) {
  const Value* m = v ? v->find(key) : nullptr;
  return m && m->isObject() ? m : nullptr;
}

// The first element of a non-empty list when that element is an object.
const Value* firstObject(const Value* list) {
  if (!list || !list->isList() || list->list.empty() || !list->list[0].isObject()) return nullptr;
  return &list->list[0];
}

void takeText(Value& node, std::string_view key, const Value* from) {
  if (from && from->isNonEmptyString()) node.set(key, *from);
}

void takeInt(Value& node, std::string_view key, const Value* from) {
  if (from && from->isNumber() && jv::intLiteral(from->s)) node.set(key, *from);
}

}  // namespace

void syncDisplay(Value& node) {
  // The fragment is copied first: setting a field may move the members.
  if (const Value* sbp = objectAt(&node, "singbox")) {
    Value sb = *sbp;
    takeText(node, "server", sb.find("server"));
    takeInt(node, "port", sb.find("server_port"));
    takeText(node, "type", sb.find("type"));
    if (const Value* tr = objectAt(&sb, "transport")) takeText(node, "network", tr->find("type"));
    if (const Value* tls = objectAt(&sb, "tls")) {
      const Value* reality = objectAt(tls, "reality");
      if (reality && isTrue(reality->find("enabled"))) {
        node.set("security", Value::string("reality"));
      } else if (isTrue(tls->find("enabled"))) {
        node.set("security", Value::string("tls"));
      }
    }
    return;
  }
  const Value* mainp = objectAt(objectAt(&node, "xray"), "main");
  if (!mainp) return;
  Value main = *mainp;
  const Value* settings = objectAt(&main, "settings");
  const Value* srv = settings ? firstObject(settings->find("vnext")) : nullptr;
  if (!srv && settings) srv = firstObject(settings->find("servers"));
  if (srv) {
    takeText(node, "server", srv->find("address"));
    takeInt(node, "port", srv->find("port"));
  }
  takeText(node, "type", main.find("protocol"));
  if (const Value* ss = objectAt(&main, "streamSettings")) {
    takeText(node, "network", ss->find("network"));
    takeText(node, "security", ss->find("security"));
  }
}

const char* engineKey(const Value& node) {
  if (objectAt(&node, "singbox")) return "singbox";
  if (objectAt(&node, "xray")) return "xray";
  return nullptr;
}

Result<std::string> checkName(std::string_view name) {
  Result<std::string> res;
  std::string_view t = trimSpaceView(name);
  if (t.empty()) {
    res.err = Error("название не может быть пустым");
    return res;
  }
  if (runeCount(t) > 80) {
    res.err = Error("название длиннее 80 символов");
    return res;
  }
  for (size_t i = 0; i < t.size();) {
    size_t len = 1;
    char32_t r = decodeRune(t, i, &len);
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) {
      res.err = Error("в названии есть служебные символы");
      return res;
    }
    i += len;
  }
  res.value = std::string(t);
  return res;
}

// ---- node_edits.json ----

namespace {

Error wrongType(std::string_view where, std::string_view what) {
  return Error(fmt::format("{}: not {}", where, what));
}

// Text fields: a string, or null for empty.
Error getText(const Value& obj, std::string_view key, std::string& dst, std::string_view where) {
  const Value* v = obj.find(key);
  if (!v || v->isNull()) return {};
  if (!v->isString()) return wrongType(fmt::format("{}.{}", where, key), "a string");
  dst = v->s;
  return {};
}

Error getInt(const Value& obj, std::string_view key, int64_t& dst, std::string_view where) {
  const Value* v = obj.find(key);
  if (!v || v->isNull()) return {};
  long long n = 0;
  if (!v->isNumber() || !jv::intLiteral(v->s, &n)) return wrongType(fmt::format("{}.{}", where, key), "an integer");
  dst = n;
  return {};
}

Error getObject(const Value& obj, std::string_view key, std::optional<Value>& dst, std::string_view where) {
  const Value* v = obj.find(key);
  if (!v || v->isNull()) return {};
  if (!v->isObject()) return wrongType(fmt::format("{}.{}", where, key), "an object");
  dst = *v;
  return {};
}

}  // namespace

Result<EditsFile> decodeEdits(std::string_view text) {
  Result<EditsFile> res;
  auto [doc, err] = jv::parseValue(text, kEditsMaxDepth);
  if (err) {
    res.err = err;
    return res;
  }
  if (!doc.isObject()) {
    res.err = Error("not an object");
    return res;
  }
  const Value* edits = doc.find("edits");
  if (!edits || edits->isNull()) {
    res.err = Error("no \"edits\"");
    return res;
  }
  if (!edits->isObject()) {
    res.err = Error("\"edits\" is not an object");
    return res;
  }
  if (Error e = getInt(doc, "v", res.value.v, "v")) {
    res.err = e;
    return res;
  }
  for (const jv::Member& m : edits->obj) {
    if (m.value.isNull()) continue;  // carries nothing
    if (!m.value.isObject()) {
      res.err = wrongType(m.key, "an object");
      return res;
    }
    NodeEdit e;
    Error fe;
    if (!fe) fe = getText(m.value, "sub_id", e.subId, m.key);
    if (!fe) fe = getText(m.value, "name", e.name, m.key);
    if (!fe) fe = getObject(m.value, "patch", e.patch, m.key);
    if (!fe) fe = getObject(m.value, "orig", e.orig, m.key);
    if (!fe) fe = getText(m.value, "applied", e.applied, m.key);
    if (!fe) fe = getInt(m.value, "at", e.at, m.key);
    if (!fe) fe = getInt(m.value, "missing", e.missing, m.key);
    if (fe) {
      res.err = fe;
      return res;
    }
    res.value.edits.emplace(m.key, std::move(e));
  }
  return res;
}

std::string encodeEdits(const EditsFile& f) {
  std::string t = fmt::format("{{\"v\":{},\"edits\":{{", f.v);
  bool first = true;
  for (const auto& [id, e] : f.edits) {
    if (!first) t.push_back(',');
    first = false;
    jv::encodeString(id, t);
    t.append(":{\"sub_id\":");
    jv::encodeString(e.subId, t);
    t.append(",\"name\":");
    jv::encodeString(e.name, t);
    t.append(",\"patch\":");
    jv::encodeValue(e.patch ? *e.patch : Value(), t);
    t.append(",\"orig\":");
    jv::encodeValue(e.orig ? *e.orig : Value(), t);
    t.append(",\"applied\":");
    jv::encodeString(e.applied, t);
    t.append(fmt::format(",\"at\":{}", e.at));
    if (e.missing != 0) t.append(fmt::format(",\"missing\":{}", e.missing));
    t.push_back('}');
  }
  t.append("}}");
  return reindentJSON(t, 2, 0) + "\n";
}

}  // namespace zelk::bridge

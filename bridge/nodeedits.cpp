// The verbs of the node-edit command and the command itself.
#include "bridge/nodeedits.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <unordered_set>

#include "common/gostr.h"
#include "common/mergepatch.h"

namespace zelk::bridge {

using jv::Value;

namespace {

constexpr const char* kNoNode = "узел не найден — обновите список";
constexpr const char* kNoFragment = "у этого узла нет настроек, которые можно изменить здесь";

Value field(const Value& node, std::string_view key) {
  const Value* v = node.find(key);
  return v ? *v : Value();
}

const char* kindName(const Value& v) {
  switch (v.kind) {
    case jv::Kind::Null: return "null";
    case jv::Kind::Bool: return "a boolean";
    case jv::Kind::Number: return "a number";
    case jv::Kind::String: return "a string";
    case jv::Kind::List: return "a list";
    case jv::Kind::Object: return "an object";
  }
  return "a value";
}

// The node already carries the edit: it is the node last written with it, or
// applying the patch changes nothing.
bool carries(const NodeEdit& e, const Value& node) {
  std::string h = nodeHash(node);
  if (h == e.applied) return true;
  return nodeHash(jv::mergeApply(node, e.patch ? *e.patch : Value())) == h;
}

// The node before any edit: the edit's "orig" while the node carries the
// edit, else the node itself.
const Value& origOf(const NodeStore& st, const std::string& id, const Value& node) {
  auto it = st.edits.edits.find(id);
  if (it != st.edits.edits.end() && it->second.orig && carries(it->second, node)) return *it->second.orig;
  return node;
}

// Whether another node than index k has the (non-empty) name.
bool nameTaken(const NodeStore& st, size_t k, const std::string& name) {
  if (name.empty()) return false;
  for (size_t j = 0; j < st.nodes.size(); j++) {
    if (j == k) continue;
    const Value* n = st.nodes[j].find("name");
    if (n && n->isString() && n->s == name) return true;
  }
  return false;
}

// Whether subs.json still lists the subscription; a subs.json that cannot be
// read or decoded counts as listing every subscription.
struct SubsIndex {
  bool loaded = false;
  bool all = false;
  std::unordered_set<std::string> ids;

  void load(const NodeStore& st) {
    loaded = true;
    all = true;
    auto [text, rerr] = readStoreFile(st.file("subs.json"));
    if (rerr) return;
    auto [doc, err] = jv::parseValue(text);
    if (err || !(doc.isList() || doc.isNull())) return;
    for (const Value& s : doc.list) {
      if (s.isNull()) continue;
      if (!s.isObject()) return;
      const Value* id = s.find("id");
      if (id && !id->isNull() && !id->isString()) return;
      if (id && id->isString()) ids.insert(id->s);
    }
    all = false;
  }
  bool exists(const NodeStore& st, const std::string& id) {
    if (id.empty()) return false;
    if (!loaded) load(st);
    return all || ids.count(id) > 0;
  }
};

Result<Value> fail(std::string msg) {
  Result<Value> r;
  r.err = Error(std::move(msg));
  return r;
}

Result<Value> ok(Value v) {
  Result<Value> r;
  r.value = std::move(v);
  return r;
}

Value obj(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

Value num(int64_t n) { return Value::number(std::to_string(n)); }

// The first number whose value lies beyond a double's range (1e400), which
// the controller's reader refuses, and with it the whole of nodes.json;
// nullptr when there is none.
const std::string* hugeNumber(const Value& v) {
  switch (v.kind) {
    case jv::Kind::Number:
      return std::isfinite(std::strtod(v.s.c_str(), nullptr)) ? nullptr : &v.s;
    case jv::Kind::List:
      for (const Value& x : v.list)
        if (const std::string* h = hugeNumber(x)) return h;
      return nullptr;
    case jv::Kind::Object:
      for (const jv::Member& m : v.obj)
        if (const std::string* h = hugeNumber(m.value)) return h;
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

Result<Value> nodesGet(NodeStore& st, const std::string& id) {
  long k = st.find(id);
  if (k < 0) return fail(kNoNode);
  const Value& node = st.nodes[static_cast<size_t>(k)];
  const char* key = engineKey(node);
  if (!key) return fail(kNoFragment);
  Value data = obj({{"id", Value::string(id)},
                    {"name", field(node, "name")},
                    {"sub_id", field(node, "sub_id")},
                    {"engine", field(node, "engine")},
                    {"key", Value::string(key)},
                    {"config", field(node, key)},
                    {"edited", Value::boolean(false)}});
  auto it = st.edits.edits.find(id);
  if (it != st.edits.edits.end() && it->second.orig) {
    const NodeEdit& e = it->second;
    Value shown, earlier;
    if (carries(e, node)) {
      shown = node;
      earlier = *e.orig;
    } else {
      // nodes.json was rewritten without the edit: show it as it will be.
      shown = jv::mergeApply(node, e.patch ? *e.patch : Value());
      earlier = node;
    }
    data.set("name", field(shown, "name"));
    data.set("config", field(shown, key));
    data.set("edited", Value::boolean(true));
    data.set("orig", obj({{"name", field(earlier, "name")}, {"config", field(earlier, key)}}));
  }
  return ok(std::move(data));
}

Result<Value> nodesSet(NodeStore& st, const std::string& id, std::string_view input) {
  long k = st.find(id);
  if (k < 0) return fail(kNoNode);
  size_t idx = static_cast<size_t>(k);
  const Value node = st.nodes[idx];
  const char* key = engineKey(node);
  if (!key) return fail(kNoFragment);

  auto [req, perr] = jv::parseValue(input);
  if (perr) return fail("неверный запрос: " + perr.msg());
  if (!req.isObject()) return fail(fmt::format("неверный запрос: the request is {}, not an object", kindName(req)));
  const Value* nameV = req.find("name");
  if (nameV && !nameV->isNull() && !nameV->isString())
    return fail(fmt::format("неверный запрос: \"name\" is {}, not a string", kindName(*nameV)));

  auto [name, nerr] = checkName(nameV && nameV->isString() ? std::string_view(nameV->s) : std::string_view());
  if (nerr) return fail(nerr.msg());
  if (nameTaken(st, idx, name))
    return fail(fmt::format("узел с названием «{}» уже есть — названия должны различаться", name));

  const Value* cfg = req.find("config");
  if (!cfg) return fail("настройки узла должны быть объектом JSON: unexpected end of JSON input");
  if (cfg->isNull()) return fail("настройки узла должны быть объектом JSON: не объект");
  if (!cfg->isObject()) return fail(fmt::format("настройки узла должны быть объектом JSON: {} is not an object", kindName(*cfg)));
  // Under the node's engine key the fragment is one level deeper than in
  // the request: refuse what nodes.json could not hold (the controller would
  // set the whole catalogue aside as unreadable).
  if (1 + jv::nestingDepth(*cfg) > kNodeMaxDepth) return fail("настройки узла должны быть объектом JSON: exceeded max depth");
  if (const std::string* huge = hugeNumber(*cfg))
    return fail(fmt::format("настройки узла должны быть объектом JSON: number {} out of range", *huge));
  Value frag = *cfg;
  frag.erase("tag");
  if (std::string_view(key) == "xray") {
    Value* main = frag.find("main");
    if (!main || !main->isObject()) return fail("в настройках xray нет объекта \"main\"");
    const Value* proto = main->find("protocol");
    if (!proto || !proto->isNonEmptyString()) return fail("в \"main\" нет поля \"protocol\"");
    main->erase("tag");
  } else {
    const Value* type = frag.find("type");
    if (!type || !type->isNonEmptyString()) return fail("в настройках sing-box нет поля \"type\"");
  }

  Value base = origOf(st, id, node);
  Value edited = base;
  edited.set("name", Value::string(name));
  edited.set(key, std::move(frag));
  syncDisplay(edited);

  std::optional<Value> patch = jv::mergeDiff(base, edited);
  if (patch) {
    patch->erase("id");
    patch->erase("sub_id");
    NodeEdit e;
    const Value* sub = base.find("sub_id");
    e.subId = sub && sub->isString() ? sub->s : std::string();
    e.name = name;
    e.patch = std::move(*patch);
    e.orig = base;
    e.applied = nodeHash(edited);
    e.at = st.now();
    st.edits.edits[id] = std::move(e);
  } else {
    // The change gives back the node as it was before any edit.
    st.edits.edits.erase(id);
    edited = base;
  }
  bool changed = nodeHash(edited) != nodeHash(node);
  st.nodes[idx] = std::move(edited);
  if (changed) {
    if (Error err = saveNodes(st, {idx})) return fail(err.msg());
  }
  if (Error err = saveEdits(st)) return fail(err.msg());
  return ok(obj({{"changed", Value::boolean(changed)}, {"edited", Value::boolean(patch.has_value())}}));
}

Result<Value> nodesReset(NodeStore& st, const std::string& id) {
  auto it = st.edits.edits.find(id);
  if (it == st.edits.edits.end()) return ok(obj({{"changed", Value::boolean(false)}}));
  const NodeEdit& e = it->second;
  bool changed = false;
  long k = st.find(id);
  if (k >= 0 && e.orig && carries(e, st.nodes[static_cast<size_t>(k)])) {
    size_t idx = static_cast<size_t>(k);
    if (nodeHash(*e.orig) != nodeHash(st.nodes[idx])) {
      changed = true;
      st.nodes[idx] = *e.orig;
      if (Error err = saveNodes(st, {idx})) return fail(err.msg());
    }
  }
  st.edits.edits.erase(it);
  if (Error err = saveEdits(st)) return fail(err.msg());
  return ok(obj({{"changed", Value::boolean(changed)}}));
}

Result<Value> nodesApply(NodeStore& st) {
  const int64_t now = st.now();
  SubsIndex subs;
  std::vector<size_t> changed;
  bool dirty = false;
  int64_t missing = 0, dropped = 0;
  for (auto it = st.edits.edits.begin(); it != st.edits.edits.end();) {
    const std::string& id = it->first;
    NodeEdit& e = it->second;
    long k = st.find(id);
    if (k < 0) {
      if (e.missing == 0) {
        e.missing = now;
        dirty = true;
      }
      // Kept while its subscription exists, for 30 days since it went
      // missing (compared without overflow whatever the file says).
      if (subs.exists(st, e.subId) && e.missing >= now - kMissingKeep) {
        missing++;
        ++it;
      } else {
        dropped++;
        dirty = true;
        it = st.edits.edits.erase(it);
      }
      continue;
    }
    ++it;
    size_t idx = static_cast<size_t>(k);
    const Value& node = st.nodes[idx];
    if (e.missing != 0) {
      e.missing = 0;
      dirty = true;
    }
    std::string h = nodeHash(node);
    if (h == e.applied) continue;
    Value m = jv::mergeApply(node, e.patch ? *e.patch : Value());
    for (const char* own : {"id", "sub_id"}) {
      if (const Value* v = node.find(own)) {
        m.set(own, *v);
      } else {
        m.erase(own);
      }
    }
    syncDisplay(m);
    std::string hm = nodeHash(m);
    if (hm == h) {
      e.applied = h;
      dirty = true;
      continue;
    }
    const Value* mname = m.find("name");
    if (mname && mname->isString() && nameTaken(st, idx, mname->s)) {
      // The edited name went to another node meanwhile: keep the downloaded one.
      if (const Value* cur = node.find("name")) {
        m.set("name", *cur);
      } else {
        m.erase("name");
      }
      hm = nodeHash(m);
    }
    e.orig = node;
    e.applied = hm;
    dirty = true;
    if (hm == h) continue;  // with its own name back it is the node as it stands
    st.nodes[idx] = std::move(m);
    changed.push_back(idx);
  }
  if (!changed.empty()) {
    if (Error err = saveNodes(st, changed)) return fail(err.msg());
  }
  if (dirty) {
    if (Error err = saveEdits(st)) return fail(err.msg());
  }
  return ok(obj({{"changed", num(static_cast<int64_t>(changed.size()))},
                 {"missing", num(missing)},
                 {"dropped", num(dropped)},
                 {"edits", num(static_cast<int64_t>(st.edits.edits.size()))}}));
}

Value nodesList(const NodeStore& st) {
  std::unordered_set<std::string_view> present;
  for (const Value& n : st.nodes)
    if (const Value* id = n.find("id"); id && id->isString() && !id->s.empty()) present.insert(id->s);
  Value items = Value::emptyList();
  for (const auto& [id, e] : st.edits.edits) {
    items.list.push_back(obj({{"id", Value::string(id)},
                              {"name", Value::string(e.name)},
                              {"sub_id", Value::string(e.subId)},
                              {"missing", Value::boolean(present.count(id) == 0)}}));
  }
  return obj({{"edits", std::move(items)}});
}

NodesRun runNodes(const std::vector<std::string>& args, const char* envData,
                  const std::function<std::string()>& readInput, const std::function<int64_t()>& now) {
  auto reply = [](Result<Value> r) {
    NodesRun out;
    Value v = Value::object();
    if (r.err) {
      v.set("ok", Value::boolean(false));
      v.set("error", Value::string(r.err.msg()));
      out.status = 1;
    } else {
      v.set("ok", Value::boolean(true));
      v.set("data", std::move(r.value));
    }
    out.line = jv::encodeValue(v) + "\n";
    return out;
  };
  NodesArgs a = parseNodesArgs(args, envData);
  if (a.rest.empty()) return reply(fail("usage: zelkbridge nodes get|set|reset <id> | apply | list"));
  const std::string& verb = a.rest[0];
  std::string id = a.rest.size() > 1 ? a.rest[1] : std::string();
  // The request is read before the lock is taken, so a slow caller never
  // holds the controller's store.
  std::string input;
  if (verb == "set") input = readInput();

  NodeStore st;
  st.now = now;
  if (Error err = openStore(st, a.dataDir)) return reply(fail(err.msg()));
  if (verb == "get") return reply(nodesGet(st, id));
  if (verb == "set") return reply(nodesSet(st, id, input));
  if (verb == "reset") return reply(nodesReset(st, id));
  if (verb == "apply") return reply(nodesApply(st));
  if (verb == "list") return reply(ok(nodesList(st)));
  return reply(fail("неизвестная команда " + goQuote(verb)));
}

int nodesCommand(const std::vector<std::string>& args) {
  auto readStdin = [] {
    std::string in;
    char buf[65536];
    while (in.size() < kEditInputMax) {
      size_t want = std::min(sizeof buf, kEditInputMax - in.size());
      ssize_t n = ::read(STDIN_FILENO, buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return in;
  };
  auto now = [] { return static_cast<int64_t>(::time(nullptr)); };
  NodesRun r = runNodes(args, ::getenv("ZELK_DATA"), readStdin, now);
  ignoreError(writeAll(STDOUT_FILENO, r.line, "standard output"), "nothing else can be told");
  return r.status;
}

}  // namespace zelk::bridge

// Rows of the catalogue: subscriptions (list, add, edit, remove, restore,
// update) and hand-added nodes. The operations take store.lock themselves;
// a running daemon is asked for a full reload only after the lock is gone.
#include <optional>

#include "common/gostr.h"
#include "controller/api/handle.h"
#include "controller/api/reload.h"
#include "controller/core/paths.h"
#include "controller/nodes/subs.h"

namespace zelk {

using namespace std::chrono_literals;

namespace {

ojson subsJSON(const std::vector<Subscription>& subs) {
  ojson out = ojson::array();
  for (const auto& s : subs) out.push_back(subToJSON(s));
  return out;
}

// The list as stored now, with an error (or none).
CmdReply subsReply(Error err = {}) { return withData(subsJSON(loadSubs()), std::move(err)); }

// Lenient: a missing or wrong-typed "id" (or args that are no object) is the
// empty identifier.
std::string argID(CmdArgs a, const char* key = "id") {
  // v stays empty when args is null or getString finds no text, so callers pass "" on and leave
  // its meaning to the operation behind them.
  std::string v;
  if (a) getString(*a, key, v);
  return v;
}

// A missing or null key leaves dst at the value it already had and is no error. A fraction such as
// 1.0 is refused even though it is whole, because the JSON library stores it as a float.
Error strictInt(const json& obj, const char* key, int64_t& dst) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return unmarshalError(*it, fmt::format("field {} of type int64", key));
  // The library keeps large positive numbers as unsigned, and reading those as int64_t would wrap
  // to a negative. So 9223372036854775807 passes and 9223372036854775808 is refused.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
    return unmarshalError(*it, fmt::format("field {} of type int64", key));
  dst = it->get<int64_t>();
  return {};
}

// A whole Subscription record from the request, every field checked for its
// type the way the stored record has it.
Result<Subscription> decodeSubscription(const json& a) {
  // The record starts from the type's own defaults, so a field left out of the request carries
  // that default and not the stored value. On an error the half-filled s goes back with it, and
  // the caller has to drop it.
  Subscription s;
  if (!a.is_object()) return {s, unmarshalError(a, "Subscription")};
  // The first entry spells out std::pair to fix the element type of the list; the bare braces
  // after it convert to that type.
  for (auto [key, dst] : {std::pair{"id", &s.id}, {"name", &s.name}, {"url", &s.url}, {"user_agent", &s.user_agent},
                          {"last_error", &s.last_error}, {"format", &s.format}, {"web_page", &s.web_page}})
    if (Error err = strictString(a, key, *dst)) return {s, err};
  for (auto [key, dst] : {std::pair{"enabled", &s.enabled}, {"auto_update", &s.auto_update},
                          {"via_proxy", &s.via_proxy}, {"insecure", &s.insecure}})
    if (Error err = strictBool(a, key, *dst)) return {s, err};
  for (auto [key, dst] : {std::pair{"last_update", &s.last_update}, {"node_count", &s.node_count}})
    if (Error err = strictInt(a, key, *dst)) return {s, err};
  // s.info is assigned only when the request holds an object, so a missing or null info leaves it
  // as constructed.
  if (auto it = a.find("info"); it != a.end() && !it->is_null()) {
    if (!it->is_object()) return {s, unmarshalError(*it, "field info of type SubInfo")};
    SubInfo info;
    for (auto [key, dst] : {std::pair{"upload", &info.upload}, {"download", &info.download},
                            {"total", &info.total}, {"expire", &info.expire}})
      if (Error err = strictInt(*it, key, *dst)) return {s, err};
    s.info = info;
  }
  if (auto it = a.find("excluded"); it != a.end() && !it->is_null()) {
    if (!it->is_array()) return {s, unmarshalError(*it, "field excluded of type []ExcludedNode")};
    for (const json& e : *it) {
      ExcludedNode x;
      // A null element is still pushed as a default ExcludedNode: [null, {"id":"a"}] gives two
      // entries.
      if (!e.is_null()) {
        if (!e.is_object()) return {s, unmarshalError(e, "field excluded of type ExcludedNode")};
        if (Error err = strictString(e, "id", x.id)) return {s, err};
        if (Error err = strictString(e, "name", x.name)) return {s, err};
      }
      s.excluded.push_back(std::move(x));
    }
  }
  return {s, {}};
}

CmdReply cmdSubsList(CmdArgs) { return subsReply(); }

CmdReply cmdSubsAdd(CmdArgs args) {
  std::string name, url, userAgent;
  bool viaProxy = false, insecure = false;
  if (args) {
    if (!args->is_object()) return withError(unmarshalError(*args, "new subscription"));
    for (auto [key, dst] : {std::pair{"name", &name}, {"url", &url}, {"user_agent", &userAgent}})
      if (Error err = strictString(*args, key, *dst)) return withError(err);
    for (auto [key, dst] : {std::pair{"via_proxy", &viaProxy}, {"insecure", &insecure}})
      if (Error err = strictBool(*args, key, *dst)) return withError(err);
  }
  auto [rec, err] = addSubscription(name, url, userAgent, viaProxy, insecure);
  // The reload waits until addSubscription has returned without an error. The reply carries the
  // record in both cases, next to the error if there was one.
  if (!err) reloadIfRunning();
  return withData(subToJSON(rec), err);
}

// Applies the name, url, user agent and four switches of the request to the stored record with the
// same id. The other fields are checked for type by decodeSubscription but not copied, so the
// stored ones stay. The request must name all four switches, because an omitted one is written as
// its default.
CmdReply cmdSubsEdit(CmdArgs args) {
  Subscription in;
  if (args) {
    auto [s, err] = decodeSubscription(*args);
    if (err) return withError(err);
    in = std::move(s);
  }
  // An empty url means that the stored one is kept, so there is nothing to check. The check comes
  // before the lock, which keeps a refused request from holding it.
  if (!in.url.empty()) {
    if (Error err = validSubURL(in.url)) return withError(err);
  }
  Error saveErr;
  bool enabledChanged = false;
  {
    // Reading, changing and saving happen under one lock. Otherwise another holder could save
    // between loadSubs and saveSubs, and its change would be overwritten.
    auto [lock, lerr] = lockFile("store.lock", 20s);
    if (lerr) return withError(lerr);
    std::vector<Subscription> subs = loadSubs();
    // found points into subs, so the vector must not grow or be reordered before saveSubs.
    Subscription* found = nullptr;
    for (auto& s : subs)
      if (s.id == in.id) {
        found = &s;
        break;
      }
    if (!found) return withError(Error("подписка не найдена"));
    if (std::string n = trimSpace(in.name); !n.empty()) found->name = n;
    if (std::string u = trimSpace(in.url); !u.empty()) found->url = u;
    // Unlike name and url, the user agent is stored even when empty, which is how it gets cleared.
    found->user_agent = trimSpace(in.user_agent);
    // The comparison must come before the assignment below, or it would find the two values equal
    // each time.
    enabledChanged = found->enabled != in.enabled;
    found->enabled = in.enabled;
    found->auto_update = in.auto_update;
    found->via_proxy = in.via_proxy;
    found->insecure = in.insecure;
    saveErr = saveSubs(subs);
  }  // the lock is released before the daemon is asked to reload
  // Only a switch of enabled asks for a reload; a new name, url or user agent is just stored.
  if (!saveErr && enabledChanged) reloadIfRunning();
  return subsReply(saveErr);
}

CmdReply cmdSubsRemove(CmdArgs args) {
  Error err = removeSubscription(argID(args));
  if (!err) reloadIfRunning();
  return subsReply(err);
}

// Two steps in a fixed order: the exclusions are lifted first, then the subscription is updated.
// If the first step fails, the reply is the bare error without the list.
CmdReply cmdSubsRestore(CmdArgs args) {
  std::string id = argID(args);
  if (Error err = restoreExcluded(id)) return withError(err);
  auto [changed, err] = updateSubscription(id);
  if (changed && !err) reloadIfRunning();
  return subsReply(err);
}

CmdReply cmdSubsUpdate(CmdArgs args) {
  std::string id = argID(args);
  std::vector<std::string> targets;
  // Without an id the enabled subscriptions are taken; with an id that one is taken even if it is
  // disabled. Only ids are kept, so updateSubscription gets no stale record from here.
  for (const auto& s : loadSubs())
    if (id.empty() ? s.enabled : s.id == id) targets.push_back(s.id);
  if (targets.empty()) return withError(Error("нет подписок для обновления"));

  std::string errors;
  bool anyChange = false;
  for (const auto& t : targets) {
    // A failing subscription does not stop the ones after it. Their messages are joined, so
    // failures "a" and "b" reply as "a; b".
    auto [changed, err] = updateSubscription(t);
    anyChange = anyChange || changed;
    if (err) {
      if (!errors.empty()) errors += "; ";
      errors += err.msg();
    }
  }
  // One reload serves the whole run, and a change in one subscription is enough even when others
  // failed.
  if (anyChange) reloadIfRunning();
  return subsReply(errors.empty() ? Error() : Error(errors));
}

CmdReply cmdNodesAdd(CmdArgs args) {
  AddedNodes r = addManualNodes(argID(args, "text"));
  if (!r.err) reloadIfRunning();
  // Warnings go out as "skipped" beside the number added, also when r.err is set, so the caller
  // can see what was left out.
  json skipped = json::array();
  for (auto& w : r.warnings) skipped.push_back(std::move(w));
  return withData(json{{"added", r.added}, {"skipped", std::move(skipped)}}, r.err);
}

CmdReply cmdNodesRemove(CmdArgs args) {
  Error err = removeNode(argID(args));
  if (!err) reloadIfRunning();
  return withError(err);
}

}  // namespace

// table() in handle.cpp registers these rows with emplace, so a name already taken by an earlier
// group would keep its first handler. Of these rows runBatch admits only subs.list, because
// readOnlyCommand does not name the others.
std::vector<Command> subsCommands() {
  return {
      {"subs.list", cmdSubsList},       {"subs.add", cmdSubsAdd},       {"subs.edit", cmdSubsEdit},
      {"subs.remove", cmdSubsRemove},   {"subs.restore", cmdSubsRestore}, {"subs.update", cmdSubsUpdate},
      {"nodes.add", cmdNodesAdd},       {"nodes.remove", cmdNodesRemove},
  };
}

}  // namespace zelk

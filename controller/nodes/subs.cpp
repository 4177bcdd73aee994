/*
 * Keeps the stored subscriptions and nodes in step: adding, updating, removing, excluding and
 * deciding when an update is due. Each change loads the lists under the store lock, edits them in
 * memory and saves them whole, so the lock has to cover everything from load to save. Downloading
 * and parsing happen outside the lock, and updateSubscription looks its record up again
 * afterwards. Nodes belong to a subscription through sub_id, which is empty for pasted ones. Where
 * both lists change, the order of the two saves decides what is left if the second one fails.
 */
#include "controller/nodes/subs.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/gostr.h"
#include "controller/core/paths.h"
#include "controller/nodes/build.h"
#include "controller/nodes/parse_sub.h"
#include "controller/nodes/sub_fetch.h"
#include "controller/nodes/url.h"

namespace zelk {

namespace {

using namespace std::chrono_literals;

constexpr auto kStoreLockWait = 20s;

// The lock lasts as long as the returned FileLock, so callers bind it to a local variable that
// lives past their last save.
Result<FileLock> lockStore() { return lockFile("store.lock", kStoreLockWait); }

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The pointer leads into subs: edits through it are stored by saving that same vector, and it
// dangles once the vector grows or goes away.
Subscription* findSub(std::vector<Subscription>& subs, std::string_view id) {
  for (auto& s : subs) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// What decides whether a node changed: its two fragments and its name, as
// three values (one joined text could make two different nodes look alike).
bool sameNode(const Node& a, const Node& b) { return a.singbox == b.singbox && a.xray == b.xray && a.name == b.name; }

}  // namespace

// Compares by ID, so order does not matter: {a, b} against {b, a} is unchanged, while {a, b}
// against {a} differs in size. The map holds views and pointers into old, which must not be
// modified meanwhile.
bool nodesChanged(const std::vector<Node>& old, const std::vector<Node>& fresh) {
  std::unordered_map<std::string_view, const Node*> byID;
  byID.reserve(old.size());
  for (const Node& n : old) byID.emplace(n.id, &n);
  if (fresh.size() != byID.size()) return true;
  for (const Node& n : fresh) {
    auto it = byID.find(n.id);
    if (it == byID.end() || !sameNode(*it->second, n)) return true;
  }
  return false;
}

Error validSubURL(std::string_view url) {
  auto u = parseURL(trimSpaceView(url));
  if (u.err || (u.value.scheme != "http" && u.value.scheme != "https") || u.value.hostname().empty()) {
    return Error("ссылка подписки должна начинаться с http:// или https://");
  }
  return {};
}

// Works in two phases: a copy of the record drives the download, then the lists are loaded afresh
// under the lock and only the update's own results are written. The returned flag tells whether
// this subscription's nodes changed.
Result<bool> updateSubscription(const std::string& id) {
  Settings settings = loadSettings();
  Subscription sub;
  {
    std::vector<Subscription> subs = loadSubs();
    Subscription* s = findSub(subs, id);
    if (!s) return {false, Error("подписка не найдена")};
    // Copied, because the list it was found in ends with this block.
    sub = *s;
  }

  // Slow part, without any lock.
  Error failure;
  ParsedSub parsed;
  FetchResult fetched;
  if (auto f = fetchSubscription(settings, sub); f.err) {
    failure = f.err;
  } else {
    fetched = std::move(f.value);
    parsed = ParseSubscription(fetched.Body, id);
    fetched.Body = std::string();
    // An answer without nodes counts as a failure even though the download worked. The failure
    // path never saves nodes, so an HTML page or an empty body cannot wipe the ones already
    // stored.
    if (parsed.nodes.empty()) {
      failure = Error(parsed.warnings.empty() ? "в подписке нет поддерживаемых узлов" : parsed.warnings.front());
    }
  }

  auto [lock, lerr] = lockStore();
  if (lerr) return {false, lerr};
  // Loaded again because the first list may be out of date after the download; saving that one
  // would undo changes made in the meantime.
  std::vector<Subscription> subs = loadSubs();
  Subscription* s = findSub(subs, id);
  if (!s) return {false, Error("подписка удалена во время обновления")};

  if (failure) {
    s->last_error = failure.msg();
    // Set on failure too, so subscriptionDue waits a full interval before the next attempt instead
    // of asking again at once.
    s->last_update = unixNow();
    if (Error err = saveSubs(subs)) logf("subscription {} state not saved: {}", goQuote(s->name), err.msg());
    logf("subscription {} update failed: {}", goQuote(s->name), failure.msg());
    return {false, failure};
  }

  s->last_update = unixNow();
  s->last_error = parsed.warnings.empty()
                      ? std::string()
                      : fmt::format("пропущено {}: {}", parsed.warnings.size(), parsed.warnings.front());
  s->format = parsed.format;
  // Runs after the check for an empty result, so a subscription whose nodes are all excluded still
  // updates successfully, with a count of 0. It must come before node_count and the comparison, or
  // excluded nodes would be counted and seen as changes.
  if (!s->excluded.empty()) {
    std::unordered_set<std::string_view> excluded;
    for (const auto& e : s->excluded) excluded.insert(e.id);
    std::erase_if(parsed.nodes, [&](const Node& n) { return excluded.count(n.id) != 0; });
  }
  s->node_count = static_cast<int64_t>(parsed.nodes.size());
  // Figures, page and title are replaced only when the provider sent them; otherwise the earlier
  // values stay.
  if (fetched.Info) s->info = fetched.Info;
  if (!fetched.WebPage.empty()) s->web_page = fetched.WebPage;
  // Only an empty name or one beginning like the default from addSubscription gives way to the
  // provider's title; other names are kept.
  if (!fetched.Title.empty() && (s->name.empty() || hasPrefix(s->name, "Подписка"))) s->name = fetched.Title;

  std::vector<Node> stored = loadNodes();
  std::vector<Node> kept, old;
  kept.reserve(stored.size() + parsed.nodes.size());
  // Splits off this subscription's old nodes. All others keep their relative order, and the fresh
  // ones are appended behind them.
  for (Node& n : stored) (n.sub_id == id ? old : kept).push_back(std::move(n));
  // Must come before the loop below moves the parsed nodes away.
  bool changed = nodesChanged(old, parsed.nodes);
  size_t count = parsed.nodes.size();
  for (Node& n : parsed.nodes) kept.push_back(std::move(n));

  // If this fails, the subscription record on disk stays as it was. If the next save fails, the
  // nodes are already replaced, so changed is returned along with the error.
  if (Error err = saveNodes(kept)) return {false, err};
  if (Error err = saveSubs(subs)) return {changed, err};
  logf("subscription {} updated: {} nodes ({}), changed={}", goQuote(s->name), count, s->format, goBool(changed));
  return {changed, Error()};
}

// The record is stored before its first download and stays stored when that download fails; the
// caller then gets both the record and the error.
Result<Subscription> addSubscription(std::string_view name, std::string_view url, std::string_view userAgent,
                                     bool viaProxy, bool insecure) {
  std::string u = trimSpace(url);
  if (Error err = validSubURL(u)) return {Subscription{}, err};

  Subscription rec;
  {
    auto [lock, lerr] = lockStore();
    if (lerr) return {Subscription{}, lerr};
    std::vector<Subscription> subs = loadSubs();
    for (const auto& s : subs) {
      // Compares the trimmed text exactly, so two spellings of one address count as different
      // subscriptions.
      if (s.url == u) return {Subscription{}, errorf("такая подписка уже добавлена ({})", s.name)};
    }
    do {
      // Drawn again until unused, since a shared ID would mix the nodes of two subscriptions.
      rec.id = randHex(4);
    } while (findSub(subs, rec.id));
    rec.name = trimSpace(name);
    // With two subscriptions stored the new one becomes "Подписка 3". The prefix also marks the
    // name as replaceable by the provider's title.
    if (rec.name.empty()) rec.name = fmt::format("Подписка {}", subs.size() + 1);
    rec.url = u;
    rec.user_agent = trimSpace(userAgent);
    rec.enabled = true;
    rec.auto_update = true;
    rec.via_proxy = viaProxy;
    rec.insecure = insecure;
    subs.push_back(rec);
    if (Error err = saveSubs(subs)) return {rec, err};
  }  // the lock is released before the download

  auto [changed, err] = updateSubscription(rec.id);
  std::vector<Subscription> subs = loadSubs();
  // Read back to return the name, node count and last error the update stored. If the subscription
  // was removed meanwhile, the record is returned as created.
  if (Subscription* s = findSub(subs, rec.id)) rec = *s;
  return {rec, err};
}

Error removeSubscription(const std::string& id) {
  auto [lock, lerr] = lockStore();
  if (lerr) return lerr;
  std::vector<Subscription> subs = loadSubs();
  size_t before = subs.size();
  std::erase_if(subs, [&](const Subscription& s) { return s.id == id; });
  if (subs.size() == before) return Error("подписка не найдена");
  std::vector<Node> nodes = loadNodes();
  std::erase_if(nodes, [&](const Node& n) { return n.sub_id == id; });
  // Nodes go first: if the second save fails, the subscription is still listed and can be removed
  // again. The other order could leave nodes without an owner.
  if (Error err = saveNodes(nodes)) return err;
  return saveSubs(subs);
}

AddedNodes addManualNodes(std::string_view text) {
  AddedNodes r;
  ParsedSub parsed = ParseSubscription(text, "");
  r.warnings = std::move(parsed.warnings);
  if (parsed.nodes.empty()) {
    r.err = Error(r.warnings.empty() ? "не найдено ни одной ссылки" : r.warnings.front());
    return r;
  }
  auto [lock, lerr] = lockStore();
  if (lerr) {
    r.err = lerr;
    return r;
  }
  std::vector<Node> nodes = loadNodes();
  std::unordered_set<std::string> taken;
  taken.reserve(nodes.size() + parsed.nodes.size());
  for (const Node& n : nodes) taken.insert(n.id);
  // A taken ID is re-keyed until it is free: "a" becomes nodeID("a","dup"), and if that is taken
  // too, the new ID is hashed again. Pasting the same link twice therefore gives two entries
  // instead of replacing the first.
  for (Node& n : parsed.nodes) {
    while (taken.count(n.id)) n.id = nodeID({n.id, "dup"});
    taken.insert(n.id);
    nodes.push_back(std::move(n));
  }
  r.added = static_cast<int>(parsed.nodes.size());
  r.err = saveNodes(nodes);
  return r;
}

Error removeNode(const std::string& id) {
  auto [lock, lerr] = lockStore();
  if (lerr) return lerr;
  std::vector<Node> nodes = loadNodes();
  auto it = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == id; });
  if (it == nodes.end()) return Error("узел не найден");
  // Copied, because erasing destroys the element the iterator points to, and its sub_id and name
  // are needed below.
  Node removed = *it;
  std::erase_if(nodes, [&](const Node& n) { return n.id == id; });
  if (!removed.sub_id.empty()) {
    std::vector<Subscription> subs = loadSubs();
    if (Subscription* s = findSub(subs, removed.sub_id)) {
      bool listed = std::any_of(s->excluded.begin(), s->excluded.end(), [&](const auto& e) { return e.id == id; });
      // Without this entry the next update would bring the node back.
      if (!listed) s->excluded.push_back({removed.id, removed.name});
      if (s->node_count > 0) s->node_count--;
      // Saved before the nodes: if the node save then fails, the exclusion is already recorded and
      // the next successful update drops the node.
      if (Error err = saveSubs(subs)) return err;
    }
  }
  return saveNodes(nodes);
}

Error restoreExcluded(const std::string& id) {
  auto [lock, lerr] = lockStore();
  if (lerr) return lerr;
  std::vector<Subscription> subs = loadSubs();
  Subscription* s = findSub(subs, id);
  if (!s) return Error("подписка не найдена");
  // Only the list is cleared. The nodes themselves return with the next successful update, if the
  // provider still sends them.
  s->excluded.clear();
  return saveSubs(subs);
}

bool subscriptionDue(const Subscription& sub, int64_t hours, int64_t now) {
  if (hours <= 0 || !sub.enabled || !sub.auto_update) return false;
  if (sub.last_update == 0 || sub.last_update > now) return true;  // never tried, or the clock went back
  int64_t interval = 0, age = 0;
  // Hours too large for 64-bit seconds become the longest possible interval instead of wrapping to
  // a negative one, which would make every check due.
  if (__builtin_mul_overflow(hours, int64_t{3600}, &interval)) interval = std::numeric_limits<int64_t>::max();
  // last_update is not after now here, so an overflow means an age beyond 64 bits, which is due in
  // any case.
  if (__builtin_sub_overflow(now, sub.last_update, &age)) return true;
  // With 12 hours the interval is 43200 s: last updated at 1000, the subscription is due from
  // 44200 on.
  return age >= interval;
}

std::vector<std::string> dueSubscriptions(const Settings& s) {
  std::vector<std::string> out;
  if (s.sub_update_hours <= 0) return out;
  // Read once, so all subscriptions are judged against the same moment.
  int64_t now = unixNow();
  for (const auto& sub : loadSubs()) {
    if (subscriptionDue(sub, s.sub_update_hours, now)) out.push_back(sub.id);
  }
  return out;
}

}  // namespace zelk

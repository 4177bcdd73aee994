// The catalogue's operations: subscriptions in subs.json and nodes in
// nodes.json. Every change is a read-modify-write of the whole file under
// store.lock (20 s); a download never happens while the lock is held. An
// update writes only its own subscription's fields and nodes, so changes
// other processes make meanwhile survive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "controller/core/store.h"

namespace zelk {

// http or https with a host; else "ссылка подписки должна начинаться с http:// или https://".
Error validSubURL(std::string_view url);

// Downloads and parses, then stores the new nodes (changed: whether the
// subscription's node set differs, order aside). A failure is recorded in
// last_error / last_update and leaves nodes.json as it was.
Result<bool> updateSubscription(const std::string& id);

// Stores a new subscription and updates it at once; the record as stored
// after that update comes back also when the update failed.
Result<Subscription> addSubscription(std::string_view name, std::string_view url, std::string_view userAgent,
                                     bool viaProxy, bool insecure);
Error removeSubscription(const std::string& id);

struct AddedNodes {
  int added = 0;
  std::vector<std::string> warnings;
  Error err;
};
// Pasted text in any subscription format; IDs already taken get "dup" parts.
AddedNodes addManualNodes(std::string_view text);
// A node removed from a subscription is remembered there as excluded.
Error removeNode(const std::string& id);
// Forgets a subscription's excluded nodes (they return with its next update).
Error restoreExcluded(const std::string& id);

// Whether an update's nodes differ from the subscription's stored ones:
// another count than the stored distinct IDs, a new ID, or a node whose
// sing-box text, xray text or name differs (each compared on its own).
// Order alone is no change.
bool nodesChanged(const std::vector<Node>& old, const std::vector<Node>& fresh);

// IDs of the enabled, auto-updating subscriptions whose last attempt is at
// least sub_update_hours old (or in the future: the clock went back).
std::vector<std::string> dueSubscriptions(const Settings& s);
// The same decision for one record at a given time.
bool subscriptionDue(const Subscription& sub, int64_t hours, int64_t now);

}  // namespace zelk

// How API commands make a running daemon take over a change: a full reload
// after a change of subscriptions or nodes, and a node switch of the running
// core without a reload where the core already carries the node.
#pragma once

#include <map>
#include <string>

#include "common/error.h"
#include "controller/core/store.h"

namespace zelk {

// With a daemon running: asks for a full reload (SIGUSR2) and waits up to
// 90 s for its answer. A failure is only logged ("reload after change
// failed: …"); nothing is returned.
void reloadIfRunning();

// tags.json of the run directory (node ID to outbound tag of the running
// configuration); empty when missing or unreadable.
std::map<std::string, std::string> loadTags();

// Makes the running core use the node s.selected_node names: switches the
// core's selector "proxy" to it, or runs a full reload when the running
// configuration does not carry the node. When switching to "auto" fails,
// switches to the node with the smallest ID instead.
Error applySelection(const Settings& s);

}  // namespace zelk

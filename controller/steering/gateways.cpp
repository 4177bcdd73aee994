/*
 * Converts gateway entries to and from JSON and stores them as one object keyed by group id, so a
 * save replaces the entries of all groups together. Loading reports no failure to its caller.
 * Whether an address parses is checked only when the addresses are handed out, not on load.
 */
#include "controller/steering/gateways.h"

#include <arpa/inet.h>

#include "controller/core/paths.h"

namespace zelk {

namespace {

bool parsesAsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

ojson gwEntryToJSON(const GwEntry& e) {
  ojson o = ojson::object();
  o["ip"] = e.IP;
  if (!e.Source.empty()) o["source"] = e.Source;
  if (e.RTT != 0) o["rtt_ms"] = e.RTT;
  o["checked"] = e.Checked;
  if (!e.Error.empty()) o["error"] = e.Error;
  if (e.Partial) o["partial"] = true;
  return o;
}

GwEntry gwEntryFromJSON(const json& obj) {
  GwEntry e;
  getString(obj, "ip", e.IP);
  getString(obj, "source", e.Source);
  getInt(obj, "rtt_ms", e.RTT);
  getInt(obj, "checked", e.Checked);
  getString(obj, "error", e.Error);
  getBool(obj, "partial", e.Partial);
  return e;
}

GwState loadGateways() {
  GwState st;
  json doc;
  // A read error and a document that is not an object both end in the empty state, while a single
  // value of the wrong type is skipped below without losing the others.
  if (readJSON(dataFile("gateways.json"), doc) || !doc.is_object()) return st;
  for (const auto& [id, v] : doc.items()) {
    if (v.is_object()) st[id] = gwEntryFromJSON(v);
  }
  return st;
}

Error saveGateways(const GwState& st) {
  ojson doc = ojson::object();
  for (const auto& [id, e] : st) doc[id] = gwEntryToJSON(e);
  return writeJSON(dataFile("gateways.json"), doc);
}

std::map<std::string, std::string> gatewayIPs(const GwState& st) {
  std::map<std::string, std::string> out;
  for (const auto& [id, e] : st) {
    if (parsesAsIP(e.IP)) out[id] = e.IP;
  }
  return out;
}

}  // namespace zelk

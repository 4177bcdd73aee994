// Sections of the generated sing-box document, shared by the generator's
// source files. Not for use outside the generator.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonutil.h"
#include "controller/core/store.h"
#include "controller/nodes/groups.h"

namespace zelk::gen {

// What the outbound pass hands to the inbound, route and DNS sections.
struct Context {
  std::string_view mode;
  bool ai = false;
  const Settings* s = nullptr;
  const TunSpec* tun = nullptr;
  int j = 0;                                      // usable nodes in the document
  const std::map<std::string, std::string>* tags = nullptr;  // node ID -> tag
  const std::vector<std::string>* groupOut = nullptr;
  std::vector<json> dnsIn;                        // dnsInbounds(), probed once per generation
};

// Appends the node fragment, with "tag" set, as the tree dump at the given
// depth would write it; false (out unchanged) when the fragment is not
// compact-canonical JSON (then parse it and use dumpAt).
bool emitCanonicalWithTag(std::string_view fragment, std::string_view tag, int depth, std::string& out);
// dumpJSON(v, 2) for a value nested at the given depth.
std::string dumpAt(const json& v, int depth);

json dnsSection(const Context& c);
json inboundsSection(const Context& c);
json routeSection(const Context& c);

}  // namespace zelk::gen

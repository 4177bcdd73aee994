// Node builder: link parameters to a catalogue Node with its ready core
// fragment, choosing sing-box or xray and falling back from one to the other.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "controller/core/store.h"
#include "controller/nodes/parse_links.h"

namespace zelk {

// 12 lower-case hexadecimal characters: the first 6 bytes of the SHA-1 of the
// parts joined by single NUL bytes.
std::string nodeID(std::initializer_list<std::string_view> parts);
std::string nodeID(const std::vector<std::string>& parts);

// Whether only xray can carry the parameters: mKCP, xhttp, raw TCP with an
// HTTP header, or VLESS encryption other than "none".
bool needsXray(const Params& p);

// Names the node (default "<proto> <server>:<port>"), derives its ID from the
// subscription ID, protocol, server, port and the name as parsed, and builds
// the fragment with the preferred core, else the other one. When neither can
// carry the node, the xray builder's error is returned.
Result<Node> nodeFromParams(const Params& p, std::string_view subID);

}  // namespace zelk

// Subscription bodies and pasted text to catalogue nodes. One entry,
// ParseSubscription, recognises (in this order) sing-box and xray
// configuration documents, Clash proxy lists, share-link lists, the same
// lists base64-encoded, and three known bad answers (empty, an HTML page,
// encrypted happ:// links). Bad entries become warnings; nothing here fails.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/jsonutil.h"
#include "controller/core/store.h"
#include "controller/nodes/parse_links.h"

namespace zelk {

struct ParsedSub {
  std::vector<Node> nodes;            // source order, repeated IDs re-keyed
  std::string format;                 // "empty", "sing-box-json", "xray-json", "clash",
                                      // "links", "base64", "html", "happ", "unknown"
  std::vector<std::string> warnings;  // "<entry>: <error>" per skipped entry
};

// Every node carries subID (empty for pasted text).
ParsedSub ParseSubscription(std::string_view body, std::string_view subID);
// depth 1 is the body of a base64 layer: no further decoding, and link
// warnings are kept even when no node came out.
ParsedSub parseSubDepth(std::string_view body, std::string_view subID, int depth);

// One link per line; empty, "#…", "//…" lines and lines without "://" skipped.
ParsedSub parseLinks(std::string_view text, std::string_view subID);
// How a link is named in warnings: the raw text after its first "#", else the
// link itself cut to 40 bytes and "…".
std::string shortLink(std::string_view link);
// The k-th node (k >= 2) with an ID gets nodeID(ID, k); new IDs not counted.
void dedupeNodes(std::vector<Node>& nodes);

// Clash proxy list (YAML subset) to nodes and warnings.
ParsedSub parseClash(std::string_view text, std::string_view subID);
Result<Params> clashToParams(const json& entry);

// Value readers over YAML and JSON values.
// The first key present with a non-null value: text as is, numbers in plain
// decimal, booleans "true"/"false", maps and lists as compact JSON; else "".
std::string ms(const json& m, std::initializer_list<const char*> keys);
inline std::string ms(const json& m, const char* key) { return ms(m, {key}); }
// A list's elements as text (as ms prints them); a text split with splitCSV.
std::vector<std::string> mlist(const json& m, const char* key);
// The value when it is a map, else an empty map.
const json& mm(const json& m, const char* key);

// sing-box and xray configuration documents (a document or a list of them).
// format is "sing-box-json", "xray-json", or "" when neither was recognised.
ParsedSub parseJSONSub(const json& v, std::string_view subID);
ParsedSub parseSingBoxConfig(const std::vector<const json*>& docs, std::string_view subID);
ParsedSub parseXrayConfigs(const std::vector<const json*>& docs, std::string_view subID);
// Removes every "allowInsecure" key below v; true when one of them was truthy.
bool stripXrayInsecure(json& v);

}  // namespace zelk

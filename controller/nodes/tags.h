// Outbound tags of one generated document: every node and group url test
// gets a tag unique within the document, never one of the fixed tags.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zelk {

// Lower-case tags no node may take ("proxy", "auto", "direct", the fixed
// inbound tags and the DNS server tags).
bool isReservedTag(std::string_view lowered);

// Tags used within one generation. nextIdx remembers, per base text, the
// smallest " #n" index not yet known to be taken, so a long run of equal
// names costs linear time.
struct TagSet {
  std::unordered_set<std::string> used;
  std::unordered_map<std::string, int> nextIdx;
  bool has(const std::string& t) const { return used.count(t) != 0; }
};

// A new unique tag for name: trimmed, control characters (below 32 and 127)
// dropped, invalid UTF-8 bytes read as U+FFFD, "node" when empty, cut to 64
// code points, " (node)" appended to a reserved tag, then " #2", " #3", …
// until free. The tag is added to the set.
std::string makeTag(std::string_view name, TagSet& set);

}  // namespace zelk

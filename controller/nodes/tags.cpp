#include "controller/nodes/tags.h"

#include <array>

#include <fmt/format.h>

#include "common/gostr.h"

namespace zelk {

namespace {

constexpr std::array<std::string_view, 13> reservedTags = {
    "proxy",   "auto",  "direct",  "tproxy-in", "redir-in",   "dns-in",    "dns-in6",
    "mixed-in", "tun-in", "ai-socks", "dns-remote", "dns-direct", "dns-boot"};

// Lower-cased for the reserved-tag check. Besides ASCII letters, only the
// dotted capital I (U+0130) and the Kelvin sign (U+212A) lower-case to ASCII
// letters, so only they can turn a text into one of the ASCII reserved tags.
std::string lowerForReserved(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  for (size_t i = 0; i < tag.size();) {
    if (tag.compare(i, 2, "\xc4\xb0") == 0) {
      out += 'i';
      i += 2;
    } else if (tag.compare(i, 3, "\xe2\x84\xaa") == 0) {
      out += 'k';
      i += 3;
    } else {
      char c = tag[i++];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
  }
  return out;
}

}  // namespace

bool isReservedTag(std::string_view lowered) {
  for (auto t : reservedTags) {
    if (t == lowered) return true;
  }
  return false;
}

std::string makeTag(std::string_view name, TagSet& set) {
  std::string trimmed = trimSpace(name);
  std::string tag;
  tag.reserve(trimmed.size());
  size_t runes = 0;
  for (size_t i = 0; i < trimmed.size() && runes < 64;) {
    unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x80) {
      i++;
      if (c < 32 || c == 127) continue;
      tag += static_cast<char>(c);
      runes++;
      continue;
    }
    size_t len = 1;
    char32_t r = decodeRune(trimmed, i, &len);
    if (len == 0) len = 1;
    i += len;
    if (r < 32 || r == 127) continue;
    appendRune(tag, r);
    runes++;
  }
  if (tag.empty()) tag = "node";
  // The reserved tags are short ASCII words; longer texts cannot lower-case to one.
  if (tag.size() <= 32 && isReservedTag(lowerForReserved(tag))) tag += " (node)";
  if (set.has(tag)) {
    int& next = set.nextIdx[tag];
    if (next < 2) next = 2;
    std::string cand;
    for (;; next++) {
      cand = fmt::format("{} #{}", tag, next);
      if (!set.has(cand)) break;
    }
    next++;
    tag = std::move(cand);
  }
  set.used.insert(tag);
  return tag;
}

}  // namespace zelk

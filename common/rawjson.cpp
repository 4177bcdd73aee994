/*
 * Walks JSON text by byte index without building values, so results are views of the original
 * bytes. Each skip function takes a start index and returns the index just past what it skipped,
 * and member chains them over the keys and values of one object. Those views are valid only as
 * long as the caller's text.
 */
#include "common/rawjson.h"

#include <string>

#include "common/jsonutil.h"

namespace zelk::rawjson {

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipWS(std::string_view t, size_t i) {
  while (i < t.size() && isWS(t[i])) i++;
  return i;
}

size_t skipString(std::string_view t, size_t i) {
  for (i++; i < t.size(); i++) {
    if (t[i] == '\\') {
      i++;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  char c = t[i];
  if (c == '"') return skipString(t, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < t.size()) {
      char d = t[i];
      if (d == '"') {
        // Strings are skipped whole so that brackets inside them leave depth alone: in [1,"]"]
        // only the last bracket ends the value.
        i = skipString(t, i);
        continue;
      }
      if (d == '{' || d == '[') depth++;
      if (d == '}' || d == ']') {
        depth--;
        if (depth == 0) return i + 1;
      }
      i++;
    }
    return i;
  }
  while (i < t.size() && !isWS(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') i++;
  return i;
}

std::optional<std::string_view> member(std::string_view t, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = skipWS(t, t.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0);
  if (i >= t.size() || t[i] != '{') return found;
  i++;
  while (true) {
    i = skipWS(t, i);
    if (i >= t.size() || t[i] == '}') break;
    if (t[i] == ',') {
      i++;
      continue;
    }
    if (t[i] != '"') break;
    size_t kEnd = skipString(t, i);
    std::string_view keyTok = t.substr(i, kEnd - i);
    std::string k;
    if (keyTok.find('\\') != std::string_view::npos) {
      // Only keys with a backslash need the full parser; others are compared as their bytes
      // between the quotes.
      auto [v, err] = parseJSON(keyTok);
      if (!err && v.is_string()) k = v.get<std::string>();
    } else if (keyTok.size() >= 2) {
      k = std::string(keyTok.substr(1, keyTok.size() - 2));
    }
    i = skipWS(t, kEnd);
    if (i < t.size() && t[i] == ':') i++;
    i = skipWS(t, i);
    size_t vEnd = skipValue(t, i);
    // No early exit, since a later duplicate must replace this one.
    if (k == key) found = t.substr(i, vEnd - i);
    i = vEnd;
  }
  return found;
}

}  // namespace zelk::rawjson

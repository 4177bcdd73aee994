/*
 * Reads the list under a top-level "proxies:" key into JSON objects, using a small tolerant subset
 * of YAML. YParser first normalises the document and cuts it into lines, then block, map, seq and
 * assign call one another while moving the shared position pos_ forward. Values opening with a
 * bracket or brace go to FlowReader, which continues the same nesting count. Nothing reports an
 * error: unreadable lines are passed over, and nesting beyond the limit stops the whole read.
 * Scalars stay strings, so a port of 443 arrives as "443".
 */
#include "controller/nodes/yaml.h"

#include <string>
#include <utility>

#include "common/gostr.h"

namespace zelk {

namespace {

// Block and flow nesting together; deeper documents end there.
constexpr int kMaxDepth = 1000;

// The text is a view into YParser's norm_, valid as long as that string lives unchanged.
struct YLine {
  size_t indent = 0;       // leading blanks after tab expansion
  std::string_view text;   // without indentation and comment
};

bool isItem(std::string_view t) { return t == "-" || hasPrefix(t, "- "); }
bool opensFlow(std::string_view t) { return !t.empty() && (t[0] == '{' || t[0] == '['); }

// One flow text, read left to right once.
struct FlowReader {
  std::string_view s;
  size_t i = 0;
  // Starts at the caller's block depth, so both kinds of nesting count against one limit.
  int depth = 0;
  bool capped = false;  // nesting went past the limit: everything ends

  void skipWS() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) i++;
  }

  // Reads a quoted or plain scalar and leaves i just behind it. It may consume nothing, for
  // instance at a "]", and value has to handle that.
  std::string scalar(bool keyMode) {
    skipWS();
    if (i >= s.size()) return {};
    char q = s[i];
    if (q == '"' || q == '\'') {
      size_t start = i++;
      while (i < s.size()) {
        // Skipping the escaped character keeps a \" from closing the text. The jump can pass the
        // end, which the clamp after the loop corrects.
        if (q == '"' && s[i] == '\\') {
          i += 2;
          continue;
        }
        if (s[i] == q) {
          if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
            i += 2;
            continue;
          }
          i++;
          break;
        }
        i++;
      }
      if (i > s.size()) i = s.size();  // a backslash at the very end
      return unquote(s.substr(start, i - start));
    }
    size_t start = i;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == ',' || c == ']' || c == '}') break;
      if (c == ':') {
        bool last = i + 1 == s.size();
        char n = last ? '\0' : s[i + 1];
        if (keyMode ? (last || n == ' ' || n == ',' || n == '}') : (!last && n == ' ')) break;
      }
    }
    return std::string(trimSpaceView(s.substr(start, i - start)));
  }

  json value() {
    skipWS();
    if (i >= s.size()) return json("");
    char c = s[i];
    if (c != '[' && c != '{') return json(scalar(false));
    if (++depth > kMaxDepth) {
      capped = true;
      // Moving to the end makes the enclosing loops finish too; depth is not restored because
      // nothing more is read.
      i = s.size();
      return json();
    }
    i++;
    json out = c == '[' ? json::array() : json::object();
    while (true) {
      skipWS();
      if (i >= s.size()) break;
      char d = s[i];
      if ((c == '[' && d == ']') || (c == '{' && d == '}')) {
        i++;
        break;
      }
      // Commas are just skipped, so "[a,,b]" has two elements and a trailing comma adds none.
      if (d == ',') {
        i++;
        continue;
      }
      size_t before = i;
      if (c == '[') {
        json v = value();
        if (i == before) {  // a character that begins no element: pass over it
          // Without this step the loop would not advance. In "[a: b]" the scalar "a" stops at the
          // colon, the colon is passed over here, and the result is "a", "b".
          i++;
          continue;
        }
        out.push_back(std::move(v));
      } else {
        std::string key = scalar(true);
        skipWS();
        // A key without a colon gets an empty string: "{a, b: 1}" gives a = "" and b = "1".
        json v("");
        if (i < s.size() && s[i] == ':') {
          i++;
          v = value();
        }
        if (i == before) {
          i++;
          continue;
        }
        out[key] = std::move(v);
      }
      if (capped) break;
    }
    depth--;
    return out;
  }
};

class YParser {
 public:
  explicit YParser(std::string_view doc) {
    // CR LF becomes LF and every tab two blanks, in one copy of the text.
    norm_.reserve(doc.size());
    for (size_t i = 0; i < doc.size(); i++) {
      char c = doc[i];
      if (c == '\r' && i + 1 < doc.size() && doc[i + 1] == '\n') continue;
      if (c == '\t') {
        norm_ += "  ";
      } else {
        norm_ += c;
      }
    }
    // Taken once norm_ is complete, because further appending could move the text the lines point
    // to.
    std::string_view all = norm_;
    size_t start = 0;
    while (start <= all.size()) {
      size_t nl = all.find('\n', start);
      size_t end = nl == std::string_view::npos ? all.size() : nl;
      std::string_view line = all.substr(start, end - start);
      size_t ind = 0;
      while (ind < line.size() && line[ind] == ' ') ind++;
      std::string_view text = line.substr(ind);
      // Blank lines, comment lines and "---" are left out, so the methods below can rely on a
      // non-empty text in each stored line.
      if (!text.empty() && text[0] != '#' && text != "---") lines_.push_back({ind, stripComment(text)});
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  std::vector<json> proxies() {
    std::vector<json> out;
    size_t at = 0;
    while (at < lines_.size() && !(lines_[at].indent == 0 && hasPrefix(lines_[at].text, "proxies:"))) at++;
    if (at == lines_.size()) return out;
    // 8 is the length of "proxies:".
    std::string_view rest = trimSpaceView(lines_[at].text.substr(8));
    json v;
    if (!rest.empty()) {
      v = flow(rest);
    } else if (at + 1 < lines_.size()) {
      pos_ = at + 1;
      // Starting at the next line's own indentation accepts the list both indented and level with
      // the key. If another key follows instead, the result is a map and the array test below
      // rejects it.
      v = block(lines_[pos_].indent);
    }
    if (!v.is_array()) return out;
    for (auto& e : v) {
      if (e.is_object()) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  // Null at the end of the lines or once the depth limit was hit; the loops over lines end through
  // this one test.
  const YLine* cur() const { return (!stopped_ && pos_ < lines_.size()) ? &lines_[pos_] : nullptr; }

  // After true the caller must lower depth_ again; after false the count is already restored.
  bool enter() {
    if (++depth_ > kMaxDepth) {
      stopped_ = true;
      depth_--;
      return false;
    }
    return true;
  }

  json flow(std::string_view text) {
    // Inside two block levels the first bracket counts as level three.
    FlowReader f{trimSpaceView(text), 0, depth_};
    json v = f.value();
    if (f.capped) stopped_ = true;
    return v;
  }

  json block(size_t minIndent) {
    const YLine* l = cur();
    if (!l || l->indent < minIndent) return json();
    // Passes on the line's actual indentation, which the siblings must then match exactly.
    return isItem(l->text) ? seq(l->indent) : map(l->indent);
  }

  // Pairs at exactly this indent go into m, until another line.
  void pairsAt(json& m, size_t indent) {
    const YLine* l;
    while ((l = cur()) && l->indent == indent && !hasPrefix(l->text, "- ")) {
      std::string_view k, v;
      bool pair = splitKV(l->text, k, v);
      // Advances before assign, which reads the value from the following lines. A line that is no
      // pair is thereby skipped instead of stalling the loop.
      pos_++;
      if (pair) assign(m, k, v, indent);
    }
  }

  json map(size_t indent) {
    if (!enter()) return json();
    json m = json::object();
    pairsAt(m, indent);
    depth_--;
    return m;
  }

  json seq(size_t indent) {
    if (!enter()) return json();
    json list = json::array();
    const YLine* l;
    while ((l = cur()) && l->indent == indent && isItem(l->text)) {
      std::string_view after = l->text.substr(1);
      size_t blanks = 0;
      while (blanks < after.size() && after[blanks] == ' ') blanks++;
      std::string_view item = trimSpaceView(after);
      pos_++;
      std::string_view k, v;
      if (opensFlow(item)) {
        list.push_back(flow(item));
      } else if (splitKV(item, k, v)) {
        // For "- name: a" at indent 2 this is 2 + 1 + 1 = 4, so the lines at indent 4 below belong
        // to the same map.
        size_t col = indent + 1 + blanks;  // the column of the key
        json m = json::object();
        assign(m, k, v, col);
        pairsAt(m, col);
        list.push_back(std::move(m));
      } else if (!item.empty()) {
        list.push_back(unquote(item));
      } else {
        const YLine* n = cur();
        // An empty item takes the deeper block that follows, or becomes null when there is none.
        list.push_back(n && n->indent > indent ? block(n->indent) : json());
      }
    }
    depth_--;
    return list;
  }

  // Expects pos_ to be already behind the key's line. Nested values consume their own lines, so on
  // return pos_ is at the next unread one.
  void assign(json& m, std::string_view key, std::string_view val, size_t keyIndent) {
    json v;
    if (opensFlow(val)) {
      v = flow(val);
    } else if (val == "|" || val == ">" || val == "|-" || val == ">-") {
      std::string t;
      const YLine* l;
      bool first = true;
      while ((l = cur()) && l->indent > keyIndent) {
        if (!first) t += '\n';
        first = false;
        t += l->text;
        pos_++;
      }
      v = std::move(t);
    } else if (!val.empty()) {
      v = unquote(val);
    } else {
      const YLine* n = cur();
      if (n && n->indent > keyIndent) {
        v = block(n->indent);
      } else if (n && n->indent == keyIndent && hasPrefix(n->text, "- ")) {
        v = seq(keyIndent);  // a list written level with its key
      } else {
        v = "";
      }
    }
    // A repeated key keeps its last value.
    m[std::string(key)] = std::move(v);
  }

  // Owns the text behind lines_, so it must not change after the constructor; the views in a
  // copied YParser would still point into the source object.
  std::string norm_;
  std::vector<YLine> lines_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool stopped_ = false;
};

}  // namespace

// Tracks open quotes so that a "#" inside them stays. Outside quotes it must start the text or
// follow a blank: "a#b # note" becomes "a#b".
std::string_view stripComment(std::string_view text) {
  bool sq = false, dq = false;
  size_t cut = text.size();
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '"' && !sq && !(i > 0 && text[i - 1] == '\\')) {
      dq = !dq;
    } else if (c == '\'' && !dq) {
      sq = !sq;
    } else if (c == '#' && !sq && !dq && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
      cut = i;
      break;
    }
  }
  text = text.substr(0, cut);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// On success key and value are views into text; on false both are left untouched.
bool splitKV(std::string_view text, std::string_view& key, std::string_view& value) {
  if (text.empty()) return false;
  char q = text[0];
  if (q == '"' || q == '\'') {
    size_t end = text.find(q, 1);
    if (end == std::string_view::npos) return false;
    std::string_view rest = trimSpaceView(text.substr(end + 1));
    if (rest.empty() || rest[0] != ':') return false;
    // A quoted key is returned without its quotes but with any escapes undecoded.
    key = text.substr(1, end - 1);
    value = trimSpaceView(rest.substr(1));
    return true;
  }
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '"' || c == '[' || c == '{') return false;
    if (c == ':' && (i + 1 == text.size() || text[i + 1] == ' ')) {
      key = trimSpaceView(text.substr(0, i));
      value = trimSpaceView(text.substr(i + 1));
      return true;
    }
  }
  return false;
}

std::string unquote(std::string_view text) {
  std::string_view t = trimSpaceView(text);
  // A lone quote character is returned as it is; below, it would count as both opening and closing
  // quote.
  if (t.size() <= 1) return std::string(t);
  if (t.front() == '"' && t.back() == '"') {
    std::string_view in = t.substr(1, t.size() - 2);
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
      if (in[i] == '\\' && i + 1 < in.size()) {
        char n = in[i + 1];
        // '\0' marks an unknown escape, whose backslash is then kept: \d stays \d.
        char r = n == '"' ? '"' : n == '\\' ? '\\' : n == 'n' ? '\n' : n == 't' ? '\t' : n == '/' ? '/' : '\0';
        if (r) {
          out += r;
          i++;
          continue;
        }
      }
      out += in[i];
    }
    return out;
  }
  if (t.front() == '\'' && t.back() == '\'') {
    std::string_view in = t.substr(1, t.size() - 2);
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
      out += in[i];
      // Skips the second of two doubled quotes, so 'it''s' gives it's.
      if (in[i] == '\'' && i + 1 < in.size() && in[i + 1] == '\'') i++;
    }
    return out;
  }
  return std::string(t);
}

json parseFlow(std::string_view text) {
  // Starts at depth 0; text after the first complete value is ignored.
  FlowReader f{trimSpaceView(text)};
  return f.value();
}

// The temporary parser may go at once, since the returned values hold copies of the text.
std::vector<json> ParseClashProxies(std::string_view doc) { return YParser(doc).proxies(); }

}  // namespace zelk

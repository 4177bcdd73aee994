/*
 * Takes a request line apart and joins reply and event lines together as text, without building a
 * JSON tree for the output. The data handed to the builders must already be valid JSON, because it
 * is inserted unchecked; error texts and topics are encoded here. The line feed that ends a
 * message is added by the builders, so callers pass none.
 */
#include "bridge/protocol.h"

#include "common/base64.h"
#include "common/jsonutil.h"
#include "common/jsonvalue.h"
#include "common/rawjson.h"

namespace zelk::bridge {

namespace {

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace

Result<Request> decodeRequest(std::string_view line) {
  Request r;
  auto [v, err] = parseJSON(line);
  if (err) return {r, err};
  // A bare null passes as an empty request: cmd is empty, and neither id nor args is set.
  if (v.is_null()) return {r, {}};
  if (!v.is_object()) return {r, errorf("cannot decode a JSON {} as a request", kindName(v))};
  if (auto it = v.find("cmd"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return {r, errorf("\"cmd\" must be a string, not a JSON {}", kindName(*it))};
    r.cmd = it->get<std::string>();
  }
  // Both are cut from the line's own text, not from v. The error returns above come earlier, so a
  // rejected request carries no id.
  if (auto raw = rawjson::member(line, "id")) r.id = compactJSON(*raw);
  if (auto raw = rawjson::member(line, "args")) r.args = std::string(*raw);
  return {r, {}};
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

void appendJSONString(std::string& out, std::string_view s) {
  // Two extra bytes for the quotes; escapes can still make the string grow further.
  out.reserve(out.size() + s.size() + 2);
  jv::encodeString(s, out, "\\ufffd");
}

std::string replyOK(const std::optional<std::string>& id, std::string_view dataJSON) {
  std::string out;
  out.reserve(dataJSON.size() + 40);
  out += "{\"data\":";
  out += dataJSON;
  if (id) {
    out += ",\"id\":";
    out += *id;
  }
  out += ",\"ok\":true}\n";
  return out;
}

B64Reply::B64Reply() : line_("{\"data\":{\"b64\":\"") {}

// Four characters for each group of three bytes, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8. The
// 64 leave room for the text around them.
void B64Reply::reserve(uint64_t bytes) { line_.reserve(size_t((bytes + 2) / 3 * 4 + 64)); }

void B64Reply::add(std::string_view bytes) {
  // Only whole groups of three are encoded, or padding would land in the middle of the text. With
  // pieces of 4 and 5 bytes, the first encodes 3 and carries 1; the second fills that group with 2
  // and encodes its other 3.
  while (carried_ > 0 && carried_ < 3 && !bytes.empty()) {
    carry_[carried_++] = bytes.front();
    bytes.remove_prefix(1);
  }
  if (carried_ == 3) {
    b64AppendStd(line_, std::string_view(carry_, 3));
    carried_ = 0;
  }
  size_t whole = bytes.size() / 3 * 3;
  b64AppendStd(line_, bytes.substr(0, whole));
  for (char c : bytes.substr(whole)) carry_[carried_++] = c;
}

std::string B64Reply::finish(const std::optional<std::string>& id) {
  // Zero to two bytes are left here, the one place where padding may arise.
  b64AppendStd(line_, std::string_view(carry_, carried_));
  carried_ = 0;
  line_ += "\"}";
  if (id) {
    line_ += ",\"id\":";
    line_ += *id;
  }
  line_ += ",\"ok\":true}\n";
  return std::move(line_);
}

std::string replyB64(const std::optional<std::string>& id, std::string_view bytes) {
  B64Reply r;
  r.reserve(bytes.size() + (id ? id->size() : 0));
  r.add(bytes);
  return r.finish(id);
}

std::string replyFail(const std::optional<std::string>& id, std::string_view error) {
  std::string out = "{\"error\":" + jsonString(error);
  if (id) out += ",\"id\":" + *id;
  out += ",\"ok\":false}\n";
  return out;
}

std::string eventLine(std::string_view topic, std::string_view dataJSON) {
  std::string out;
  out.reserve(dataJSON.size() + topic.size() + 20);
  out += "{\"ev\":";
  out += jsonString(topic);
  out += ",\"data\":";
  out += dataJSON;
  out += "}\n";
  return out;
}

}  // namespace zelk::bridge

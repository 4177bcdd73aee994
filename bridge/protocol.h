// The bridge's line protocol: decoding a request line and assembling reply
// and event lines from raw JSON pieces, so ids, data and documents reach the
// client byte for byte (1.0 stays 1.0). Reply keys are written ascending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zelk::bridge {

struct Request {
  std::optional<std::string> id;    // exact (compacted) text of "id" when the key is present
  std::string cmd;                  // "cmd"; empty when absent or null
  std::optional<std::string> args;  // exact text of "args" when present
};

// One JSON value per line: an object (or null) with a string "cmd". Trailing
// bytes, a non-string "cmd" or another kind of value are errors.
[[nodiscard]] Result<Request> decodeRequest(std::string_view line);

// {"data":<data>,"id":<id>,"ok":true}\n with the data's JSON text inserted.
std::string replyOK(const std::optional<std::string>& id, std::string_view dataJSON);
// {"data":{"b64":"<bytes in standard base64>"},"id":<id>,"ok":true}\n, built
// in one buffer (archives and files of many megabytes).
std::string replyB64(const std::optional<std::string>& id, std::string_view bytes);
// The same reply with the bytes given in pieces, each encoded as it comes.
class B64Reply {
 public:
  B64Reply();
  void reserve(uint64_t bytes);
  void add(std::string_view bytes);
  // The reply line; the object is spent.
  std::string finish(const std::optional<std::string>& id);

 private:
  std::string line_;
  char carry_[3] = {};
  size_t carried_ = 0;
};
// {"error":"…","id":<id>,"ok":false}\n
std::string replyFail(const std::optional<std::string>& id, std::string_view error);
// {"ev":"<topic>","data":<data>}\n
std::string eventLine(std::string_view topic, std::string_view dataJSON);

// A JSON string literal (invalid UTF-8 replaced).
std::string jsonString(std::string_view s);
// Appends the JSON string literal of s to out without intermediate copies
// (controls escaped, each invalid UTF-8 byte as \ufffd).
void appendJSONString(std::string& out, std::string_view s);

}  // namespace zelk::bridge

// Decoding the arguments of "call" and building its reply data.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/runcmd.h"
#include "common/error.h"

namespace zelk::bridge {

struct CallArgs {
  std::string request;  // base64 request for the controller
  std::chrono::milliseconds timeout{0};
};

// The checks "call" makes before it takes a slot; the error is the reply's
// error text.
[[nodiscard]] Result<CallArgs> decodeCallArgs(const std::optional<std::string>& args);

// 0, negative or absent gives 150 s; above 600 s gives 600 s.
std::chrono::milliseconds callTimeout(std::optional<int64_t> ms);

// The reply data of a finished call: keys ascending, "reply" inserted as the
// controller printed it.
std::string callReplyData(const RunResult& r, int64_t ms);
void appendCallReplyData(std::string& out, const RunResult& r, int64_t ms);
// The whole reply line of a call, built in one buffer (outputs run to 48 MiB).
std::string callReplyLine(const std::optional<std::string>& id, const RunResult& r, int64_t ms);

}  // namespace zelk::bridge

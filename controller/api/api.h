// The `api` word: one request per process, one reply line on standard output.
// The request is standard base64, URL-safe base64 or plain JSON (chosen by
// which decoding succeeds first); the reply is {"ok":…,"data":…,"error":…}.
// The exit status is always 0; callers judge success by "ok".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// Largest request read from standard input; anything behind it is not read.
inline constexpr size_t kMaxRequest = 4u << 20;

// The request text of the word's arguments: "-" reads standard input (fd)
// up to kMaxRequest bytes and trims it; another argument is used as is; no
// argument is the empty text.
std::string requestText(const std::vector<std::string>& args, int fd = 0);

// Decodes and runs one request; returns the reply line without line feed.
// Never throws.
std::string apiReply(std::string_view text);

// The whole word: reads the request, runs it with standard output pointed at
// the null device (so nothing else reaches the caller), and writes the reply
// line in one write. SIGPIPE is ignored. Always returns 0.
int apiMain(const std::vector<std::string>& args);

}  // namespace zelk

/*
 * Reduces an error text to a fixed phrase or a shortened copy; the time-out test comes first and
 * wins when both phrases match.
 */
#include "common/shorterr.h"

#include <vector>

#include "common/gostr.h"

namespace zelk {

std::string shortErr(std::string_view text) {
  if (text.find("timeout") != std::string_view::npos || text.find("deadline") != std::string_view::npos)
    return "таймаут";
  if (text.find("refused") != std::string_view::npos) return "отказ в соединении";
  // Character boundaries (code points; invalid bytes count as one each).
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    size_t len = 1;
    decodeRune(text, i, &len);
    i += len ? len : 1;
  }
  if (starts.size() <= 90) return std::string(text);
  std::string out(text.substr(0, starts[40]));
  out += "…";
  // With 91 characters, starts[43] begins the tail, so characters 40 to 42 give way to the
  // ellipsis.
  out += text.substr(starts[starts.size() - 48]);
  return out;
}

}  // namespace zelk

// Short form of an error text for compact places (node tests, reload
// messages, gateway probes): time-outs and refused connections in one word,
// long texts cut in the middle.
#pragma once

#include <string>
#include <string_view>

namespace zelk {

// "таймаут" for texts with "timeout" or "deadline", "отказ в соединении" for
// "refused"; otherwise texts over 90 characters keep their first 40 and last
// 48 characters around "…".
std::string shortErr(std::string_view text);

}  // namespace zelk

// Subscription download: one GET of the subscription's address, through the
// running core's mixed inbound or directly (the subscription chooses which
// first), identifying the device with the x-hwid headers unless switched off,
// and reading the provider's informational headers. Error texts never hold
// the address beyond scheme://host[:port]; nothing is logged here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "controller/core/store.h"

namespace zelk {

inline constexpr size_t kMaxSubBody = 16u << 20;  // longer bodies are cut there

struct FetchResult {
  std::string Body;
  std::optional<SubInfo> Info;  // Subscription-Userinfo, when the header was not empty
  std::string Title;            // Profile-Title, decoded and trimmed
  int64_t UpdateHrs = 0;        // Profile-Update-Interval
  std::string WebPage;          // Profile-Web-Page-Url
  bool ViaProxy = false;        // went through the tunnel
};

// Direct only when the core is down; else tunnel then direct (via_proxy on)
// or direct then tunnel. All failing: "через туннель: …; напрямую: …".
Result<FetchResult> fetchSubscription(const Settings& s, const Subscription& sub);
Result<FetchResult> fetchOnce(bool viaProxy, const Settings& s, const Subscription& sub);

// X-Hwid, X-Device-Os and, when known, X-Ver-Os and X-Device-Model. The
// device properties are read once per process (getprop, 3 s each).
std::map<std::string, std::string> deviceHeaders(const Settings& s);

// Header readers, for tests.
// "upload=1; download=2; total=3; expire=4": figures read like Go's
// ParseFloat, cut toward zero and saturated to 64 bits; NaN and unreadable 0.
SubInfo parseUserinfo(std::string_view header);
// "base64:<standard padded base64>" decoded, else the header as is; trimmed.
std::string decodeTitle(std::string_view header);

}  // namespace zelk

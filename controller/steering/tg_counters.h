// The Telegram relay's process-wide counters, written to tgws.json by the
// relay's statistics loop. All are 64-bit atomics, starting at 0 with each
// relay process.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelk {

struct TgCounters {
  std::atomic<int64_t> active{0};    // connections being handled
  std::atomic<int64_t> ws{0};        // WebSocket bridges opened
  std::atomic<int64_t> ws_proxy{0};  // ... from the proxy listener
  std::atomic<int64_t> ws_auto{0};   // ... from the transparent listener
  std::atomic<int64_t> tcp{0};       // direct TCP bridges tried
  std::atomic<int64_t> pass{0};      // pass-throughs tried
  std::atomic<int64_t> fail{0};      // failures
  std::atomic<int64_t> up{0};        // bytes read from apps
  std::atomic<int64_t> down{0};      // bytes written to apps
};

inline TgCounters& tgCounters() {
  static TgCounters c;
  return c;
}

}  // namespace zelk

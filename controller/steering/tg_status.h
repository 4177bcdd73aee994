// What surrounds the Telegram relay process: its secret (tg.secret in the
// data directory), the proxy link that opens it in a Telegram app, its
// statistics file (tgws.json in the run directory) and the status document.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/jsonutil.h"
#include "controller/core/numbers.h"
#include "controller/core/store.h"

namespace zelk {

// The relay's process-wide counters, written to tgws.json.
struct TgCounters {
  std::atomic<int64_t> active{0};    // connections being handled
  std::atomic<int64_t> ws{0};        // WebSocket bridges opened
  std::atomic<int64_t> ws_proxy{0};  // of those, from the proxy listener
  std::atomic<int64_t> ws_auto{0};   // of those, from the transparent listener
  std::atomic<int64_t> tcp{0};       // direct TCP bridges tried
  std::atomic<int64_t> pass{0};      // pass-throughs tried
  std::atomic<int64_t> fail{0};      // failures
  std::atomic<int64_t> up{0};        // bytes read from apps
  std::atomic<int64_t> down{0};      // bytes written to apps
};
TgCounters& tgCounters();

// Whether the relay is wanted: tg_ws or tg_transparent.
bool tgActive(const Settings& s);
// The port that shows the relay is up: portTGTransparent with tg_transparent,
// else portTGProxy.
int tgPort(const Settings& s);

// The secret: 32 hexadecimal characters as stored in tg.secret, or a new
// random one written there. Creation never replaces a file another process
// has just written: every caller ends up with the same secret.
std::string tgSecret();
// "tg://proxy?server=127.0.0.1&port=<portTGProxy>&secret=dd<secret>"
std::string tgLink();

// The statistics document (keys sorted) for counters c at Unix time t.
json tgStats(const TgCounters& c, bool transparent, int64_t t);
// The relay's statistics loop: writes tgws.json at once and every 5 s. Never returns.
[[noreturn]] void tgWriteStats(bool transparent);

// Whether 127.0.0.1 accepts a TCP connection on port within 500 ms.
bool tgListening(int port);
// The Telegram status document of the API and the diagnostics (keys in
// ascending order, like every map the API answers).
json tgInfo(const Settings& s);
// Opens the proxy link on the device (`am start`), with the given Telegram
// app when pkg is a valid package name.
Error tgOpen(const std::string& pkg);

}  // namespace zelk

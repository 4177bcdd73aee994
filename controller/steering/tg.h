// The Telegram relay process (`zelkctl tgws`): an MTProto proxy listener on
// portTGProxy (with the secret) and a transparent listener on
// portTGTransparent for redirected connections. DCs 2, 4 and 203 go over a TLS
// WebSocket to the web-client endpoints; others, and failed WebSocket dials,
// go over direct TCP (proxy listener) or are passed through unchanged to the
// app's destination (transparent listener).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "controller/core/numbers.h"

namespace zelk {

inline constexpr int kTgMaxActive = 512;

// The process entry with the arguments after the word; returns an exit
// status only when it cannot serve (2: flags, secret, nothing to serve;
// 1: a listener cannot be opened).
int runTgws(const std::vector<std::string>& args);

// DC of a destination address ("a.b.c.d" or an IPv4-mapped IPv6 text).
std::pair<int, bool> tgDCForIP(const std::string& address);
// The two web-client endpoint names of a DC in the order to try.
std::vector<std::string> tgWSDomains(int dc, bool media);
bool tgIsWSDC(int dc);
// " (медиа)" for the media variant, else "".
std::string mediaMark(bool media);

}  // namespace zelk

// Blocking TCP dial with a time-out, worded as Go's dialer words its errors.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace zelk {

// A TCP connection to ip:port (an IP literal) within timeout; the socket fd
// (blocking, close-on-exec) or a Go-worded dial error. A port outside
// 1..65535 is refused ("dial tcp: address <port>: invalid port").
Result<int> dialTCP(const std::string& ip, int port, std::chrono::milliseconds timeout);

// Milliseconds left until deadline, 0 once it has passed (for poll).
int msLeft(std::chrono::steady_clock::time_point deadline);

}  // namespace zelk

// Live traffic: the totals of the proxy core and the SNI router added up,
// and the `stream` word that prints them once a second (with the status
// snapshot on every third line) for as long as its reader wants them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/jsonutil.h"
#include "controller/core/store.h"

namespace zelk {

struct TrafficTotals {
  int64_t conns = 0;
  int64_t down = 0;
  bool ok = false;  // the core or the router answered
  int64_t t = 0;    // Unix milliseconds of the sample
  int64_t up = 0;
};

// Asks the core (2 s) and the router (500 ms) at the same time.
TrafficTotals trafficNow(const Settings& s);
// {"conns","down","ok","t","up"}.
json trafficToJSON(const TrafficTotals& t);

struct StreamOptions {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(900);
  std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
  int fd = 1;
  // The line builder (tests replace it): n counts from 0; "s" is wanted
  // when n is a multiple of 3.
  std::function<std::string(int64_t n)> line;
};

// One stream line for counter n, without line feed: {"s":…,"tr":…} or
// {"tr":…}. s is the settings to use; re-read after a status line.
std::string streamLine(int64_t n, Settings& s);

// The `stream` word: one line per interval until the limit has passed on
// the monotonic clock, the parent that started it has gone (its parent pid
// changed or became 1; checked again just before each write) or a write
// fails. Each line is written whole with one write. Returns 0.
int apiStream(const StreamOptions& opt);

}  // namespace zelk

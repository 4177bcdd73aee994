// UDP-through-TPROXY, fake-IP and network-idle checks.
#include "controller/steering/udpcheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <sstream>

#include "common/exec.h"
#include "common/gostr.h"
#include "controller/steering/caps.h"
#include "controller/steering/netfilter.h"

namespace zelk {

using namespace std::chrono_literals;

namespace {

// Any routable public address works for the route lookup.
constexpr const char* routeProbeAddr = "8.8.8.8";

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool parseCount(const std::string& s, int64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so comparing p with the end is what
  // rejects a word such as "12K".
  return ec == std::errc() && p == s.data() + s.size();
}

Result<std::string> listMangle(std::string_view chain) {
  // The x flag prints exact counts instead of rounded ones like "12K", which parseCount would
  // refuse; n keeps addresses and ports numeric, so the callers' text matches work.
  return ipt("iptables", {"-t", "mangle", "-nvxL", std::string(chain)});
}

}  // namespace

bool isUDP(const std::vector<std::string>& words) {
  return words.size() > 3 && (words[3] == "udp" || words[3] == "17");
}

int64_t sumCounter(const std::string& listing, const RowTest& test,
                   const std::vector<std::string>& texts) {
  int64_t sum = 0;
  for (const auto& line : split(listing, "\n")) {
    auto w = fields(line);
    int64_t n = 0;
    // Chain titles and column headings drop out here because their first word is not a number. The
    // size check runs before test, which lets the tests read w[2] and w[3] without checking.
    if (w.size() < 4 || !parseCount(w[0], n) || !test(w)) continue;
    bool all = std::all_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return line.find(t) != std::string::npos; });
    if (all) sum += n;
  }
  return sum;
}

UDPCounters udpTproxyCounters() {
  auto app = listMangle(chainApp);
  auto pre = listMangle(chainPre);
  // When either listing fails, ok stays false, so the zeros can't be taken for a real measurement.
  if (app.err || pre.err) return {};
  UDPCounters c;
  c.marked = sumCounter(
      app.value, [](const auto& w) { return isUDP(w) && w[2] == chainMark; }, {});
  c.delivered = sumCounter(
      pre.value, [](const auto& w) { return isUDP(w) && w[2] == "TPROXY"; },
      {fmt::format(":{}", portTProxy)});
  c.ok = true;
  return c;
}

FakeIPCount fakeIPPackets() {
  auto app = listMangle(chainApp);
  if (app.err) return {};
  FakeIPCount f;
  f.packets = sumCounter(
      app.value, [](const auto& w) { return w[2] == "RETURN"; }, {"198.18.0.0/15"});
  f.ok = true;
  return f;
}

std::string currentNetDev(int uid) {
  // This is only a route lookup and sends nothing to the address; the uid makes per-app routing
  // rules count.
  auto [out, err] = run(3s, "ip", {"route", "get", routeProbeAddr, "uid", std::to_string(uid)});
  if (err) return "";
  auto w = fields(out);
  // Takes the word after "dev", so "dev wlan0 table 1021" gives "wlan0". The bound i + 1 covers
  // output that ends in "dev".
  for (size_t i = 0; i + 1 < w.size(); i++) {
    if (w[i] == "dev") return w[i + 1];
  }
  return "";
}

bool netIdle(const std::string& tunnelNet, const std::string& dev) {
  if (dev.empty() || dev == "lo") return false;
  bool wifi = hasPrefix(dev, "wlan");
  // The setting names the network the tunnel is for, so it idles on the others: "wifi" idles on
  // rmnet0 but not on wlan0, while "mobile" idles on wlan0 and eth0. An unknown device, loopback
  // or another setting never counts as idle.
  if (tunnelNet == "wifi") return !wifi;
  if (tunnelNet == "mobile") return wifi || hasPrefix(dev, "eth");
  return false;
}

}  // namespace zelk

// Fixed address tables shared by the core configuration and the firewall rules:
// special-use ranges that always go direct, and the LAN ranges among them.
#pragma once

#include <array>
#include <string_view>

namespace zelk {

inline constexpr std::array<std::string_view, 11> reservedCIDRs4 = {
    "0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10",  "127.0.0.0/8",
    "169.254.0.0/16", "172.16.0.0/12",  "192.0.0.0/24",   "192.168.0.0/16",
    "198.18.0.0/15",  "224.0.0.0/4",    "240.0.0.0/4"};
inline constexpr std::array<std::string_view, 7> reservedCIDRs6 = {
    "::/128", "::1/128", "::ffff:0:0/96", "64:ff9b:1::/48", "fc00::/7", "fe80::/10", "ff00::/8"};
inline constexpr std::array<std::string_view, 4> lanCIDRs4 = {
    "10.0.0.0/8", "100.64.0.0/10", "172.16.0.0/12", "192.168.0.0/16"};
inline constexpr std::array<std::string_view, 1> lanCIDRs6 = {"fc00::/7"};

}  // namespace zelk

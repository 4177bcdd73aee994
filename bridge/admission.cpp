#include "bridge/admission.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/runcmd.h"
#include "common/gostr.h"

namespace zelk::bridge {

std::string tableAddr(in_addr a, int port, bool mapped) {
  char buf[64];
  // The kernel prints each 32-bit word of the address as a host-order number.
  auto word = [](const unsigned char* b) {
    uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
  };
  unsigned char v4[4];
  std::memcpy(v4, &a.s_addr, 4);
  if (!mapped) {
    std::snprintf(buf, sizeof buf, "%08X:%04X", word(v4), unsigned(port));
  } else {
    unsigned char w2[4] = {0, 0, 0xff, 0xff};
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", 0u, 0u, word(w2), word(v4), unsigned(port));
  }
  return buf;
}

int64_t ownerInTable(std::string_view table, std::string_view local, std::string_view remote) {
  for (const auto& line : split(table, "\n")) {
    std::vector<std::string_view> f;
    std::string_view rest(line);
    while (!rest.empty()) {
      size_t b = rest.find_first_not_of(" \t");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      size_t e = rest.find_first_of(" \t");
      f.push_back(rest.substr(0, e));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e);
    }
    if (f.size() < 8) continue;
    if (f[1] != local || f[2] != remote) continue;
    if (f[3] == "06") continue;  // TIME_WAIT: the kernel shows uid 0
    std::string uidText(f[7]);
    char* end = nullptr;
    errno = 0;
    long long uid = std::strtoll(uidText.c_str(), &end, 10);
    if (uidText.empty() || *end != 0 || errno == ERANGE || uid < 0) continue;
    return uid;
  }
  return -1;
}

int64_t socketOwner(const std::string& tablePath, in_addr peer, int peerPort, int bridgePort) {
  in_addr lo{};
  ::inet_pton(AF_INET, "127.0.0.1", &lo);
  // The tables of a busy phone run to a few thousand lines.
  if (auto t = readSmallFile(tablePath, 8u << 20)) {
    int64_t uid = ownerInTable(*t, tableAddr(peer, peerPort, false), tableAddr(lo, bridgePort, false));
    if (uid >= 0) return uid;
  }
  if (auto t = readSmallFile(tablePath + "6", 8u << 20)) {
    return ownerInTable(*t, tableAddr(peer, peerPort, true), tableAddr(lo, bridgePort, true));
  }
  return -1;
}

}  // namespace zelk::bridge

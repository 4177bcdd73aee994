#include "bridge/admission.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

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

namespace {

template <class T>
bool parseNumber(std::string_view s, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// The owner a table line gives the socket local -> remote: -1 when the line
// is about another socket, is malformed or is orphaned (inode 0).
int64_t lineOwner(std::string_view line, std::string_view local, std::string_view remote) {
  // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
  std::string_view f[10];
  size_t n = 0;
  while (n < 10) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    line.remove_prefix(b);
    size_t e = line.find_first_of(" \t");
    f[n++] = line.substr(0, e);
    if (e == std::string_view::npos) break;
    line.remove_prefix(e);
  }
  if (n < 10 || f[1] != local || f[2] != remote) return -1;
  TcpSocketInfo s;
  uint32_t uid = 0;
  unsigned state = 0;
  if (!parseNumber(f[7], uid) || !parseNumber(f[3], state, 16) || !parseNumber(f[9], s.inode)) return -1;
  s.uid = uid;
  s.state = int(state);
  return socketOwnerUID(s);
}

// Reads path a line at a time and returns the first owner found. Lines of
// the table are short: a longer one is skipped whole.
int64_t ownerInFile(const std::string& path, std::string_view local, std::string_view remote) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  constexpr size_t kLongestLine = 4096;
  std::string buf;
  buf.reserve(64 << 10);
  char chunk[64 << 10];
  bool skipping = false;  // inside a line that was too long
  int64_t owner = -1;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    bool last = n <= 0;
    if (!last) buf.append(chunk, size_t(n));
    else if (!buf.empty()) buf.push_back('\n');  // the last line may lack its line feed
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        skipping = false;
        continue;
      }
      owner = lineOwner(std::string_view(buf).substr(start, nl - start), local, remote);
      if (owner >= 0) break;
    }
    if (owner >= 0 || last) break;
    buf.erase(0, start);
    if (buf.size() > kLongestLine) {
      buf.clear();
      skipping = true;
    }
  }
  ::close(fd);
  return owner;
}

in_addr loopback() {
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  return lo;
}

}  // namespace

int64_t ownerInTable(std::string_view table, std::string_view local, std::string_view remote) {
  while (!table.empty()) {
    size_t nl = table.find('\n');
    int64_t uid = lineOwner(table.substr(0, nl), local, remote);
    if (uid >= 0) return uid;
    if (nl == std::string_view::npos) break;
    table.remove_prefix(nl + 1);
  }
  return -1;
}

int64_t tableOwner(const std::string& tablePath, in_addr peer, int peerPort, int bridgePort) {
  int64_t uid = ownerInFile(tablePath, tableAddr(peer, peerPort, false), tableAddr(loopback(), bridgePort, false));
  if (uid >= 0) return uid;
  return ownerInFile(tablePath + "6", tableAddr(peer, peerPort, true), tableAddr(loopback(), bridgePort, true));
}

KernelOwner kernelOwner(in_addr peer, int peerPort, int bridgePort) {
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr = peer;
  local.sin_port = htons(uint16_t(peerPort));
  remote.sin_addr = loopback();
  remote.sin_port = htons(uint16_t(bridgePort));
  auto r = findTcpSocket(local, remote);
  switch (r.what) {
    case TcpLookup::Found:
      return {true, socketOwnerUID(r.info), {}};
    case TcpLookup::None:
      return {true, -1, {}};
    case TcpLookup::Unavailable:
      break;
  }
  return {false, -1, std::move(r.err)};
}

}  // namespace zelk::bridge

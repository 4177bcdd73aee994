#include "controller/core/webtoken.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "common/gostr.h"
#include "controller/core/paths.h"

namespace zelk {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(sizeof kAlphabet - 1 == 32, "256 is a multiple of the alphabet's size, so no letter is favoured");

// Anything larger is no token of ours; it is replaced like a short one.
constexpr int64_t kTokenFileCap = 64 * 1024;

std::array<uint8_t, 16> randomBytes() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    ssize_t r = ::getrandom(b.data() + got, b.size() - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // No getrandom: the kernel's device gives the same bytes.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    while (got < b.size()) {
      ssize_t k = ::read(fd, b.data() + got, b.size() - got);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    ::close(fd);
    break;
  }
  return b;
}

// The stored token, or "" when there is none of at least 16 characters.
// *missing tells that no file exists at all.
std::string storedToken(const std::string& path, bool* missing = nullptr) {
  auto [data, err] = readFileCapped(path, kTokenFileCap);
  if (missing) *missing = isNotExist(err);
  if (err) return "";
  std::string t = trimSpace(data);
  return t.size() >= 16 ? t : "";
}

}  // namespace

std::string tokenFromBytes(const std::array<uint8_t, 16>& bytes) {
  std::string out;
  out.reserve(19);
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(kAlphabet[bytes[i] % 32]);
  }
  return out;
}

std::string webToken(bool reset) {
  const std::string path = dataFile("web.token");
  bool missing = false;
  if (!reset) {
    if (std::string t = storedToken(path, &missing); !t.empty()) return t;
  }
  std::string fresh = tokenFromBytes(randomBytes());
  if (!reset && missing) {
    bool existed = false;
    Error err = createExclusive(path, fresh + "\n", &existed);
    if (err) return fresh;
    if (!existed) return fresh;
    // Another caller was first: its token is the one.
    if (std::string t = storedToken(path); !t.empty()) return t;
  }
  if (writeFileAtomic(path, fresh + "\n", 0600)) return fresh;
  if (std::string t = storedToken(path); !t.empty()) return t;
  return fresh;
}

}  // namespace zelk

// trimLog of a 1 GiB log against a 5 MiB one, both cut to the daemon's
// largest limit (4 MiB): the time must not grow with the log's size, since
// only the kept tail is read. The large log is sparse apart from its last
// 5 MiB of lines (the same lines as the small one), so the figures differ
// only by what trimLog reads of the rest.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "controller/core/paths.h"

namespace {

std::string lines(size_t bytes) {
  std::string line(119, 'x');
  line += "\n";
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  return out;
}

// A log of total bytes whose last part is `tail`.
bool makeLog(const std::string& path, off_t total, const std::string& tail) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, total - off_t(tail.size())) == 0 &&
            ::pwrite(fd, tail.data(), tail.size(), total - off_t(tail.size())) == ssize_t(tail.size());
  ::close(fd);
  return ok;
}

double trimMs(const std::string& path, off_t total, const std::string& tail, int runs) {
  std::vector<double> ms;
  for (int r = 0; r < runs; r++) {
    if (!makeLog(path, total, tail)) return -1;
    auto t0 = std::chrono::steady_clock::now();
    zelk::trimLog(path, 4 << 20);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-logtrim-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string path = dir + "/sing-box.log";
  std::string tail = lines(5 << 20);
  double small = trimMs(path, off_t(5) << 20, tail, 15);
  double large = trimMs(path, off_t(1) << 30, tail, 15);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  std::printf("trimLog to 4 MiB, median of 15: 5 MiB log %.2f ms, 1 GiB log %.2f ms (ratio %.2f)\n", small, large,
              small > 0 ? large / small : 0.0);
  return 0;
}

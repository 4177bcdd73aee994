#include "common/fsutil.h"

#include <sys/stat.h>

namespace zelk {

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace zelk

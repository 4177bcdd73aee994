#include "common/error.h"

#include <cctype>
#include <cstring>

namespace zelk {

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out = s ? s : "";
  // The system texts start with a capital ("No such file or directory");
  // lower the first letter unless the first word is an acronym ("RFS ...").
  if (out.size() >= 2 && std::isupper(static_cast<unsigned char>(out[0])) &&
      !std::isupper(static_cast<unsigned char>(out[1]))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(errnum)), errnum);
}

Error sysError(std::string_view op, int errnum) {
  return Error(fmt::format("{}: {}", op, errnoText(errnum)), errnum);
}

}  // namespace zelk

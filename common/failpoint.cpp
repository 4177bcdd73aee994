/*
 * Looks a name up in the comma-separated ZELK_FAILPOINT list, which is read from the environment
 * on each call, and either kills the process or reports that a write should fail.
 */
#include "common/failpoint.h"

#ifdef ZELK_FAILPOINTS

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace zelk {

namespace {

bool listed(std::string_view want) {
  const char* env = std::getenv("ZELK_FAILPOINT");
  if (!env || !*env) return false;
  std::string_view list(env);
  while (!list.empty()) {
    size_t comma = list.find(',');
    // At the last item comma is npos and substr clamps it; items are compared whole.
    if (list.substr(0, comma) == want) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void failPointCrash(const char* name) {
  if (listed(name)) {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
  }
}

bool failPointFails(const char* name) {
  std::string want = std::string("fail:") + name;
  return listed(want);
}

}  // namespace zelk

#endif

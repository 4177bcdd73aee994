#include "bridge/hooks.h"

#include <cstdio>

namespace zelk::bridge {

int nodesCommand(const std::vector<std::string>&) {
  std::fputs("zelkbridge nodes: node edits are not available in this build\n", stderr);
  return 1;
}

void fwEnsure(const Config&, int64_t, const std::vector<int64_t>&) {}
void fwRemove(const Config&) {}

void keeperTurn(Server&, int64_t) {}

json applyExemptions(Server&, const std::string&) { return json{{"installed", false}}; }
bool isSystemApp() { return false; }

}  // namespace zelk::bridge

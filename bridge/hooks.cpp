#include "bridge/hooks.h"

#include <cstdio>

namespace zelk::bridge {

int nodesCommand(const std::vector<std::string>&) {
  std::fputs("zelkbridge nodes: node edits are not available in this build\n", stderr);
  return 1;
}

Result<std::string> webrootList(const std::string&) { return {"", Error("web UI files are not available")}; }
Result<std::string> webrootTar(const std::string&) { return {"", Error("web UI files are not available")}; }
Result<std::string> webrootFile(const std::string&, const std::string&) {
  return {"", Error("web UI files are not available")};
}

}  // namespace zelk::bridge

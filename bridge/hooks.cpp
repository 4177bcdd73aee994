/*
 * Answers the nodes command with a message and exit status 1.
 */
#include "bridge/hooks.h"

#include <cstdio>

namespace zelk::bridge {

int nodesCommand(const std::vector<std::string>&) {
  std::fputs("zelkbridge nodes: node edits are not available in this build\n", stderr);
  return 1;
}

}  // namespace zelk::bridge

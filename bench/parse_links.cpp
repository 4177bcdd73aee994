// Reading 10,000 share links of every scheme into nodes (link parameters and
// the ready core fragment). Prints the median of several runs.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "controller/nodes/build.h"
#include "controller/nodes/parse_links.h"
#include "bench/bench_util.h"
#include "bench/bench_links.h"

using namespace zelk;
using zelk::bench::medianMs;
using zelk::bench::links;


int main() {
  auto input = links();
  size_t built = 0, failed = 0;
  double parseMs = medianMs(9, [&] {
    failed = 0;
    for (const auto& l : input) failed += ParseLink(l).err ? 1 : 0;
  });
  double nodeMs = medianMs(9, [&] {
    built = 0;
    for (const auto& l : input) {
      auto p = ParseLink(l);
      if (!p.err && !nodeFromParams(p.value, "sub").err) built++;
    }
  });
  std::printf("links: %zu, unreadable: %zu, nodes built: %zu\n", input.size(), failed, built);
  std::printf("parse only:      %.1f ms (median of 9)\n", parseMs);
  std::printf("parse and build: %.1f ms (median of 9)\n", nodeMs);
  return built == input.size() ? 0 : 1;
}

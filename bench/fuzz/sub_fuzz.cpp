// libFuzzer target for the subscription body reader and the Clash list
// reader: any input must read without a fault, in bounded time (run with a
// per-input time limit, so a reader that stops moving forward shows as a
// time-out), and what comes out must be well formed: known format names,
// 12-digit hexadecimal node IDs that are unique within one body, and map
// entries only from the Clash reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "controller/nodes/parse_sub.h"
#include "controller/nodes/yaml.h"

namespace {

bool knownFormat(std::string_view f) {
  for (std::string_view k : {"empty", "sing-box-json", "xray-json", "clash", "links", "base64", "html", "happ",
                             "unknown"})
    if (f == k) return true;
  return false;
}

bool hexID(std::string_view id) {
  if (id.size() != 12) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  zelk::ParsedSub p = zelk::ParseSubscription(in, "fz");
  if (!knownFormat(p.format)) std::abort();
  std::unordered_set<std::string_view> ids;
  for (const auto& n : p.nodes) {
    if (!hexID(n.id) || n.sub_id != "fz") std::abort();
    if (!ids.insert(n.id).second) std::abort();
    if (n.singbox.empty() && n.xray.empty()) std::abort();
  }

  for (const auto& entry : zelk::ParseClashProxies(in))
    if (!entry.is_object()) std::abort();
  return 0;
}

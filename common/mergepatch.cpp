/*
 * Computes and applies patches between objects by recursing through their members; mergeDiff fills
 * a fresh object and mergeApply edits a copy, so neither changes its arguments.
 */
#include "common/mergepatch.h"

namespace zelk::jv {

std::optional<Value> mergeDiff(const Value& a, const Value& b) {
  Value p = Value::object();
  for (const Member& m : b.obj) {
    const Value* old = a.find(m.key);
    if (old && *old == m.value) continue;
    if (old && old->isObject() && m.value.isObject()) {
      // Only the nested difference is stored: {"x":1,"y":2} against {"x":1,"y":3} gives {"y":3}.
      if (auto sub = mergeDiff(*old, m.value)) p.set(m.key, std::move(*sub));
      continue;
    }
    p.set(m.key, m.value);
  }
  for (const Member& m : a.obj)
    if (!b.find(m.key)) p.set(m.key, Value::null());
  if (p.obj.empty()) return std::nullopt;
  return p;
}

Value mergeApply(const Value& target, const Value& patch) {
  Value out = target.isObject() ? target : Value::object();
  if (!patch.isObject()) return out;
  for (const Member& m : patch.obj) {
    if (m.value.isNull()) {
      out.erase(m.key);
    } else if (m.value.isObject()) {
      const Value* cur = out.find(m.key);
      // Recursing even for an absent key keeps nested nulls out of the result: {"a":{"b":null}}
      // onto {} gives {"a":{}}.
      Value merged = mergeApply(cur ? *cur : Value::object(), m.value);
      out.set(m.key, std::move(merged));
    } else {
      out.set(m.key, m.value);
    }
  }
  return out;
}

}  // namespace zelk::jv

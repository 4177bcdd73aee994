// JSON merge patches (RFC 7386) between objects of exact-number values.
#pragma once

#include <optional>

#include "common/jsonvalue.h"

namespace zelk::jv {

// The patch p with mergeApply(a, p) == b, or nullopt when a and b are equal.
// Keys of b that a holds with an equal value are left out; where both hold
// objects the patch recurses; any other difference carries b's value whole
// (lists are replaced, never merged); keys of a that b lacks become null.
// a and b must be objects.
std::optional<Value> mergeDiff(const Value& a, const Value& b);

// A new object: target with patch applied. A null member of the patch removes
// the key, an object member is applied recursively (onto an empty object when
// the target's value is no object), anything else replaces the key. A patch
// that is no object leaves the copy of the target as it is; a target that is
// no object counts as an empty one.
Value mergeApply(const Value& target, const Value& patch);

}  // namespace zelk::jv

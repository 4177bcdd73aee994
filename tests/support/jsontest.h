// JSON helpers for tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "common/jsonvalue.h"

namespace zelk::test {

// The value of a JSON text the test itself wrote; a parse error fails the
// test (and an empty value is returned).
inline jv::Value parsed(std::string_view text) {
  auto [v, err] = jv::parseValue(text);
  EXPECT_FALSE(err) << text << ": " << err.msg();
  return v;
}

}  // namespace zelk::test

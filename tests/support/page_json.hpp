// JSON written in a test the way the page sends it to the native side.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace kestrova_test {

// Parses `text` as the bridge does (numbers that do not fit 64 bits arrive as
// floating-point numbers); a text that does not parse fails the test and
// gives null.
inline core::Json page_json(std::string_view text) {
  auto parsed = core::parse_json(text, core::IntegerOverflow::as_float);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed ? *parsed : core::Json();
}

}  // namespace kestrova_test

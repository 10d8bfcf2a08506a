// Test content whose bytes are not all alike, so that a shifted, truncated or
// repeated copy of it shows in a comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrova_test {

// The same `size` bytes on every call (xorshift32 from a fixed seed).
inline std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

}  // namespace kestrova_test

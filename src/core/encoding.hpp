#pragma once
// Byte encodings: standard base64 (RFC 4648, strict) and hexadecimal.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace core {

using Bytes = std::vector<std::uint8_t>;

// Decodes standard base64: alphabet with `+` and `/`, `=` padding required and
// canonical, unused trailing bits zero, no whitespace or line breaks.
Result<Bytes> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes hexadecimal of either case; an odd length or another character is an error.
Result<Bytes> hex_decode(std::string_view text);
// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// True when `s` is exactly 64 characters of 0-9, a-f, A-F.
bool is_sha256_hex(std::string_view s);

// Compares ignoring ASCII case only (digests are compared this way).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace core

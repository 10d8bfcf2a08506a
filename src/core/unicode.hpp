#pragma once
// UTF-8 helpers shared by the readers and writers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct DecodedCodePoint {
  char32_t cp;
  std::size_t length;  // bytes it took
};

// The code point starting at byte `i`, or nullopt when the bytes there are not
// a well-formed sequence (overlong forms are decoded; callers that care check).
std::optional<DecodedCodePoint> decode_utf8(std::string_view text, std::size_t i);
void encode_utf8(char32_t cp, std::string& out);

// UTF-16 little endian of `text`, without a byte-order mark; a byte that is
// not part of valid UTF-8 becomes U+FFFD.
std::string utf8_to_utf16le(std::string_view text);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// `text` with every byte that is not part of valid UTF-8 written as \xNN.
std::string escape_invalid_utf8(std::string_view text);

}  // namespace core

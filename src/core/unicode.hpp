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

// `text` with every byte that is not part of valid UTF-8 written as \xNN.
std::string escape_invalid_utf8(std::string_view text);

}  // namespace core

/*
 * Decodes and encodes UTF-8 and builds three conversions on the decoder. They walk the text with
 * decode_utf8 followed by is_valid_scalar, because the decoder checks only bit patterns. A valid
 * sequence advances by its length and an invalid one by a single byte, so a bad lead byte cannot
 * swallow valid text after it.
 */
#include "core/unicode.hpp"

#include <cstdint>

namespace core {

// `i` must be below s.size(), since the first byte is read unchecked. Its high bits give the
// length, with 0 for a continuation byte or 0xF8 and above. E2 82 AC starts as 0x2, becomes 0x82
// and ends as 0x20AC with length 3.
std::optional<DecodedCodePoint> decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t length = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || i + length > s.size()) return std::nullopt;
  char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return DecodedCodePoint{cp, length};
}

// The caller must pass a valid code point: surrogates and values above U+10FFFF are not checked
// for.
void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

bool is_valid_scalar(const DecodedCodePoint& d) {
  // A sequence longer than its value needs is overlong: C0 80 decodes to 0 with length 2 and is
  // refused.
  return !(d.length == 2 && d.cp < 0x80) && !(d.length == 3 && d.cp < 0x800) && !(d.length == 4 && d.cp < 0x10000) &&
         !(d.cp >= 0xD800 && d.cp <= 0xDFFF) && d.cp <= 0x10FFFF;
}

void put_unit(std::string& out, char32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>((unit >> 8) & 0xFF);
}

}  // namespace

std::string utf8_to_utf16le(std::string_view text) {
  std::string out;
  // Two output bytes per input byte always suffice: an ASCII or invalid byte gives two, a
  // four-byte sequence gives four.
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_utf8(text, i);
    if (!d || !is_valid_scalar(*d)) {
      put_unit(out, 0xFFFD);
      ++i;
      continue;
    }
    if (d->cp >= 0x10000) {
      // U+1F600 leaves v = 0xF600, whose upper bits give D83D and lower ten bits DE00.
      const char32_t v = d->cp - 0x10000;
      put_unit(out, 0xD800 + (v >> 10));
      put_unit(out, 0xDC00 + (v & 0x3FF));
    } else {
      put_unit(out, d->cp);
    }
    i += d->length;
  }
  return out;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_utf8(text, i);
    if (d && is_valid_scalar(*d)) {
      out.append(text.substr(i, d->length));
      i += d->length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string escape_invalid_utf8(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_utf8(text, i);
    // Overlong forms, surrogates and values past U+10FFFF are not valid either.
    bool valid = d && is_valid_scalar(*d);
    if (valid) {
      out.append(text.substr(i, d->length));
      i += d->length;
    } else {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
      ++i;
    }
  }
  return out;
}

}  // namespace core

#include "core/encoding.hpp"

#include <sodium.h>

#include <array>

namespace core {
namespace {

constexpr std::uint8_t kNotBase64 = 0xFF;

// By table: a manifest of a large client holds tens of thousands of digests.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> value{};
  value.fill(-1);
  for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    value['a' + i] = static_cast<std::int8_t>(10 + i);
    value['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return value;
}();

int hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

}  // namespace

Result<Bytes> base64_decode(std::string_view text) {
  // Nothing to decode: an empty text (whose data may be a null pointer) needs
  // no storage.
  if (text.empty()) return Bytes{};
  // A table decoder: a large client's manifest is megabytes of base64, and
  // it is public, so nothing needs a constant-time decoder here.
  static constexpr std::array<std::uint8_t, 256> kValue = [] {
    std::array<std::uint8_t, 256> value{};
    value.fill(kNotBase64);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      value[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return value;
  }();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Only trailing `=` signs are dropped here. One in the middle stays among the symbols and is
  // reported as invalid, because the table has no value for it.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (kValue[in[i]] == kNotBase64) {
      return fail("Invalid base64 symbol " + std::to_string(in[i]) + ", offset " + std::to_string(i) + ".");
    }
  }
  // After this check a remainder of one symbol is impossible: it would need three `=` to fill the
  // block. "====" fails here too, with four.
  if (text.size() % 4 != 0 || text.size() - symbols > 2) return fail("Invalid base64 padding or length.");
  const std::size_t rest = symbols % 4;  // 0, 2 or 3 symbols in the padded block
  // The bits a shortened block does not use must be zero: one text per byte string.
  if ((rest == 2 && (kValue[in[symbols - 1]] & 0x0F) != 0) || (rest == 3 && (kValue[in[symbols - 1]] & 0x03) != 0)) {
    return fail("Invalid base64 padding or trailing bits.");
  }
  // "QUJDRA==" has 6 symbols, and 6 * 3 / 4 gives 4 bytes, "ABCD".
  Bytes out(symbols * 3 / 4);
  std::uint8_t* o = out.data();
  // Turns `count` symbols into count - 1 bytes. Absent symbols count as zero bits so the bytes
  // keep their places: "QQ" is 16 and 16, which makes 0x410000, and the top byte is 0x41.
  auto block = [&](std::size_t at, std::size_t count) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) bits = bits << 6 | (k < count ? kValue[in[at + k]] : 0u);
    o[0] = static_cast<std::uint8_t>(bits >> 16);
    if (count > 2) o[1] = static_cast<std::uint8_t>(bits >> 8);
    if (count > 3) o[2] = static_cast<std::uint8_t>(bits);
    o += count - 1;
  };
  const std::size_t whole = symbols - rest;
  for (std::size_t at = 0; at < whole; at += 4) block(at, 4);
  if (rest != 0) block(whole, rest);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The library's length includes the terminating NUL, so the size is at least 1 even for empty
  // input and the later `- 1` cannot wrap.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  // Characters are checked before the length, so "abz" reports the `z` at position 2, not an odd
  // count. The conversion below can then rely on hex_value never giving -1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) {
      return fail("Invalid hex character " + std::to_string(static_cast<unsigned char>(text[i])) +
                  " at position " + std::to_string(i));
    }
  }
  if (text.size() % 2 != 0) return fail("Odd number of hex digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // "4F" gives 4 * 16 + 15 = 79.
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  int any_bad = 0;  // no branch per character
  for (char c : s) any_bad |= hex_value(c);
  return any_bad >= 0;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Most texts compared so (digests) are written the same way on both sides.
  if (a == b) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace core

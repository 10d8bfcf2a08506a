#pragma once
// A scanner for JSON text in one exact compact layout that our own writers
// produce (no white space, plain ASCII strings, unsigned integers). Readers of
// large files use it for that layout and hand anything else to the JSON
// reader, which reads or refuses it with its own texts; the scanner never
// decides that a text is invalid, only that it is not the plain layout.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace core {

class PlainJsonScanner {
 public:
  explicit PlainJsonScanner(std::string_view text) : text_(text) {}

  // Takes `expected` when the text goes on with it.
  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  // A string of printable ASCII without escapes; nullopt for anything else.
  std::optional<std::string_view> plain_string() {
    if (!literal("\"")) return std::nullopt;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') return text_.substr(start, at_++ - start);
      if (c < 0x20 || c >= 0x80 || c == '\\') return std::nullopt;
      ++at_;
    }
    return std::nullopt;
  }
  // An integer without sign, fraction, exponent or leading zero that fits
  // in 64 bits.
  std::optional<std::uint64_t> number() {
    const char* first = text_.data() + at_;
    const char* last = text_.data() + text_.size();
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end == first || (*first == '0' && end - first > 1)) return std::nullopt;
    if (end != last && (*end == '.' || *end == 'e' || *end == 'E')) return std::nullopt;
    at_ += static_cast<std::size_t>(end - first);
    return value;
  }
  // The whole text was taken.
  bool at_end() const { return at_ == text_.size(); }
  std::size_t size() const { return text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace core

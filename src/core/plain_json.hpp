#pragma once
// The plain JSON layout of the files our own writers make (the signed
// envelope, the manifest payload, the digest cache): compact, members in the
// writer's order, strings without escapes where the content allows (valid
// UTF-8 without quotes, backslashes or control characters), unsigned
// integers. The writer and the quick scanner of that layout live
// here together, so that they change together.
//
// A reader of a large file first tries the scanner; whatever the scanner does
// not recognise goes to the strict JSON reader, which alone decides that a
// text is invalid and alone writes the error texts. The scanner only ever
// declines: everything it accepts, the strict reader accepts with the same
// values (no white space inside, no escapes, no key twice, no sign, fraction,
// exponent, leading zero or integer past 64 bits).

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace core {

// Writes the plain layout: commas and colons are placed by the writer, one
// call per object, array, member name and value, in the order a reader scans
// them. Not thread-safe; one writer per text.
class PlainJsonWriter {
 public:
  // `reserve`: the expected length, to grow the text once.
  explicit PlainJsonWriter(std::size_t reserve = 0) { out_.reserve(reserve); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member: one of a format's fixed names, which need
  // no escapes.
  void key(std::string_view name);
  // A member name that may need escapes (a path taken from the file system);
  // fails like `string` on text that is not valid UTF-8.
  Status any_key(std::string_view name);
  // Text that needs no escapes is copied; anything else goes through the
  // JSON writer, which escapes it or refuses text that is not valid UTF-8
  // (its error text).
  Status string(std::string_view text);
  void number(std::uint64_t value);
  void boolean(bool value);

  std::string take() && { return std::move(out_); }

 private:
  // The comma before a value or member that is not the first of its container.
  void separate();
  Status quoted(std::string_view text);

  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing in it yet
  bool after_key_ = false;   // a member name was written, its value comes next
};

namespace plain_json_detail {
// Well-formed UTF-8 as the strict reader takes it (RFC 3629: no overlong
// form, no surrogate, nothing past U+10FFFF).
bool is_well_formed_utf8(std::string_view text);

// True when `text` stands in a JSON string as it is: no quote, backslash or
// control character, and valid UTF-8. The ASCII pass has no early exit, so
// that it runs at memory speed over the megabytes of an envelope's payload.
inline bool is_plain(std::string_view text) {
  unsigned bad = 0;
  unsigned high = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c == '\\') | static_cast<unsigned>(c == '"');
    high |= static_cast<unsigned>(c >= 0x80);
  }
  return bad == 0 && (high == 0 || is_well_formed_utf8(text));
}
}  // namespace plain_json_detail

// Scans text in the plain layout, one call per step as the writer wrote it.
// Every call either takes its step and returns a value (true), or returns
// nullopt (false) and leaves the position where it was, so that an optional
// member can be tried. A decline means "not the plain layout", never
// "invalid": the caller then gives the whole text to the strict reader.
// The steps are inline: a manifest of 30,000 entries takes a quarter of a
// million of them.
class PlainJsonScanner {
 public:
  explicit PlainJsonScanner(std::string_view text) : text_(text) {}

  bool begin_object() { return open('{'); }
  // True (and taken) when the open object ends here.
  bool end_object() { return close('}'); }
  bool begin_array() { return open('['); }
  // True (and taken) when the open array ends here.
  bool end_array() { return close(']'); }

  // True (and taken) when the next member is named `name`.
  bool key(std::string_view name) {
    if (depth_ == 0 || after_key_) return false;
    const std::size_t comma = empty_[depth_ - 1] ? 0 : 1;
    const std::size_t length = comma + name.size() + 3;
    if (text_.size() - at_ < length) return false;
    const char* p = text_.data() + at_;
    if ((comma == 1 && p[0] != ',') || p[comma] != '"' || name.compare(0, name.size(), p + comma + 1, name.size()) != 0 ||
        p[comma + 1 + name.size()] != '"' || p[comma + 2 + name.size()] != ':') {
      return false;
    }
    at_ += length;
    empty_[depth_ - 1] = false;
    after_key_ = true;
    return true;
  }

  // The next member's name when it is a plain string.
  std::optional<std::string_view> any_key() {
    if (depth_ == 0 || after_key_) return std::nullopt;
    const std::size_t before = at_;
    const bool was_empty = empty_[depth_ - 1];
    std::optional<std::string_view> name;
    if (separate() && (name = quoted()) && take(':')) {
      after_key_ = true;
      return name;
    }
    at_ = before, empty_[depth_ - 1] = was_empty;
    return std::nullopt;
  }

  // A string without escapes (valid UTF-8 without control characters).
  std::optional<std::string_view> string() {
    const Mark before = mark();
    std::optional<std::string_view> text;
    if (separate() && (text = quoted())) return text;
    restore(before);
    return std::nullopt;
  }

  // An integer without sign, fraction, exponent or leading zero that fits in
  // 64 bits.
  std::optional<std::uint64_t> number() {
    const Mark before = mark();
    std::optional<std::uint64_t> value;
    if (separate() && (value = digits())) return value;
    restore(before);
    return std::nullopt;
  }

  std::optional<bool> boolean() {
    const Mark before = mark();
    if (separate()) {
      if (text_.substr(at_, 4) == "true") return at_ += 4, true;
      if (text_.substr(at_, 5) == "false") return at_ += 5, false;
    }
    restore(before);
    return std::nullopt;
  }

  // Nothing but JSON white space is left, and every container is closed.
  bool at_end() const {
    if (depth_ != 0 || after_key_) return false;
    for (std::size_t i = at_; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
  }

 private:
  // Deeper than our formats go: not the plain layout.
  static constexpr std::size_t kMaxDepth = 8;
  struct Mark {
    std::size_t at;
    bool empty;
    bool after_key;
  };
  Mark mark() const { return {at_, depth_ == 0 || empty_[depth_ - 1], after_key_}; }
  void restore(const Mark& m) {
    at_ = m.at;
    if (depth_ != 0) empty_[depth_ - 1] = m.empty;
    after_key_ = m.after_key;
  }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // Takes the comma a value or member needs at this place.
  bool separate() {
    if (after_key_) {
      after_key_ = false;
      return true;
    }
    if (depth_ == 0) return at_ == 0;  // one value at the top
    if (!empty_[depth_ - 1] && !take(',')) return false;
    empty_[depth_ - 1] = false;
    return true;
  }
  bool open(char bracket) {
    const Mark before = mark();
    if (depth_ == kMaxDepth || !separate() || !take(bracket)) {
      restore(before);
      return false;
    }
    empty_[depth_++] = true;
    return true;
  }
  bool close(char bracket) {
    // A member name waits for its value; nothing is open at the top.
    if (after_key_ || depth_ == 0 || !take(bracket)) return false;
    --depth_;
    return true;
  }
  std::optional<std::uint64_t> digits() {
    const char* first = text_.data() + at_;
    const char* last = text_.data() + text_.size();
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end == first || (*first == '0' && end - first > 1) ||
        (end != last && (*end == '.' || *end == 'e' || *end == 'E'))) {
      return std::nullopt;
    }
    at_ += static_cast<std::size_t>(end - first);
    return value;
  }
  std::optional<std::string_view> quoted() {
    if (!take('"')) return std::nullopt;
    const char* p = text_.data() + at_;
    const std::size_t left = text_.size() - at_;
    // Eight bytes at a time while none of them is a quote, a backslash, a
    // control character or part of a multi-byte character (digests, base64,
    // ASCII paths); then byte by byte to the closing quote.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= left; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      const std::uint64_t quote = v ^ (kOnes * '"');
      const std::uint64_t backslash = v ^ (kOnes * '\\');
      const std::uint64_t stop = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                 ((v - kOnes * 0x20) & ~v) | v;
      if ((stop & kHighs) != 0) break;
    }
    bool high = false;
    for (; i < left; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '"') {
        const std::string_view content(p, i);
        if (high && !plain_json_detail::is_well_formed_utf8(content)) return std::nullopt;
        at_ += i + 1;
        return content;
      }
      if (c < 0x20 || c == '\\') return std::nullopt;
      high |= c >= 0x80;
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::array<bool, kMaxDepth> empty_{};  // per open container: nothing in it yet
  std::size_t depth_ = 0;
  bool after_key_ = false;  // a member name was taken, its value comes next
};

// How the texts of one format were read: by the quick scan, or by the strict
// reader. Atomic counts, for tests and benchmarks that must know which path a
// text took.
class ReadCounts {
 public:
  void count(bool quick) { (quick ? quick_ : strict_).fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t quick() const { return quick_.load(std::memory_order_relaxed); }
  std::uint64_t strict() const { return strict_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> quick_{0};
  std::atomic<std::uint64_t> strict_{0};
};

// Reads `text` with `quick` (the scan of the plain layout; nullopt: not that
// layout) and, only when it declines, with `strict` (the strict JSON reader:
// any layout, every error text). Counts the path taken in `counts`.
template <class T, class Quick, class Strict>
Result<T> read_quick_or_strict(std::string_view text, ReadCounts& counts, Quick&& quick, Strict&& strict) {
  if (std::optional<T> value = quick(text)) {
    counts.count(true);
    return std::move(*value);
  }
  counts.count(false);
  return strict(text);
}

}  // namespace core

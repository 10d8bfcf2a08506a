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

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Scans text in the plain layout, one call per step as the writer wrote it.
// Every call either takes its step and returns a value (true), or returns
// nullopt (false) and leaves the position where it was, so that an optional
// member can be tried. A decline means "not the plain layout", never
// "invalid": the caller then gives the whole text to the strict reader.
class PlainJsonScanner {
 public:
  explicit PlainJsonScanner(std::string_view text) : text_(text) {}

  bool begin_object();
  // True (and taken) when the open object ends here.
  bool end_object();
  bool begin_array();
  // True (and taken) when the open array ends here.
  bool end_array();
  // True (and taken) when the next member is named `name`.
  bool key(std::string_view name);
  // The next member's name when it is a plain string.
  std::optional<std::string_view> any_key();
  // A string without escapes (valid UTF-8 without control characters).
  std::optional<std::string_view> string();
  // An integer without sign, fraction, exponent or leading zero that fits in
  // 64 bits.
  std::optional<std::uint64_t> number();
  std::optional<bool> boolean();
  // Nothing but JSON white space is left, and every container is closed.
  bool at_end() const;

 private:
  struct Mark {
    std::size_t at;
    bool empty;
    bool after_key;
  };
  Mark mark() const { return {at_, empty_.empty() ? true : empty_.back(), after_key_}; }
  void restore(const Mark& m);
  bool take(std::string_view expected);
  // Takes the comma a value or member needs at this place.
  bool separate();
  bool open(char bracket);
  bool close(char bracket);
  std::optional<std::string_view> quoted();

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<bool> empty_;
  bool after_key_ = false;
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

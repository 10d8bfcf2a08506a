/*
 * Writes compact JSON straight into a string, without building a document, and checks text for
 * well-formed UTF-8. Keys and values first pass through separate(), which decides about the comma
 * from two pieces of state: one flag per open container and a mark that a key was just written.
 * Begin and end calls must therefore pair up.
 */
#include "core/plain_json.hpp"

#include <charconv>

#include "core/json.hpp"

namespace core {

bool plain_json_detail::is_well_formed_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  auto continuation = [&](const unsigned char* at, unsigned char low, unsigned char high) {
    return at < end && *at >= low && *at <= high;
  };
  while (p < end) {
    const unsigned char c = *p;
    std::size_t length = 1;
    bool ok = true;
    if (c < 0x80) {
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, ok = continuation(p + 1, 0x80, 0xBF);
    } else if (c >= 0xE0 && c <= 0xEF) {
      // E0 needs a second byte from A0, which rules out overlong forms; ED stops at 9F, which
      // rules out surrogates (ED A0 80 would be U+D800).
      const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
      length = 3, ok = continuation(p + 1, low, high) && continuation(p + 2, 0x80, 0xBF);
    } else if (c >= 0xF0 && c <= 0xF4) {
      // F0 starts at 90 against overlong forms, and F4 ends at 8F because U+10FFFF is the last
      // code point.
      const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
      length = 4, ok = continuation(p + 1, low, high) && continuation(p + 2, 0x80, 0xBF) &&
                       continuation(p + 3, 0x80, 0xBF);
    } else {
      ok = false;
    }
    if (!ok) return false;
    p += length;
  }
  return true;
}

// For {"a":1,"b":2} the first key clears the flag without a comma, 1 follows its key and gets
// none, and "b" finds the flag cleared and gets one.
void PlainJsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
}

void PlainJsonWriter::begin_object() {
  separate();
  out_ += '{';
  empty_.push_back(true);
}

void PlainJsonWriter::end_object() {
  out_ += '}';
  empty_.pop_back();
}

void PlainJsonWriter::begin_array() {
  separate();
  out_ += '[';
  empty_.push_back(true);
}

void PlainJsonWriter::end_array() {
  out_ += ']';
  empty_.pop_back();
}

// The name is written unescaped, so it must need no escaping; any_key() takes arbitrary names.
void PlainJsonWriter::key(std::string_view name) {
  separate();
  out_ += '"';
  out_ += name;
  out_ += "\":";
  after_key_ = true;
}

Status PlainJsonWriter::any_key(std::string_view name) {
  separate();
  RETURN_IF_ERROR(quoted(name));
  out_ += ':';
  after_key_ = true;
  return {};
}

Status PlainJsonWriter::string(std::string_view text) {
  separate();
  return quoted(text);
}

Status PlainJsonWriter::quoted(std::string_view text) {
  if (plain_json_detail::is_plain(text)) {
    out_ += '"';
    out_ += text;
    out_ += '"';
    return {};
  }
  // Text that is not plain goes through the full writer, which escapes it and fails on invalid
  // UTF-8.
  ASSIGN_OR_RETURN(std::string quoted, dump_compact(Json(std::string(text))));
  out_ += quoted;
  return {};
}

void PlainJsonWriter::number(std::uint64_t value) {
  separate();
  char digits[20];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;  // 20 digits hold every 64-bit value
  out_.append(digits, end);
}

void PlainJsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

}  // namespace core

#include "core/plain_json.hpp"

#include <charconv>
#include <cstring>
#include <system_error>

#include "core/json.hpp"

namespace core {
namespace {

// Well-formed UTF-8 as the strict reader takes it (RFC 3629: no overlong
// form, no surrogate, nothing past U+10FFFF).
bool is_well_formed_utf8(std::string_view text) {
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
      const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
      length = 3, ok = continuation(p + 1, low, high) && continuation(p + 2, 0x80, 0xBF);
    } else if (c >= 0xF0 && c <= 0xF4) {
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

// True when `text` stands in a JSON string as it is: no quote, backslash or
// control character, and valid UTF-8. The ASCII pass has no early exit, so
// that it runs at memory speed over the megabytes of an envelope's payload.
bool is_plain(std::string_view text) {
  unsigned bad = 0;
  unsigned high = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c == '\\') | static_cast<unsigned>(c == '"');
    high |= static_cast<unsigned>(c >= 0x80);
  }
  return bad == 0 && (high == 0 || is_well_formed_utf8(text));
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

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
  if (is_plain(text)) {
    out_ += '"';
    out_ += text;
    out_ += '"';
    return {};
  }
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

void PlainJsonScanner::restore(const Mark& m) {
  at_ = m.at;
  if (!empty_.empty()) empty_.back() = m.empty;
  after_key_ = m.after_key;
}

bool PlainJsonScanner::take(std::string_view expected) {
  if (text_.substr(at_, expected.size()) != expected) return false;
  at_ += expected.size();
  return true;
}

bool PlainJsonScanner::separate() {
  if (after_key_) {
    after_key_ = false;
    return true;
  }
  if (empty_.empty()) return at_ == 0;  // one value at the top
  if (!empty_.back() && !take(",")) return false;
  empty_.back() = false;
  return true;
}

bool PlainJsonScanner::open(char bracket) {
  const Mark before = mark();
  if (!separate() || !take(std::string_view(&bracket, 1))) {
    restore(before);
    return false;
  }
  empty_.push_back(true);
  return true;
}

bool PlainJsonScanner::close(char bracket) {
  // A member name waits for its value; nothing is open at the top.
  if (after_key_ || empty_.empty() || !take(std::string_view(&bracket, 1))) return false;
  empty_.pop_back();
  return true;
}

bool PlainJsonScanner::begin_object() { return open('{'); }
bool PlainJsonScanner::end_object() { return close('}'); }
bool PlainJsonScanner::begin_array() { return open('['); }
bool PlainJsonScanner::end_array() { return close(']'); }

std::optional<std::string_view> PlainJsonScanner::quoted() {
  if (!take("\"")) return std::nullopt;
  const void* found = std::memchr(text_.data() + at_, '"', text_.size() - at_);
  if (found == nullptr) return std::nullopt;
  const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
  const std::string_view content = text_.substr(at_, end - at_);
  if (!is_plain(content)) return std::nullopt;
  at_ = end + 1;
  return content;
}

bool PlainJsonScanner::key(std::string_view name) {
  if (empty_.empty() || after_key_) return false;
  const Mark before = mark();
  if (separate() && take("\"") && take(name) && take("\":")) {
    after_key_ = true;
    return true;
  }
  restore(before);
  return false;
}

std::optional<std::string_view> PlainJsonScanner::any_key() {
  if (empty_.empty() || after_key_) return std::nullopt;
  const Mark before = mark();
  std::optional<std::string_view> name;
  if (separate() && (name = quoted()) && take(":")) {
    after_key_ = true;
    return name;
  }
  restore(before);
  return std::nullopt;
}

std::optional<std::string_view> PlainJsonScanner::string() {
  const Mark before = mark();
  std::optional<std::string_view> text;
  if (separate() && (text = quoted())) return text;
  restore(before);
  return std::nullopt;
}

std::optional<std::uint64_t> PlainJsonScanner::number() {
  const Mark before = mark();
  if (!separate()) {
    restore(before);
    return std::nullopt;
  }
  const char* first = text_.data() + at_;
  const char* last = text_.data() + text_.size();
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  const bool plain = error == std::errc() && end != first && !(*first == '0' && end - first > 1) &&
                     (end == last || (*end != '.' && *end != 'e' && *end != 'E'));
  if (!plain) {
    restore(before);
    return std::nullopt;
  }
  at_ += static_cast<std::size_t>(end - first);
  return value;
}

std::optional<bool> PlainJsonScanner::boolean() {
  const Mark before = mark();
  if (separate()) {
    if (take("true")) return true;
    if (take("false")) return false;
  }
  restore(before);
  return std::nullopt;
}

bool PlainJsonScanner::at_end() const {
  if (!empty_.empty() || after_key_) return false;
  for (std::size_t i = at_; i < text_.size(); ++i) {
    if (!is_json_space(text_[i])) return false;
  }
  return true;
}

}  // namespace core

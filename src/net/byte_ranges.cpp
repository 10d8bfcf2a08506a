/*
 * Builds Range headers and takes their answers apart as the body streams in. on_head comes first
 * and chooses the mode: a single part goes from on_data straight to take, while a multipart body
 * goes through scan_multipart, which moves from boundary to part_head, part_body and after_part,
 * then to the next part_head or to done. In both modes start_part sets the current offset and the
 * bytes left from a Content-Range, and take advances them as it passes pieces on. A body that
 * stops too soon raises no error in on_data, so finish has to be asked once the transfer is over.
 */
#include "net/byte_ranges.hpp"

#include <algorithm>
#include <charconv>

#include "core/encoding.hpp"

namespace net {
namespace {

constexpr std::size_t kMaxPartHead = 8192;      // a part's header lines
constexpr std::size_t kMaxBoundaryText = 1024;  // what may stand around a boundary

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The whole text must be one decimal number: an empty text, a sign, a space, trailing characters
// as in "12x" or a value beyond 64 bits all fail.
bool read_number(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The boundary parameter of a multipart/byteranges type, or empty.
std::string boundary_of(std::string_view type) {
  const auto semicolon = type.find(';');
  // Without a semicolon the position is npos, and substr then takes the whole type.
  if (!core::equal_ignoring_ascii_case(trimmed(type.substr(0, semicolon)), "multipart/byteranges")) return {};
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : type.substr(semicolon + 1);
  while (!rest.empty()) {
    const auto end = rest.find(';');
    const std::string_view parameter = trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos || !core::equal_ignoring_ascii_case(trimmed(parameter.substr(0, equals)), "boundary")) {
      continue;
    }
    std::string_view value = trimmed(parameter.substr(equals + 1));
    // Quotes are removed only as a pair. The size check keeps a lone quote from counting as both
    // the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

}  // namespace

std::string range_header(std::span<const ByteRange> ranges) {
  std::string value = "bytes=";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) value += ',';
    // The header names the last byte, not the one after it: offset 200 with length 100 becomes
    // 200-299. This is why a length of 0 is not allowed here.
    value += std::to_string(ranges[i].offset) + "-" + std::to_string(ranges[i].end() - 1);
  }
  return value;
}

// Works on its own copy, which it sorts so that each range needs comparing only with the last
// merged one. With a gap of 10, offset 0 length 100 and offset 105 length 20 become offset 0
// length 125, as 105 is at most 110.
std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges, std::uint64_t gap) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> merged;
  for (const ByteRange& range : ranges) {
    if (range.length == 0) continue;
    if (!merged.empty() && range.offset <= merged.back().end() + gap) {
      // The larger end is kept because a range that starts later may still end inside the earlier
      // one: 0-99 joined with 10-14 stays 0-99.
      merged.back().length = std::max(merged.back().end(), range.end()) - merged.back().offset;
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

RangeSink::RangeSink(std::uint64_t file_size, std::uint64_t max_bytes, PieceHandler on_piece)
    : file_size_(file_size), max_bytes_(max_bytes), on_piece_(std::move(on_piece)) {}

// Checks one Content-Range and makes it the current part: "bytes 200-299/1000" for a file of 1000
// bytes sets part_offset_ to 200 and part_left_ to 100. Nothing is changed when the check fails.
core::Status RangeSink::start_part(std::string_view content_range) {
  // "bytes FIRST-LAST/SIZE" or "bytes FIRST-LAST/*"
  const auto bad = [&] { return core::fail("bad Content-Range in a range answer: " + std::string(content_range)); };
  content_range = trimmed(content_range);
  if (content_range.size() < 6 || !core::equal_ignoring_ascii_case(content_range.substr(0, 6), "bytes ")) return bad();
  const std::string_view spec = trimmed(content_range.substr(6));
  const auto dash = spec.find('-');
  const auto slash = spec.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return bad();
  std::uint64_t first = 0, last = 0, size = 0;
  if (!read_number(spec.substr(0, dash), first) || !read_number(spec.substr(dash + 1, slash - dash - 1), last)) {
    return bad();
  }
  const std::string_view total = spec.substr(slash + 1);
  if (total != "*" && (!read_number(total, size) || size != file_size_)) return bad();
  // Keeping `last` below the file size also means that the length computed below cannot overflow.
  if (first > last || last >= file_size_) return bad();
  part_offset_ = first;
  part_left_ = last - first + 1;
  return {};
}

core::Status RangeSink::on_head(const ResponseHead& head) {
  if (head.status != 206) return core::fail(std::string(kRangesIgnored));
  // A missing content type, another type or a multipart type without a boundary all give an empty
  // text, and the answer must then have a Content-Range of its own.
  const std::string boundary = boundary_of(head.content_type.value_or(""));
  if (!boundary.empty()) {
    delimiter_ = "--" + boundary;
    state_ = State::boundary;
    return {};
  }
  if (!head.content_range) return core::fail(std::string("a range answer without Content-Range"));
  state_ = State::single;
  return start_part(*head.content_range);
}

// Hands on the part's bytes at the front of `bytes` and drops them from it.
core::Status RangeSink::take(std::span<const std::uint8_t>& bytes) {
  // The minimum is taken in 64 bits before narrowing, so a part larger than size_t can hold is not
  // cut to a wrong count.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(part_left_, bytes.size()));
  if (n == 0) return {};
  // Checked before the handler runs, so a piece that would pass the limit is refused whole. The
  // total covers all parts, not just this one.
  if (received_ + n > max_bytes_) return core::fail(std::string("a range answer with more bytes than were asked for"));
  RETURN_IF_ERROR(on_piece_(part_offset_, bytes.first(n)));
  part_offset_ += n;
  part_left_ -= n;
  received_ += n;
  bytes = bytes.subspan(n);
  return {};
}

core::Status RangeSink::on_data(std::span<const std::uint8_t> bytes) {
  if (state_ == State::single) {
    RETURN_IF_ERROR(take(bytes));
    // take stops at the end of the part, so whatever is left over lies beyond the promised range.
    if (!bytes.empty()) return core::fail(std::string("a range answer longer than its Content-Range"));
    return {};
  }
  return scan_multipart(bytes);
}

// The body may be split anywhere, even inside a delimiter, so progress is kept in state_ and text_
// from one call to the next.
core::Status RangeSink::scan_multipart(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (state_ == State::part_body) {
      RETURN_IF_ERROR(take(bytes));
      // If the part is not complete, take has used up all the bytes and the loop ends in the same
      // state.
      if (part_left_ == 0) state_ = State::after_part;
      continue;
    }
    if (state_ == State::done) return {};  // the epilogue says nothing
    // Boundary lines and part heads are short: read them byte by byte.
    text_ += static_cast<char>(bytes.front());
    bytes = bytes.subspan(1);
    if (state_ == State::part_head) {
      if (text_.size() > kMaxPartHead) return core::fail(std::string("a range answer's part head is too long"));
      if (!text_.ends_with("\r\n\r\n")) continue;
      std::string_view lines(text_);
      std::optional<std::string_view> content_range;
      while (!lines.empty()) {
        const auto end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 2);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && core::equal_ignoring_ascii_case(trimmed(line.substr(0, colon)), "content-range")) {
          // A repeated header replaces the earlier one, so the last Content-Range counts.
          content_range = line.substr(colon + 1);
        }
      }
      if (!content_range) return core::fail(std::string("a range answer's part without Content-Range"));
      // content_range is a view into text_, so it has to be used before text_ is cleared.
      RETURN_IF_ERROR(start_part(*content_range));
      text_.clear();
      state_ = State::part_body;
      continue;
    }
    // Before the first part: any preamble, then the delimiter. After a part:
    // CRLF, then the delimiter. Then CRLF for another part, or "--" at the end.
    if (text_.size() > kMaxBoundaryText) return core::fail(std::string("a range answer without its boundary"));
    const auto at = text_.find(delimiter_);
    // Waits for the two characters after the delimiter, which decide what follows. With "--abc"
    // found at position 2, that takes 2 + 5 + 2 = 9 characters.
    if (at == std::string::npos || text_.size() < at + delimiter_.size() + 2) continue;
    // part_left_ has reached 0 here, so anything but a bare CRLF before the delimiter is surplus
    // part data.
    if (state_ == State::after_part && text_.substr(0, at) != "\r\n") {
      return core::fail(std::string("a range answer's part longer than its Content-Range"));
    }
    const std::string_view tail = std::string_view(text_).substr(at + delimiter_.size(), 2);
    if (tail == "--") {
      state_ = State::done;
    } else if (tail == "\r\n") {
      state_ = State::part_head;
    } else {
      return core::fail(std::string("a range answer with a malformed boundary"));
    }
    // The part head or the next boundary search must start from empty text, or the old delimiter
    // would be found again.
    text_.clear();
  }
  return {};
}

core::Status RangeSink::finish() const {
  // A multipart body counts as complete only after its closing "--"; a single part only when no
  // promised byte is outstanding.
  if (state_ == State::done) return {};
  if (state_ == State::single && part_left_ == 0) return {};
  return core::fail(std::string("a range answer that ended early"));
}

}  // namespace net

#pragma once
// Range requests for parts of one file: the Range header for a list of
// byte ranges, and a body sink that reads the answer, a 206 with one part or
// a multipart/byteranges body with several (RFC 9110, 14), and hands each
// piece of the file to the caller with its offset.
//
//   RangeSink sink(file_size, limit, [&](std::uint64_t offset, auto bytes) { ...; return core::Status{}; });
//   auto got = client.get(url, net::Header{"Range", net::range_header(ranges)}, sink);
//   if (got) got = sink.finish();

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace net {

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // at least 1

  std::uint64_t end() const { return offset + length; }
  bool operator==(const ByteRange&) const = default;
};

// "bytes=0-99,200-299" for ranges in any order.
std::string range_header(std::span<const ByteRange> ranges);

// The ranges sorted by offset, with every two whose gap is at most `gap`
// bytes joined into one (a few bytes fetched twice cost less than another
// part). Overlapping ranges are joined too.
std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges, std::uint64_t gap);

// The error of a server that answered a range request with the whole file.
inline constexpr std::string_view kRangesIgnored = "the server ignored the range request";

class RangeSink final : public BodySink {
 public:
  // Called for each piece of the file in the answer, in the order it comes,
  // with the piece's offset in the file; an error stops the transfer.
  using PieceHandler = std::function<core::Status(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;

  // For a file of `file_size` bytes; an answer that carries more than
  // `max_bytes` bytes of the file in all is refused.
  RangeSink(std::uint64_t file_size, std::uint64_t max_bytes, PieceHandler on_piece);

  // A 206 is read by its Content-Range or as multipart/byteranges; anything
  // else (a 200 with the whole file) fails with kRangesIgnored. A part must
  // lie inside the file and name the file's size (or "*").
  core::Status on_head(const ResponseHead& head) override;
  core::Status on_data(std::span<const std::uint8_t> bytes) override;

  // After the body ended: fails when a part was cut short or a multipart
  // body did not reach its closing boundary.
  core::Status finish() const;

  // Bytes of the file received so far.
  std::uint64_t received() const { return received_; }

 private:
  enum class State { single, boundary, part_head, part_body, after_part, done };

  core::Status start_part(std::string_view content_range);
  core::Status take(std::span<const std::uint8_t>& bytes);
  core::Status scan_multipart(std::span<const std::uint8_t> bytes);

  std::uint64_t file_size_;
  std::uint64_t max_bytes_;
  PieceHandler on_piece_;
  State state_ = State::single;
  std::string delimiter_;  // "--" + boundary
  std::string text_;       // the part of a boundary or head line read so far
  std::uint64_t part_offset_ = 0;
  std::uint64_t part_left_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace net

#pragma once
// Content-defined chunk boundaries: FastCDC with normalized chunking over a
// 64-bit gear fingerprint. A boundary depends only on the bytes since the
// previous one, so an edit moves the boundaries of the chunks around it and
// the rest of the file cuts into the same chunks as before. The same bytes give
// the same boundaries on every platform, however they are fed.
//
// Changing any constant here or the gear table changes every boundary: the
// chunk index's version must change with it (chunk_index.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace chunking {

// No chunk but a file's last is shorter than kMinChunkBytes; none is longer
// than kMaxChunkBytes. Below kNormalChunkBytes a cut needs 17 zero bits of the
// fingerprint (one chance in 2^17 per byte), from there on 13 (2^13): chunk
// lengths gather around the normal size instead of spreading geometrically.
// The mean over random bytes is about 38 KiB (bench/chunker_bench).
inline constexpr std::uint32_t kMinChunkBytes = 16 << 10;
inline constexpr std::uint32_t kNormalChunkBytes = 32 << 10;
inline constexpr std::uint32_t kMaxChunkBytes = 64 << 10;

// The fingerprint's high bits: bit k of a gear fingerprint depends on the last
// k + 1 bytes, so the high bits see the widest window. Bit 63 is left out,
// which keeps a scanner that takes two bytes a step (shifted masks) exact.
inline constexpr std::uint64_t kStrictMask = ((std::uint64_t{1} << 17) - 1) << 46;  // bits 46..62
inline constexpr std::uint64_t kLooseMask = ((std::uint64_t{1} << 13) - 1) << 50;   // bits 50..62

// The gear table: 256 values of SplitMix64 from the seed 0x4B6573747276614B
// (the bytes "Kestrova" read as a big-endian number), generated here at
// compile time. Any fixed random table serves; this one is ours and written
// down, so every build of every platform has the same.
std::span<const std::uint64_t, 256> gear_table();

// Finds the chunk boundaries of one stream of bytes fed in pieces of any size.
// Not thread-safe; one object per stream.
class ChunkCutter {
 public:
  struct Scan {
    std::size_t consumed = 0;  // bytes of the piece that belong to the current chunk
    bool cut = false;          // the current chunk ends with the last of them
  };

  // Scans `piece`, which continues the stream, up to the end of the current
  // chunk or of the piece, whichever comes first. After a cut the next call
  // begins a new chunk; call again with the rest of the piece.
  Scan scan(std::span<const std::uint8_t> piece);

  // Bytes of the current, unfinished chunk: at the end of the stream, the
  // length of its last chunk (0 when the stream ended on a cut).
  std::uint32_t pending() const { return length_; }

 private:
  std::uint64_t fingerprint_ = 0;
  std::uint32_t length_ = 0;  // bytes of the current chunk scanned so far
};

// The chunk lengths of a whole buffer, in order; their sum is its size.
std::vector<std::uint32_t> chunk_lengths(std::span<const std::uint8_t> bytes);

}  // namespace chunking

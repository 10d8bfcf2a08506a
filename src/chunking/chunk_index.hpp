#pragma once
// The chunk index of a large file: its content-defined chunks (chunker.hpp)
// with the SHA-256 of each. It is published as a blob named by its own
// SHA-256, which the file's signed manifest entry names, so the signature
// covers every chunk digest.
//
// Layout (integers little-endian), 24 + 36 bytes per chunk:
//   0   8  magic 89 'K' 'C' 'I' 0D 0A 1A 0A (a text transfer or a truncation
//          to seven bits spoils it visibly, as in PNG)
//   8   4  version: 1 (this layout and the chunker's constants and gear table)
//   12  4  chunk count
//   16  8  file size
//   24     per chunk, in file order: length (4), SHA-256 (32)
// A chunk begins where the one before it ends, so offsets are not stored:
// chunks out of order or overlapping cannot be written down at all.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "chunking/chunker.hpp"
#include "core/sha256.hpp"

namespace chunking {

inline constexpr std::uint32_t kChunkIndexVersion = 1;
inline constexpr std::size_t kChunkIndexHeaderBytes = 24;
inline constexpr std::size_t kChunkIndexRecordBytes = 36;

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  core::Sha256Digest sha256{};

  bool operator==(const Chunk&) const = default;
};

struct ChunkIndex {
  std::uint64_t file_size = 0;
  std::vector<Chunk> chunks;  // in file order, covering the file exactly

  bool operator==(const ChunkIndex&) const = default;
};

// The index's bytes. Refuses (with the reader's texts) what the reader would
// refuse: chunks out of order, overlapping or leaving gaps, lengths outside
// the chunker's limits, a sum other than the file size.
core::Result<std::vector<std::uint8_t>> encode_chunk_index(const ChunkIndex& index);

// Reads an index strictly: a wrong magic, an unknown version, truncated or
// trailing bytes, a chunk of length 0 or over the maximum, a chunk below the
// minimum that is not the last, or lengths whose sum is not the file size is
// refused with a text that names the fault ("chunk index: ...").
core::Result<ChunkIndex> decode_chunk_index(std::span<const std::uint8_t> bytes);

// Builds the index of one file while its bytes stream past (in pieces of any
// size): the chunks come out the same however the file is read.
class ChunkIndexBuilder {
 public:
  static core::Result<ChunkIndexBuilder> create();
  ChunkIndexBuilder(ChunkIndexBuilder&&) noexcept = default;
  ChunkIndexBuilder& operator=(ChunkIndexBuilder&&) noexcept = default;

  // The next bytes of the file.
  core::Status add(std::span<const std::uint8_t> piece);
  // Ends the file; the builder is spent.
  core::Result<ChunkIndex> finish();

 private:
  explicit ChunkIndexBuilder(core::Sha256 hash) : hash_(std::move(hash)) {}
  core::Status end_chunk();

  ChunkCutter cutter_;
  core::Sha256 hash_;  // of the current chunk
  ChunkIndex index_;
  std::uint64_t chunk_start_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace chunking

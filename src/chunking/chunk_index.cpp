/*
 * Turns a list of chunks into index bytes and back, and builds such a list from a stream. Encoding
 * checks the list before writing a byte, while decoding checks the frame (magic, version, exact
 * size) first, then rebuilds the offsets by summing lengths and runs the same list check. The
 * builder keeps the cutter, the running hash and the position in step: bytes go through add() in
 * file order, a cut closes the current chunk, and finish() closes the remainder and hands the list
 * over.
 */
#include "chunking/chunk_index.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace chunking {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {0x89, 'K', 'C', 'I', 0x0D, 0x0A, 0x1A, 0x0A};

// Needs four readable bytes at `at`. The bytes are widened before shifting because uint8_t
// promotes to int, where a top byte of 0x80 or more shifted by 24 would not fit.
std::uint32_t read_u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint64_t read_u64(const std::uint8_t* at) {
  return static_cast<std::uint64_t>(read_u32(at)) | static_cast<std::uint64_t>(read_u32(at + 4)) << 32;
}

// Appends the low `bytes` bytes of the value, lowest first, and drops higher ones: 0x0102 in 4
// bytes becomes 02 01 00 00.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

tl::unexpected<std::string> refuse(std::string what) { return core::fail("chunk index: " + what); }

// The rules of a chunk list, shared by the writer and the reader (which
// computes the offsets itself, so only the writer can meet chunks out of
// place).
core::Status check_chunks(const ChunkIndex& index) {
  // An empty list leaves this at 0 and so passes just when file_size is 0.
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const Chunk& chunk = index.chunks[i];
    const std::string which = "chunk " + std::to_string(i) + " ";
    if (chunk.offset != end) {
      return refuse(which + "begins at " + std::to_string(chunk.offset) + ", where the chunk before it ends is " +
                    std::to_string(end) + " (out of order, overlapping or leaving a gap)");
    }
    if (chunk.length == 0 || chunk.length > kMaxChunkBytes) {
      return refuse(which + "has " + std::to_string(chunk.length) + " bytes; a chunk has 1 to " +
                    std::to_string(kMaxChunkBytes));
    }
    if (chunk.length < kMinChunkBytes && i + 1 != index.chunks.size()) {
      return refuse(which + "has " + std::to_string(chunk.length) + " bytes; only the last chunk may be shorter than " +
                    std::to_string(kMinChunkBytes));
    }
    end += chunk.length;
    if (end > index.file_size) break;  // reported below, without overflowing on the way
  }
  if (end != index.file_size) {
    return refuse("the chunks cover " + (end > index.file_size ? "more than " : std::string()) + std::to_string(end) +
                  " bytes, the file has " + std::to_string(index.file_size));
  }
  return {};
}

}  // namespace

core::Result<std::vector<std::uint8_t>> encode_chunk_index(const ChunkIndex& index) {
  RETURN_IF_ERROR(check_chunks(index));
  // The count field has four bytes, so a larger count would lose its high bits in put_le.
  if (index.chunks.size() > 0xFFFFFFFFu) return refuse("more than 2^32 - 1 chunks");
  std::vector<std::uint8_t> out;
  out.reserve(kChunkIndexHeaderBytes + kChunkIndexRecordBytes * index.chunks.size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  put_le(out, kChunkIndexVersion, 4);
  put_le(out, index.chunks.size(), 4);
  put_le(out, index.file_size, 8);
  for (const Chunk& chunk : index.chunks) {
    put_le(out, chunk.length, 4);
    out.insert(out.end(), chunk.sha256.begin(), chunk.sha256.end());
  }
  return out;
}

core::Result<ChunkIndex> decode_chunk_index(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kChunkIndexHeaderBytes) {
    // Short input is compared only as far as it goes: three bytes that differ from the magic are
    // refused as wrong magic, while empty input or a cut-off magic matches and is reported as
    // truncated.
    if (!std::equal(bytes.begin(), bytes.begin() + std::min(bytes.size(), kMagic.size()), kMagic.begin())) {
      return core::fail("chunk index: not a chunk index (wrong magic)");
    }
    return core::fail("chunk index: truncated: " + std::to_string(bytes.size()) + " bytes, the header alone has " +
                      std::to_string(kChunkIndexHeaderBytes));
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return core::fail("chunk index: not a chunk index (wrong magic)");
  }
  const std::uint32_t version = read_u32(bytes.data() + 8);
  if (version != kChunkIndexVersion) {
    return core::fail("chunk index: unknown version " + std::to_string(version) + " (this launcher reads version " +
                      std::to_string(kChunkIndexVersion) + ")");
  }
  // Held in 64 bits so that the size below cannot wrap; two chunks take 24 + 36 * 2 = 96 bytes.
  const std::uint64_t count = read_u32(bytes.data() + 12);
  const std::uint64_t expected = kChunkIndexHeaderBytes + kChunkIndexRecordBytes * count;
  // Must come before the resize and the record loop: it bounds the allocation by the input's real
  // size and keeps every 36-byte record read inside the span.
  if (bytes.size() != expected) {
    return core::fail("chunk index: " + std::string(bytes.size() < expected ? "truncated: " : "trailing bytes: ") +
                      std::to_string(bytes.size()) + " bytes, " + std::to_string(count) + " chunks take " +
                      std::to_string(expected));
  }
  ChunkIndex index;
  index.file_size = read_u64(bytes.data() + 16);
  index.chunks.resize(count);
  std::uint64_t offset = 0;
  const std::uint8_t* at = bytes.data() + kChunkIndexHeaderBytes;
  for (Chunk& chunk : index.chunks) {
    chunk.offset = offset;
    chunk.length = read_u32(at);
    std::copy(at + 4, at + kChunkIndexRecordBytes, chunk.sha256.begin());
    offset += chunk.length;
    at += kChunkIndexRecordBytes;
  }
  RETURN_IF_ERROR(check_chunks(index));
  return index;
}

core::Result<ChunkIndexBuilder> ChunkIndexBuilder::create() {
  ASSIGN_OR_RETURN(core::Sha256 hash, core::Sha256::create());
  return ChunkIndexBuilder(std::move(hash));
}

core::Status ChunkIndexBuilder::add(std::span<const std::uint8_t> piece) {
  while (!piece.empty()) {
    const ChunkCutter::Scan scan = cutter_.scan(piece);
    RETURN_IF_ERROR(hash_.update(piece.first(scan.consumed)));
    position_ += scan.consumed;
    piece = piece.subspan(scan.consumed);
    if (scan.cut) RETURN_IF_ERROR(end_chunk());
  }
  return {};
}

core::Status ChunkIndexBuilder::end_chunk() {
  ASSIGN_OR_RETURN(core::Sha256Digest digest, hash_.finish());
  // The cutter cuts at kMaxChunkBytes at the latest, so the difference fits in 32 bits.
  index_.chunks.push_back({chunk_start_, static_cast<std::uint32_t>(position_ - chunk_start_), digest});
  chunk_start_ = position_;
  ASSIGN_OR_RETURN(hash_, core::Sha256::create());
  return {};
}

core::Result<ChunkIndex> ChunkIndexBuilder::finish() {
  // When the stream ended on a cut nothing is pending, and the test keeps out a zero-length chunk,
  // which check_chunks would refuse.
  if (position_ > chunk_start_) RETURN_IF_ERROR(end_chunk());
  index_.file_size = position_;
  return std::move(index_);
}

}  // namespace chunking

// The chunk index format: what the writer writes the reader reads back, and
// the reader refuses every malformed index with a text naming the fault.

#include "chunking/chunk_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "support/patterned_bytes.hpp"
#include "support/result_matchers.hpp"

namespace {

using chunking::kChunkIndexHeaderBytes;
using chunking::kChunkIndexRecordBytes;
using chunking::kMaxChunkBytes;
using chunking::kMinChunkBytes;
using kestrova_test::FailsWith;
using kestrova_test::IsOk;
using ::testing::HasSubstr;

// An index of `lengths`, each chunk's digest standing for its number.
chunking::ChunkIndex index_of(const std::vector<std::uint32_t>& lengths) {
  chunking::ChunkIndex index;
  for (std::uint32_t length : lengths) {
    chunking::Chunk chunk;
    // Read before file_size grows below, so the chunks tile the file: {20000, 30000, 10} gives
    // offsets 0, 20000 and 50000 and a file_size of 50010.
    chunk.offset = index.file_size;
    chunk.length = length;
    // The number keeps chunks of equal length apart, up to 256 of them before the cast wraps. The
    // mark in byte 31 shows up a digest that loses its end.
    chunk.sha256[0] = static_cast<std::uint8_t>(index.chunks.size());
    chunk.sha256[31] = 0xA5;
    index.chunks.push_back(chunk);
    index.file_size += length;
  }
  return index;
}

std::vector<std::uint8_t> encoded(const chunking::ChunkIndex& index) {
  auto bytes = chunking::encode_chunk_index(index);
  // EXPECT, since ASSERT cannot leave a function that returns a value. After a refusal the caller
  // gets an empty vector.
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : std::vector<std::uint8_t>();
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  // Lowest byte first, as the index stores its numbers: 65537 becomes 01 00 01 00. The caller
  // keeps at + 4 within the vector.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(ChunkIndex, ReadsBackWhatItWrites) {
  const std::string data = kestrova_test::patterned_bytes((3 << 20) + 99);
  auto builder = chunking::ChunkIndexBuilder::create();
  ASSERT_THAT(builder, IsOk());
  ASSERT_THAT(builder->add(core::as_bytes(data)), IsOk());
  auto built = builder->finish();
  ASSERT_THAT(built, IsOk());
  EXPECT_EQ(built->file_size, data.size());
  // Each chunk's digest is that of its bytes.
  for (const auto& chunk : built->chunks) {
    // Hashing the source at the stated offset and length checks those two along with the digest.
    auto digest = core::sha256_hex(core::as_bytes(data).subspan(chunk.offset, chunk.length));
    ASSERT_THAT(digest, IsOk());
    EXPECT_EQ(core::hex_encode(chunk.sha256), *digest);
  }
  // Beside the real index: a file of no bytes, a lone chunk below the minimum (allowed because it
  // is the last), and both length limits with a one-byte tail.
  for (const chunking::ChunkIndex& index :
       {*built, index_of({}), index_of({1}), index_of({kMinChunkBytes, kMaxChunkBytes, 1})}) {
    SCOPED_TRACE(std::to_string(index.chunks.size()) + " chunks");
    const std::vector<std::uint8_t> bytes = encoded(index);
    EXPECT_EQ(bytes.size(), kChunkIndexHeaderBytes + kChunkIndexRecordBytes * index.chunks.size());
    auto read = chunking::decode_chunk_index(bytes);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(*read, index);
  }
  // About 0.1 % of the file: 36 bytes per chunk of 32 KiB or more.
  EXPECT_LE(encoded(*built).size() * 1000, data.size());
}

TEST(ChunkIndex, RefusesMalformedIndexes) {
  // The offsets used below: version at 8, chunk count at 12, file size at 16 to 23, then 36-byte
  // records from 24, each with its length in front. This index covers 16384 + 40000 + 100 = 56484
  // bytes and takes 24 + 3 * 36 = 132.
  const std::vector<std::uint8_t> good = encoded(index_of({kMinChunkBytes, 40000, 100}));
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    const char* text;
  };
  // The texts also pin the order of the checks: two foreign bytes are refused for their magic, not
  // their length. The count of 4294967295 needs a 64-bit product, 4294967295 * 36 + 24 =
  // 154618822644. Byte 23 is the top one of the file size, so 0xFF there adds 255 * 2^56.
  const std::vector<Case> cases = {
      {"empty", [](auto& b) { b.clear(); }, "chunk index: truncated: 0 bytes, the header alone has 24"},
      {"wrong magic", [](auto& b) { b[1] = 'k'; }, "chunk index: not a chunk index (wrong magic)"},
      {"magic of seven bits", [](auto& b) { b[0] = 0x09; }, "chunk index: not a chunk index (wrong magic)"},
      {"other bytes, short", [](auto& b) { b = {'{', '}'}; }, "chunk index: not a chunk index (wrong magic)"},
      {"header cut short", [](auto& b) { b.resize(20); }, "chunk index: truncated: 20 bytes, the header alone has 24"},
      {"unknown version", [](auto& b) { put_u32(b, 8, 2); },
       "chunk index: unknown version 2 (this launcher reads version 1)"},
      {"last record cut short", [](auto& b) { b.pop_back(); }, "chunk index: truncated: 131 bytes, 3 chunks take 132"},
      {"a trailing byte", [](auto& b) { b.push_back(0); }, "chunk index: trailing bytes: 133 bytes, 3 chunks take 132"},
      {"more chunks counted than stored", [](auto& b) { put_u32(b, 12, 0xFFFFFFFFu); },
       "chunk index: truncated: 132 bytes, 4294967295 chunks take 154618822644"},
      {"a chunk of no bytes", [](auto& b) { put_u32(b, 24 + 36 * 2, 0); },
       "chunk index: chunk 2 has 0 bytes; a chunk has 1 to 65536"},
      {"a chunk over the maximum", [](auto& b) { put_u32(b, 24 + 36, kMaxChunkBytes + 1); },
       "chunk index: chunk 1 has 65537 bytes; a chunk has 1 to 65536"},
      {"a short chunk that is not the last", [](auto& b) { put_u32(b, 24, kMinChunkBytes - 1); },
       "chunk index: chunk 0 has 16383 bytes; only the last chunk may be shorter than 16384"},
      {"chunks shorter than the file", [](auto& b) { b[16] += 1; },
       "chunk index: the chunks cover 56484 bytes, the file has 56485"},
      {"chunks longer than the file", [](auto& b) { b[16] -= 1; },
       "chunk index: the chunks cover more than 56484 bytes, the file has 56483"},
      {"a file size past 64 bits of chunks", [](auto& b) { b[23] = 0xFF; },
       "chunk index: the chunks cover 56484 bytes, the file has 18374686479671680164"},
  };
  // Were the unspoiled index refused, the refusals below would prove nothing about the damage.
  ASSERT_THAT(chunking::decode_chunk_index(good), IsOk());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    c.spoil(bytes);
    EXPECT_THAT(chunking::decode_chunk_index(bytes), FailsWith(c.text));
  }
}

// The writer refuses what the reader could not read back as written: chunks
// out of order, overlapping or leaving a gap, bad lengths, a wrong total.
TEST(ChunkIndex, WriterRefusesChunksThatDoNotTileTheFile) {
  // A 36-byte record is filled by a 4-byte length and a 32-byte digest, so the offset is not
  // stored and a reader has to add up the lengths. A gap or overlap has to be caught before
  // encoding, hence damage to the struct here and not to bytes.
  struct Case {
    const char* name;
    std::function<void(chunking::ChunkIndex&)> spoil;
    const char* text;
  };
  // The last case builds a new index, so its offsets agree and the length of 100 is the sole
  // fault.
  const std::vector<Case> cases = {
      {"out of order", [](auto& i) { std::swap(i.chunks[0], i.chunks[1]); },
       "chunk index: chunk 0 begins at 20000, where the chunk before it ends is 0 (out of order, overlapping or "
       "leaving a gap)"},
      {"overlapping", [](auto& i) { i.chunks[1].offset -= 1; },
       "chunk index: chunk 1 begins at 19999, where the chunk before it ends is 20000 (out of order, overlapping "
       "or leaving a gap)"},
      {"a gap", [](auto& i) { i.chunks[2].offset += 1; },
       "chunk index: chunk 2 begins at 50001, where the chunk before it ends is 50000 (out of order, overlapping "
       "or leaving a gap)"},
      {"a wrong file size", [](auto& i) { i.file_size += 1; },
       "chunk index: the chunks cover 50010 bytes, the file has 50011"},
      {"a short chunk inside", [](auto& i) { i = index_of({100, 20000}); },
       "chunk index: chunk 0 has 100 bytes; only the last chunk may be shorter than 16384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chunking::ChunkIndex index = index_of({20000, 30000, 10});
    c.spoil(index);
    EXPECT_THAT(chunking::encode_chunk_index(index), FailsWith(c.text));
  }
}

}  // namespace

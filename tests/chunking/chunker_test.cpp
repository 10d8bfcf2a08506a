// Content-defined boundaries: independent of how the bytes arrive, the same
// on every platform, local to an edit, and within the chunker's limits.

#include "chunking/chunker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "chunking/chunk_index.hpp"
#include "core/encoding.hpp"
#include "support/patterned_bytes.hpp"

namespace {

using chunking::kMaxChunkBytes;
using chunking::kMinChunkBytes;

std::span<const std::uint8_t> bytes_of(const std::string& text) { return core::as_bytes(text); }

// The index of `data` fed in pieces of `piece` bytes.
chunking::ChunkIndex index_in_pieces(const std::string& data, std::size_t piece) {
  auto builder = chunking::ChunkIndexBuilder::create();
  EXPECT_TRUE(builder) << builder.error();
  for (std::size_t at = 0; at < data.size(); at += piece) {
    EXPECT_TRUE(builder->add(bytes_of(data).subspan(at, std::min(piece, data.size() - at))));
  }
  auto index = builder->finish();
  EXPECT_TRUE(index) << index.error();
  return *index;
}

std::string hex_digest(const std::vector<std::uint8_t>& bytes) {
  auto digest = core::sha256_hex(bytes);
  EXPECT_TRUE(digest) << digest.error();
  return *digest;
}

TEST(Chunker, TheSameBytesGiveTheSameChunksWhateverThePieces) {
  const std::string data = kestrova_test::patterned_bytes((6 << 20) + 12345);
  const chunking::ChunkIndex whole = index_in_pieces(data, data.size());
  ASSERT_GT(whole.chunks.size(), 100u);
  // Piece sizes around the chunk limits and the updater's 1 MiB read buffer.
  for (std::size_t piece : {std::size_t{1} << 0, std::size_t{7}, std::size_t{4096}, std::size_t{kMinChunkBytes - 1},
                            std::size_t{kMinChunkBytes}, std::size_t{kMaxChunkBytes + 1}, std::size_t{1} << 20,
                            std::size_t{(1 << 20) + 3}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    EXPECT_EQ(index_in_pieces(data, piece), whole);
  }
  std::vector<std::uint32_t> lengths;
  for (const auto& chunk : whole.chunks) lengths.push_back(chunk.length);
  EXPECT_EQ(chunking::chunk_lengths(bytes_of(data)), lengths);
}

// The boundaries and digests of a fixed input, pinned: a build for another
// platform, compiler or byte order that cuts differently fails here. (A
// deliberate change of the chunker needs a new index version.)
TEST(Chunker, BoundariesArePinned) {
  const std::string data = kestrova_test::patterned_bytes(8 << 20);
  const chunking::ChunkIndex index = index_in_pieces(data, 65536);
  auto encoded = chunking::encode_chunk_index(index);
  ASSERT_TRUE(encoded) << encoded.error();
  std::vector<std::uint32_t> first;
  for (std::size_t i = 0; i < 6; ++i) first.push_back(index.chunks[i].length);
  EXPECT_EQ(first, (std::vector<std::uint32_t>{52232, 63629, 21766, 36521, 40766, 35402}));
  EXPECT_EQ(index.chunks.size(), 216u);  // a mean of 38,836 bytes
  EXPECT_EQ(hex_digest(*encoded), "eb9680b9cfdfcff74ee55fdcab942ad9d640575fa7c5cf6aec82b57460b29203");
  EXPECT_EQ(chunking::gear_table()[0], 8091122922149436387u);
  EXPECT_EQ(chunking::gear_table()[255], 15271816542005819384u);
}

// Every chunk but the last within the limits, on inputs that never meet a
// cut (a constant run) as well as on varied ones.
TEST(Chunker, ChunksStayWithinTheLimits) {
  struct Case {
    const char* name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"zeros", std::string(3 << 20, '\0')},
      {"one repeated byte", std::string((2 << 20) + 5, 'x')},
      {"varied", kestrova_test::patterned_bytes(4 << 20)},
      {"shorter than the minimum", kestrova_test::patterned_bytes(kMinChunkBytes - 1)},
      {"one byte", std::string(1, 'a')},
      {"empty", std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint32_t> lengths = chunking::chunk_lengths(bytes_of(c.data));
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::uint64_t{0}), c.data.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_LE(lengths[i], kMaxChunkBytes);
      if (i + 1 < lengths.size()) {
        EXPECT_GE(lengths[i], kMinChunkBytes);
      }
    }
  }
}

// An edit changes only the chunks around it: every chunk of the old file that
// lies wholly before or well after the edit is found again in the new one.
TEST(Chunker, AnEditMovesOnlyTheChunksAroundIt) {
  const std::string old_data = kestrova_test::patterned_bytes(8 << 20);
  const std::size_t at = (3 << 20) + 777;
  struct Case {
    const char* name;
    std::string data;
  };
  std::string overwritten = old_data;
  overwritten[at] = static_cast<char>(~overwritten[at]);
  const std::vector<Case> cases = {
      {"insertion", old_data.substr(0, at) + std::string(1000, 'i') + old_data.substr(at)},
      {"deletion", old_data.substr(0, at) + old_data.substr(at + 5000)},
      {"one byte changed", overwritten},
      {"one byte inserted at the start", "s" + old_data},
  };
  const chunking::ChunkIndex before = index_in_pieces(old_data, 1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const chunking::ChunkIndex after = index_in_pieces(c.data, 1 << 20);
    std::set<core::Sha256Digest> kept;
    for (const auto& chunk : after.chunks) kept.insert(chunk.sha256);
    std::uint64_t lost_bytes = 0;
    std::size_t lost = 0;
    for (const auto& chunk : before.chunks) {
      if (!kept.contains(chunk.sha256)) {
        ++lost;
        lost_bytes += chunk.length;
      }
    }
    // The chunk with the edit, and at most the next two while the cuts fall
    // into step again.
    EXPECT_GE(lost, 1u);
    EXPECT_LE(lost, 3u);
    EXPECT_LE(lost_bytes, 3u * kMaxChunkBytes);
  }
}

}  // namespace

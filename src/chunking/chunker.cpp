#include "chunking/chunker.hpp"

#include <algorithm>

namespace chunking {
namespace {

constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x4B6573747276614BULL;
  for (std::uint64_t& value : table) {
    // SplitMix64 (Steele, Lea, Flood 2014): a full-period counter through a
    // bijective mixer, so the 256 values are distinct.
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    value = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = make_gear_table();

// Scans from `at` up to `end` with `mask`. True when a byte ends the chunk,
// with `at` just past it; false with `at` at `end`.
inline bool find_cut(const std::uint8_t* data, std::size_t& at, std::size_t end, std::uint64_t mask,
                     std::uint64_t& fingerprint) {
  std::uint64_t fp = fingerprint;
  for (std::size_t i = at; i < end; ++i) {
    fp = (fp << 1) + kGear[data[i]];
    if ((fp & mask) == 0) {
      fingerprint = fp;
      at = i + 1;
      return true;
    }
  }
  fingerprint = fp;
  at = end;
  return false;
}

}  // namespace

std::span<const std::uint64_t, 256> gear_table() { return kGear; }

ChunkCutter::Scan ChunkCutter::scan(std::span<const std::uint8_t> piece) {
  const std::uint8_t* data = piece.data();
  const std::size_t size = piece.size();
  std::size_t at = 0;
  // Bytes before the minimum are never looked at: no cut may fall there, and
  // a fingerprint only remembers its last 64 bytes anyway.
  if (length_ < kMinChunkBytes) {
    const std::size_t skip = std::min<std::size_t>(size, kMinChunkBytes - length_);
    at += skip;
    length_ += static_cast<std::uint32_t>(skip);
    if (length_ < kMinChunkBytes) return {size, false};
  }
  bool cut = false;
  if (length_ < kNormalChunkBytes) {
    const std::size_t from = at;
    cut = find_cut(data, at, std::min<std::size_t>(size, at + (kNormalChunkBytes - length_)), kStrictMask,
                   fingerprint_);
    length_ += static_cast<std::uint32_t>(at - from);
  }
  if (!cut && length_ >= kNormalChunkBytes && at < size) {
    const std::size_t from = at;
    cut = find_cut(data, at, std::min<std::size_t>(size, at + (kMaxChunkBytes - length_)), kLooseMask,
                   fingerprint_);
    length_ += static_cast<std::uint32_t>(at - from);
  }
  cut = cut || length_ == kMaxChunkBytes;
  if (cut) {
    length_ = 0;
    fingerprint_ = 0;
  }
  return {at, cut};
}

std::vector<std::uint32_t> chunk_lengths(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> lengths;
  ChunkCutter cutter;
  std::uint32_t current = 0;
  while (!bytes.empty()) {
    const ChunkCutter::Scan scan = cutter.scan(bytes);
    current += static_cast<std::uint32_t>(scan.consumed);
    bytes = bytes.subspan(scan.consumed);
    if (scan.cut) {
      lengths.push_back(current);
      current = 0;
    }
  }
  if (current > 0) lengths.push_back(current);
  return lengths;
}

}  // namespace chunking

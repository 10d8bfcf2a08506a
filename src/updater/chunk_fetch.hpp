#pragma once
// The network side of a rebuild: a file's chunk index, and its chunks as
// ranges of the file's whole blob. A batch of chunks in file order goes out
// as one request (adjacent chunks joined into one range, at most 64 ranges
// and 16 MiB); each chunk is checked against its digest once it is whole.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chunking/chunk_index.hpp"
#include "core/result.hpp"
#include "net/byte_ranges.hpp"
#include "net/http_client.hpp"

namespace updater {

inline constexpr std::size_t kRangesPerRequest = 64;
inline constexpr std::uint64_t kBytesPerRequest = 16ULL << 20;

// Fetches the chunk index blob `url`, whose SHA-256 must be `sha256`, for a
// file of `file_size` bytes: read up to the size such an index can have,
// checked against its digest, read strictly, and its file size compared.
core::Result<chunking::ChunkIndex> fetch_chunk_index(const net::HttpClient& client, const std::string& url,
                                                     std::string_view sha256, std::uint64_t file_size);

// Chunks to fetch in one request, added in file order.
struct ChunkBatch {
  std::vector<net::ByteRange> ranges;
  std::uint64_t bytes = 0;

  // Adds `chunk` unless the request would grow past its limits.
  bool add(const chunking::Chunk& chunk);
  bool empty() const { return ranges.empty(); }
};

struct ChunkFetch {
  const net::HttpClient* client = nullptr;
  std::string blob_url;
  const chunking::ChunkIndex* index = nullptr;
  // Before each piece from the network is used, with its size: counts it,
  // and may wait (a pause, the rate limit) or fail (a cancel).
  std::function<core::Status(std::size_t bytes)> fetched;
  // About once a second while a request waits for the server: a cancel.
  std::function<core::Status()> keep_going;
  // Each chunk (by its number in the index) once it is whole and matches
  // its digest.
  std::function<void(std::size_t chunk, std::vector<std::uint8_t> bytes)> arrived;
};

// Asks for `batch` in one request. Fails on an answer that is no range
// answer (net::kRangesIgnored), that leaves out or adds bytes, or that holds
// a chunk that does not match its digest.
core::Status fetch_chunks(const ChunkFetch& fetch, const ChunkBatch& batch);

}  // namespace updater

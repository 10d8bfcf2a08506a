#pragma once
// The old copy of a file cut into chunks as the publisher cut the new file,
// in the background: one thread finds the boundaries (quick, in one pass),
// others compute the digests of the chunks found so far. A rebuild asks
// where each chunk of the new file stands in the old copy while the cut
// still runs. A copy that cannot be read gives what was found until then.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chunking/chunk_index.hpp"
#include "core/result.hpp"
#include "core/sha256.hpp"
#include "platform/files.hpp"

namespace updater {

// The SHA-256 of `bytes`.
core::Result<core::Sha256Digest> digest_of(std::span<const std::uint8_t> bytes);

class OldCopyCut {
 public:
  OldCopyCut(platform::Directory& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~OldCopyCut() { finish(); }
  OldCopyCut(const OldCopyCut&) = delete;
  OldCopyCut& operator=(const OldCopyCut&) = delete;

  // Starts the cut; without an old copy there is nothing to find.
  void start();
  // Takes the old copy's chunks from `index` (kept from the release it came
  // from, the digest cache vouching for the copy) instead of cutting it.
  void start_known(const chunking::ChunkIndex& index);

  // Where a chunk of digest `digest` stands in the old copy, once that is
  // settled: where it was found, or nothing once the cut is over without
  // it, or nothing once every chunk up to `near` and `kLookAhead` beyond it
  // is known without it. `near` is where the chunk would stand if the old
  // copy lines up with the new file around it; a chunk that moved further
  // on than the look-ahead is fetched, which costs its bytes and nothing
  // else.
  std::optional<std::uint64_t> settle(const core::Sha256Digest& digest, std::uint64_t near);

  // Waits for the end of the cut.
  void finish();

  static constexpr std::uint64_t kLookAhead = 32ULL << 20;

 private:
  struct DigestHash {
    std::size_t operator()(const core::Sha256Digest& digest) const;
  };
  static constexpr std::size_t kChunksPerTake = 64;

  void find_boundaries(platform::File& file);
  void add(const chunking::Chunk& chunk);
  void digest_found();
  void take_done(std::size_t first);
  bool over() const { return done_ && busy_ == 0 && taken_ >= published_; }

  platform::Directory& folder_;
  const std::string name_;
  std::vector<chunking::Chunk> chunks_;  // appended by the finder only, never moved
  std::thread finder_;
  std::vector<std::thread> digesters_;
  std::mutex mutex_;
  std::condition_variable more_;      // chunks published, or the end
  std::condition_variable digested_;  // digests added, or the end
  // Where each chunk digest of the old copy first stands in it; guarded by
  // `mutex_`, as are the members below.
  std::unordered_map<core::Sha256Digest, std::uint64_t, DigestHash> by_digest_;
  std::size_t published_ = 0;
  std::size_t taken_ = 0;
  unsigned busy_ = 0;             // takes being digested
  std::vector<bool> takes_done_;  // by take, in file order
  std::size_t takes_in_a_row_ = 0;  // the takes from the first on that are digested
  std::uint64_t known_bytes_ = 0;   // the old copy's bytes whose chunks are all digested
  bool done_ = false;
};

}  // namespace updater

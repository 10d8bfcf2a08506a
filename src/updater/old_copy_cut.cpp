/*
 * Maps the chunks of an old file copy from digest to offset while a rebuild is already asking for
 * them. `start()` runs one finder, which appends to `chunks_` and publishes them in takes, and
 * several digesters, which claim takes, hash them and fill `by_digest_`. `settle()` waits on their
 * progress; `start_known()` fills the same map from an index without threads.
 */
#include "updater/old_copy_cut.hpp"

#include <algorithm>

#include "platform/process.hpp"

namespace updater {
namespace {

constexpr std::size_t kReadPiece = 1 << 20;

}  // namespace

core::Result<core::Sha256Digest> digest_of(std::span<const std::uint8_t> bytes) {
  ASSIGN_OR_RETURN(core::Sha256 hash, core::Sha256::create());
  RETURN_IF_ERROR(hash.update(bytes));
  return hash.finish();
}

// Uses the digest's leading bytes as the hash; SHA-256 output is evenly spread, so it needs no
// further mixing.
std::size_t OldCopyCut::DigestHash::operator()(const core::Sha256Digest& digest) const {
  std::size_t h = 0;
  for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | digest[i];
  return h;
}

void OldCopyCut::start() {
  auto file = folder_.open_read(name_);
  auto size = file ? file->size() : core::Result<std::uint64_t>(core::fail(""));
  // With `done_` set and nothing published, `over()` is true, so `settle()` answers at once
  // instead of waiting for threads that were not started.
  if (!size) {
    std::lock_guard lock(mutex_);
    done_ = true;
    return;
  }
  // Every chunk but the last is at least the minimum: the list never moves.
  const auto most = static_cast<std::size_t>(*size / chunking::kMinChunkBytes + 2);
  chunks_.reserve(most);
  takes_done_.assign(most / kChunksPerTake + 1, false);
  const unsigned threads = std::clamp(platform::usable_processors(), 2u, 8u);
  for (unsigned i = 1; i < threads; ++i) digesters_.emplace_back([this] { digest_found(); });
  finder_ = std::thread([this, file = std::move(*file)]() mutable { find_boundaries(file); });
}

void OldCopyCut::start_known(const chunking::ChunkIndex& index) {
  std::lock_guard lock(mutex_);
  by_digest_.reserve(index.chunks.size());
  for (const chunking::Chunk& chunk : index.chunks) by_digest_.emplace(chunk.sha256, chunk.offset);
  known_bytes_ = index.file_size;
  done_ = true;
}

std::optional<std::uint64_t> OldCopyCut::settle(const core::Sha256Digest& digest, std::uint64_t near) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (const auto found = by_digest_.find(digest); found != by_digest_.end()) return found->second;
    // With `near` at 100 MiB the answer is nothing once `known_bytes_` reaches 132 MiB, even while
    // the cut goes on. The map is searched first, so a match further on still counts.
    if (over() || known_bytes_ >= near + kLookAhead) return std::nullopt;
    digested_.wait(lock);
  }
}

void OldCopyCut::finish() {
  // The finder is joined first: its end sets `done_`, which lets the digesters leave their wait. A
  // second call, as from the destructor, finds no thread to join.
  if (finder_.joinable()) finder_.join();
  for (std::thread& thread : digesters_) thread.join();
  digesters_.clear();
}

void OldCopyCut::find_boundaries(platform::File& file) {
  chunking::ChunkCutter cutter;
  std::vector<std::uint8_t> buffer(kReadPiece);
  std::uint64_t start = 0, position = 0;
  for (;;) {
    auto n = file.read(buffer);
    if (!n || *n == 0) break;
    for (auto rest = std::span<const std::uint8_t>(buffer).first(*n); !rest.empty();) {
      const chunking::ChunkCutter::Scan scan = cutter.scan(rest);
      position += scan.consumed;
      rest = rest.subspan(scan.consumed);
      if (scan.cut) {
        add({start, static_cast<std::uint32_t>(position - start), {}});
        start = position;
      }
    }
  }
  if (position > start) add({start, static_cast<std::uint32_t>(position - start), {}});
  {
    std::lock_guard lock(mutex_);
    // The last take may be short: of 150 chunks `add()` has published 128, and the other 22 are
    // published only here.
    published_ = chunks_.size();
    done_ = true;
  }
  more_.notify_all();
  digested_.notify_all();
}

void OldCopyCut::add(const chunking::Chunk& chunk) {
  if (chunks_.size() == chunks_.capacity()) return;  // cannot happen: the list was sized for the file
  chunks_.push_back(chunk);
  if (chunks_.size() % kChunksPerTake != 0) return;
  {
    std::lock_guard lock(mutex_);
    // Digesters read `chunks_` without the lock, but only below a `published_` they saw under it,
    // so this must follow the append.
    published_ = chunks_.size();
  }
  more_.notify_one();
}

// Takes published chunks in turns and adds their digests to the map.
void OldCopyCut::digest_found() {
  auto file = folder_.open_read(name_);
  std::vector<std::uint8_t> buffer(chunking::kMaxChunkBytes);
  std::vector<std::pair<core::Sha256Digest, std::uint64_t>> digests;
  std::optional<std::size_t> finished;  // the take just digested
  for (;;) {
    std::size_t first = 0, end = 0;
    {
      std::unique_lock lock(mutex_);
      // The previous take's digests go in under the same lock that marks it done, so
      // `known_bytes_` does not pass a chunk whose digest is still to be added.
      for (const auto& [digest, offset] : digests) by_digest_.emplace(digest, offset);
      digests.clear();
      if (finished) take_done(*finished);
      more_.wait(lock, [&] { return taken_ < published_ || done_; });
      if (taken_ >= published_) return;
      first = taken_;
      end = std::min(first + kChunksPerTake, published_);
      taken_ = end;
      ++busy_;
      finished = first;
    }
    for (std::size_t i = first; i < end; ++i) {
      const auto piece = std::span(buffer).first(chunks_[i].length);
      auto n = file ? file->read_at(chunks_[i].offset, piece) : core::Result<std::size_t>(core::fail(""));
      if (!n || *n != piece.size()) continue;  // unreadable: a chunk the old copy has not got
      if (auto digest = digest_of(piece)) digests.emplace_back(*digest, chunks_[i].offset);
    }
  }
}

// The take that began at chunk `first` is digested: the chunks known in a
// row from the start of the old copy may reach further.
void OldCopyCut::take_done(std::size_t first) {
  // Needs `mutex_` held. Takes may end out of order: with takes 0 and 2 done only 64 chunks count
  // as known; when take 1 follows, all three count, and for 150 chunks `min` gives 150, not 192.
  --busy_;
  takes_done_[first / kChunksPerTake] = true;
  while (takes_in_a_row_ < takes_done_.size() && takes_done_[takes_in_a_row_] &&
         takes_in_a_row_ * kChunksPerTake < published_) {
    ++takes_in_a_row_;
  }
  const std::size_t known = std::min(takes_in_a_row_ * kChunksPerTake, published_);
  if (known > 0) known_bytes_ = chunks_[known - 1].offset + chunks_[known - 1].length;
  digested_.notify_all();
}

}  // namespace updater

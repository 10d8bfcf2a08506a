#include "updater/chunk_rebuild.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "net/byte_ranges.hpp"
#include "updater/hash_beside.hpp"
#include "updater/write_behind.hpp"

namespace updater {
namespace {

using chunking::Chunk;
using chunking::ChunkIndex;

constexpr std::size_t kReadPiece = 1 << 20;

struct DigestHash {
  std::size_t operator()(const core::Sha256Digest& digest) const {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | digest[i];
    return h;
  }
};
// Where each chunk digest of the old copy first stands in it.
using OldChunks = std::unordered_map<core::Sha256Digest, std::uint64_t, DigestHash>;

core::Result<core::Sha256Digest> digest_of(std::span<const std::uint8_t> bytes) {
  ASSIGN_OR_RETURN(core::Sha256 hash, core::Sha256::create());
  RETURN_IF_ERROR(hash.update(bytes));
  return hash.finish();
}

// The old copy cut into chunks as the publisher cut the new file, in the
// background: one thread finds the boundaries (quick, in one pass), the
// others compute the digests of the chunks found so far, and a rebuild asks
// for each chunk of the new file where it stands in the old copy while the
// cut still runs (old and new mostly line up, so the copy follows the cut).
// A copy that cannot be read gives what was found until then.
class OldCopyCut {
 public:
  OldCopyCut(platform::Directory& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~OldCopyCut() { finish(); }
  OldCopyCut(const OldCopyCut&) = delete;
  OldCopyCut& operator=(const OldCopyCut&) = delete;

  // Starts the cut; without an old copy there is nothing to find.
  void start() {
    auto file = folder_.open_read(name_);
    auto size = file ? file->size() : core::Result<std::uint64_t>(core::fail(""));
    if (!size) {
      std::lock_guard lock(mutex_);
      done_ = true;
      return;
    }
    // Every chunk but the last is at least the minimum: the list never moves.
    chunks_.reserve(static_cast<std::size_t>(*size / chunking::kMinChunkBytes + 2));
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 1; i < threads; ++i) digesters_.emplace_back([this] { digest_found(); });
    finder_ = std::thread([this, file = std::move(*file)]() mutable { find_boundaries(file); });
  }

  // Where a chunk of digest `digest` stands in the old copy; waits while the
  // cut may still find it. Nothing once the cut is over without it.
  std::optional<std::uint64_t> where(const core::Sha256Digest& digest) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (const auto found = by_digest_.find(digest); found != by_digest_.end()) return found->second;
      if (done_ && busy_ == 0 && taken_ >= published_) return std::nullopt;
      digested_.wait(lock);
    }
  }

  // Waits for the end of the cut.
  void finish() {
    if (finder_.joinable()) finder_.join();
    for (std::thread& thread : digesters_) thread.join();
    digesters_.clear();
  }

 private:
  static constexpr std::size_t kChunksPerTake = 64;

  void find_boundaries(platform::File& file) {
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
      published_ = chunks_.size();
      done_ = true;
    }
    more_.notify_all();
    digested_.notify_all();
  }

  void add(const Chunk& chunk) {
    if (chunks_.size() == chunks_.capacity()) return;  // cannot happen: the list was sized for the file
    chunks_.push_back(chunk);
    if (chunks_.size() % kChunksPerTake != 0) return;
    {
      std::lock_guard lock(mutex_);
      published_ = chunks_.size();
    }
    more_.notify_one();
  }

  // Takes published chunks in turns and adds their digests to the map.
  void digest_found() {
    auto file = folder_.open_read(name_);
    std::vector<std::uint8_t> buffer(chunking::kMaxChunkBytes);
    std::vector<std::pair<core::Sha256Digest, std::uint64_t>> digests;
    for (;;) {
      std::size_t first = 0, end = 0;
      {
        std::unique_lock lock(mutex_);
        for (const auto& [digest, offset] : digests) by_digest_.emplace(digest, offset);
        if (!digests.empty()) {
          --busy_;
          digested_.notify_all();
        }
        digests.clear();
        more_.wait(lock, [&] { return taken_ < published_ || done_; });
        if (taken_ >= published_) return;
        first = taken_;
        end = std::min(first + kChunksPerTake, published_);
        taken_ = end;
        ++busy_;
      }
      for (std::size_t i = first; i < end; ++i) {
        const auto piece = std::span(buffer).first(chunks_[i].length);
        auto n = file ? file->read_at(chunks_[i].offset, piece) : core::Result<std::size_t>(core::fail(""));
        auto digest = n && *n == piece.size() ? digest_of(piece) : core::fail(std::string("unreadable"));
        if (digest) digests.emplace_back(*digest, chunks_[i].offset);
      }
      if (digests.empty()) {  // nothing to add: the take is over all the same
        std::lock_guard lock(mutex_);
        --busy_;
        digested_.notify_all();
      }
    }
  }

  platform::Directory& folder_;
  const std::string name_;
  std::vector<Chunk> chunks_;  // appended by the finder only, never moved
  std::thread finder_;
  std::vector<std::thread> digesters_;
  std::mutex mutex_;
  std::condition_variable more_;      // chunks published, or the end
  std::condition_variable digested_;  // digests added, or the end
  OldChunks by_digest_;               // guarded by `mutex_`, as are the members below
  std::size_t published_ = 0;
  std::size_t taken_ = 0;
  unsigned busy_ = 0;  // takes being digested
  bool done_ = false;
};

// The new file as it is written: in order, hashed whole beside it.
class NewFile {
 public:
  NewFile(platform::File file, core::Sha256 whole, std::uint64_t written)
      : file_(std::move(file)), whole_(std::move(whole)), written_(written), write_behind_(written) {}

  core::Status append(std::span<const std::uint8_t> bytes) {
    RETURN_IF_ERROR(file_.write_all(bytes));
    whole_.add(bytes);
    written_ += bytes.size();
    write_behind_.wrote(file_, written_);
    return {};
  }
  // The same for a buffer of the caller's, handed to the hash without a copy;
  // `bytes` holds a spare buffer afterwards.
  core::Status append_owned(std::vector<std::uint8_t>& bytes) {
    RETURN_IF_ERROR(file_.write_all(bytes));
    written_ += bytes.size();
    write_behind_.wrote(file_, written_);
    whole_.add_owned(bytes);
    return {};
  }
  std::uint64_t written() const { return written_; }
  // The digest of everything written; the file stays open.
  core::Result<std::string> finish() {
    ASSIGN_OR_RETURN(core::Sha256Digest digest, whole_.finish());
    return core::hex_encode(digest);
  }
  platform::File take_file() { return std::move(file_); }

 private:
  platform::File file_;
  HashBeside whole_;
  std::uint64_t written_;
  WriteBehind write_behind_;
};

// Opens the new file to go on with: the whole chunks an earlier round left
// in it that still match are kept (and hashed), anything after them is cut
// off. Gives the number of chunks kept.
core::Result<std::size_t> open_new_file(const RebuildRequest& request, std::optional<NewFile>& out) {
  const ChunkIndex& index = *request.index;
  platform::Directory& folder = *request.folder;
  ASSIGN_OR_RETURN(core::Sha256 whole, core::Sha256::create());
  std::uint64_t size = 0;
  std::size_t kept = 0;
  {
    auto earlier = folder.open_read(request.temp_name);
    if (!earlier) {
      ASSIGN_OR_RETURN(platform::File created, folder.create_new(request.temp_name));
      out.emplace(std::move(created), std::move(whole), 0);
      return std::size_t{0};
    }
    ASSIGN_OR_RETURN(size, earlier->size());
    std::vector<std::uint8_t> buffer(chunking::kMaxChunkBytes);
    while (kept < index.chunks.size() && index.chunks[kept].offset + index.chunks[kept].length <= size) {
      const auto piece = std::span(buffer).first(index.chunks[kept].length);
      ASSIGN_OR_RETURN(std::size_t n, earlier->read_full(piece));
      if (n != piece.size()) break;
      ASSIGN_OR_RETURN(core::Sha256Digest digest, digest_of(piece));
      if (digest != index.chunks[kept].sha256) break;
      RETURN_IF_ERROR(whole.update(piece));
      ++kept;
    }
  }  // closed before it is cut: Windows cuts no file that is open without sharing
  const std::uint64_t keep = kept < index.chunks.size() ? index.chunks[kept].offset : index.file_size;
  if (size > keep) RETURN_IF_ERROR(folder.truncate(request.temp_name, keep));
  ASSIGN_OR_RETURN(platform::File appending, folder.open_append(request.temp_name));
  out.emplace(std::move(appending), std::move(whole), keep);
  return kept;
}

// Runs of chunks to fetch, in file order: ranges of adjacent missing chunks.
struct Batch {
  std::vector<net::ByteRange> ranges;
  std::uint64_t bytes = 0;
};

std::vector<Batch> batches_of(const ChunkIndex& index, const std::vector<bool>& missing, std::size_t first) {
  std::vector<Batch> batches;
  std::vector<net::ByteRange> ranges;
  for (std::size_t i = first; i < index.chunks.size(); ++i) {
    if (!missing[i]) continue;
    const Chunk& chunk = index.chunks[i];
    if (!ranges.empty() && ranges.back().end() == chunk.offset) {
      ranges.back().length += chunk.length;
    } else {
      ranges.push_back({chunk.offset, chunk.length});
    }
  }
  for (const net::ByteRange& range : ranges) {
    if (batches.empty() || batches.back().ranges.size() >= kRangesPerRequest ||
        batches.back().bytes + range.length > kBytesPerRequest) {
      batches.emplace_back();
    }
    batches.back().ranges.push_back(range);
    batches.back().bytes += range.length;
  }
  return batches;
}

// One rebuild under way: writes the new file chunk by chunk in order,
// copying what the old copy has and taking the rest from range answers.
class Rebuild {
 public:
  Rebuild(const RebuildRequest& request, const RebuildHooks& hooks, NewFile& out, std::size_t next,
          OldCopyCut& old_chunks, std::optional<platform::File> old_copy)
      : request_(request), hooks_(hooks), index_(*request.index), out_(out), next_(next),
        old_chunks_(old_chunks), old_copy_(std::move(old_copy)) {}

  // While the old copy is being cut: copies the chunks of the new file that
  // it has, in order, up to the first one it has not (or the end).
  core::Status copy_found() {
    while (next_ < index_.chunks.size()) {
      std::size_t end = next_;
      std::uint64_t bytes = 0;
      while (end < index_.chunks.size() && bytes < kReadPiece && old_chunks_.where(index_.chunks[end].sha256)) {
        bytes += index_.chunks[end].length;
        ++end;
      }
      if (end == next_) return {};  // the old copy has not got the next chunk
      RETURN_IF_ERROR(copy_until(end));
    }
    return {};
  }
  std::size_t next() const { return next_; }

  // Copies the chunks before chunk `end` from the old copy, a run of chunks
  // that stand together there at a time.
  core::Status copy_until(std::size_t end) {
    while (next_ < end) {
      if (!old_copy_) return core::fail(std::string("chunk rebuild: a chunk was neither kept nor fetched"));
      ASSIGN_OR_RETURN(std::uint64_t from, old_offset(next_));
      std::uint64_t length = index_.chunks[next_].length;
      std::size_t after = next_ + 1;
      while (after < end && length + index_.chunks[after].length <= kReadPiece) {
        auto at = old_offset(after);
        if (!at || *at != from + length) break;
        length += index_.chunks[after].length;
        ++after;
      }
      copy_buffer_.resize(static_cast<std::size_t>(length));
      ASSIGN_OR_RETURN(std::size_t n, old_copy_->read_at(from, copy_buffer_));
      if (n != copy_buffer_.size()) return core::fail(std::string("chunk rebuild: the old copy became shorter"));
      RETURN_IF_ERROR(out_.append_owned(copy_buffer_));
      reused_ += length;
      next_ = after;
    }
    return {};
  }

  // Fetches one batch of ranges; each chunk is checked when it is whole.
  core::Status fetch(const Batch& batch) {
    const std::uint64_t span = batch.ranges.back().end() - batch.ranges.front().offset;
    std::size_t range = 0;
    std::uint64_t expected = batch.ranges.front().offset;
    std::vector<std::uint8_t> chunk_bytes;
    net::RangeSink ranges(index_.file_size, span, [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> core::Status {
      RETURN_IF_ERROR(hooks_.fetched ? hooks_.fetched(bytes.size()) : core::Status{});
      fetched_ += bytes.size();
      // A server may join ranges: bytes before the next one asked for are dropped.
      if (offset < expected) {
        const std::uint64_t drop = std::min<std::uint64_t>(expected - offset, bytes.size());
        bytes = bytes.subspan(static_cast<std::size_t>(drop));
        offset += drop;
      }
      if (!bytes.empty() && offset != expected) return core::fail(std::string("chunk rebuild: a range answer left out bytes"));
      while (!bytes.empty() && range < batch.ranges.size()) {
        if (chunk_bytes.empty()) RETURN_IF_ERROR(copy_until(chunk_at(expected)));
        const Chunk& chunk = index_.chunks[next_];
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.length - chunk_bytes.size(), bytes.size()));
        chunk_bytes.insert(chunk_bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        expected += take;
        if (chunk_bytes.size() < chunk.length) continue;
        ASSIGN_OR_RETURN(core::Sha256Digest digest, digest_of(chunk_bytes));
        if (digest != chunk.sha256) return core::fail(std::string("chunk rebuild: a fetched chunk does not match its digest"));
        RETURN_IF_ERROR(out_.append(chunk_bytes));
        chunk_bytes.clear();
        ++next_;
        if (expected == batch.ranges[range].end() && ++range < batch.ranges.size()) expected = batch.ranges[range].offset;
      }
      return {};
    });
    Watched watched(ranges, hooks_);
    RETURN_IF_ERROR(request_.client->get(request_.blob_url, net::Header{"Range", net::range_header(batch.ranges)}, watched));
    RETURN_IF_ERROR(ranges.finish());
    if (range != batch.ranges.size()) return core::fail(std::string("chunk rebuild: a range answer ended early"));
    return {};
  }

  std::uint64_t reused_bytes() const { return reused_; }
  std::uint64_t fetched_bytes() const { return fetched_; }

 private:
  // The range sink with the caller's cancel check while a request waits.
  class Watched final : public net::BodySink {
   public:
    Watched(net::RangeSink& sink, const RebuildHooks& hooks) : sink_(sink), hooks_(hooks) {}
    core::Status on_head(const net::ResponseHead& head) override { return sink_.on_head(head); }
    core::Status on_data(std::span<const std::uint8_t> bytes) override { return sink_.on_data(bytes); }
    core::Status keep_going() override { return hooks_.keep_going ? hooks_.keep_going() : core::Status{}; }

   private:
    net::RangeSink& sink_;
    const RebuildHooks& hooks_;
  };

  // Where chunk `i` of the new file stands in the old copy.
  core::Result<std::uint64_t> old_offset(std::size_t i) const {
    const std::optional<std::uint64_t> found = old_chunks_.where(index_.chunks[i].sha256);
    if (!found) return core::fail(std::string("chunk rebuild: a chunk was neither kept nor fetched"));
    return *found;
  }

  // The chunk that begins at `offset` (an offset where a fetched chunk begins).
  std::size_t chunk_at(std::uint64_t offset) const {
    const auto found = std::lower_bound(index_.chunks.begin(), index_.chunks.end(), offset,
                                        [](const Chunk& chunk, std::uint64_t at) { return chunk.offset < at; });
    return static_cast<std::size_t>(found - index_.chunks.begin());
  }

  const RebuildRequest& request_;
  const RebuildHooks& hooks_;
  const ChunkIndex& index_;
  NewFile& out_;
  std::size_t next_;  // the chunk the new file goes on with
  OldCopyCut& old_chunks_;
  std::optional<platform::File> old_copy_;
  std::vector<std::uint8_t> copy_buffer_;
  std::uint64_t reused_ = 0;   // bytes copied from the old copy
  std::uint64_t fetched_ = 0;  // bytes taken from the network
};

}  // namespace

core::Result<chunking::ChunkIndex> fetch_chunk_index(const net::HttpClient& client, const std::string& url,
                                                     std::string_view sha256, std::uint64_t file_size) {
  // No chunk but the last is shorter than the minimum.
  const std::uint64_t most = chunking::kChunkIndexHeaderBytes +
                             chunking::kChunkIndexRecordBytes * (file_size / chunking::kMinChunkBytes + 1);
  ASSIGN_OR_RETURN(std::string body, client.get_body(url, std::nullopt, most + 1));
  if (body.size() > most) return core::fail(std::string("chunk index: longer than an index of this file can be"));
  ASSIGN_OR_RETURN(std::string digest, core::sha256_hex(core::as_bytes(body)));
  if (!core::equal_ignoring_ascii_case(digest, sha256)) return core::fail(std::string("chunk index: does not match its digest"));
  ASSIGN_OR_RETURN(chunking::ChunkIndex index, chunking::decode_chunk_index(core::as_bytes(body)));
  if (index.file_size != file_size) return core::fail(std::string("chunk index: made for a file of another size"));
  return index;
}

core::Result<RebuildOutcome> rebuild_from_chunks(const RebuildRequest& request, const RebuildHooks& hooks) {
  const ChunkIndex& index = *request.index;
  std::optional<NewFile> out;
  ASSIGN_OR_RETURN(std::size_t kept, open_new_file(request, out));
  OldCopyCut old_chunks(*request.folder, request.old_name);
  old_chunks.start();
  std::optional<platform::File> old_copy;
  if (auto opened = request.folder->open_read(request.old_name)) old_copy.emplace(std::move(*opened));
  const std::uint64_t kept_bytes = out->written();
  Rebuild rebuild(request, hooks, *out, kept, old_chunks, std::move(old_copy));
  // The copy follows the cut as far as the old copy has the new file's chunks.
  RETURN_IF_ERROR(rebuild.copy_found());
  old_chunks.finish();
  std::vector<bool> missing(index.chunks.size(), false);
  std::uint64_t reuse = 0, fetch = 0;
  for (std::size_t i = rebuild.next(); i < index.chunks.size(); ++i) {
    missing[i] = !old_chunks.where(index.chunks[i].sha256);
    (missing[i] ? fetch : reuse) += index.chunks[i].length;
  }
  if (hooks.planned) hooks.planned(out->written() + reuse, fetch);
  for (const Batch& batch : batches_of(index, missing, rebuild.next())) RETURN_IF_ERROR(rebuild.fetch(batch));
  RETURN_IF_ERROR(rebuild.copy_until(index.chunks.size()));
  RebuildOutcome outcome;
  outcome.reused_bytes = rebuild.reused_bytes() + kept_bytes;
  outcome.fetched_bytes = rebuild.fetched_bytes();
  if (out->written() != index.file_size) return core::fail(std::string("chunk rebuild: the new file has the wrong size"));
  ASSIGN_OR_RETURN(std::string digest, out->finish());
  if (!core::equal_ignoring_ascii_case(digest, request.sha256)) {
    return core::fail(std::string("chunk rebuild: the new file does not match its digest"));
  }
  outcome.file.emplace(out->take_file());
  return outcome;
}

}  // namespace updater

#include "updater/chunk_rebuild.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "updater/chunk_fetch.hpp"
#include "updater/hash_beside.hpp"
#include "updater/old_copy_cut.hpp"
#include "updater/write_behind.hpp"

namespace updater {
namespace {

using chunking::Chunk;
using chunking::ChunkIndex;

constexpr std::size_t kReadPiece = 1 << 20;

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

// One rebuild under way, on three threads:
// - the planner decides, chunk by chunk in order, whether the new file's
//   chunk comes from the old copy or from the network, as fast as the old
//   copy's cut settles it;
// - the fetcher asks for the chunks to fetch, a batch of ranges at a time,
//   once the writer comes near the batch (or the batch is full, or the plan
//   complete), and checks each chunk as it arrives;
// - the writer (the caller's thread) writes the new file in order, copying
//   from the old copy what it has and taking the fetched chunks.
// So the copy, the cut, the fetch and the whole-file hash run together.
class Rebuild {
 public:
  Rebuild(const RebuildRequest& request, const RebuildHooks& hooks, NewFile& out, std::size_t first,
          OldCopyCut& cut, std::optional<platform::File> old_copy)
      : request_(request), hooks_(hooks), index_(*request.index), out_(out), first_(first),
        kept_bytes_(out.written()), cut_(cut), old_copy_(std::move(old_copy)), from_(index_.chunks.size()),
        decided_(first) {}
  ~Rebuild() { stop(); }
  Rebuild(const Rebuild&) = delete;
  Rebuild& operator=(const Rebuild&) = delete;

  void start() {
    planner_ = std::thread([this] { plan(); });
    fetcher_ = std::thread([this] { fetch_all(); });
  }

  // Writes every chunk from the first on; fails as the first of the three fails.
  core::Status write() {
    for (std::size_t i = first_; i < index_.chunks.size();) {
      if (hooks_.keep_going) RETURN_IF_ERROR(hooks_.keep_going());
      std::size_t decided = 0;
      {
        std::unique_lock lock(mutex_);
        writer_at_ = index_.chunks[i].offset;
        changed_.notify_all();
        changed_.wait(lock, [&] { return decided_ > i || fetch_failed(); });
        if (fetch_failed()) return fetch_status_;
        decided = decided_;
      }
      if (from_[i]) {
        RETURN_IF_ERROR(copy_run(i, decided));
      } else {
        RETURN_IF_ERROR(take_fetched(i++));
      }
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return fetch_over_; });
    return fetch_status_;
  }

  std::uint64_t reused_bytes() const { return reused_; }
  // Once write() is over.
  std::uint64_t fetched_bytes() const { return fetched_; }

 private:
  // While the writer is this near a chunk to fetch, the fetcher asks for it.
  static constexpr std::uint64_t kLead = 32ULL << 20;
  // Fetched chunks the writer has not taken yet: about two requests.
  static constexpr std::uint64_t kMostHeld = 2 * kBytesPerRequest;

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (fetcher_.joinable()) fetcher_.join();
    if (planner_.joinable()) planner_.join();
  }

  bool fetch_failed() const { return fetch_over_ && !fetch_status_; }

  // The planner. A chunk that is not in the old copy so far is looked for
  // until the cut has passed where it would stand: near the place of the
  // last chunk found, moved as the old copy is moved against the new file.
  void plan() {
    std::int64_t shift = 0;  // the old copy's offset less the new file's, at the last chunk found
    std::uint64_t reuse = 0, fetch = 0;
    for (std::size_t i = first_; i < index_.chunks.size(); ++i) {
      if (stop_) return;
      const Chunk& chunk = index_.chunks[i];
      const std::int64_t near = static_cast<std::int64_t>(chunk.offset) + shift;
      const std::optional<std::uint64_t> from = cut_.settle(chunk.sha256, static_cast<std::uint64_t>(std::max<std::int64_t>(near, 0)));
      if (from) shift = static_cast<std::int64_t>(*from) - static_cast<std::int64_t>(chunk.offset);
      (from ? reuse : fetch) += chunk.length;
      std::lock_guard lock(mutex_);
      from_[i] = from;
      decided_ = i + 1;
      changed_.notify_all();
    }
    // At once, not after the fetch under way: until then the caller counts
    // the whole file as still to fetch.
    if (hooks_.planned) hooks_.planned(kept_bytes_ + reuse, fetch);
  }

  // The fetcher: gathers the chunks to fetch as they are decided and asks
  // for them.
  void fetch_all() {
    std::size_t next = first_;  // the first chunk not gathered yet
    ChunkBatch batch;
    std::unique_lock lock(mutex_);
    while (!stop_) {
      for (; next < decided_; ++next) {
        if (!from_[next] && !batch.add(index_.chunks[next])) break;
      }
      const bool complete = decided_ == index_.chunks.size();
      const bool all_gathered = complete && next == index_.chunks.size();
      if (batch.empty() && all_gathered) break;
      const bool due = !batch.empty() &&
                       (next < decided_ || all_gathered || writer_at_ + kLead >= batch.ranges.front().offset);
      const bool room = held_ == 0 || held_ + batch.bytes <= kMostHeld;
      if (!due || !room) {
        changed_.wait(lock);
        continue;
      }
      lock.unlock();
      core::Status fetched = fetch(batch);
      lock.lock();
      if (!fetched) {
        fetch_status_ = std::move(fetched);
        break;
      }
      batch = {};
    }
    fetch_over_ = true;
    changed_.notify_all();
  }

  // Fetches one batch; each chunk is checked when it is whole and handed to
  // the writer.
  core::Status fetch(const ChunkBatch& batch) {
    ChunkFetch fetch{request_.client, request_.blob_url, &index_};
    fetch.fetched = [this](std::size_t bytes) -> core::Status {
      if (stop_) return core::fail(std::string("chunk rebuild: stopped"));
      RETURN_IF_ERROR(hooks_.fetched ? hooks_.fetched(bytes) : core::Status{});
      fetched_ += bytes;
      return {};
    };
    fetch.keep_going = [this]() -> core::Status {
      if (stop_) return core::fail(std::string("chunk rebuild: stopped"));
      return hooks_.keep_going ? hooks_.keep_going() : core::Status{};
    };
    fetch.arrived = [this](std::size_t chunk, std::vector<std::uint8_t> bytes) { hand_over(chunk, std::move(bytes)); };
    return fetch_chunks(fetch, batch);
  }

  void hand_over(std::size_t chunk, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    held_ += bytes.size();
    arrived_.emplace(chunk, std::move(bytes));
    changed_.notify_all();
  }

  // The writer: takes fetched chunk `i` once it is there.
  core::Status take_fetched(std::size_t i) {
    std::vector<std::uint8_t> bytes;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return arrived_.contains(i) || fetch_over_; });
      const auto found = arrived_.find(i);
      if (found == arrived_.end()) {
        if (!fetch_status_) return fetch_status_;
        return core::fail(std::string("chunk rebuild: a chunk was neither kept nor fetched"));
      }
      bytes = std::move(found->second);
      arrived_.erase(found);
      held_ -= bytes.size();
      changed_.notify_all();
    }
    return out_.append_owned(bytes);
  }

  // The writer: copies chunks from `i` on that the plan (decided before
  // chunk `decided`) takes from the old copy, one run that stands together
  // there, up to a read piece.
  core::Status copy_run(std::size_t& i, std::size_t decided) {
    if (!old_copy_) return core::fail(std::string("chunk rebuild: a chunk was neither kept nor fetched"));
    const std::uint64_t from = *from_[i];
    std::uint64_t length = index_.chunks[i].length;
    std::size_t after = i + 1;
    while (after < decided && from_[after] && *from_[after] == from + length &&
           length + index_.chunks[after].length <= kReadPiece) {
      length += index_.chunks[after].length;
      ++after;
    }
    copy_buffer_.resize(static_cast<std::size_t>(length));
    ASSIGN_OR_RETURN(std::size_t n, old_copy_->read_at(from, copy_buffer_));
    if (n != copy_buffer_.size()) return core::fail(std::string("chunk rebuild: the old copy became shorter"));
    RETURN_IF_ERROR(out_.append_owned(copy_buffer_));
    reused_ += length;
    i = after;
    return {};
  }

  const RebuildRequest& request_;
  const RebuildHooks& hooks_;
  const ChunkIndex& index_;
  NewFile& out_;
  const std::size_t first_;         // the chunk the new file goes on with
  const std::uint64_t kept_bytes_;  // kept from an earlier round
  OldCopyCut& cut_;
  std::optional<platform::File> old_copy_;
  std::vector<std::uint8_t> copy_buffer_;  // the writer's
  std::uint64_t reused_ = 0;               // the writer's: bytes copied from the old copy
  std::uint64_t fetched_ = 0;              // the fetcher's: bytes taken from the network

  std::mutex mutex_;
  std::condition_variable changed_;  // any of the members below
  // Where each chunk comes from: an offset in the old copy, or the network.
  // Set by the planner before `decided_` passes it, never changed after.
  std::vector<std::optional<std::uint64_t>> from_;
  std::size_t decided_;  // guarded by `mutex_`, as are the members below
  std::map<std::size_t, std::vector<std::uint8_t>> arrived_;  // fetched, not yet written
  std::uint64_t held_ = 0;                                     // the bytes in `arrived_`
  std::uint64_t writer_at_ = 0;                                // where the writer is in the new file
  bool fetch_over_ = false;
  core::Status fetch_status_;
  std::atomic<bool> stop_ = false;
  std::thread planner_;  // last: they start once the rest is there
  std::thread fetcher_;
};
}  // namespace

core::Result<RebuildOutcome> rebuild_from_chunks(const RebuildRequest& request, const RebuildHooks& hooks) {
  const ChunkIndex& index = *request.index;
  std::optional<NewFile> out;
  ASSIGN_OR_RETURN(std::size_t kept, open_new_file(request, out));
  std::uint64_t reused = 0, fetched = 0;
  OldCopyCut old_chunks(*request.folder, request.old_name);
  if (request.old_index != nullptr) {
    old_chunks.start_known(*request.old_index);
  } else {
    old_chunks.start();
  }
  std::optional<platform::File> old_copy;
  if (auto opened = request.folder->open_read(request.old_name)) old_copy.emplace(std::move(*opened));
  const std::uint64_t kept_bytes = out->written();
  {
    Rebuild rebuild(request, hooks, *out, kept, old_chunks, std::move(old_copy));
    rebuild.start();
    RETURN_IF_ERROR(rebuild.write());
    reused = rebuild.reused_bytes();
    fetched = rebuild.fetched_bytes();
  }
  RebuildOutcome outcome;
  outcome.reused_bytes = reused + kept_bytes;
  outcome.fetched_bytes = fetched;
  if (out->written() != index.file_size) return core::fail(std::string("chunk rebuild: the new file has the wrong size"));
  ASSIGN_OR_RETURN(std::string digest, out->finish());
  if (!core::equal_ignoring_ascii_case(digest, request.sha256)) {
    return core::fail(std::string(kRebuiltFileMismatch));
  }
  outcome.file.emplace(out->take_file());
  return outcome;
}

}  // namespace updater

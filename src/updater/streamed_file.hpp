#pragma once
// One entry's transfer into its temporary file beside the destination:
// written as it arrives, hashed while it streams, continued by a range request
// after a cut, and handed on verified and open, not yet flushed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sha256.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "updater/completed_bytes.hpp"
#include "updater/manifest.hpp"
#include "updater/origin_cursor.hpp"
#include "updater/updater_state.hpp"
#include "updater/write_behind.hpp"

namespace updater {

inline constexpr std::size_t kDownloadChunkBytes = 256 * 1024;
inline constexpr int kDownloadAttempts = 3;

// The spare write buffers of a phase's threads: a fresh 256 KiB buffer for
// every file of a few kilobytes had its memory mapped in again for each one.
// Any thread.
class BufferPool {
 public:
  // A buffer with room for kDownloadChunkBytes, empty.
  std::vector<std::uint8_t> take();
  void give_back(std::vector<std::uint8_t> bytes);

 private:
  static constexpr std::size_t kMaxSpares = 16;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

// A pool's buffer for as long as this lives.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(BufferPool& pool) : pool_(pool), bytes_(pool.take()) {}
  ~ChunkBuffer() { pool_.give_back(std::move(bytes_)); }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  BufferPool& pool_;
  std::vector<std::uint8_t> bytes_;
};

// Writes a file's bytes as they come, hashing them, in pieces of up to
// kDownloadChunkBytes, and lets the disk start on them early. One thread.
class StreamedFile {
 public:
  explicit StreamedFile(BufferPool& buffers) : lease_(buffers) {}

  // Starts a new, empty file `name` in `folder`; whatever an earlier attempt
  // left under that name is replaced.
  core::Status create(platform::Directory& folder, const std::string& name);
  // Goes on with an existing file of `size` bytes whose hash `hash` already
  // holds.
  core::Status append(platform::Directory& folder, const std::string& name, core::Sha256 hash, std::uint64_t size);
  bool is_open() const { return file_.has_value(); }
  core::Status add(std::span<const std::uint8_t> bytes);
  // Hands what is gathered to the file.
  core::Status flush_buffer();
  // The lower-case hex digest of everything added; the buffer is written.
  core::Result<std::string> finish();
  std::optional<platform::File> take_file() { return std::exchange(file_, std::nullopt); }
  void close_quietly() { file_.reset(); }

 private:
  std::optional<platform::File> file_;
  std::optional<core::Sha256> hash_;
  ChunkBuffer lease_;
  std::vector<std::uint8_t>& buffer_ = lease_.bytes();
  std::uint64_t written_ = 0;         // bytes handed to the file
  WriteBehind write_behind_;          // the disk starts writing it while it still arrives
};

// Where a file of one entry is being written: its destination, the folder
// handle the temporary file lives in, and that file's name.
struct Target {
  const Entry& entry;
  std::filesystem::path destination;
  std::shared_ptr<platform::Directory> folder;
  std::string temp_name;
  // Whether the temporary file may hold a part of the file from an earlier
  // attempt or round; else nobody looks for it.
  bool may_have_partial = false;
};

// A verified temporary file on its way to be flushed and renamed into place.
struct VerifiedFile {
  const Entry* entry = nullptr;
  std::filesystem::path destination;
  std::shared_ptr<platform::Directory> folder;  // where the temporary file was made
  std::string temp_name;
  std::optional<platform::File> file;  // open for writing, not yet flushed
  std::string digest;                  // lower-case hex
  ByteLease bytes;                     // kept once the file is in place
};

// What a transfer needs of its phase. `report` is told the entry, its
// destination, the bytes of it done and the operation ("downloading",
// "verified"); it runs on the transfer's thread.
struct TransferContext {
  Updater& updater;
  BufferPool& buffers;
  std::uint64_t worker_rate = 0;  // bytes per second, 0 = no limit
  std::function<void(const Entry&, const std::filesystem::path&, std::uint64_t, const char*)> report;
};

// The pace of one transfer: waits while the job is paused, and keeps the
// transfer's average rate at or below the worker's share of the rate limit,
// sleeping in slices short enough for pause and cancel. Paused time is no
// transfer time: the rate target moves by it, so that a resumed transfer
// does not catch up in a burst. One thread.
class TransferPace {
 public:
  explicit TransferPace(const TransferContext& context) : context_(context) { restart(); }
  // A new attempt: its clock and byte count start again.
  void restart();
  // Waits while the job is paused; fails once it is cancelled.
  core::Status gate();
  // Counts `bytes` more of the attempt and waits as long as the rate asks.
  core::Status took(std::uint64_t bytes);

 private:
  using Clock = std::chrono::steady_clock;
  const TransferContext& context_;
  Clock::time_point started_;
  std::uint64_t bytes_ = 0;
};

// Waits 300 ms times `attempt` between attempts; false as soon as the job is
// cancelled.
bool wait_before_retry(const Updater& updater, int attempt);

// Downloads `target`'s entry, its blob taken from the origins of `origins`
// in turn, counting the bytes written in `lease` (which holds those of a
// partial file `target` may have kept). A failure the origin is to blame for
// sends the next attempt to the next origin at once; on the same origin an
// item gets up to kDownloadAttempts attempts with short waits between them.
// An attempt continues the temporary file of an earlier one (the blob is the
// same on every origin) when the server answers the range request for its
// rest; else it starts over and gives the earlier bytes back. On failure
// `kept_partial` says whether the temporary file stays to be continued later
// (a cut by the network with bytes on the disk; `lease` still holds them);
// otherwise it is removed and `lease` gave everything back. Blocks; pause and
// cancel reach every chunk, a rate-limit sleep and a stalled server.
core::Result<VerifiedFile> transfer_entry(const TransferContext& context, const net::HttpClient& client,
                                          OriginCursor& origins, Target& target, ByteLease& lease,
                                          bool& kept_partial);

// Makes a verified copy of `source` (a verified temporary file of the same
// digest) for `target`'s entry, as if it had been downloaded. A failed copy
// leaves no temporary file and gives its bytes back.
core::Result<VerifiedFile> copy_verified(const TransferContext& context, const VerifiedFile& source, Target& target,
                                         ByteLease lease);

}  // namespace updater

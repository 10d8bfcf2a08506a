#pragma once
// One round of the download phase: worker threads take the pending entries,
// transfer each into its verified temporary file (streamed_file.hpp) and hand
// it to the placer (placer.hpp). What lives across rounds, the partial files
// and the counts, is the download session's (download_session.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "updater/completed_bytes.hpp"
#include "updater/file_cache.hpp"
#include "updater/manifest.hpp"
#include "updater/origin_pool.hpp"
#include "updater/placer.hpp"
#include "updater/temporary_files.hpp"
#include "updater/updater_state.hpp"

namespace updater {

struct DownloadJob {
  Updater& updater;
  const net::HttpClient& client;
  std::string release_origin;
  std::filesystem::path install_dir;
  std::vector<Entry> pending;  // manifest order
  unsigned concurrency = 4;    // clamped to 1..16
  std::uint64_t rate_limit = 0;  // bytes per second over all workers, 0 = none
  UpdateProgress downloading;    // the phase's stage record
  // The digest cache the records of placed files go into; it is saved after
  // every round and, while files are placed, after `checkpoint_bytes` more
  // bytes were placed or `checkpoint_interval` has passed, so that a killed
  // run keeps its work. Null: no records are kept and nothing is saved.
  Cache* cache = nullptr;
  std::chrono::milliseconds checkpoint_interval{30000};
  std::uint64_t checkpoint_bytes = std::uint64_t{1} << 30;
  // Killed runs' copies of pending large files in the making: the session
  // takes them over as partial files, which the rebuilds go on from.
  std::vector<Leftover> leftovers;
  // Called with a file's manifest path once it has failed for good, on the
  // thread that gave it up (other files may still be under way). Empty: none.
  std::function<void(const std::string& path)> file_failed;
  // The origins blobs, chunk indexes and ranges come from, in order, with
  // their strikes; shared by the job's rounds. Null: `release_origin` alone.
  OriginPool* origins = nullptr;
  // The old copies the digest cache vouches for and the indexes kept for
  // them, for the rebuilds. Null: every old copy is cut.
  const OldCopies* old_copies = nullptr;
};

struct DownloadOutcome {
  PlacedRecords placed;              // of this round
  std::optional<std::string> error;  // the text of a finally failed file
  std::uint64_t completed_files = 0;  // of the phase so far
  // With `error`: the manifest path of that file, and the local path the
  // failure is about (its destination, or the part of it that is a link).
  std::string error_file;
  std::filesystem::path error_path;
};

// Number of workers for a concurrency setting and a pending count: the
// setting clamped to 1..16, at most one per pending entry, at least one.
unsigned worker_count(unsigned concurrency, std::size_t pending);
// Bytes per second for each worker: 0 for no limit, else the limit shared out
// evenly and at least 1.
std::uint64_t per_worker_rate(std::uint64_t rate_limit, unsigned workers);

// Temporary files of transfers cut off by the network, kept so that a later
// round continues them, each with the lease of its bytes. Any thread.
class PartialFiles {
 public:
  // Keeps the partial file at `path`, its bytes held by `lease`.
  void keep(const std::filesystem::path& path, ByteLease lease);
  // Takes the partial file at `path` out (its lease), if one is kept.
  std::optional<ByteLease> take(const std::filesystem::path& path);
  // Removes every kept file and gives its bytes back.
  void drop_all();
  // No file is kept (a look without the lock).
  bool empty() const { return count_.load() == 0; }

 private:
  struct Kept {
    std::filesystem::path path;
    ByteLease lease;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;  // by the path as UTF-8
  std::atomic<std::size_t> count_{0};           // kept_.size()
};

// What a round works with that outlives it.
struct RoundState {
  CompletedBytes& completed_bytes;
  std::atomic<std::uint64_t>& completed_files;
  // The time written into every temporary name of the phase (nanoseconds
  // since 1970), the same in every round, so that a round finds the partial
  // files an earlier one kept.
  std::uint64_t temporary_stamp_ns = 0;
  PartialFiles& partials;
  // The bytes rebuilt files do not fetch, and the files that fell back.
  RebuildLedger& rebuilds;
  // The install folder, opened before the phase made any file: batches are
  // flushed through it. Null: every file is flushed on its own.
  const platform::Directory* flush_anchor = nullptr;
  // See PlacerSettings::checkpoint. Empty: none.
  std::function<void(const PlacedRecords& placed)> checkpoint;
};

// Runs the workers over `pending` and waits for all of them. Entries that
// share a digest are downloaded once; the others are copied from the
// verified download, each copy verified and placed like a download. Once a
// file finally fails no worker takes another entry; files already under way
// are finished and kept. Blocks; call it on the job's thread.
DownloadOutcome download_round(const DownloadJob& job, const std::vector<Entry>& pending, RoundState& state);

}  // namespace updater

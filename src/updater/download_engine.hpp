#pragma once
// Brings the pending entries into place: downloads each by its digest,
// verifies size and digest while streaming into a temporary file beside the
// destination, and renames the complete, verified file over the destination.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.hpp"
#include "updater/file_cache.hpp"
#include "updater/manifest.hpp"
#include "updater/updater_state.hpp"

namespace updater {

inline constexpr std::size_t kDownloadChunkBytes = 256 * 1024;
inline constexpr int kDownloadAttempts = 3;

struct DownloadJob {
  Updater& updater;
  const net::HttpClient& client;
  std::string release_origin;
  std::filesystem::path install_dir;
  std::vector<Entry> pending;  // manifest order
  unsigned concurrency = 4;    // clamped to 1..16
  std::uint64_t rate_limit = 0;  // bytes per second over all workers, 0 = none
  UpdateProgress downloading;    // the phase's stage record
};

struct DownloadOutcome {
  std::vector<std::pair<std::string, CacheEntry>> placed;  // manifest path -> new record
  std::optional<std::string> error;                        // the text of a finally failed file
  std::uint64_t completed_files = 0;
};

// Number of workers for a concurrency setting and a pending count: the
// setting clamped to 1..16, at most one per pending entry, at least one.
unsigned worker_count(unsigned concurrency, std::size_t pending);
// Bytes per second for each worker: 0 for no limit, else the limit shared out
// evenly and at least 1.
std::uint64_t per_worker_rate(std::uint64_t rate_limit, unsigned workers);

// Runs the workers and waits for all of them. Once a file finally fails no
// worker takes another entry; files already under way are finished and kept.
// Blocks; call it on the job's thread.
DownloadOutcome download_pending(const DownloadJob& job);

}  // namespace updater

#pragma once
// Brings the pending entries into place: downloads each by its digest,
// verifies size and digest while streaming into a temporary file beside the
// destination, and renames the complete, verified file over the destination.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "updater/file_cache.hpp"
#include "updater/manifest.hpp"
#include "updater/updater_state.hpp"

namespace updater {

inline constexpr std::size_t kDownloadChunkBytes = 256 * 1024;
inline constexpr int kDownloadAttempts = 3;

// A download is written beside its destination under the destination's name
// followed by ".l2download-<pid>-<nanoseconds since 1970>".
inline constexpr std::string_view kTemporaryMarker = ".l2download-";
// The longest such suffix: a 32-bit process id and a 64-bit time in decimal.
inline constexpr std::size_t kMaxTemporarySuffixBytes = kTemporaryMarker.size() + 10 + 1 + 20;
// The longest file name the file systems we install on accept, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The temporary name of a download to a file named `file_name`. When the
// usual name would be longer than a file name may be, the first 16 hex digits
// of the SHA-256 of the name stand in for it, so that a release with very long
// names still installs (and two long names in one folder stay apart).
std::string temporary_name(std::string_view file_name, std::uint32_t pid, std::uint64_t unix_ns);

// A name temporary_name gives: anything, the marker, a process id and a time
// (both decimal). Gives the process id, or nullopt for any other name.
std::optional<std::uint32_t> temporary_name_pid(std::string_view name);

struct DownloadJob {
  Updater& updater;
  const net::HttpClient& client;
  std::string release_origin;
  std::filesystem::path install_dir;
  std::vector<Entry> pending;  // manifest order
  unsigned concurrency = 4;    // clamped to 1..16
  std::uint64_t rate_limit = 0;  // bytes per second over all workers, 0 = none
  UpdateProgress downloading;    // the phase's stage record
  // What earlier rounds of the same phase placed (and the bytes of the
  // partial files they kept), counted on from here.
  std::uint64_t completed_bytes_before = 0;
  std::uint64_t completed_files_before = 0;
  // The time written into every temporary name of the job (nanoseconds since
  // 1970), the same in every round, so that a round finds the partial files
  // an earlier one kept; 0 takes the time the phase starts.
  std::uint64_t temporary_stamp_ns = 0;
  // The temporary files an earlier round kept to continue (its outcome's
  // partial_files): only these are looked for, so a first round looks for none.
  std::vector<std::filesystem::path> kept_partials;
  // The install folder, opened before the job's first round created any
  // file: batches of verified files are flushed through it (see
  // platform::sync_files). Null: the phase opens it when it starts.
  const platform::Directory* flush_anchor = nullptr;
  // Called now and then with every record placed so far in this call, so
  // that a killed run keeps its work: after `checkpoint_bytes` more bytes were
  // placed or `checkpoint_interval` has passed since the last call. Runs on
  // the thread that places files, never on two threads at once; files wait
  // meanwhile. Empty: no checkpoints.
  std::function<void(const std::vector<std::pair<std::string, CacheEntry>>& placed)> checkpoint;
  // Called with a file's manifest path once it has failed for good, on the
  // thread that gave it up (other files may still be under way). Empty: none.
  std::function<void(const std::string& path)> file_failed;
  std::chrono::milliseconds checkpoint_interval{30000};
  std::uint64_t checkpoint_bytes = std::uint64_t{1} << 30;
};

struct DownloadOutcome {
  std::vector<std::pair<std::string, CacheEntry>> placed;  // manifest path -> new record
  std::optional<std::string> error;                        // the text of a finally failed file
  std::uint64_t completed_files = 0;
  // With `error`: the manifest path of that file, and the local path the
  // failure is about (its destination, or the part of it that is a link).
  std::string error_file;
  std::filesystem::path error_path;
  // Temporary files of transfers cut off by the network, kept so that the
  // next round continues them with a range request, and their bytes (counted
  // as completed). The caller removes them when it does not try again.
  std::vector<std::filesystem::path> partial_files;
  std::uint64_t partial_bytes = 0;
};

// Removes what killed or crashed launchers left behind: below `install_dir`
// (links are not followed), every regular file whose name temporary_name
// could have given, whose writer is gone (no process has the id in its name)
// or that was last written before `job_started_ns` (nanoseconds since 1970),
// and that `files` does not list. Nothing else is ever removed. A file or
// folder that cannot be read or removed is left alone. Gives the number of
// files removed. Blocks on the disk; call it on the job's thread before the
// download phase.
std::size_t sweep_temporary_files(const std::filesystem::path& install_dir, const std::vector<Entry>& files,
                                  std::uint64_t job_started_ns);

// Number of workers for a concurrency setting and a pending count: the
// setting clamped to 1..16, at most one per pending entry, at least one.
unsigned worker_count(unsigned concurrency, std::size_t pending);
// Bytes per second for each worker: 0 for no limit, else the limit shared out
// evenly and at least 1.
std::uint64_t per_worker_rate(std::uint64_t rate_limit, unsigned workers);

// Runs the workers and waits for all of them. Entries that share a digest
// are downloaded once; the others are copied from the verified download, each
// copy verified and placed like a download. Verified files are flushed to
// the disk in batches and then renamed into place. A transfer cut off by the
// network continues where it stopped, with a range request, when the server
// answers one; else it starts over. Once a file finally fails no worker takes
// another entry; files already under way are finished and kept. Blocks; call
// it on the job's thread.
DownloadOutcome download_pending(const DownloadJob& job);

}  // namespace updater

#pragma once
// One update job: prepare the folder, fetch and verify the manifest, check
// every file, download what is wrong, save the cache, report all of it.

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "updater/file_cache.hpp"
#include "updater/manifest.hpp"
#include "updater/updater_state.hpp"

namespace updater {

struct UpdateRequest {
  std::filesystem::path install_dir;
  unsigned concurrency = 4;
  std::uint64_t rate_limit = 0;
  bool force = false;  // hash every file even when its record matches
  // After the manifest or the downloads failed for want of the network (or
  // for a server error), the job reports the stage "waiting-network", waits
  // each of these in turn and tries again; with none left, it fails. The
  // launcher takes them from its Config (network_retry_waits).
  std::vector<std::chrono::milliseconds> network_waits;
  // While files are placed, the digest cache is saved after this many bytes
  // were placed or this much time has passed since the last save.
  std::chrono::milliseconds checkpoint_interval{30000};
  std::uint64_t checkpoint_bytes = std::uint64_t{1} << 30;
  // Told the manifest path of a file that failed for good (see DownloadJob).
  std::function<void(const std::string& path)> file_failed;
};

// Runs a whole job and gives its final record (stage "ready"), or the error
// text; a failure after the start leaves the status at stage "error" with
// that text. "Már fut kliensfrissítés." when a job already runs in this
// process. Blocks for the whole job; call it from a background thread.
core::Result<UpdateProgress> run_update(Updater& updater, const core::Config& config, const UpdateRequest& request);

// Runs `steps` as this process's one job: "Már fut kliensfrissítés." while
// another runs; pause, cancel, focus and recent actions start afresh; a
// failure leaves the status at stage "error" with its text. For run_update
// and the other jobs that report through the updater (the folder move).
core::Result<UpdateProgress> run_exclusive_job(Updater& updater,
                                               const std::function<core::Result<UpdateProgress>()>& steps);

// The check, download and save steps of a job on a given manifest, for
// run_update and the verification run.
core::Result<UpdateProgress> update_from_manifest(Updater& updater, const core::Config& config,
                                                  const UpdateRequest& request, const Manifest& manifest);

// Refuses a download of `needed` bytes onto a file system with `available`
// free bytes, with a Hungarian text that names how much is missing, how much
// the download needs and how much is free ("… még 1,5 GiB kell …"; sizes
// rounded up to one decimal in binary units, decimal comma). `purpose` names
// what needs the room in that sentence.
core::Status check_free_space(std::uint64_t needed, std::uint64_t available,
                              std::string_view purpose = "a letöltéshez");

// The updater verification run on `folder`: downloads the four probe files
// of the release forced, checks them again from the cache (nothing may be
// pending) and writes verification.json. Blocks; command-line mode only.
core::Status run_updater_verification(const core::Config& config, const std::filesystem::path& folder);

}  // namespace updater

#pragma once
// Applying a staged launcher release: the parent writes a job and starts a
// copy of itself as the helper, the helper swaps the executables, starts the
// new launcher in health mode and keeps it only when it confirms its start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "self_update/release.hpp"
#include "self_update/self_updater.hpp"

namespace self_update {

struct Job {
  std::filesystem::path root;  // the launcher folder (a test run folder for fixtures)
  std::uint32_t parent_pid = 0;
  std::uint64_t parent_created = 0;
  std::string envelope;  // the staged manifest.json text
  std::string old_sha256;
  bool fixture = false;
  bool fail_health = false;
};

struct LoadedJob {
  Job job;
  Release release;
  std::filesystem::path staging_folder;
};

// Reads and checks a job file: its place (root/staging/<folder>/job.json),
// its strict record and the release it carries.
core::Result<LoadedJob> load_job(const core::Config& config, const std::filesystem::path& job_path);

// Writes job.json, copies this executable to apply.exe and starts it as the
// helper; gives the job path once the helper reported ready (about 3 s).
core::Result<std::filesystem::path> start_apply_helper(const core::Config& config,
                                                       const std::filesystem::path& launcher_folder,
                                                       const std::filesystem::path& staging_folder, bool fixture,
                                                       bool fail_health);

// apply_launcher_update's work in the parent. On success the caller ends the
// process at once.
core::Status prepare_apply(const core::Config& config, SelfUpdater& state);

// The helper: swap, start the new launcher in health mode, wait for its
// acknowledgement (30 s) or roll back. Success means the helper finished
// (kept or rolled back).
core::Status run_apply_helper(const core::Config& config, const std::filesystem::path& job_path);

// The job path after "--launcher-health" among a launcher's arguments: this
// process is the new launcher of a self-update that is waiting for its
// acknowledgement. Nothing when the flag is absent or has no value.
std::optional<std::filesystem::path> health_job_argument(const std::vector<std::string>& args);

// launcher_ready in a launcher started with "--launcher-health <job>": checks
// that this is the installed release and writes healthy.json once.
core::Status acknowledge_health(const core::Config& config, const std::filesystem::path& job_path);

}  // namespace self_update

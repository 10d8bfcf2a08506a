#include "self_update/apply.hpp"

#include <array>
#include <chrono>
#include <thread>

#include "core/command_line.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "self_update/launcher_files.hpp"
#include "self_update/staging.hpp"

namespace self_update {
namespace {

using namespace std::chrono_literals;
namespace cli = core::command_line;

constexpr std::array<std::string_view, 7> kJobFields = {"root",     "parentPid", "parentCreated", "envelope",
                                                        "oldSha256", "fixture",  "failHealth"};
// A new helper executable is often scanned by an antivirus before it may run,
// which can take many seconds on a player's machine.
constexpr int kHelperReadyTests = 600;       // 50 ms apart: about 30 s
constexpr int kParentEndQueries = 600;       // 100 ms apart: about 60 s
constexpr int kHealthTests = 300;            // 100 ms apart: 30 s
// A launcher file that a scanner or the process that just ended still holds
// is refused for a moment ("used by another process"): try again this long.
constexpr auto kRenameRetryFor = 5s;
constexpr auto kRenameRetryEvery = 100ms;

// rename_replace, tried again for a few seconds while the system refuses it.
core::Status rename_retrying(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto until = std::chrono::steady_clock::now() + kRenameRetryFor;
  for (;;) {
    auto renamed = platform::rename_replace(from, to);
    if (renamed || std::chrono::steady_clock::now() >= until) return renamed;
    std::this_thread::sleep_for(kRenameRetryEvery);
  }
}

core::OrderedJson job_json(const Job& job) {
  core::OrderedJson j = core::OrderedJson::object();
  j["root"] = core::utf8_from_path(job.root);
  j["parentPid"] = job.parent_pid;
  j["parentCreated"] = job.parent_created;
  j["envelope"] = job.envelope;
  j["oldSha256"] = job.old_sha256;
  j["fixture"] = job.fixture;
  j["failHealth"] = job.fail_health;
  return j;
}

core::Result<Job> parse_job(std::string_view text) {
  using core::Record;
  ASSIGN_OR_RETURN(core::Json json, core::parse_json(text));
  ASSIGN_OR_RETURN(Record r, Record::read(json, "job", kJobFields, Record::Form::object, Record::Unknown::refuse));
  Job job;
  ASSIGN_OR_RETURN(std::string root, r.string("root"));
  job.root = root;
  ASSIGN_OR_RETURN(std::uint64_t pid, r.unsigned_integer("parentPid", 32));
  job.parent_pid = static_cast<std::uint32_t>(pid);
  ASSIGN_OR_RETURN(job.parent_created, r.unsigned_integer("parentCreated", 64));
  ASSIGN_OR_RETURN(job.envelope, r.string("envelope"));
  ASSIGN_OR_RETURN(job.old_sha256, r.string("oldSha256"));
  ASSIGN_OR_RETURN(job.fixture, r.boolean("fixture"));
  ASSIGN_OR_RETURN(job.fail_health, r.boolean("failHealth"));
  return job;
}

// Component-wise equality, exact in letter case, of the paths as written:
// "." and ".." are components like any other (a job must name its folders
// plainly). A separator at the end adds no component.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> parts(p.begin(), p.end());
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
  };
  return components(a) == components(b);
}

// The helper after the swap: wait for the new launcher's acknowledgement,
// judging a launcher that ended at once; roll back otherwise.
core::Status health_wait_or_rollback(const LoadedJob& loaded, const std::filesystem::path& target,
                                     std::optional<platform::ChildProcess> launched,
                                     const std::filesystem::path& job_path) {
  const auto& staging = loaded.staging_folder;
  bool healthy = false;
  if (launched) {
    for (int test = 0; test < kHealthTests && !healthy; ++test) {
      if (names_release(staging / "healthy.json", loaded.release)) {
        healthy = true;
        break;
      }
      ASSIGN_OR_RETURN(std::optional<int> ended, launched->try_wait());
      if (ended) {
        healthy = names_release(staging / "healthy.json", loaded.release);
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  if (healthy) {
    RETURN_IF_ERROR(write_json_new(staging / "result.json", core::Json{{"sha256", loaded.release.sha256},
                                                                       {"status", "UPDATED"},
                                                                       {"version", loaded.release.version}}));
    // This folder keeps previous.exe; earlier downloads are of no use now.
    remove_stale_staging(loaded.job.root, staging);
    return {};
  }

  if (launched) RETURN_IF_ERROR(launched->kill_and_wait());
  // The failed launcher is kept as a copy and the previous one renamed over
  // it, so that the launcher's name never goes missing on the way.
  (void)platform::copy_file_replace(target, staging / "failed.exe");
  RETURN_IF_ERROR(rename_retrying(staging / "previous.exe", target));
  (void)platform::ensure_executable(target);  // a copy may not carry the execute bits
  const auto rejected = loaded.job.root / "rejected.json";
  if (platform::file_info(rejected)) {
    RETURN_IF_ERROR(rename_retrying(rejected, staging / "previous-rejected.json"));
  }
  RETURN_IF_ERROR(write_json_new(rejected, core::Json{{"sequence", loaded.release.sequence},
                                                      {"sha256", loaded.release.sha256}}));
  RETURN_IF_ERROR(write_json_new(staging / "result.json",
                                 core::Json{{"reason", "New launcher did not acknowledge startup"},
                                            {"status", "ROLLED_BACK"}}));
  remove_stale_staging(loaded.job.root, staging);
  const std::vector<std::string> restart =
      loaded.job.fixture ? std::vector<std::string>{cli::kFixtureRollback, core::utf8_from_path(job_path)}
                         : std::vector<std::string>{cli::kManagedStart};
  RETURN_IF_ERROR(platform::start_detached(target, restart, target.parent_path()));
  return {};
}

}  // namespace

core::Result<LoadedJob> load_job(const core::Config& config, const std::filesystem::path& job_path) {
  RETURN_IF_ERROR(check_launcher_path(job_path));
  if (!job_path.has_parent_path()) return core::fail("Hibás update job");
  const auto staging = job_path.parent_path();
  ASSIGN_OR_RETURN(std::string text, platform::read_file(job_path, 1 << 20));
  ASSIGN_OR_RETURN(Job job, parse_job(text));
  RETURN_IF_ERROR(check_launcher_path(job.root));
  std::filesystem::path expected_root;
  if (!job.fixture) {
    ASSIGN_OR_RETURN(expected_root, launcher_dir());
  } else {
    ASSIGN_OR_RETURN(std::filesystem::path data, launcher_data_dir());
    if (!same_components(job.root.parent_path(), data / "LauncherSelfUpdateTests")) return core::fail("Hibás tesztgyökér");
    expected_root = job.root;
  }
  if (!same_components(job.root, expected_root) || !same_components(staging.parent_path(), job.root / "staging") ||
      job_path.filename() != "job.json") {
    return core::fail("Update job útvonalhiba");
  }
  ASSIGN_OR_RETURN(Release release, verify_release(job.envelope, config.release_public_key));
  return LoadedJob{std::move(job), std::move(release), staging};
}

core::Result<std::filesystem::path> start_apply_helper(const core::Config& config,
                                                       const std::filesystem::path& launcher_folder,
                                                       const std::filesystem::path& staging_folder, bool fixture,
                                                       bool fail_health) {
  ASSIGN_OR_RETURN(std::string envelope, platform::read_file(staging_folder / "manifest.json", 1 << 20));
  ASSIGN_OR_RETURN(Release release, verify_release(envelope, config.release_public_key));
  RETURN_IF_ERROR(verify_launcher_file(staging_folder / "launcher.exe", release));
  auto self = platform::query_process_identity(platform::current_pid());
  if (!self) return core::fail("A launcher folyamata nem azonosítható");
  ASSIGN_OR_RETURN(std::string old_sha, sha256_file(launcher_folder / kManagedLauncherName));

  const Job job{launcher_folder, platform::current_pid(), self->created, envelope, old_sha, fixture, fail_health};
  const auto job_path = staging_folder / "job.json";
  RETURN_IF_ERROR(write_json_new(job_path, job_json(job)));
  ASSIGN_OR_RETURN(std::filesystem::path executable, platform::executable_path());
  const auto helper = staging_folder / "apply.exe";
  RETURN_IF_ERROR(platform::copy_file_replace(executable, helper));
  RETURN_IF_ERROR(platform::ensure_executable(helper));
  // In the launcher's folder, not the staging folder: a folder that is some
  // process's current folder cannot be removed on Windows, and the helper's
  // children (the new launcher) inherit it.
  RETURN_IF_ERROR(
      platform::start_detached(helper, {cli::kApplyLauncherUpdate, core::utf8_from_path(job_path)}, launcher_folder));

  for (int test = 0; test < kHelperReadyTests; ++test) {
    if (platform::file_info(staging_folder / "helper-ready.json")) return job_path;
    std::this_thread::sleep_for(50ms);
  }
  return core::fail("A frissítő segédfolyamat nem indult el; a régi launcher megmaradt.");
}

core::Status prepare_apply(const core::Config& config, SelfUpdater& state) {
  auto staged = state.staged();
  if (!staged) return core::fail("Nincs előkészített launcherfrissítés");
  ASSIGN_OR_RETURN(std::filesystem::path folder, launcher_dir());
  ASSIGN_OR_RETURN(std::filesystem::path executable, platform::executable_path());
  if (!same_path(executable, folder / kManagedLauncherName)) {
    return core::fail("A frissítés csak a kezelt launcheren alkalmazható");
  }
  RETURN_IF_ERROR(start_apply_helper(config, folder, *staged, false, false));
  state.set_status("restarting", "", "A launcher újraindul…");
  return {};
}

namespace {

// Waits (up to about a minute) until the launcher that started the helper has
// ended: its pid is gone or names another process.
core::Status wait_for_parent_end(const Job& job) {
  for (int query = 1;; ++query) {
    auto now = platform::query_process_identity(job.parent_pid);
    if (!now || now->created != job.parent_created) return {};
    if (query >= kParentEndQueries) return core::fail("A launcher nem állt le, nincs fájlcsere");
    std::this_thread::sleep_for(100ms);
  }
}

// The job's parent is the managed launcher, still running.
core::Status check_parent(const Job& job, const std::filesystem::path& target) {
  RETURN_IF_ERROR(check_launcher_path(target));
  auto parent = platform::query_process_identity(job.parent_pid);
  if (!parent) return core::fail("A szülő launcher már nem azonosítható");
  if (parent->created != job.parent_created || !same_path(parent->image_path, target)) {
    return core::fail("Hibás launcherfolyamat-azonosság");
  }
  return {};
}

// What else must hold before the swap: the staged launcher is the signed one
// and the managed one is the one the job was made for.
core::Status check_files(const LoadedJob& loaded, const std::filesystem::path& target) {
  RETURN_IF_ERROR(verify_launcher_file(loaded.staging_folder / "launcher.exe", loaded.release));
  ASSIGN_OR_RETURN(std::string current_sha, sha256_file(target));
  if (current_sha != loaded.job.old_sha256) return core::fail("A régi launcher megváltozott");
  if (platform::file_info(loaded.staging_folder / "previous.exe")) return core::fail("Mentés már létezik");
  return {};
}

// Puts the staged launcher in place, keeping a flushed copy of the one it
// replaces; the launcher's name never goes missing on the way.
core::Status swap_in(const std::filesystem::path& staging, const std::filesystem::path& target) {
  RETURN_IF_ERROR(platform::copy_file_replace(target, staging / "previous.exe"));
  auto renamed = rename_retrying(staging / "launcher.exe", target);
  if (!renamed) (void)platform::remove_file(staging / "previous.exe");
  return renamed;
}

}  // namespace

core::Status run_apply_helper(const core::Config& config, const std::filesystem::path& job_path) {
  ASSIGN_OR_RETURN(LoadedJob loaded, load_job(config, job_path));
  ASSIGN_OR_RETURN(platform::NamedLock lock, acquire_launcher_lock("apply", 0ms));
  const auto& job = loaded.job;
  const auto& staging = loaded.staging_folder;
  const auto target = job.root / kManagedLauncherName;
  // The parent runs until it reads the ready file, so it is checked first.
  RETURN_IF_ERROR(check_parent(job, target));
  // Ready before the slower checks: the launcher waiting for this file ends
  // when it appears.
  RETURN_IF_ERROR(write_json_new(staging / "helper-ready.json", core::Json{{"pid", platform::current_pid()}}));
  const auto checked = check_files(loaded, target);
  RETURN_IF_ERROR(wait_for_parent_end(job));
  auto swapped = checked ? swap_in(staging, target) : checked;
  if (!swapped) {
    // The launcher that asked for the update has ended for nothing: start it
    // again, unchanged (a job of the self-update tests is left as it is).
    if (!job.fixture) (void)platform::start_detached(target, {cli::kManagedStart}, target.parent_path());
    return swapped;
  }
  // A new launcher that cannot be made startable counts as one that did not
  // start: the rollback puts the previous one back.
  const bool startable = platform::ensure_executable(target).has_value();

  const std::string health_flag = !job.fixture      ? cli::kLauncherHealth
                                  : job.fail_health ? cli::kFixtureCrash
                                                    : cli::kFixtureHealth;
  std::optional<platform::ChildProcess> child;
  if (startable) {
    auto launched = platform::ChildProcess::start(target, {health_flag, core::utf8_from_path(job_path)});
    if (launched) child = std::move(*launched);
  }
  return health_wait_or_rollback(loaded, target, std::move(child), job_path);
}

std::optional<std::filesystem::path> health_job_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == cli::kLauncherHealth) return core::path_from_utf8(args[i + 1]);
  }
  return std::nullopt;
}

core::Status acknowledge_health(const core::Config& config, const std::filesystem::path& job_path) {
  ASSIGN_OR_RETURN(LoadedJob loaded, load_job(config, job_path));
  const auto target = loaded.job.root / kManagedLauncherName;
  ASSIGN_OR_RETURN(std::filesystem::path executable, platform::executable_path());
  if (!same_path(executable, target)) return core::fail("Hibás egészségi visszajelzés");
  RETURN_IF_ERROR(verify_launcher_file(target, loaded.release));
  const auto healthy = loaded.staging_folder / "healthy.json";
  if (platform::file_info(healthy)) return {};
  return write_json_new(healthy, core::Json{{"sequence", loaded.release.sequence}, {"sha256", loaded.release.sha256}});
}

}  // namespace self_update

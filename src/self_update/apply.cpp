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
constexpr int kHelperReadyTests = 60;        // 50 ms apart: about 3 s
constexpr int kParentEndQueries = 600;       // 100 ms apart: about 60 s
constexpr int kHealthTests = 300;            // 100 ms apart: 30 s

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
  RETURN_IF_ERROR(platform::rename_replace(target, staging / "failed.exe"));
  RETURN_IF_ERROR(platform::rename_replace(staging / "previous.exe", target));
  const auto rejected = loaded.job.root / "rejected.json";
  if (platform::file_info(rejected)) {
    RETURN_IF_ERROR(platform::rename_replace(rejected, staging / "previous-rejected.json"));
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
  RETURN_IF_ERROR(
      platform::start_detached(helper, {cli::kApplyLauncherUpdate, core::utf8_from_path(job_path)}, staging_folder));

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

core::Status run_apply_helper(const core::Config& config, const std::filesystem::path& job_path) {
  ASSIGN_OR_RETURN(LoadedJob loaded, load_job(config, job_path));
  ASSIGN_OR_RETURN(platform::NamedLock lock, acquire_launcher_lock("apply", 0ms));
  const auto& job = loaded.job;
  const auto& staging = loaded.staging_folder;
  const auto target = job.root / kManagedLauncherName;
  RETURN_IF_ERROR(check_launcher_path(target));
  RETURN_IF_ERROR(verify_launcher_file(staging / "launcher.exe", loaded.release));
  ASSIGN_OR_RETURN(std::string current_sha, sha256_file(target));
  if (current_sha != job.old_sha256) return core::fail("A régi launcher megváltozott");
  auto parent = platform::query_process_identity(job.parent_pid);
  if (!parent) return core::fail("A szülő launcher már nem azonosítható");
  if (parent->created != job.parent_created || !same_path(parent->image_path, target)) {
    return core::fail("Hibás launcherfolyamat-azonosság");
  }
  RETURN_IF_ERROR(write_json_new(staging / "helper-ready.json", core::Json{{"pid", platform::current_pid()}}));

  // The parent has ended when its pid is gone or names another process.
  for (int query = 1;; ++query) {
    auto now = platform::query_process_identity(job.parent_pid);
    if (!now || now->created != job.parent_created) break;
    if (query >= kParentEndQueries) return core::fail("A launcher nem állt le, nincs fájlcsere");
    std::this_thread::sleep_for(100ms);
  }

  if (platform::file_info(staging / "previous.exe")) return core::fail("Mentés már létezik");
  RETURN_IF_ERROR(platform::rename_replace(target, staging / "previous.exe"));
  if (auto swapped = platform::rename_replace(staging / "launcher.exe", target); !swapped) {
    RETURN_IF_ERROR(platform::rename_replace(staging / "previous.exe", target));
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

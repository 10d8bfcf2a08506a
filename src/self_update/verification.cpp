/*
 * Exercises the self-update with a real release: the probe only stages it, while the end-to-end
 * run takes two launcher copies through an update, one meant to succeed and one to be rolled back.
 * run_update_e2e verifies the manifest and calls run_case for each outcome. run_case starts the
 * copied launcher as a fixture parent, whose job, starting the apply helper, is done by
 * run_fixture_parent. The outcome comes back through result.json in the staging folder, which
 * run_case polls. The first failing step ends the whole run.
 */
#include "self_update/verification.hpp"

#include <chrono>
#include <thread>

#include "core/command_line.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "self_update/apply.hpp"
#include "self_update/launcher_files.hpp"
#include "self_update/release.hpp"

namespace self_update {
namespace {

using namespace std::chrono_literals;

// A settings file with spaces, both profiles and non-default values: an
// update must leave it byte for byte as it was.
constexpr std::string_view kFixtureSettings =
    R"({"project":"h5","installDirs":{"h5":"D:\\Existing Game With Spaces\\H5","interlude":"E:\\Other"},)"
    R"("options":{"language":"hu","windowed":true,"lowDetail":false},"concurrency":7,"rateLimit":123456})";
constexpr std::string_view kPriorMark = "Kestrova prior-image integration fixture";
// With the 100 ms sleep after each failed try, 500 tries wait about 50 seconds.
constexpr int kResultTries = 500;

// Wall-clock nanoseconds, used to give each case folder and each receipt a name of its own.
std::string now_ns() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Plays one update in a new folder that holds settings.json, the launcher copy and the staging
// folder, as run_fixture_parent expects when it derives the root from the staging path. With
// `fail` set, the case passes only if the update was rolled back.
core::Result<core::Json> run_case(const core::Config& config, const std::filesystem::path& test_root,
                                  const std::string& manifest, const Release& release, bool fail) {
  const auto run = test_root / now_ns();
  RETURN_IF_ERROR(platform::create_directory_new(run));
  RETURN_IF_ERROR(platform::write_new_file(run / "settings.json", core::as_bytes(kFixtureSettings)));
  ASSIGN_OR_RETURN(std::filesystem::path staging, download_release(config, run, manifest));

  const auto launcher = run / kManagedLauncherName;
  ASSIGN_OR_RETURN(std::filesystem::path self, platform::executable_path());
  RETURN_IF_ERROR(platform::copy_file_replace(self, launcher));
  // The mark is appended because the running build may be the release itself. Without it the
  // hashes before and after would be equal, and the final check could not tell a swap from a
  // rollback.
  ASSIGN_OR_RETURN(std::string self_bytes, platform::read_file(launcher, UINT64_MAX));
  self_bytes += kPriorMark;  // differs from every real build
  RETURN_IF_ERROR(platform::write_file_flushed(launcher, core::as_bytes(self_bytes)));
  RETURN_IF_ERROR(platform::ensure_executable(launcher));
  ASSIGN_OR_RETURN(std::string prior, sha256_file(launcher));

  // The copy, not this process, is started as the parent, so the process handing over runs from
  // the very file that is to be replaced.
  ASSIGN_OR_RETURN(platform::ChildProcess parent,
                   platform::ChildProcess::start(
                       launcher, {core::command_line::kFixtureParent, core::utf8_from_path(staging),
                                  fail ? core::command_line::kFixtureFail : core::command_line::kFixturePass}));
  std::optional<core::Json> result;
  for (int attempt = 0; attempt < kResultTries && !result; ++attempt) {
    // A result that is absent, or cannot be parsed yet because it is still being written, counts
    // as not ready and leads to another try.
    if (auto text = platform::read_file(staging / "result.json", 1 << 16)) {
      if (auto parsed = core::parse_json(*text)) result = std::move(*parsed);
    }
    if (!result) std::this_thread::sleep_for(100ms);
  }
  // The child is ended so that it does not outlive the failed case; the run folder stays, and the
  // message names its staging folder.
  if (!result) {
    (void)parent.kill_and_wait();
    return core::fail("Fixture timed out: " + core::utf8_from_path(staging));
  }
  RETURN_IF_ERROR(parent.wait());

  const std::string expected = fail ? "ROLLED_BACK" : "UPDATED";
  if (!result->is_object() || (*result)["status"] != expected) return core::fail("Fixture result mismatch");
  ASSIGN_OR_RETURN(std::string settings_now, platform::read_file(run / "settings.json", 1 << 16));
  // Compared as text, not as JSON, so a rewrite with equal values but other spacing or key order
  // fails too.
  if (settings_now != kFixtureSettings) return core::fail("Settings changed during update");
  ASSIGN_OR_RETURN(std::string final_sha, sha256_file(launcher));
  // After a rollback the marked copy must be back, hash for hash; after an update the file must be
  // the release. The release digest is lower-cased because this comparison is case-sensitive.
  if (final_sha != (fail ? prior : core::ascii_lower(release.sha256))) return core::fail("Fixture target mismatch");

  // The fixed true values hold because each earlier mismatch has already returned. binaryChanged
  // compares the marked copy with the release, not with the final file, so it can be true for the
  // rolled-back case as well.
  return core::Json{{"binaryChanged", prior != core::ascii_lower(release.sha256)},
                    {"processHandoff", true},
                    {"root", core::utf8_from_path(run)},
                    {"settingsByteIdentical", true},
                    {"status", expected}};
}

}  // namespace

core::Status run_update_probe(const core::Config& config, const std::filesystem::path& probe_folder) {
  if (!probe_folder.is_absolute()) return core::fail("Abszolút próbamappa szükséges");
  RETURN_IF_ERROR(check_launcher_path(probe_folder));
  ASSIGN_OR_RETURN(std::string manifest, fetch_release_manifest(config));
  ASSIGN_OR_RETURN(Release release, verify_release(manifest, config.release_public_key));
  ASSIGN_OR_RETURN(std::filesystem::path staging, download_release(config, probe_folder, manifest));
  // Reached only after the fetch, the signature check and the download have succeeded, hence the
  // constant PASS; a failed probe writes no record here.
  return write_json_new(probe_folder / "verification.json", core::Json{{"sequence", release.sequence},
                                                                       {"sha256", release.sha256},
                                                                       {"signatureVerified", true},
                                                                       {"stage", core::utf8_from_path(staging)},
                                                                       {"status", "PASS"},
                                                                       {"version", release.version}});
}

core::Status run_fixture_parent(const core::Config& config, const std::filesystem::path& given, bool fail) {
  // "<run>/staging/<S>/" names the same folder as "<run>/staging/<S>".
  const auto staging_folder = given.has_filename() ? given : given.parent_path();
  const auto parent = staging_folder.parent_path();
  // The root lies two levels up: /data/run/staging/S gives /data/run. /S is refused because its
  // parent is the bare root, and a relative staging/S because nothing is left above staging.
  if (staging_folder.relative_path().empty() || parent.relative_path().empty() || !parent.has_parent_path()) {
    return core::fail("Fixture path");
  }
  const auto root = parent.parent_path();
  RETURN_IF_ERROR(start_apply_helper(config, root, staging_folder, true, fail));
  return {};
}

core::Result<std::string> run_update_e2e(const core::Config& config,
                                         const std::optional<std::filesystem::path>& manifest_file) {
  std::string manifest;
  if (manifest_file) {
    ASSIGN_OR_RETURN(manifest, platform::read_file(*manifest_file, 1 << 20));
  } else {
    ASSIGN_OR_RETURN(manifest, fetch_release_manifest(config));
  }
  // A manifest read from a file passes the same signature check as a fetched one.
  ASSIGN_OR_RETURN(Release release, verify_release(manifest, config.release_public_key));
  ASSIGN_OR_RETURN(std::filesystem::path data, launcher_data_dir());
  const auto test_root = data / "LauncherSelfUpdateTests";
  RETURN_IF_ERROR(check_launcher_path(test_root));
  RETURN_IF_ERROR(platform::create_directories(test_root));

  core::Json cases = core::Json::array();
  // The successful update runs first; an error in either case returns before the receipt is
  // written.
  for (bool fail : {false, true}) {
    ASSIGN_OR_RETURN(core::Json one, run_case(config, test_root, manifest, release, fail));
    cases.push_back(std::move(one));
  }
  const core::Json summary{{"cases", std::move(cases)},
                           {"signatureVerified", true},
                           {"status", "PASS"},
                           {"version", release.version}};
  ASSIGN_OR_RETURN(std::string line, core::dump_compact(summary));
  RETURN_IF_ERROR(write_json_new(test_root / ("receipt-" + now_ns() + ".json"), summary));
  return line;
}

}  // namespace self_update

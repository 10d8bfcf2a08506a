/*
 * Runs the periodic release check and holds what it found for other threads to read. One pass
 * fetches and verifies the manifest, rules out releases that already run, were rolled back or were
 * refused, then downloads and inspects the executable. The outcome goes into the shared status,
 * and any error on the way becomes the "unavailable" stage. The loop repeats passes until the
 * stage says there is nothing left to look for.
 */
#include "self_update/self_updater.hpp"

#include <thread>

#include "core/encoding.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "self_update/build_info.hpp"
#include "self_update/launcher_files.hpp"
#include "self_update/release.hpp"

namespace self_update {
namespace {

// Whether this process's executable is the release's (same size and digest).
bool runs_release(const Release& release) {
  // Any failure to find, measure or hash the own executable answers false, so the check goes on as
  // for a different release.
  auto executable = platform::executable_path();
  if (!executable) return false;
  auto info = platform::file_info(*executable);
  if (!info || info->size != release.size) return false;
  auto digest = sha256_file(*executable);
  return digest && core::ascii_lower(release.sha256) == *digest;
}

// The staged executable says of itself what the release record says of it.
core::Status check_staged_build(const std::filesystem::path& staged, const Release& release) {
  ASSIGN_OR_RETURN(BuildInfo info, read_build_info(staged / "launcher.exe"));
  if (info.sequence != release.sequence || info.version != release.version) {
    return core::fail(std::string(kBuildInfoMismatch));
  }
  return {};
}

core::Status check_once(const core::Config& config, SelfUpdater& state) {
  ASSIGN_OR_RETURN(std::string bytes, fetch_release_manifest(config));
  ASSIGN_OR_RETURN(Release release, verify_release(bytes, config.release_public_key));
  // For build sequence 12, releases 11 and 12 are current at once. Only a higher sequence leads to
  // runs_release, which may hash the whole executable.
  if (release.sequence <= config.build_sequence || runs_release(release)) {
    state.set_status("current", release.version, "");
    return {};
  }
  ASSIGN_OR_RETURN(std::filesystem::path folder, launcher_dir());
  // Anything unreadable or different in rejected.json does not block a release.
  if (names_release(folder / "rejected.json", release)) {
    state.set_status("rollback", release.version, "A korábbi launcher visszaállt; ez a kiadás kihagyva.");
    return {};
  }
  // Comes before the download, so a refused release costs one manifest request per pass, not a
  // full executable each time.
  if (auto refusal = state.refusal_of(release.sha256)) return core::fail(*refusal);
  state.set_status("downloading", release.version, "A launcher új verziója letöltődik. A beállításaid megmaradnak.");
  ASSIGN_OR_RETURN(std::filesystem::path staged, download_release(config, folder, bytes));
  // Missing or unreadable build info is treated like a mismatch: the staged folder goes and the
  // refusal is remembered. Errors from download_release itself are not remembered, so the next
  // pass tries again.
  if (auto built = check_staged_build(staged, release); !built) {
    (void)platform::remove_tree(staged);
    state.set_refusal(release.sha256, built.error());
    return built;
  }
  // Set before the status, so whoever sees "ready" already finds the staged folder; the two values
  // have separate locks.
  state.set_staged(staged);
  state.set_status("ready", release.version, "Launcherfrissítés kész, automatikus újraindítás következik.");
  return {};
}

}  // namespace

core::OrderedJson to_json(const LauncherUpdateStatus& status) {
  core::OrderedJson j = core::OrderedJson::object();
  j["stage"] = status.stage;
  j["version"] = status.version;
  j["message"] = status.message;
  return j;
}

LauncherUpdateStatus SelfUpdater::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void SelfUpdater::set_status(std::string stage, std::string version, std::string message) {
  std::lock_guard lock(status_mutex_);
  // The three fields change under one lock, so a reader never gets the stage of one report with
  // the message of another.
  status_ = {std::move(stage), std::move(version), std::move(message)};
}

std::optional<std::filesystem::path> SelfUpdater::staged() const {
  std::lock_guard lock(staged_mutex_);
  return staged_;
}

void SelfUpdater::set_staged(std::filesystem::path folder) {
  std::lock_guard lock(staged_mutex_);
  staged_ = std::move(folder);
}

std::optional<std::string> SelfUpdater::refusal_of(const std::string& sha256) const {
  std::lock_guard lock(staged_mutex_);
  // One refusal is held at a time; a later one for another digest replaces it.
  if (refused_ && refused_->first == sha256) return refused_->second;
  return std::nullopt;
}

void SelfUpdater::set_refusal(std::string sha256, std::string text) {
  std::lock_guard lock(staged_mutex_);
  refused_.emplace(std::move(sha256), std::move(text));
}

void run_release_check(const core::Config& config, SelfUpdater& state) {
  state.set_status("checking", "", "Launcherfrissítés ellenőrzése…");
  if (auto checked = check_once(config, state); !checked) {
    state.set_status("unavailable", "", "A launcher önfrissítése most nem érhető el: " + checked.error());
  }
}

void release_check_loop(const core::Config& config, SelfUpdater& state, std::chrono::seconds period) {
  for (;;) {
    run_release_check(config, state);
    std::this_thread::sleep_for(period);
    // Read after the sleep, not before it, so a stage set by another thread in the meantime also
    // ends the loop. "current" and "unavailable" lead to another pass.
    const std::string stage = state.status().stage;
    if (stage == "ready" || stage == "restarting" || stage == "rollback") return;
  }
}

}  // namespace self_update

#include "updater/update_job.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "updater/check_phase.hpp"
#include "updater/download_session.hpp"
#include "updater/file_survey.hpp"
#include "updater/kept_indexes.hpp"
#include "updater/local_checks.hpp"
#include "updater/origin_cursor.hpp"
#include "updater/origin_pool.hpp"
#include "updater/release_fetch.hpp"
#include "updater/temporary_files.hpp"

namespace updater {
namespace {

// Tells how many temporary files of earlier, killed runs were removed; says
// nothing when there were none.
void report_swept(Updater& updater, std::size_t removed) {
  if (removed == 0) return;
  UpdateProgress p = updater.current_status();
  p.file.clear();
  p.destination.clear();
  p.operation = "removed-temporary-files";
  p.file_total_bytes = 0;
  p.file_completed_bytes = 0;
  p.message = "Törölt ideiglenes letöltési fájlok: " + std::to_string(removed);
  updater.emit_progress(std::move(p));
}

// Reports the stage "waiting-network" with the cause (and the bytes counted
// as completed, when given) and waits `wait`, looking every 100 ms; false
// once the job is cancelled.
bool wait_for_network(Updater& updater, std::chrono::milliseconds wait, const std::string& cause,
                      std::optional<std::uint64_t> completed_bytes = std::nullopt) {
  UpdateProgress p = updater.current_status();
  p.stage = "waiting-network";
  if (completed_bytes) p.completed_bytes = *completed_bytes;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait + std::chrono::milliseconds(999));
  p.message = "Várakozás a hálózatra, újrapróbálás " + std::to_string(seconds.count()) + " mp múlva: " + cause;
  updater.emit_progress(std::move(p));
  return updater.control.sleep_for(wait);
}

// Runs `step` until it succeeds, fails for another reason than the network,
// or the waits of `request` are used up.
template <typename T>
core::Result<T> with_network_retries(Updater& updater, const UpdateRequest& request,
                                     const std::function<core::Result<T>()>& step) {
  for (std::size_t round = 0;; ++round) {
    core::Result<T> result = step();
    if (result || !is_network_failure(result.error()) || round >= request.network_waits.size()) return result;
    if (!wait_for_network(updater, request.network_waits[round], result.error())) return core::fail(kCancelledText);
  }
}

// Clears the running flag however the job ends.
class RunningFlag {
 public:
  explicit RunningFlag(Updater& updater) : updater_(updater) {}
  ~RunningFlag() { updater_.running = false; }

 private:
  Updater& updater_;
};

// A size for a Hungarian sentence: binary units, one decimal with a decimal
// comma, rounded up so that freeing the amount shown is always enough.
std::string hungarian_size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  std::uint64_t scale = 1;
  while (unit + 1 < std::size(kUnits) && bytes / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  if (unit == 0) return std::to_string(bytes) + " B";
  std::uint64_t tenths = bytes / scale * 10 + ((bytes % scale) * 10 + scale - 1) / scale;
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " " + kUnits[unit];
}

// Every pending file needs its full size: a file is replaced only after its
// new copy is complete, so the old and the new copy share the disk for a while.
core::Status check_room_for(const std::filesystem::path& dir, const std::vector<Entry>& pending) {
  std::uint64_t needed = 0;
  for (const auto& e : pending) needed += e.size;
  if (needed == 0) return {};
  auto available = platform::free_space(dir);
  if (!available) return core::fail("A szabad hely nem kérdezhető le: " + available.error());
  return check_free_space(needed, *available);
}

core::Result<UpdateProgress> check_and_download(Updater& updater, const core::Config& config,
                                                const UpdateRequest& request, const Manifest& manifest,
                                                FileSurvey& survey, Cache& cache);

core::Result<UpdateProgress> run_steps(Updater& updater, const core::Config& config, const UpdateRequest& request) {
  RETURN_IF_ERROR(install_folder::validate_install_root(request.install_dir));
  // Kept for the moving of the client; shared, not copied (a large
  // client's list is megabytes). Declared before the survey, which follows it.
  std::shared_ptr<const Manifest> manifest;
  // The cache of a large client is megabytes: it is read, and the files it
  // lists are looked at, while the manifest is fetched and verified.
  FileSurvey survey;
  survey.start(request.install_dir);
  UpdateProgress manifest_stage;
  manifest_stage.stage = "manifest";
  manifest_stage.message = "Kiadási lista ellenőrzése…";
  updater.emit_progress(std::move(manifest_stage));
  // Its expiry is judged by the time the job started, also after network waits.
  const auto started = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSIGN_OR_RETURN(Manifest fetched, with_network_retries<Manifest>(updater, request, [&] {
                     return fetch_client_manifest(config, request.install_dir, started);
                   }));
  manifest = std::make_shared<const Manifest>(std::move(fetched));
  updater.remember_manifest(manifest);
  ASSIGN_OR_RETURN(Cache * cache, survey.cache());
  survey.follow(*manifest, request.force);
  return check_and_download(updater, config, request, *manifest, survey, *cache);
}

// Reports the stage "ready" after a job placed `downloading`'s pending files
// (`reused` of their bytes taken from old copies) and gives the final status.
UpdateProgress finish_ready(Updater& updater, const Manifest& manifest, const UpdateProgress& downloading,
                            std::uint64_t reused = 0) {
  UpdateProgress ready = updater.current_status();
  ready.stage = "ready";
  ready.operation = "complete";
  ready.message = "A kliens naprakész. Indítható.";
  ready.version = manifest.version;
  ready.total_files = manifest.files.size();
  ready.checked_files = manifest.files.size();
  ready.total_bytes = downloading.total_bytes - std::min(downloading.total_bytes, reused);
  ready.completed_bytes = ready.total_bytes;
  ready.reused_bytes = reused;
  ready.pending_files = downloading.pending_files;
  ready.completed_files = downloading.pending_files;
  ready.file_completed_bytes = ready.file_total_bytes;
  updater.emit_progress(ready);
  return updater.current_status();
}

}  // namespace

core::Result<UpdateProgress> update_from_manifest(Updater& updater, const core::Config& config,
                                                  const UpdateRequest& request, const Manifest& manifest) {
  FileSurvey survey;
  survey.start(request.install_dir);
  ASSIGN_OR_RETURN(Cache * cache, survey.cache());
  survey.follow(manifest, request.force);
  return check_and_download(updater, config, request, manifest, survey, *cache);
}

namespace {

// The download phase: runs rounds of the session until nothing is pending;
// after a network failure it waits for the network and goes again, as often
// as `request` allows.
// Gives the bytes that rebuilt files took from their old copies.
core::Result<std::uint64_t> download_with_network_waits(Updater& updater, const UpdateRequest& request,
                                                        const DownloadJob& job) {
  DownloadSession session(job);
  for (std::size_t round = 0;; ++round) {
    ASSIGN_OR_RETURN(DownloadOutcome outcome, session.run_round());
    if (!outcome.error) return session.reused_bytes();
    // A body that failed its digest on every origin waits as a cut does: a
    // cache in front of the server may serve it right a little later.
    if (waits_for_network(*outcome.error) && round < request.network_waits.size()) {
      // What was placed and what the partial files hold stays counted.
      if (!wait_for_network(updater, request.network_waits[round], *outcome.error, session.completed_bytes())) {
        return core::fail(kCancelledText);
      }
      continue;
    }
    // The error status names the file that failed, whichever file the
    // reports were following.
    UpdateProgress failed = updater.current_status();
    failed.file = outcome.error_file;
    failed.destination = core::utf8_from_path(outcome.error_path);
    updater.emit_progress(std::move(failed));
    return core::fail(*outcome.error);
  }
}

// The check phase with what runs beside it: the entries to download, once
// the temporary files of killed runs are gone and there is room for them.
// `leftovers` receives the killed runs' copies of pending large files that
// their rebuilds go on from.
core::Result<std::vector<Entry>> check_phase(Updater& updater, const UpdateRequest& request, const Manifest& manifest,
                                             FileSurvey& survey, Cache& cache, bool& cache_changed,
                                             std::vector<Leftover>& leftovers) {
  // Temporary files of killed runs are looked for while the check reads the
  // listed files (it never touches a temporary name), and are gone before
  // the free space is measured.
  std::future<SweepOutcome> swept = std::async(std::launch::async, sweep_keeping_leftovers,
                                               std::cref(request.install_dir), std::cref(manifest.files), now_unix_ns());
  auto pending = check_entries(updater, manifest, request.force, survey, cache, cache_changed);
  // Files the cache lists and the release does not are not looked at.
  survey.stop();
  SweepOutcome sweep = swept.get();
  if (!pending) sweep.leftovers.clear();
  for (Leftover& leftover : sweep.leftovers) {
    const bool wanted = std::any_of(pending->begin(), pending->end(), [&](const Entry& e) { return e.path == leftover.path; });
    if (wanted) {
      leftovers.push_back(std::move(leftover));
    } else if (remove_leftover(leftover.file)) {
      ++sweep.removed;
    }
  }
  report_swept(updater, sweep.removed);
  if (!pending) return pending;
  RETURN_IF_ERROR(check_room_for(request.install_dir, *pending));
  return pending;
}

// Reports the stage "downloading" of `pending` and gives its record.
UpdateProgress report_downloading(Updater& updater, const Manifest& manifest, const std::vector<Entry>& pending) {
  UpdateProgress downloading;
  downloading.stage = "downloading";
  downloading.version = manifest.version;
  downloading.total_files = manifest.files.size();
  downloading.checked_files = manifest.files.size();
  for (const auto& e : pending) downloading.total_bytes += e.size;
  downloading.pending_files = pending.size();
  updater.emit_progress(downloading);
  return downloading;
}

// Where the origins' strikes are kept across runs; none when the launcher
// keeps nothing.
std::optional<std::filesystem::path> strike_file(const core::Config& config) {
  if (config.release_state_dir.empty()) return std::nullopt;
  return config.release_state_dir / "origin-strikes.json";
}

core::Result<UpdateProgress> check_and_download(Updater& updater, const core::Config& config,
                                                const UpdateRequest& request, const Manifest& manifest,
                                                FileSurvey& survey, Cache& cache) {
  const auto& dir = request.install_dir;
  bool cache_changed = false;
  std::vector<Leftover> leftovers;
  ASSIGN_OR_RETURN(std::vector<Entry> pending,
                   check_phase(updater, request, manifest, survey, cache, cache_changed, leftovers));
  UpdateProgress downloading = report_downloading(updater, manifest, pending);
  // The chunk indexes of large files kept for their next patch; those of
  // files the release no longer has go.
  std::shared_ptr<const KeptIndexes> kept;
  if (!config.release_state_dir.empty()) kept = std::make_shared<const KeptIndexes>(config.release_state_dir, dir);
  // Nothing to fetch: no connection, and the cache is written only when a
  // file was hashed (an unchanged client's check writes nothing).
  if (pending.empty()) {
    if (cache_changed) RETURN_IF_ERROR(save_cache(dir, cache));
    if (kept) kept->keep_only(manifest.files);
    return finish_ready(updater, manifest, downloading);
  }
  const OldCopies old_copies = vouched_old_copies(kept, dir, pending, cache);
  ASSIGN_OR_RETURN(net::HttpClient client, update_http_client(config));
  ASSIGN_OR_RETURN(std::vector<std::string> origins, core::release_origins(config));
  OriginPool pool(std::move(origins), strike_file(config),
                  std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  DownloadJob job{updater, client, config.release_origin, dir, std::move(pending), request.concurrency,
                  request.rate_limit, downloading};
  job.cache = &cache;
  job.checkpoint_interval = request.checkpoint_interval;
  job.checkpoint_bytes = request.checkpoint_bytes;
  job.file_failed = request.file_failed;
  job.origins = &pool;
  job.leftovers = std::move(leftovers);
  job.old_copies = &old_copies;
  auto reused = download_with_network_waits(updater, request, job);
  // The strikes are kept however the job ended; a file that cannot be
  // written costs the next job the strikes, nothing else.
  (void)pool.save();
  if (!reused) return core::fail(reused.error());
  if (kept) {
    keep_indexes_of_downloads(*kept, client, pool, job.pending);
    kept->keep_only(manifest.files);
  }
  return finish_ready(updater, manifest, downloading, *reused);
}

}  // namespace

core::Result<UpdateProgress> run_update(Updater& updater, const core::Config& config, const UpdateRequest& request) {
  return run_exclusive_job(updater, [&] { return run_steps(updater, config, request); });
}

core::Result<UpdateProgress> run_exclusive_job(Updater& updater,
                                               const std::function<core::Result<UpdateProgress>()>& steps) {
  bool idle = false;
  if (!updater.running.compare_exchange_strong(idle, true)) return core::fail("Már fut kliensfrissítés.");
  RunningFlag running(updater);
  updater.control.reset();
  updater.clear_focus();
  updater.clear_recent_actions();

  auto result = steps();
  if (!result) {
    UpdateProgress failed = updater.current_status();
    failed.stage = "error";
    failed.message = result.error();
    updater.running = false;
    updater.emit_progress(std::move(failed));
  }
  return result;
}

core::Status check_free_space(std::uint64_t needed, std::uint64_t available, std::string_view purpose) {
  if (needed <= available) return {};
  return core::fail("Nincs elég szabad hely a kliensmappa meghajtóján: még " + hungarian_size(needed - available) +
                    " kell (" + std::string(purpose) + " " + hungarian_size(needed) + " szükséges, szabad " +
                    hungarian_size(available) + ").");
}

core::Status run_updater_verification(const core::Config& config, const std::filesystem::path& folder) {
  RETURN_IF_ERROR(install_folder::validate_install_root(folder));
  ASSIGN_OR_RETURN(Manifest full, fetch_client_manifest(config, folder));
  static constexpr std::string_view kProbePaths[] = {kGameExecutable, "System/Interface.u", "System/Interface.xdat",
                                                     "System/KestrovaLobbyTime.dll"};
  Manifest probe = full;
  probe.files.clear();
  for (const auto& entry : full.files) {
    if (std::find(std::begin(kProbePaths), std::end(kProbePaths), entry.path) != std::end(kProbePaths)) {
      probe.files.push_back(entry);
    }
  }
  if (probe.files.size() != std::size(kProbePaths)) return core::fail("Hiányos reprezentatív kiadás.");

  Updater private_state;
  UpdateRequest request{folder, 2, 0, true};
  RETURN_IF_ERROR(update_from_manifest(private_state, config, request, probe));
  request.force = false;
  ASSIGN_OR_RETURN(UpdateProgress second, update_from_manifest(private_state, config, request, probe));
  if (second.pending_files != 0) return core::fail("A cache ismét letöltést kér.");

  core::Json receipt{{"cachePendingFiles", 0},
                     {"downloadedProbeFiles", probe.files.size()},
                     {"manifestFiles", full.files.size()},
                     {"result", "PASS"},
                     {"signature", "verified"}};
  ASSIGN_OR_RETURN(std::string text, core::dump_pretty(receipt));
  const auto target = folder / "verification.json";
  const auto tmp = folder / "verification.json.tmp";
  RETURN_IF_ERROR(platform::write_file_flushed(tmp, core::as_bytes(text)));
  return platform::rename_replace(tmp, target);
}

}  // namespace updater

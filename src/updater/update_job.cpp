#include "updater/update_job.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "updater/download_session.hpp"
#include "updater/local_checks.hpp"
#include "updater/release_fetch.hpp"
#include "updater/temporary_files.hpp"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHashReportInterval = std::chrono::milliseconds(100);

// The digest cache of `dir`, refused when its path is linked; empty when it
// is missing or unreadable.
core::Result<Cache> read_digest_cache(const std::filesystem::path& dir) {
  RETURN_IF_ERROR(install_folder::check_install_path(dir / kCacheFileName));
  return load_cache(dir);
}

// What the path check of one entry found.
struct FoundFile {
  core::Status status;  // the path check's refusal
  std::optional<platform::FileInfo> leaf;
  std::string local;  // UTF-8
  std::filesystem::path refused;
  const CacheEntry* record = nullptr;  // the digest cache's record of the path, if any
};

// The digest cache and what its files look like now. The files it lists are
// looked at by two threads at once: the cache's reader from the last one
// back, from the moment the cache is read (an unchanged client's files are
// mostly known before its manifest has arrived), and the check's look-ahead
// in manifest order. Whichever claims a file first looks at it.
class CachedFiles {
 public:
  explicit CachedFiles(Cache cache) : cache_(std::move(cache)), slots_(cache_.size()) {
    index_.reserve(cache_.size());
    std::size_t i = 0;
    for (const auto& [path, record] : cache_) {
      slots_[i].path = path;
      slots_[i].found.record = &record;
      index_.emplace(slots_[i].path, &slots_[i]);
      ++i;
    }
  }
  CachedFiles(const CachedFiles&) = delete;
  CachedFiles& operator=(const CachedFiles&) = delete;

  // The check adds and replaces records; the nodes of the paths listed here
  // stay where they are, and the threads that look at files never read the
  // map itself.
  Cache& cache() { return cache_; }

  // Looks at the listed files from the last one back until each is claimed
  // or `stop` is set.
  void find_from_back(EntryResolver& resolver, const std::atomic<bool>& stop) {
    for (std::size_t i = slots_.size(); i-- > 0 && !stop.load(std::memory_order_relaxed);) {
      if (claim(slots_[i])) find(slots_[i], resolver);
    }
  }

  // The file at `path` when the cache lists it, looked at by `resolver`
  // unless the other thread has claimed it (then once that one is done);
  // null when the cache does not list it. Each path once.
  FoundFile* take(std::string_view path, EntryResolver& resolver) {
    const auto it = index_.find(path);
    if (it == index_.end()) return nullptr;
    Slot& slot = *it->second;
    if (claim(slot)) {
      find(slot, resolver);
    } else {
      // The other thread is at most one file system call away from done.
      while (slot.state.load(std::memory_order_acquire) != kDone) std::this_thread::yield();
    }
    return &slot.found;
  }

 private:
  static constexpr std::uint8_t kFree = 0, kClaimed = 1, kDone = 2;
  struct Slot {
    std::string_view path;  // the cache's own key
    std::atomic<std::uint8_t> state{kFree};
    FoundFile found;
  };

  static bool claim(Slot& slot) {
    std::uint8_t free = kFree;
    return slot.state.load(std::memory_order_relaxed) == kFree &&
           slot.state.compare_exchange_strong(free, kClaimed, std::memory_order_acquire);
  }
  static void find(Slot& slot, EntryResolver& resolver) {
    FoundFile& f = slot.found;
    f.status = resolver.check(slot.path, f.leaf, f.local, &f.refused);
    slot.state.store(kDone, std::memory_order_release);
  }

  Cache cache_;
  std::vector<Slot> slots_;  // in the cache's order; never resized
  std::unordered_map<std::string_view, Slot*> index_;
};

// Reads the digest cache on a thread of its own, then looks at the files it
// lists (CachedFiles::find_from_back) until they are all claimed or the
// check is over. Its errors are given by `loaded`, after the manifest's, as
// they would come in turn.
class CacheReader {
 public:
  explicit CacheReader(const std::filesystem::path& install_dir)
      : install_dir_(install_dir), loaded_(promise_.get_future()), thread_([this] { run(); }) {}
  CacheReader(const CacheReader&) = delete;
  CacheReader& operator=(const CacheReader&) = delete;
  ~CacheReader() { stop(); }

  // The cache and its files once read, or why it could not be.
  core::Result<CachedFiles*> loaded() {
    RETURN_IF_ERROR(loaded_.get());
    return &*files_;
  }
  // Ends the looking; the cache stays.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    auto cache = read_digest_cache(install_dir_);
    if (!cache) {
      promise_.set_value(core::fail(cache.error()));
      return;
    }
    files_.emplace(std::move(*cache));
    promise_.set_value({});
    EntryResolver resolver(install_dir_);
    files_->find_from_back(resolver, stop_);
  }

  std::filesystem::path install_dir_;
  std::optional<CachedFiles> files_;
  std::atomic<bool> stop_{false};
  std::promise<core::Status> promise_;
  std::future<core::Status> loaded_;
  std::thread thread_;  // last: starts once the rest is there
};

// Reads the entries' local paths and metadata ahead of the check, on a
// thread of its own: the file system answers for the next entries while the
// check of the ones before them decides and reports. Only reads.
class LookAhead {
 public:
  LookAhead(const std::filesystem::path& install_dir, const std::vector<Entry>& entries, CachedFiles& cached)
      : resolver_(install_dir), entries_(entries), cached_(cached), found_(entries.size()), thread_([this] {
          run();
        }) {}
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;
  ~LookAhead() {
    stop_ = true;
    thread_.join();
  }

  // Entry `index`'s result, once it is there. Each once, in order.
  FoundFile& get(std::size_t index) {
    if (ready_.load(std::memory_order_acquire) <= index) {
      std::unique_lock lock(mutex_);
      ready_changed_.wait(lock, [&] { return ready_.load(std::memory_order_acquire) > index; });
    }
    return *found_[index];
  }

 private:
  void run() {
    for (std::size_t i = 0; i < entries_.size() && !stop_; ++i) {
      FoundFile* found = cached_.take(entries_[i].path, resolver_);
      if (found == nullptr) {
        found = &unlisted_.emplace_back();
        found->status = resolver_.check(entries_[i].path, found->leaf, found->local, &found->refused);
      }
      found_[i] = found;
      ready_.store(i + 1, std::memory_order_release);
      // A wake-up per entry would cost two system calls per file: the
      // checking thread is woken for a batch, and for the last entry.
      if ((i + 1) % kBatch == 0 || i + 1 == entries_.size()) wake();
    }
  }
  void wake() {
    { std::lock_guard lock(mutex_); }  // a waiter is either asleep or has not looked yet
    ready_changed_.notify_one();
  }

  static constexpr std::size_t kBatch = 64;

  EntryResolver resolver_;
  const std::vector<Entry>& entries_;
  CachedFiles& cached_;
  std::deque<FoundFile> unlisted_;  // the files the cache does not list; never moved
  std::vector<FoundFile*> found_;
  std::atomic<std::size_t> ready_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_changed_;
  std::thread thread_;  // last: starts once the rest is there
};
// The check of one entry with its reports. The reports of a check are
// written into one record that every entry reuses: a large client's check
// sends tens of thousands of them.
class EntryCheck {
 public:
  EntryCheck(Updater& updater, const Manifest& manifest, std::uint64_t total_bytes, std::size_t index,
             std::uint64_t completed_before, UpdateProgress& record)
      : updater_(updater),
        manifest_(manifest),
        entry_(manifest.files[index]),
        total_bytes_(total_bytes),
        index_(index),
        completed_before_(completed_before),
        record_(record) {}

  // True when the entry is up to date. Sets `cache_changed` when it adds a
  // digest to `cache`.
  core::Result<bool> run(FoundFile& found, Cache& cache, bool force, bool& cache_changed) {
    RETURN_IF_ERROR(updater_.pause_gate());
    start_record();
    record_.destination.swap(found.local);
    leaf_ = found.leaf;
    cached_ = found.record;
    if (!found.status) {
      // The status names this entry and the part of its path that stopped
      // the job (a link), not the entry checked before it.
      if (!found.refused.empty()) record_.destination = core::utf8_from_path(found.refused);
      report("checking", 0, index_);
      return core::fail(found.status.error());
    }
    report("checking", 0, index_);
    ASSIGN_OR_RETURN(bool up_to_date, decide(cache, force, cache_changed));
    report(up_to_date ? "checked" : "update-required", entry_.size, index_ + 1);
    return up_to_date;
  }

 private:
  core::Result<bool> decide(Cache& cache, bool force, bool& cache_changed) {
    // The path check's own read of the file tells whether a regular file is
    // there and gives its stamp (it is no link, or the check refused it).
    const std::optional<platform::FileInfo>& info = leaf_;
    if (!info || !info->regular) {
      report("missing", 0, index_);
      return false;
    }
    if (entry_.preserve_existing) {
      report("preserving", entry_.size, index_);
      return true;
    }
    ASSIGN_OR_RETURN(FileStamp before, stamp_of_utf8(*info, record_.destination));
    if (before.size != entry_.size) {
      report("size-mismatch", 0, index_);
      return false;
    }
    if (is_trusted(cached_, entry_, before, force)) {
      report("cached", before.size, index_);
      return true;
    }
    report("hashing", 0, index_);
    auto last_report = Clock::now();
    const std::filesystem::path local = this->local();
    ASSIGN_OR_RETURN(std::string digest, hash_file(local, [&](std::uint64_t done) {
                       if (Clock::now() - last_report >= kHashReportInterval) {
                         report("hashing", done, index_);
                         last_report = Clock::now();
                       }
                     }));
    report("hashing", before.size, index_);
    ASSIGN_OR_RETURN(FileStamp after, file_stamp(local));
    // A file that changed while it was read is not trusted, whatever it hashed to.
    if (after != before || !core::equal_ignoring_ascii_case(digest, entry_.sha256)) return false;
    // The signed manifest vouches for it now: a mark of a downloaded archive
    // it was unpacked from would make the shell ask at every start. The
    // removal keeps the stamp; without it the file is still correct.
    (void)platform::remove_zone_mark(local);
    cache[entry_.path] = CacheEntry{after.size, after.modified_ns, digest};
    cache_changed = true;
    return true;
  }

  // The file's local path; only built when the file is read.
  std::filesystem::path local() const { return core::path_from_utf8(record_.destination); }

  // The fields that stay the same for all reports of this entry (the
  // destination is filled in by the path check).
  void start_record() {
    UpdateProgress& p = record_;
    p.stage = "checking";
    p.file = entry_.path;
    p.file_total_bytes = entry_.size;
    p.total_files = manifest_.files.size();
    p.total_bytes = total_bytes_;
    p.version = manifest_.version;
    p.message = "Fájlok ellenőrzése: ";
    append_number(p.message, index_);
    p.message += '/';
    append_number(p.message, manifest_.files.size());
  }

  void report(const char* operation, std::uint64_t file_completed, std::uint64_t checked) {
    UpdateProgress& p = record_;
    p.operation = operation;
    p.file_completed_bytes = file_completed;
    p.checked_files = checked;
    p.completed_bytes = completed_before_ + file_completed;
    updater_.emit_progress(p);
  }

  static void append_number(std::string& out, std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
    out.append(digits, end);
  }

  Updater& updater_;
  const Manifest& manifest_;
  const Entry& entry_;
  std::uint64_t total_bytes_;
  std::size_t index_;
  std::uint64_t completed_before_;
  UpdateProgress& record_;
  std::optional<platform::FileInfo> leaf_;
  const CacheEntry* cached_ = nullptr;
};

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
                                                CachedFiles& cached, CacheReader* reader);

core::Result<UpdateProgress> run_steps(Updater& updater, const core::Config& config, const UpdateRequest& request) {
  RETURN_IF_ERROR(install_folder::validate_install_root(request.install_dir));
  // The cache of a large client is megabytes: it is read, and the files it
  // lists are looked at, while the manifest is fetched and verified.
  CacheReader cache(request.install_dir);
  UpdateProgress manifest_stage;
  manifest_stage.stage = "manifest";
  manifest_stage.message = "Kiadási lista ellenőrzése…";
  updater.emit_progress(std::move(manifest_stage));
  ASSIGN_OR_RETURN(Manifest fetched,
                   with_network_retries<Manifest>(updater, request, [&] { return fetch_client_manifest(config); }));
  // Kept for the moving of the client; shared, not copied (a large
  // client's list is megabytes).
  const auto manifest = std::make_shared<const Manifest>(std::move(fetched));
  updater.remember_manifest(manifest);
  ASSIGN_OR_RETURN(CachedFiles * cached, cache.loaded());
  return check_and_download(updater, config, request, *manifest, *cached, &cache);
}

// Reports the stage "ready" after a job placed `downloading`'s pending files
// and gives the final status.
UpdateProgress finish_ready(Updater& updater, const Manifest& manifest, const UpdateProgress& downloading) {
  UpdateProgress ready = updater.current_status();
  ready.stage = "ready";
  ready.operation = "complete";
  ready.message = "A kliens naprakész. Indítható.";
  ready.version = manifest.version;
  ready.total_files = manifest.files.size();
  ready.checked_files = manifest.files.size();
  ready.total_bytes = downloading.total_bytes;
  ready.completed_bytes = downloading.total_bytes;
  ready.pending_files = downloading.pending_files;
  ready.completed_files = downloading.pending_files;
  ready.file_completed_bytes = ready.file_total_bytes;
  updater.emit_progress(ready);
  return updater.current_status();
}

}  // namespace

core::Result<UpdateProgress> update_from_manifest(Updater& updater, const core::Config& config,
                                                  const UpdateRequest& request, const Manifest& manifest) {
  ASSIGN_OR_RETURN(Cache cache, read_digest_cache(request.install_dir));
  CachedFiles cached(std::move(cache));
  return check_and_download(updater, config, request, manifest, cached, nullptr);
}

namespace {

// The check phase: the entries to download, in manifest order. Sets
// `cache_changed` when a hashed file added a record to `cache`.
core::Result<std::vector<Entry>> check_entries(Updater& updater, const UpdateRequest& request, const Manifest& manifest,
                                               std::uint64_t total_bytes, CachedFiles& cached, bool& cache_changed) {
  std::vector<Entry> pending;
  std::uint64_t completed = 0;
  UpdateProgress record;
  Cache& cache = cached.cache();
  LookAhead look_ahead(request.install_dir, manifest.files, cached);
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    EntryCheck check(updater, manifest, total_bytes, i, completed, record);
    ASSIGN_OR_RETURN(bool up_to_date, check.run(look_ahead.get(i), cache, request.force, cache_changed));
    if (!up_to_date) pending.push_back(manifest.files[i]);
    completed += manifest.files[i].size;
  }
  return pending;
}

// The download phase: runs rounds of the session until nothing is pending;
// after a network failure it waits for the network and goes again, as often
// as `request` allows.
core::Status download_with_network_waits(Updater& updater, const UpdateRequest& request, const DownloadJob& job) {
  DownloadSession session(job);
  for (std::size_t round = 0;; ++round) {
    ASSIGN_OR_RETURN(DownloadOutcome outcome, session.run_round());
    if (!outcome.error) return {};
    if (is_network_failure(*outcome.error) && round < request.network_waits.size()) {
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

core::Result<UpdateProgress> check_and_download(Updater& updater, const core::Config& config,
                                                const UpdateRequest& request, const Manifest& manifest,
                                                CachedFiles& cached, CacheReader* reader) {
  const auto& dir = request.install_dir;
  Cache& cache = cached.cache();
  const std::uint64_t job_started_ns = now_unix_ns();
  std::uint64_t total_bytes = 0;
  for (const auto& e : manifest.files) total_bytes += e.size;

  bool cache_changed = false;
  // Temporary files of killed runs are looked for while the check reads the
  // listed files (it never touches a temporary name), and are gone before
  // the free space is measured.
  std::future<std::size_t> swept = std::async(std::launch::async, sweep_temporary_files, std::cref(dir),
                                              std::cref(manifest.files), job_started_ns);
  ASSIGN_OR_RETURN(std::vector<Entry> pending,
                   check_entries(updater, request, manifest, total_bytes, cached, cache_changed));
  // Files the cache lists and the release does not are not looked at.
  if (reader != nullptr) reader->stop();
  report_swept(updater, swept.get());
  RETURN_IF_ERROR(check_room_for(dir, pending));

  UpdateProgress downloading;
  downloading.stage = "downloading";
  downloading.version = manifest.version;
  downloading.total_files = manifest.files.size();
  downloading.checked_files = manifest.files.size();
  for (const auto& e : pending) downloading.total_bytes += e.size;
  downloading.pending_files = pending.size();
  updater.emit_progress(downloading);

  // Nothing to fetch: no connection, and the cache is written only when a
  // file was hashed (an unchanged client's check writes nothing).
  if (pending.empty()) {
    if (cache_changed) RETURN_IF_ERROR(save_cache(dir, cache));
    return finish_ready(updater, manifest, downloading);
  }
  ASSIGN_OR_RETURN(net::HttpClient client, update_http_client(config));
  DownloadJob job{updater, client, config.release_origin, dir, std::move(pending), request.concurrency,
                  request.rate_limit, downloading};
  job.cache = &cache;
  job.checkpoint_interval = request.checkpoint_interval;
  job.checkpoint_bytes = request.checkpoint_bytes;
  job.file_failed = request.file_failed;
  RETURN_IF_ERROR(download_with_network_waits(updater, request, job));
  return finish_ready(updater, manifest, downloading);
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
  ASSIGN_OR_RETURN(Manifest full, fetch_client_manifest(config));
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

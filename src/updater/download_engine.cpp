#include "updater/download_engine.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "updater/release_fetch.hpp"
#include "updater/chunked_transfer.hpp"
#include "updater/origin_cursor.hpp"
#include "updater/streamed_file.hpp"
#include "updater/temporary_files.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

// Folder handles kept open for reuse, at most.
constexpr std::size_t kMaxFolderHandles = 64;

// Entries that share a digest: the first is downloaded, the others are
// copied from its verified temporary file.
struct Group {
  std::vector<const Entry*> entries;
};

std::vector<Group> group_by_digest(const std::vector<Entry>& pending) {
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;  // lower-case digest -> group
  for (const Entry& entry : pending) {
    auto [it, added] = index.try_emplace(core::ascii_lower(entry.sha256), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].entries.push_back(&entry);
  }
  return groups;
}

// The first failure of a round; once set no worker takes another entry.
class RoundError {
 public:
  bool set() {
    std::lock_guard lock(mutex_);
    return error_.has_value();
  }
  // The last failure's text wins.
  void fail(const Entry& entry, fs::path blamed, std::string text) {
    std::lock_guard lock(mutex_);
    error_ = std::move(text);
    error_file_ = entry.path;
    error_path_ = std::move(blamed);
  }
  void move_into(DownloadOutcome& outcome) {
    std::lock_guard lock(mutex_);
    outcome.error = std::move(error_);
    outcome.error_file = std::move(error_file_);
    outcome.error_path = std::move(error_path_);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> error_;
  std::string error_file_;  // the manifest path of the failed entry
  fs::path error_path_;     // its destination, or the part of it refused
};

// Folder handles by path, opened once per round: the files of one folder are
// made and renamed through the same handle.
class FolderHandles {
 public:
  core::Result<std::shared_ptr<platform::Directory>> get(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    const std::string key = core::utf8_from_path(folder);
    // Each handle is an open descriptor: a client of many folders must not
    // run out of them. Files under way keep their own reference.
    if (folders_.size() >= kMaxFolderHandles && !folders_.contains(key)) folders_.clear();
    auto& handle = folders_[key];
    if (!handle) {
      ASSIGN_OR_RETURN(platform::Directory directory, platform::Directory::open_nofollow(folder));
      handle = std::make_shared<platform::Directory>(std::move(directory));
    }
    return handle;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<platform::Directory>> folders_;
};

class Round {
 public:
  Round(const DownloadJob& job, const std::vector<Entry>& pending, RoundState& state);
  DownloadOutcome run();

 private:
  void report(const Entry& entry, const fs::path& destination, std::uint64_t file_completed, const char* operation);
  void origin_used(const Entry& entry, const std::string& origin);
  void passed_over(const OriginPassOver& pass_over);
  std::string origin_of(const std::string& path);
  void fail(const Entry& entry, fs::path blamed, std::string text);
  core::Result<Target> prepare_target(const Entry& entry, fs::path& blamed);
  core::Result<VerifiedFile> download_entry(const Entry& entry, fs::path& blamed);
  void fetch_group(const Group& group);
  void work();

  const DownloadJob& job_;
  RoundState& state_;
  std::vector<Group> groups_;
  unsigned workers_;
  std::uint32_t pid_ = platform::current_pid();  // written into every temporary name
  std::atomic<std::uint64_t> next_index_{0};
  RoundError error_;
  BufferPool buffers_;
  // Folders of the install folder found free of links in this round: the
  // path checks of later files stop there. The files themselves are still
  // checked each time, and every write goes through a folder handle opened
  // without following links.
  install_folder::CheckedFolders checked_;
  FolderHandles folders_;
  TransferContext transfer_;
  // A job without a pool fetches from its release origin alone.
  std::optional<OriginPool> own_pool_;
  RoundOrigins origins_;
  std::mutex origin_mutex_;
  std::unordered_map<std::string, std::string> origin_of_;  // manifest path -> its origin now; guarded by origin_mutex_
  Placer placer_;
};

Round::Round(const DownloadJob& job, const std::vector<Entry>& pending, RoundState& state)
    : job_(job),
      state_(state),
      groups_(group_by_digest(pending)),
      workers_(worker_count(job.concurrency, groups_.size())),
      transfer_{job.updater, buffers_, per_worker_rate(job.rate_limit, workers_),
                [this](const Entry& e, const fs::path& d, std::uint64_t n, const char* op) { report(e, d, n, op); }},
      origins_{job.origins, [this](const Entry& e, const std::string& o) { origin_used(e, o); },
               [this](const OriginPassOver& p) { passed_over(p); }},
      placer_(
          PlacerSettings{
              job.updater, state.flush_anchor, state.checkpoint, job.checkpoint_interval, job.checkpoint_bytes,
              [this](const Entry& e, const fs::path& d, std::uint64_t n, const char* op) { report(e, d, n, op); },
              [this](const Entry& e) {
                ++state_.completed_files;
                job_.updater.release_focus(e.path);
                std::lock_guard lock(origin_mutex_);
                origin_of_.erase(e.path);
              },
              [this](const Entry& e, const fs::path& blamed, const std::string& text) { fail(e, blamed, text); }},
          workers_) {
  if (origins_.pool == nullptr) {
    own_pool_.emplace(std::vector<std::string>{job.release_origin}, std::nullopt,
                      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    origins_.pool = &*own_pool_;
  }
}

// One report of the download phase. The first file to report takes the focus
// and keeps it until it is placed; other files only move the counters.
void Round::report(const Entry& entry, const fs::path& destination, std::uint64_t file_completed,
                   const char* operation) {
  Updater& updater = job_.updater;
  const bool focus = updater.claim_focus(entry.path);
  const UpdateProgress& phase = job_.downloading;
  // The counters are read while the report is stored, so that reports of
  // several workers reach the page in the order of their counts.
  updater.emit_change([&](UpdateProgress& p) {
    p.stage = phase.stage;
    p.version = phase.version;
    // Bytes that rebuilt files copy from their old copies are not fetched:
    // the total, and so the speed and the time left, leave them out.
    p.total_bytes = phase.total_bytes - std::min(phase.total_bytes, state_.rebuilds.reused());
    p.pending_files = phase.pending_files;
    p.completed_bytes = state_.completed_bytes.total();
    p.completed_files = state_.completed_files.load();
    if (focus) {
      p.file = entry.path;
      p.destination = core::utf8_from_path(destination);
      p.file_total_bytes = entry.size;
      p.file_completed_bytes = file_completed;
      p.operation = operation;
      p.message = "Kliensfájlok frissítése";
      p.origin = origin_of(entry.path);
    }
  });
}

std::string Round::origin_of(const std::string& path) {
  std::lock_guard lock(origin_mutex_);
  const auto it = origin_of_.find(path);
  return it == origin_of_.end() ? std::string() : it->second;
}

// The page shows where the file it follows comes from.
void Round::origin_used(const Entry& entry, const std::string& origin) {
  {
    std::lock_guard lock(origin_mutex_);
    origin_of_[entry.path] = origin;
  }
  if (job_.updater.claim_focus(entry.path)) job_.updater.emit_change([&](UpdateProgress& p) { p.origin = origin; });
}

// Told once per pass-over: in the status record and in the day log.
void Round::passed_over(const OriginPassOver& pass_over) {
  std::string message;
  std::string line;
  if (pass_over.next) {
    message = "Másik kiadási forrás: " + *pass_over.next + " (" + pass_over.failed + ": " + pass_over.error + ")";
    line = "origin passed over: " + pass_over.failed + " -> " + *pass_over.next + " for " + pass_over.entry.path +
           ": " + pass_over.error;
  } else {
    message = "A kiadási forrás hibás, más nincs: " + pass_over.failed + " (" + pass_over.error + ")";
    line = "origin failed, no other to ask: " + pass_over.failed + " for " + pass_over.entry.path + ": " +
           pass_over.error;
  }
  if (pass_over.benched) line += " (benched for this job after " + std::to_string(kStrikesToBench) + " strikes)";
  job_.updater.emit_change([&](UpdateProgress& p) {
    p.passed_over_origin = pass_over.failed;
    p.message = message;
  });
  job_.updater.log(line);
}

void Round::fail(const Entry& entry, fs::path blamed, std::string text) {
  error_.fail(entry, std::move(blamed), std::move(text));
  if (job_.file_failed) job_.file_failed(entry.path);
}

// Resolves the entry's destination, makes and checks its folder (once per
// folder) and opens it; `blamed` receives the path a refusal is about. The
// destination itself is looked at when the file is placed: the check phase
// has refused a link there already, and a file is only ever renamed over it.
core::Result<Target> Round::prepare_target(const Entry& entry, fs::path& blamed) {
  if (!is_valid_manifest_path(entry.path)) return core::fail("Érvénytelen manifest útvonal: " + entry.path);
  fs::path destination = job_.install_dir / core::path_from_utf8(entry.path);
  blamed = destination;
  report(entry, destination, 0, "downloading");
  const auto folder = destination.parent_path();
  if (folder.empty()) return core::fail("Hiányzó könyvtár");
  std::string temp_name =
      temporary_name(core::utf8_from_path(destination.filename()), pid_, state_.temporary_stamp_ns);
  // The temporary file is made through the checked folder's handle and never
  // follows a link.
  if (!checked_.contains(folder)) {
    RETURN_IF_ERROR(install_folder::check_install_path(destination, &checked_, nullptr, &blamed));
    RETURN_IF_ERROR(platform::create_directories(folder));
    RETURN_IF_ERROR(
        install_folder::check_install_path(folder / core::path_from_utf8(temp_name), &checked_, nullptr, &blamed));
  }
  ASSIGN_OR_RETURN(std::shared_ptr<platform::Directory> directory, folders_.get(folder));
  blamed = destination;
  return Target{entry, std::move(destination), std::move(directory), std::move(temp_name)};
}

// Downloads one entry into its verified temporary file, going on from a
// partial file an earlier round kept; a transfer the network cut off keeps
// its file for the next round. `blamed` receives the path a failure is about.
core::Result<VerifiedFile> Round::download_entry(const Entry& entry, fs::path& blamed) {
  ASSIGN_OR_RETURN(Target target, prepare_target(entry, blamed));
  const auto temp_path = [&] { return target.destination.parent_path() / core::path_from_utf8(target.temp_name); };
  ByteLease lease = state_.completed_bytes.lease();
  // Most rounds keep no partial file: then no path is built to look one up.
  if (std::optional<ByteLease> kept = state_.partials.empty() ? std::nullopt : state_.partials.take(temp_path())) {
    lease = std::move(*kept);
    target.may_have_partial = true;
  }
  bool kept_partial = false;
  OriginCursor origins(origins_, entry);
  std::optional<core::Result<VerifiedFile>> verified =
      rebuild_entry(transfer_, job_.client, origins, target, lease, state_.rebuilds, kept_partial);
  if (!verified) verified = transfer_entry(transfer_, job_.client, origins, target, lease, kept_partial);
  if (!*verified && kept_partial) state_.partials.keep(temp_path(), std::move(lease));
  return std::move(*verified);
}

// Downloads a group's first entry and copies it for the others; every file
// that was verified goes on to be placed, also when a later one failed.
void Round::fetch_group(const Group& group) {
  std::vector<VerifiedFile> verified;
  fs::path blamed;
  const Entry& first = *group.entries.front();
  auto downloaded = download_entry(first, blamed);
  if (!downloaded) {
    fail(first, std::move(blamed), downloaded.error());
    return;
  }
  verified.push_back(std::move(*downloaded));
  for (std::size_t i = 1; i < group.entries.size(); ++i) {
    const Entry& entry = *group.entries[i];
    auto copy = [&]() -> core::Result<VerifiedFile> {
      ASSIGN_OR_RETURN(Target target, prepare_target(entry, blamed));
      return copy_verified(transfer_, verified.front(), target, state_.completed_bytes.lease());
    }();
    if (!copy) {
      fail(entry, std::move(blamed), copy.error());
      break;
    }
    verified.push_back(std::move(*copy));
  }
  placer_.hand_over(verified);
}

void Round::work() {
  for (;;) {
    if (error_.set()) return;
    const std::uint64_t index = next_index_++;
    if (index >= groups_.size()) return;
    const Group& group = groups_[index];
    try {
      fetch_group(group);
    } catch (const std::exception& ex) {
      const Entry& entry = *group.entries.front();
      fail(entry, job_.install_dir / core::path_from_utf8(entry.path),
           std::string("A letöltés váratlanul leállt: ") + ex.what());
    }
  }
}

DownloadOutcome Round::run() {
  std::thread placing([this] { placer_.run(); });
  std::vector<std::thread> threads;
  threads.reserve(workers_);
  for (unsigned i = 0; i < workers_; ++i) {
    threads.emplace_back([this] {
      work();
      placer_.producer_done();
    });
  }
  for (auto& t : threads) t.join();
  placing.join();
  DownloadOutcome outcome;
  outcome.placed = placer_.take_placed();
  error_.move_into(outcome);
  outcome.completed_files = state_.completed_files.load();
  return outcome;
}

}  // namespace

unsigned worker_count(unsigned concurrency, std::size_t pending) {
  unsigned workers = std::clamp(concurrency, 1u, 16u);
  if (pending < workers) workers = static_cast<unsigned>(std::max<std::size_t>(pending, 1));
  return workers;
}

std::uint64_t per_worker_rate(std::uint64_t rate_limit, unsigned workers) {
  if (rate_limit == 0) return 0;
  return std::max<std::uint64_t>(rate_limit / std::max(workers, 1u), 1);
}

void PartialFiles::keep(const fs::path& path, ByteLease lease) {
  std::lock_guard lock(mutex_);
  kept_.insert_or_assign(core::utf8_from_path(path), Kept{path, std::move(lease)});
  count_ = kept_.size();
}

std::optional<ByteLease> PartialFiles::take(const fs::path& path) {
  std::lock_guard lock(mutex_);
  auto it = kept_.find(core::utf8_from_path(path));
  if (it == kept_.end()) return std::nullopt;
  ByteLease lease = std::move(it->second.lease);
  kept_.erase(it);
  count_ = kept_.size();
  return lease;
}

void PartialFiles::drop_all() {
  std::lock_guard lock(mutex_);
  for (auto& [name, kept] : kept_) (void)platform::remove_file(kept.path);
  kept_.clear();  // the leases give their bytes back
  count_ = 0;
}

DownloadOutcome download_round(const DownloadJob& job, const std::vector<Entry>& pending, RoundState& state) {
  Round round(job, pending, state);
  return round.run();
}

}  // namespace updater

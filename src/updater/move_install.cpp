#include "updater/move_install.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/volumes.hpp"
#include "updater/file_cache.hpp"
#include "updater/local_checks.hpp"
#include "updater/release_fetch.hpp"
#include "updater/temporary_files.hpp"
#include "updater/update_job.hpp"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;
// Least time between two progress reports inside one file's copy loop; the reports at the start
// and end of a file are not held back by it.
constexpr auto kReportInterval = std::chrono::milliseconds(100);

// One file of the release that is there to move.
struct MoveItem {
  // Points into the manifest's files vector, so the manifest must stay alive and unchanged while
  // items exist.
  const Entry* entry;
  std::filesystem::path source;
  std::filesystem::path destination;
  FileStamp stamp;  // of the source, read when the move was planned
};

// True when `inner` is `outer` or lies below it, compared part by part.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.lexically_normal();
  auto o = outer.lexically_normal();
  auto it = i.begin();
  for (const auto& part : o) {
    if (part.empty()) continue;  // the trailing separator of "a/b/"
    // Whole parts are compared, not text: "a/bc" is not within "a/b", because "bc" differs from
    // "b", while "a/b/c" is.
    if (it == i.end() || *it != part) return false;
    ++it;
  }
  return true;
}

class Mover {
 public:
  Mover(Updater& updater, const Manifest& manifest, const MoveRequest& request)
      : updater_(updater), manifest_(manifest), request_(request) {}

  core::Result<UpdateProgress> run() {
    RETURN_IF_ERROR(plan());
    ASSIGN_OR_RETURN(bool same, platform::same_file_system(request_.from, request_.to));
    if (!same) {
      // A move killed while it copied into this folder left its copy under
      // way there: it goes, before the free space is counted.
      (void)sweep_temporary_files(request_.to, manifest_.files, now_unix_ns());
      RETURN_IF_ERROR(check_room());
    }
    old_cache_ = load_cache(request_.from);
    new_cache_ = load_cache(request_.to);
    report_stage();
    for (const auto& item : items_) {
      auto moved = same ? rename_one(item) : copy_one(item);
      if (!moved) {
        // What is in the new folder already stays valid there.
        (void)save_cache(request_.to, new_cache_);
        return core::fail(moved.error());
      }
    }
    RETURN_IF_ERROR(save_cache(request_.to, new_cache_));
    RETURN_IF_ERROR(request_.store_new_folder ? request_.store_new_folder() : core::Status{});
    // The old cache speaks of files that are gone now.
    (void)platform::remove_file(request_.from / kCacheFileName);
    remove_emptied_folders();
    return finish();
  }

 private:
  core::Status plan() {
    // Both cache files are written or removed later in the run, so their paths are checked before
    // anything moves.
    RETURN_IF_ERROR(install_folder::check_install_path(request_.from / kCacheFileName));
    RETURN_IF_ERROR(install_folder::check_install_path(request_.to / kCacheFileName));
    install_folder::CheckedFolders checked_from, checked_to;
    for (const auto& entry : manifest_.files) {
      std::optional<platform::FileInfo> info;
      ASSIGN_OR_RETURN(std::filesystem::path source, resolve_entry_path(request_.from, entry.path, &checked_from, &info));
      // Files an earlier run already moved are missing here too, so a repeated move plans just the
      // rest. The totals therefore count files found on disk, not manifest entries.
      if (!info || !info->regular) continue;  // nothing of this entry to move
      ASSIGN_OR_RETURN(std::filesystem::path destination, resolve_entry_path(request_.to, entry.path, &checked_to));
      ASSIGN_OR_RETURN(FileStamp stamp, stamp_of(*info, source));
      // Adds the size on disk, not the manifest's, because a local file may differ from the
      // release and still moves as it is.
      total_bytes_ += stamp.size;
      items_.push_back(MoveItem{&entry, std::move(source), std::move(destination), stamp});
    }
    return {};
  }

  // Across file systems every file needs its full size on the new one.
  core::Status check_room() const {
    // With no bytes to copy the free space is not asked for, so a failing query cannot stop the
    // move.
    if (total_bytes_ == 0) return {};
    auto available = platform::free_space(request_.to);
    if (!available) return core::fail("A szabad hely nem kérdezhető le: " + available.error());
    return check_free_space(total_bytes_, *available, "az áthelyezéshez");
  }

  core::Status rename_one(const MoveItem& item) {
    RETURN_IF_ERROR(updater_.pause_gate());
    report(item, "moving", 0);
    RETURN_IF_ERROR(platform::create_directories(item.destination.parent_path()));
    // Checked again although plan() resolved this path: the parent folders may have been created
    // just now, and time has passed since planning.
    RETURN_IF_ERROR(install_folder::check_install_path(item.destination));
    if (auto renamed = platform::rename_replace(item.source, item.destination); !renamed) {
      return core::fail("Nem helyezhető át a kliensfájl; zárd be a játékot: " + renamed.error());
    }
    // A rename keeps the file's stamp, so a record that vouched for it still does.
    auto stamp = file_stamp(item.destination);
    // Tests the stamp from planning against the old cache, while the new record takes the stamp
    // read after the rename. If that later read fails, the file still counts as moved, but without
    // a record. The at() below relies on is_trusted being true only for a path the old cache
    // holds.
    const bool trusted = is_trusted(old_cache_, *item.entry, item.stamp, false);
    record(item, stamp && trusted ? std::optional<std::string>(old_cache_.at(item.entry->path).sha256) : std::nullopt,
           stamp ? std::optional<FileStamp>(*stamp) : std::nullopt);
    return {};
  }

  core::Status copy_one(const MoveItem& item) {
    RETURN_IF_ERROR(updater_.pause_gate());
    report(item, "moving", 0);
    RETURN_IF_ERROR(platform::create_directories(item.destination.parent_path()));
    const auto temporary = item.destination.parent_path() /
                           (core::utf8_from_path(item.destination.filename()) + std::string(kMoveMarker) +
                            std::to_string(platform::current_pid()) + "-" + std::to_string(now_unix_ns()));
    RETURN_IF_ERROR(install_folder::check_install_path(temporary));
    auto copied = copy_to(item, temporary);
    if (!copied) {
      (void)platform::remove_file(temporary);
      return core::fail(copied.error());
    }
    if (auto checked = install_folder::check_install_path(item.destination); !checked) {
      (void)platform::remove_file(temporary);
      return checked;
    }
    if (auto renamed = platform::rename_replace(temporary, item.destination); !renamed) {
      (void)platform::remove_file(temporary);
      return core::fail("Nem helyezhető át a kliensfájl; zárd be a játékot: " + renamed.error());
    }
    ASSIGN_OR_RETURN(FileStamp stamp, file_stamp(item.destination));
    record(item, *copied, stamp);
    // Only a complete, flushed copy in place lets the original go.
    if (auto removed = platform::remove_file(item.source); !removed) {
      return core::fail("A régi kliensfájl nem törölhető: " + core::utf8_from_path(item.source) + ": " +
                        removed.error());
    }
    return {};
  }

  // Copies the source into `temporary`, flushes it and checks its size; the
  // digest is taken on the way when the old cache does not vouch for the
  // source. Gives the digest the new folder's cache may record, if any.
  core::Result<std::optional<std::string>> copy_to(const MoveItem& item, const std::filesystem::path& temporary) {
    const bool trusted = is_trusted(old_cache_, *item.entry, item.stamp, false);
    ASSIGN_OR_RETURN(platform::File in, platform::File::open_read(item.source));
    ASSIGN_OR_RETURN(platform::File out, platform::File::create_new(temporary));
    std::optional<core::Sha256> hash;
    if (!trusted) {
      ASSIGN_OR_RETURN(core::Sha256 created, core::Sha256::create());
      hash.emplace(std::move(created));
    }
    std::vector<std::uint8_t> buffer(kHashChunkBytes);
    std::uint64_t done = 0;
    auto last_report = Clock::now();
    for (;;) {
      // Asked before each chunk, so a large file can be held or stopped midway; on an error
      // copy_one removes the partial temporary file.
      RETURN_IF_ERROR(updater_.pause_gate());
      ASSIGN_OR_RETURN(std::size_t n, in.read(buffer));
      if (n == 0) break;
      const std::span<const std::uint8_t> chunk(buffer.data(), n);
      if (hash) RETURN_IF_ERROR(hash->update(chunk));
      RETURN_IF_ERROR(out.write_all(chunk));
      done += n;
      if (Clock::now() - last_report >= kReportInterval) {
        report(item, "moving", done);
        last_report = Clock::now();
      }
    }
    // Must come before the rename and the deletion of the source; otherwise a power loss could
    // leave neither a complete copy nor the original.
    RETURN_IF_ERROR(out.sync());
    ASSIGN_OR_RETURN(std::uint64_t written, out.size());
    RETURN_IF_ERROR(out.close());
    // Both counts are held against the size seen at planning. If 1000 bytes were planned and the
    // source has since grown to 1200, the copy is refused and the source stays.
    if (done != item.stamp.size || written != item.stamp.size) {
      return core::fail("Az áthelyezett fájl mérete eltér: " + item.entry->path);
    }
    report(item, "verified", done);
    // A vouched-for source passes on its cached digest, and a hashed one that matches the manifest
    // its fresh digest. A mismatch gives a successful result with an empty optional, so the file
    // moves but gets no record.
    if (trusted) return std::optional<std::string>(old_cache_.at(item.entry->path).sha256);
    ASSIGN_OR_RETURN(core::Sha256Digest digest, hash->finish());
    const std::string hex = core::hex_encode(digest);
    // A file that differs from the release moves as it is; the next check replaces it.
    if (!core::equal_ignoring_ascii_case(hex, item.entry->sha256)) return std::optional<std::string>();
    return std::optional<std::string>(hex);
  }

  // The file is in its new place: its record (when its content is known to
  // be the release's) goes into the new cache, and the counters move on.
  void record(const MoveItem& item, const std::optional<std::string>& digest, const std::optional<FileStamp>& stamp) {
    if (digest && stamp) {
      new_cache_[item.entry->path] = CacheEntry{stamp->size, stamp->modified_ns, core::ascii_lower(*digest)};
    } else {
      // The new folder's cache may hold a record of the file that was just replaced, and it must
      // not vouch for the new content.
      new_cache_.erase(item.entry->path);
    }
    moved_bytes_ += item.stamp.size;
    ++moved_files_;
    folders_.insert(item.source.parent_path());
    updater_.add_recent_action(RecentAction{"moved", item.entry->path, core::utf8_from_path(item.destination)});
    report(item, "moved", item.stamp.size);
  }

  // Each folder that held a moved file, then its parents up to the old
  // install folder itself, deepest first; only empty ones go.
  void remove_emptied_folders() {
    std::set<std::filesystem::path> candidates;
    for (const auto& folder : folders_) {
      // For a file in old/System/x this collects x, System and old. A root is its own parent, so
      // without the second test the walk would not end when the old folder is a root.
      for (auto f = folder; is_within(f, request_.from); f = f.parent_path()) {
        candidates.insert(f);
        if (f == request_.from || f == f.parent_path()) break;
      }
    }
    std::vector<std::filesystem::path> ordered(candidates.begin(), candidates.end());
    // More parts means deeper: old/a/b has three and goes before old/a with two, which can be
    // empty only once b is gone.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
      return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (const auto& folder : ordered) (void)platform::remove_empty_folder(folder);
  }

  // The checked and pending counts are the full item count from the first report on, because
  // planning is over by then; only the completed counters advance.
  UpdateProgress base() const {
    UpdateProgress p;
    p.stage = "moving";
    p.total_files = items_.size();
    p.checked_files = items_.size();
    p.total_bytes = total_bytes_;
    p.completed_bytes = moved_bytes_;
    p.pending_files = items_.size();
    p.completed_files = moved_files_;
    p.version = manifest_.version;
    p.message = "Kliens áthelyezése: " + core::utf8_from_path(request_.to);
    return p;
  }

  void report_stage() { updater_.emit_progress(base()); }

  // With 300 bytes moved and 40 of a 100-byte file done, this reports 340. For "moved", record()
  // has already raised the counter to 400, so adding the file again would give 500.
  void report(const MoveItem& item, const char* operation, std::uint64_t file_done) {
    UpdateProgress p = base();
    // A file's bytes count as moved while it moves; record() adds it for good.
    if (std::string_view(operation) != "moved") p.completed_bytes = moved_bytes_ + file_done;
    p.file = item.entry->path;
    p.destination = core::utf8_from_path(item.destination);
    p.operation = operation;
    p.file_total_bytes = item.stamp.size;
    p.file_completed_bytes = file_done;
    updater_.emit_progress(std::move(p));
  }

  // Builds on the updater's current status, not on base(), so fields not set here keep their last
  // reported values.
  UpdateProgress finish() {
    UpdateProgress p = updater_.current_status();
    UpdateProgress counts = base();
    p.stage = "moved";
    p.operation = "complete";
    p.total_files = counts.total_files;
    p.checked_files = counts.checked_files;
    p.total_bytes = counts.total_bytes;
    p.completed_bytes = counts.total_bytes;
    p.pending_files = counts.pending_files;
    p.completed_files = counts.completed_files;
    p.file_completed_bytes = p.file_total_bytes;
    p.version = manifest_.version;
    p.message = "A kliens átkerült ide: " + core::utf8_from_path(request_.to);
    updater_.emit_progress(p);
    return updater_.current_status();
  }

  Updater& updater_;
  // Held by reference, like the request: both must outlive the Mover.
  const Manifest& manifest_;
  const MoveRequest& request_;
  std::vector<MoveItem> items_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t moved_bytes_ = 0;
  std::uint64_t moved_files_ = 0;
  Cache old_cache_;
  Cache new_cache_;
  // Source folders that lost a file, the starting points for remove_emptied_folders().
  std::set<std::filesystem::path> folders_;
};

core::Result<UpdateProgress> move_steps(Updater& updater, const core::Config& config, const MoveRequest& request) {
  RETURN_IF_ERROR(check_move_folders(request.from, request.to));
  RETURN_IF_ERROR(install_folder::check_install_path(request.from));
  RETURN_IF_ERROR(install_folder::validate_install_root(request.to));
  std::shared_ptr<const Manifest> manifest = updater.last_manifest();
  if (!manifest) {
    UpdateProgress manifest_stage;
    manifest_stage.stage = "manifest";
    manifest_stage.message = "Kiadási lista ellenőrzése…";
    updater.emit_progress(std::move(manifest_stage));
    ASSIGN_OR_RETURN(Manifest fetched, fetch_client_manifest(config, request.from));
    manifest = std::make_shared<const Manifest>(std::move(fetched));
    updater.remember_manifest(manifest);
  }
  return Mover(updater, *manifest, request).run();
}

}  // namespace

// Equal folders are refused too, since a path is within itself. From D:/game, D:/game/new is
// refused and D:/game2 is accepted.
core::Status check_move_folders(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (is_within(to, from) || is_within(from, to)) {
    return core::fail("Az új telepítési mappa nem lehet a régin belül, és a régi sem az újon belül.");
  }
  return {};
}

core::Result<UpdateProgress> run_move(Updater& updater, const core::Config& config, const MoveRequest& request) {
  // The lambda captures by reference, so it has to finish before run_move returns.
  return run_exclusive_job(updater, [&] { return move_steps(updater, config, request); });
}

}  // namespace updater

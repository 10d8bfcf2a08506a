#include "updater/placer.hpp"

#include <algorithm>

#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/folders.hpp"
#include "updater/local_checks.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

// Verified files waiting for their flush and rename, at most; a worker that
// finds the queue full waits. Each holds an open file.
constexpr std::size_t kMaxWaitingFiles = 256;

// The stamp of a file just renamed into place, read through its folder.
core::Result<FileStamp> placed_stamp(const VerifiedFile& file) {
  std::optional<platform::FileInfo> info;
  ASSIGN_OR_RETURN(
      platform::LinkStatus status,
      file.folder->child_status(core::utf8_from_path(file.destination.filename()), info, &file.destination));
  if (status == platform::LinkStatus::plain && info) return stamp_of(*info, file.destination);
  RETURN_IF_ERROR(install_folder::refuse_redirecting(status));
  return file_stamp(file.destination);  // gone meanwhile: the system says so in its own words
}

}  // namespace

Placer::Placer(PlacerSettings settings, unsigned producers) : settings_(std::move(settings)), producers_(producers) {}

void Placer::hand_over(std::vector<VerifiedFile>& files) {
  std::unique_lock lock(mutex_);
  for (VerifiedFile& file : files) {
    changed_.wait(lock, [&] { return queue_.size() < kMaxWaitingFiles; });
    queue_.push_back(std::move(file));
    changed_.notify_all();
  }
  files.clear();
}

void Placer::producer_done() {
  std::lock_guard lock(mutex_);
  --producers_;
  changed_.notify_all();
}

void Placer::run() {
  for (;;) {
    std::vector<VerifiedFile> batch;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty() || producers_ == 0; });
      if (queue_.empty()) return;
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      changed_.notify_all();
    }
    place_batch(batch);
    checkpoint_if_due();
  }
}

// The file's temporary file goes and its bytes are given back.
void Placer::drop(VerifiedFile& file, const std::string& error) {
  file.file.reset();
  (void)file.folder->remove(file.temp_name);
  file.bytes.give_back();
  settings_.failed(*file.entry, file.destination, error);
  file.entry = nullptr;
}

// A link at the destination is refused; what is there decides between
// replacing and copying. The folder was checked when the file was begun, so
// only the destination itself is looked at, through the folder's handle.
bool Placer::rename_into_place(VerifiedFile& file, bool& existed) {
  std::optional<platform::FileInfo> leaf;
  auto status = file.folder->child_status(core::utf8_from_path(file.destination.filename()), leaf, &file.destination);
  if (auto plain = status ? install_folder::refuse_redirecting(*status) : core::fail(status.error()); !plain) {
    drop(file, plain.error());
    return false;
  }
  existed = leaf.has_value();
  settings_.report(*file.entry, file.destination, file.entry->size, existed ? "replacing" : "copying");
  // The rename goes through the folder handle the temporary file was made
  // in, so a folder swapped for a link after the check cannot redirect it.
  // A file the game holds may be free a moment later: the rename is tried as
  // often as a download, without fetching the file again.
  core::Status renamed = core::fail(kCancelledText);
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    renamed = file.folder->rename(file.temp_name, core::utf8_from_path(file.destination.filename()));
    if (renamed || attempt == kDownloadAttempts || !wait_before_retry(settings_.updater, attempt)) break;
  }
  if (!renamed) {
    drop(file, "Nem cserélhető a kliensfájl; zárd be a játékot: " + renamed.error());
    return false;
  }
  return true;
}

void Placer::record(VerifiedFile& file, bool existed) {
  const Entry& entry = *file.entry;
  settings_.updater.add_recent_action(
      {existed ? "replaced" : "copied", entry.path, core::utf8_from_path(file.destination)});
  auto stamp = placed_stamp(file);
  if (!stamp) {
    settings_.failed(entry, file.destination, stamp.error());
    return;
  }
  placed_.emplace_back(entry.path, CacheEntry{stamp->size, stamp->modified_ns, std::move(file.digest)});
  file.bytes.keep();
  settings_.placed(entry);
}

// Flushes a batch of verified files together, renames each into place,
// flushes their folders and records them.
void Placer::place_batch(std::vector<VerifiedFile>& batch) {
  std::vector<platform::File*> files;
  for (VerifiedFile& file : batch) files.push_back(&*file.file);
  if (auto synced = platform::sync_files(files, settings_.flush_anchor); !synced) {
    for (VerifiedFile& file : batch) drop(file, synced.error());
    return;
  }
  std::vector<platform::Directory*> folders;
  std::vector<char> existed(batch.size(), 0);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    VerifiedFile& file = batch[i];
    if (auto closed = file.file->close(); !closed) {
      drop(file, closed.error());
      continue;
    }
    bool was_there = false;
    if (!rename_into_place(file, was_there)) continue;
    existed[i] = was_there;
    if (std::find(folders.begin(), folders.end(), file.folder.get()) == folders.end()) {
      folders.push_back(file.folder.get());
    }
  }
  std::vector<platform::Directory*> unsynced;
  std::string folder_error;
  for (platform::Directory* folder : folders) {
    if (auto synced = folder->sync(); !synced) {
      unsynced.push_back(folder);
      folder_error = synced.error();
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    VerifiedFile& file = batch[i];
    if (!file.entry) continue;
    if (std::find(unsynced.begin(), unsynced.end(), file.folder.get()) != unsynced.end()) {
      settings_.failed(*file.entry, file.destination, folder_error);
      continue;
    }
    record(file, existed[i] != 0);
  }
}

void Placer::checkpoint_if_due() {
  if (!settings_.checkpoint) return;
  for (std::size_t i = records_seen_; i < placed_.size(); ++i) bytes_since_checkpoint_ += placed_[i].second.size;
  records_seen_ = placed_.size();
  const auto now = std::chrono::steady_clock::now();
  if (bytes_since_checkpoint_ < settings_.checkpoint_bytes && now - last_checkpoint_ < settings_.checkpoint_interval) {
    return;
  }
  settings_.checkpoint(placed_);
  bytes_since_checkpoint_ = 0;
  last_checkpoint_ = std::chrono::steady_clock::now();
}

}  // namespace updater

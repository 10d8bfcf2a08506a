#include "updater/download_session.hpp"

#include <unordered_set>

#include "core/utf8_path.hpp"
#include "platform/folders.hpp"
#include "updater/temporary_files.hpp"

namespace updater {

DownloadSession::DownloadSession(const DownloadJob& job)
    : job_(job),
      pending_(job.pending),
      state_{completed_bytes_, completed_files_, now_unix_ns(), partials_, rebuilds_} {
  rebuilds_.old_copies = job.old_copies;
  if (auto opened = platform::Directory::open_nofollow(job.install_dir)) {
    flush_anchor_ = std::move(*opened);
    state_.flush_anchor = &*flush_anchor_;
  }
  for (const Leftover& leftover : job.leftovers) adopt(leftover);
  if (job.cache != nullptr) {
    state_.checkpoint = [this](const PlacedRecords& placed) {
      for (const auto& [path, record] : placed) (*job_.cache)[path] = record;
      (void)save_cache(job_.install_dir, *job_.cache);  // the save at the end of the round reports its failure
    };
  }
}

DownloadSession::~DownloadSession() { partials_.drop_all(); }

// Renames a killed run's copy to this phase's temporary name of its entry and
// keeps it as a partial file with its bytes, as if an earlier round had cut
// it off. One that cannot be taken over is removed.
void DownloadSession::adopt(const Leftover& leftover) {
  const std::filesystem::path destination = job_.install_dir / core::path_from_utf8(leftover.path);
  const std::string name = temporary_name(core::utf8_from_path(destination.filename()), platform::current_pid(),
                                          state_.temporary_stamp_ns);
  const std::filesystem::path taken = destination.parent_path() / core::path_from_utf8(name);
  auto folder = platform::Directory::open_nofollow(destination.parent_path());
  auto info = platform::file_info(leftover.file);
  if (!folder || !info || !folder->rename(core::utf8_from_path(leftover.file.filename()), name)) {
    (void)remove_leftover(leftover.file);
    return;
  }
  ByteLease lease = completed_bytes_.lease();
  lease.add(info->size);
  partials_.keep(taken, std::move(lease));
}

core::Result<DownloadOutcome> DownloadSession::run_round() {
  DownloadOutcome outcome = download_round(job_, pending_, state_);
  std::unordered_set<std::string> placed;
  for (const auto& [path, record] : outcome.placed) {
    placed.insert(path);
    if (job_.cache != nullptr) (*job_.cache)[path] = record;
  }
  std::erase_if(pending_, [&](const Entry& e) { return placed.contains(e.path); });
  if (job_.cache != nullptr) RETURN_IF_ERROR(save_cache(job_.install_dir, *job_.cache));
  return outcome;
}

DownloadOutcome download_pending(const DownloadJob& job) {
  DownloadSession session(job);
  auto outcome = session.run_round();
  if (!outcome) return DownloadOutcome{.error = outcome.error()};
  return std::move(*outcome);
}

}  // namespace updater

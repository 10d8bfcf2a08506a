#include "updater/download_session.hpp"

#include <unordered_set>

namespace updater {

DownloadSession::DownloadSession(const DownloadJob& job)
    : job_(job),
      pending_(job.pending),
      state_{completed_bytes_, completed_files_, now_unix_ns(), partials_, rebuilds_} {
  if (auto opened = platform::Directory::open_nofollow(job.install_dir)) {
    flush_anchor_ = std::move(*opened);
    state_.flush_anchor = &*flush_anchor_;
  }
  if (job.cache != nullptr) {
    state_.checkpoint = [this](const PlacedRecords& placed) {
      for (const auto& [path, record] : placed) (*job_.cache)[path] = record;
      (void)save_cache(job_.install_dir, *job_.cache);  // the save at the end of the round reports its failure
    };
  }
}

DownloadSession::~DownloadSession() { partials_.drop_all(); }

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

#pragma once
// The download phase of one job across its network rounds: what is still
// pending, the partial files kept for the next round, the time in the
// temporary names, and the one count of completed bytes and files.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "platform/files.hpp"
#include "updater/completed_bytes.hpp"
#include "updater/download_engine.hpp"

namespace updater {

class DownloadSession {
 public:
  // Takes `job.pending` as the files to bring into place. Opens the install
  // folder (batches are flushed through it) before any file of the phase is
  // made. `job` must outlive the session.
  explicit DownloadSession(const DownloadJob& job);
  // Partial files still kept (the job gave up) are removed.
  ~DownloadSession();
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  // One round over what is still pending. What it placed is no longer
  // pending and, with a cache, is in it and saved; a transfer the network cut
  // off keeps its partial file and its bytes for the next round. Fails only
  // when the cache cannot be saved. Blocks; the job's thread.
  core::Result<DownloadOutcome> run_round();

  // Files still to bring into place.
  const std::vector<Entry>& pending() const { return pending_; }
  // Bytes counted as completed: placed files and partial files kept.
  std::uint64_t completed_bytes() const { return completed_bytes_.total(); }
  // Bytes of rebuilt files that were copied from their old copies, not fetched.
  std::uint64_t reused_bytes() const { return rebuilds_.reused(); }

 private:
  void adopt(const Leftover& leftover);

  const DownloadJob& job_;
  std::vector<Entry> pending_;
  CompletedBytes completed_bytes_;
  std::atomic<std::uint64_t> completed_files_{0};
  PartialFiles partials_;
  RebuildLedger rebuilds_;
  std::optional<platform::Directory> flush_anchor_;
  RoundState state_;
};

// One round of a session of its own over `job.pending`, for a caller without
// network waits: partial files are not kept.
DownloadOutcome download_pending(const DownloadJob& job);

}  // namespace updater

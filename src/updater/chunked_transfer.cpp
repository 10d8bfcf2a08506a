#include "updater/chunked_transfer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "updater/chunk_rebuild.hpp"
#include "updater/kept_indexes.hpp"
#include "updater/release_fetch.hpp"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportInterval = std::chrono::milliseconds(150);

// The hooks of one rebuild: pace, counts and reports as a download has them.
class RebuildCounter {
 public:
  RebuildCounter(const TransferContext& context, const Target& target, ByteLease& lease, RebuildLedger& ledger)
      : context_(context), target_(target), entry_(target.entry), lease_(lease), ledger_(ledger), pace_(context),
        held_before_(lease.held()) {}

  RebuildHooks hooks() {
    RebuildHooks hooks;
    // The file counts in the phase with the bytes fetched for it in earlier
    // rounds and those this rebuild fetches; the rest leaves the total.
    hooks.planned = [this](std::uint64_t reused, std::uint64_t fetch) {
      reused_.store(reused);
      ledger_.set_reused(entry_.path, entry_.size - std::min(entry_.size, held_before_ + fetch));
    };
    hooks.fetched = [this](std::size_t bytes) -> core::Status {
      RETURN_IF_ERROR(pace_.gate());
      lease_.add(bytes);
      fetched_ += bytes;
      RETURN_IF_ERROR(pace_.took(bytes));
      if (Clock::now() - last_report_ > kReportInterval) {
        context_.report(entry_, target_.destination, std::min(entry_.size, reused_.load() + fetched_), "downloading");
        last_report_ = Clock::now();
      }
      return {};
    };
    hooks.keep_going = [this]() -> core::Status {
      if (context_.updater.control.cancelled()) return core::fail(kCancelledText);
      return {};
    };
    return hooks;
  }

 private:
  const TransferContext& context_;
  const Target& target_;
  const Entry& entry_;
  ByteLease& lease_;
  RebuildLedger& ledger_;
  TransferPace pace_;
  const std::uint64_t held_before_;  // fetched for the file in earlier rounds
  std::atomic<std::uint64_t> reused_{0};  // set by the rebuild's planner
  std::uint64_t fetched_ = 0;
  Clock::time_point last_report_ = Clock::now();
};

// The index kept for an entry's old copy, where the digest cache vouched
// for the copy when the phase began, and the keeping of the new file's index
// for the next patch.
class KeptOldIndex {
 public:
  KeptOldIndex(const OldCopies* old_copies, const Entry& entry, const Target& target)
      : kept_(old_copies != nullptr ? old_copies->kept.get() : nullptr), entry_(entry) {
    if (kept_ == nullptr) return;
    const auto vouched = old_copies->vouched.find(entry.path);
    auto info = platform::file_info(target.destination);
    if (vouched == old_copies->vouched.end() || !info) return;
    old_sha256_ = vouched->second;
    index_ = kept_->find(old_sha256_, info->size);
  }

  const chunking::ChunkIndex* index() const { return index_ ? &*index_ : nullptr; }
  void forget() {
    if (kept_ != nullptr) kept_->forget(old_sha256_);
    index_.reset();
  }
  void keep_new(const chunking::ChunkIndex& index) const {
    if (kept_ != nullptr) kept_->keep(entry_.sha256, index);
  }

 private:
  const KeptIndexes* kept_;
  const Entry& entry_;
  std::string old_sha256_;
  std::optional<chunking::ChunkIndex> index_;
};

// Whether an old copy is in place to take chunks from.
bool has_old_copy(const Target& target) {
  auto info = platform::file_info(target.destination);
  return info && info->regular && info->size > 0;
}

}  // namespace

std::optional<core::Result<VerifiedFile>> rebuild_entry(const TransferContext& context, const net::HttpClient& client,
                                                        OriginCursor& origins, Target& target, ByteLease& lease,
                                                        RebuildLedger& ledger, bool& kept_partial) {
  const Entry& entry = target.entry;
  kept_partial = false;
  if (!entry.chunk_index || ledger.fell_back(entry.path) || !has_old_copy(target)) return std::nullopt;
  // Nothing of the rebuild stays: the file is downloaded whole.
  const auto drop = [&] {
    (void)target.folder->remove(target.temp_name);
    target.may_have_partial = false;
    lease.give_back();
  };
  KeptOldIndex old(ledger.old_copies, entry, target);
  for (;;) {
    const std::string origin = origins.origin();
    auto index = fetch_chunk_index(client, blob_url(origin, *entry.chunk_index), *entry.chunk_index, entry.size);
    if (!index) {
      if (origins.moved_after(index.error())) continue;
      if (!is_network_failure(index.error())) break;
      kept_partial = lease.held() > 0;
      return core::Result<VerifiedFile>(core::fail(index.error()));
    }
    RebuildCounter counter(context, target, lease, ledger);
    const RebuildRequest request{&client,
                                 blob_url(origin, entry.sha256),
                                 &*index,
                                 entry.sha256,
                                 target.folder.get(),
                                 core::utf8_from_path(target.destination.filename()),
                                 target.temp_name,
                                 old.index()};
    auto rebuilt = rebuild_from_chunks(request, counter.hooks());
    if (rebuilt) {
      old.keep_new(*index);
      context.report(entry, target.destination, entry.size, "verified");
      VerifiedFile verified{&entry, target.destination, target.folder, target.temp_name, std::move(rebuilt->file),
                            core::ascii_lower(entry.sha256)};
      verified.bytes = std::move(lease);
      return core::Result<VerifiedFile>(std::move(verified));
    }
    const std::string& error = rebuilt.error();
    if (error == kCancelledText || context.updater.control.cancelled()) {
      drop();
      ledger.set_reused(entry.path, 0);
      return core::Result<VerifiedFile>(core::fail(error));
    }
    // The kept index did not describe the old copy after all (it changed
    // without a new size or time): the same origin again, with a cut.
    if (error == kRebuiltFileMismatch && old.index() != nullptr) {
      old.forget();
      drop();
      continue;
    }
    const bool network = is_network_failure(error);
    if (origins.moved_after(error)) {
      // A cut goes on after the last whole chunk; after damaged content the
      // next origin starts the rebuild afresh.
      if (network) {
        target.may_have_partial = true;
      } else {
        drop();
      }
      continue;
    }
    if (!network) break;
    kept_partial = true;
    target.may_have_partial = true;
    return core::Result<VerifiedFile>(core::fail(error));
  }
  // A fault of the index, the ranges or a chunk: the whole file, once.
  drop();
  ledger.fall_back(entry.path);
  return std::nullopt;
}

}  // namespace updater

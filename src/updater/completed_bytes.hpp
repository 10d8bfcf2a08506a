#pragma once
// The one count of a download phase's completed bytes, the leases through
// which transfers add to it, and the bytes that rebuilt files do not fetch.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace updater {

class ByteLease;

// Bytes of the phase's files that are on the disk: placed files, partial
// files kept to be continued, and what running transfers have written so
// far. Reports read it from any thread.
class CompletedBytes {
 public:
  std::uint64_t total() const { return total_.load(); }
  // A lease that counts into this total; it must not outlive the total.
  ByteLease lease();

 private:
  friend class ByteLease;
  std::atomic<std::uint64_t> total_{0};
};

// The bytes of one file while it is under way. They count in the total at
// once and are taken off it again when the lease ends, unless kept: a
// transfer that fails or starts over gives its bytes back, a placed file keeps
// them. Movable, so that a partial file's bytes can wait in the download
// session between rounds. One thread at a time.
class ByteLease {
 public:
  ByteLease() = default;
  explicit ByteLease(CompletedBytes& total) : total_(&total) {}
  ByteLease(ByteLease&& other) noexcept
      : total_(std::exchange(other.total_, nullptr)), held_(std::exchange(other.held_, 0)) {}
  ByteLease& operator=(ByteLease&& other) noexcept {
    if (this != &other) {
      give_back();
      total_ = std::exchange(other.total_, nullptr);
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  ByteLease(const ByteLease&) = delete;
  ByteLease& operator=(const ByteLease&) = delete;
  ~ByteLease() { give_back(); }

  void add(std::uint64_t bytes) {
    if (total_ == nullptr) return;
    total_->total_ += bytes;
    held_ += bytes;
  }
  // The bytes this lease has added and not given back or kept.
  std::uint64_t held() const { return held_; }
  // Takes the held bytes off the total again.
  void give_back() {
    if (total_ != nullptr && held_ != 0) total_->total_ -= held_;
    held_ = 0;
  }
  // Leaves the held bytes in the total for good.
  void keep() { held_ = 0; }

 private:
  CompletedBytes* total_ = nullptr;
  std::uint64_t held_ = 0;
};

inline ByteLease CompletedBytes::lease() { return ByteLease(*this); }

// The files of a phase rebuilt from their old copies: per file, the bytes
// that are not fetched (they come from the old copy), which leave the
// phase's total, and the files that fell back to a whole download, which are
// not rebuilt again in that phase. Any thread.
struct OldCopies;  // kept_indexes.hpp

class RebuildLedger {
 public:
  // What the rebuilds know of the old copies (null: nothing; a rebuild cuts
  // every old copy). Set before the phase starts.
  const OldCopies* old_copies = nullptr;

  // The bytes of `path` that are not fetched, replacing what was set before.
  void set_reused(const std::string& path, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    std::uint64_t& held = reused_[path];
    total_ += bytes;
    total_ -= held;
    held = bytes;
  }
  std::uint64_t reused() const { return total_.load(); }
  // `path` is downloaded whole from now on; it counts whole again.
  void fall_back(const std::string& path) {
    set_reused(path, 0);
    std::lock_guard lock(mutex_);
    fell_back_.insert(path);
  }
  bool fell_back(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return fell_back_.contains(path);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> reused_;  // guarded by `mutex_`
  std::unordered_set<std::string> fell_back_;              // guarded by `mutex_`
  std::atomic<std::uint64_t> total_{0};
};

}  // namespace updater

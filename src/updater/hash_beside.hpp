#pragma once
// A SHA-256 fed on a thread of its own, so that hashing a file runs beside
// writing it: the writer hands each piece over (copied into a short queue)
// and goes on. One writer thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "core/sha256.hpp"

namespace updater {

class HashBeside {
 public:
  // Goes on from what `hash` holds.
  explicit HashBeside(core::Sha256 hash);
  ~HashBeside();
  HashBeside(const HashBeside&) = delete;
  HashBeside& operator=(const HashBeside&) = delete;

  // Hands `bytes` over; waits while 8 MiB are still queued.
  void add(std::span<const std::uint8_t> bytes);
  // The same without a copy: takes `piece` and leaves a spare buffer (of any
  // size and content) in its place.
  void add_owned(std::vector<std::uint8_t>& piece);
  // The digest once every piece is hashed; call once.
  core::Result<core::Sha256Digest> finish();

 private:
  static constexpr std::size_t kMaxQueuedBytes = 8 << 20;
  void run();

  core::Sha256 hash_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> queue_;  // guarded by `mutex_`, as are the members below
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t queued_bytes_ = 0;
  bool busy_ = false;
  bool ending_ = false;
  core::Status status_;
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace updater

#pragma once
// The placing of verified files: one thread takes whatever the transfers
// hand over, flushes it as one batch, renames each file over its destination
// through the folder handle it was made in, flushes each folder once, and
// saves the digest cache's records now and then so that a killed run keeps
// its work.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "updater/file_cache.hpp"
#include "updater/streamed_file.hpp"
#include "updater/updater_state.hpp"

namespace updater {

using PlacedRecords = std::vector<std::pair<std::string, CacheEntry>>;  // manifest path -> new record

struct PlacerSettings {
  Updater& updater;  // recent actions; its cancel ends the waits between renames
  // Batches are flushed through the file system of this folder (see
  // platform::sync_files); null: every file is flushed on its own.
  const platform::Directory* flush_anchor = nullptr;
  // Called with every record placed so far after `checkpoint_bytes` more
  // bytes were placed or `checkpoint_interval` has passed since the last call.
  // Runs on the placing thread; files wait meanwhile. Empty: no checkpoints.
  std::function<void(const PlacedRecords& placed)> checkpoint;
  std::chrono::milliseconds checkpoint_interval{30000};
  std::uint64_t checkpoint_bytes = std::uint64_t{1} << 30;
  // Told the entry, its destination, the bytes done and "copying" or
  // "replacing" just before each rename.
  std::function<void(const Entry&, const std::filesystem::path&, std::uint64_t, const char*)> report;
  // Told each file placed, after its record was added.
  std::function<void(const Entry&)> placed;
  // Told each file that could not be placed, with the path the failure is
  // about and its text; its temporary file is gone by then.
  std::function<void(const Entry&, const std::filesystem::path&, const std::string&)> failed;
};

class Placer {
 public:
  // `producers` threads will hand files over, each calling producer_done()
  // when it has no more.
  Placer(PlacerSettings settings, unsigned producers);

  // Queues verified files to be placed; waits while too many already wait.
  // Any producer thread. `files` is empty afterwards.
  void hand_over(std::vector<VerifiedFile>& files);
  void producer_done();

  // The placing thread's loop: places batches until every producer is done
  // and nothing waits.
  void run();

  // The records of the files placed, in the order they were placed; call
  // after run() has ended.
  PlacedRecords take_placed() { return std::move(placed_); }

 private:
  void place_batch(std::vector<VerifiedFile>& batch);
  bool rename_into_place(VerifiedFile& file, bool& existed);
  void record(VerifiedFile& file, bool existed);
  void drop(VerifiedFile& file, const std::string& error);
  void checkpoint_if_due();

  PlacerSettings settings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<VerifiedFile> queue_;
  unsigned producers_;

  // The placing thread's own.
  PlacedRecords placed_;
  std::chrono::steady_clock::time_point last_checkpoint_ = std::chrono::steady_clock::now();
  std::uint64_t bytes_since_checkpoint_ = 0;
  std::size_t records_seen_ = 0;
};

}  // namespace updater

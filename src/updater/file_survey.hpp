#pragma once
// What the files of an installation look like, found ahead of the check that
// decides them: the digest cache and the files it lists are looked at while
// the manifest is still on its way, the manifest's entries once it is there,
// and the files that must be read are hashed on every core.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "platform/files.hpp"
#include "updater/file_cache.hpp"
#include "updater/local_checks.hpp"
#include "updater/manifest.hpp"

namespace updater {

// What the path check of one entry found.
struct SurveyedFile {
  core::Status status;                     // the path check's refusal
  std::optional<platform::FileInfo> leaf;  // what is at the path; unset when nothing is
  std::string local;                       // the local path, UTF-8
  std::filesystem::path refused;           // the part of the path the check refused
  const CacheEntry* record = nullptr;      // the cache's record of the path, if any
};

// The survey of one install folder for one check. Its threads only read:
// metadata through open folders, and the content of the files whose
// decision needs it (decide_entry says which), in manifest order, at most
// one file per thread ahead of the check so that a paused check soon stops
// them too.
//
//   FileSurvey survey;
//   survey.start(dir);                 // the cache is read from here on
//   ... fetch the manifest ...
//   ASSIGN_OR_RETURN(Cache * cache, survey.cache());
//   survey.follow(manifest, force);
//   for i: survey.at(i), then decide_entry with survey.digest(i, ...) as its reader
//
// One thread (the check's) calls start, cache, follow, at, digest and stop;
// the manifest given to follow must outlive the survey's threads (stop, or
// the destructor).
class FileSurvey {
 public:
  // `threads`: how many threads look and hash; 0 means one per core.
  explicit FileSurvey(unsigned threads = 0);
  FileSurvey(const FileSurvey&) = delete;
  FileSurvey& operator=(const FileSurvey&) = delete;
  ~FileSurvey();

  // Starts the threads: one reads the digest cache of `install_dir`
  // (refused when the cache's path is linked), then they look at the files
  // the cache lists, from the last one back, until the manifest comes. Once.
  void start(const std::filesystem::path& install_dir);

  // The loaded cache, waiting until it is there (an empty one when the file
  // is missing or broken), or the refusal of its path. After start. The
  // check may add and replace records: the threads never walk the map, and
  // read the record of an entry's path only before at() gives that entry.
  core::Result<Cache*> cache();

  // Looks at the manifest's entries in order, ahead of the check, and reads
  // those whose decision needs their content (`force`: every one of the
  // right size). Once, after start.
  void follow(const Manifest& manifest, bool force);

  // What entry `index`'s file looks like, waiting until it has been looked
  // at. Stays until the survey ends.
  const SurveyedFile& at(std::size_t index);

  // The digest of entry `index`'s file, read by the survey's threads or, when
  // none has begun it yet, by the caller's. While it waits, `on_progress` is
  // called with the bytes read so far, at most once per `interval`. Each
  // index once, after at(index).
  core::Result<FileDigest> digest(std::size_t index, std::chrono::milliseconds interval,
                                  const std::function<void(std::uint64_t)>& on_progress);

  // Ends the threads (a read under way stops after its chunk). The cache
  // stays; at and digest must not be called afterwards.
  void stop();

 private:
  enum class Read : std::uint8_t { none, queued, running, done, taken };
  // A read of one entry's file.
  struct Reading {
    std::atomic<std::uint64_t> bytes_read{0};
    std::optional<core::Result<FileDigest>> digest;  // once read
  };
  // One manifest entry; small, as a large client has tens of thousands.
  struct Slot {
    const SurveyedFile* file = nullptr;  // a listed one, or one of its run's own
    Read read = Read::none;
    std::unique_ptr<Reading> reading;  // made when the read is queued
  };
  // A record of the loaded cache and what its file looks like, when a
  // thread looked at it before the manifest came.
  struct Listed {
    std::string_view path;  // the cache's own key
    const CacheEntry* record = nullptr;
    SurveyedFile file;
    std::atomic<bool> taken{false};
  };
  struct Task;

  void work();
  Task next_task();
  void load_cache_now();
  void look_listed(std::size_t chunk, EntryResolver& resolver);
  void look_entries(std::size_t chunk, EntryResolver& resolver);
  void read_entry(std::size_t index, std::vector<std::uint8_t>& buffer);
  core::Result<FileDigest> read_here(std::size_t index, std::chrono::milliseconds interval,
                                     const std::function<void(std::uint64_t)>& on_progress);

  void start_readers();

  const unsigned threads_;
  std::filesystem::path dir_;
  std::mutex workers_mutex_;  // guards workers_: readers are started once reads are queued
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable work_;      // the threads wait here for something to do
  std::condition_variable progress_;  // the check's thread waits here
  // Under mutex_:
  bool cache_claimed_ = false, cache_ready_ = false;
  core::Status cache_status_;
  std::size_t listed_chunks_left_ = 0;  // taken from the back
  const std::vector<Entry>* entries_ = nullptr;
  bool force_ = false;
  std::size_t next_chunk_ = 0;
  std::vector<char> looked_;       // per chunk of entries
  std::set<std::size_t> queued_;   // entries to read, taken lowest first
  std::size_t unconsumed_ = 0;     // reads begun by the threads and not yet given out
  unsigned looking_ = 0;

  // Written once before cache_ready_ is set, then read without the lock.
  Cache cache_;
  std::unique_ptr<Listed[]> listed_;
  std::size_t listed_count_ = 0;
  std::unique_ptr<std::atomic<bool>[]> listed_done_;  // per chunk of listed_
  std::unordered_map<std::string_view, Listed*> by_path_;

  // Made by follow before any thread sees entries_.
  std::unique_ptr<Slot[]> slots_;
  // Per run of entries: the files that no listed record could give, made by
  // the thread that looked at the run.
  std::unique_ptr<std::unique_ptr<SurveyedFile[]>[]> own_files_;
  std::size_t known_looked_ = 0;  // the check's thread only
  std::vector<std::uint8_t> own_buffer_;  // the check's thread only
};

}  // namespace updater

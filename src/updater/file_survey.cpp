#include "updater/file_survey.hpp"

#include <algorithm>

#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/file_digest.hpp"
#include "platform/process.hpp"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;

// Entries are looked at in runs of this many: one wake-up of the check per
// run, not two system calls per file.
constexpr std::size_t kChunk = 64;
// Looking needs open folders (up to 64 per thread) and gains little from more
// threads; reading gains from every core.
constexpr unsigned kMaxLookers = 2;

unsigned thread_count(unsigned asked) {
  if (asked != 0) return asked;
  return std::clamp(platform::usable_processors(), 2u, 32u);
}

std::size_t chunks_of(std::size_t count) { return (count + kChunk - 1) / kChunk; }

// Hashes the file through `buffer` and reads its stamp again right after.
core::Result<FileDigest> read_digest(const std::filesystem::path& local, std::span<std::uint8_t> buffer,
                                     const std::function<bool(std::uint64_t)>& go_on) {
  ASSIGN_OR_RETURN(std::string digest, platform::hash_file(local, buffer, go_on));
  ASSIGN_OR_RETURN(FileStamp after, file_stamp(local));
  return FileDigest{std::move(digest), after};
}

}  // namespace

struct FileSurvey::Task {
  enum Kind { quit, load_cache, look_listed, look_entries, read } kind = quit;
  std::size_t index = 0;
};

FileSurvey::FileSurvey(unsigned threads) : threads_(thread_count(threads)) {}

FileSurvey::~FileSurvey() { stop(); }

void FileSurvey::start(const std::filesystem::path& install_dir) {
  dir_ = install_dir;
  // The lookers now; the threads that only read once a file must be read
  // (an unchanged client's check needs none of them).
  std::lock_guard lock(workers_mutex_);
  workers_.reserve(threads_);
  for (unsigned i = 0; i < std::min(threads_, kMaxLookers); ++i) workers_.emplace_back([this] { work(); });
}

void FileSurvey::start_readers() {
  std::lock_guard lock(workers_mutex_);
  if (stopping_) return;
  while (workers_.size() < threads_) workers_.emplace_back([this] { work(); });
}

core::Result<Cache*> FileSurvey::cache() {
  std::unique_lock lock(mutex_);
  progress_.wait(lock, [&] { return cache_ready_; });
  if (!cache_status_) return core::fail(cache_status_.error());
  return &cache_;
}

void FileSurvey::follow(const Manifest& manifest, bool force) {
  slots_ = std::make_unique<Slot[]>(manifest.files.size());
  own_files_ = std::make_unique<std::unique_ptr<SurveyedFile[]>[]>(chunks_of(manifest.files.size()));
  {
    std::lock_guard lock(mutex_);
    entries_ = &manifest.files;
    force_ = force;
    looked_.assign(chunks_of(manifest.files.size()), 0);
  }
  work_.notify_all();
}

const SurveyedFile& FileSurvey::at(std::size_t index) {
  if (index >= known_looked_) {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [&] { return looked_[index / kChunk] != 0; });
    // The runs looked at without a gap from the start need no lock again.
    std::size_t run = known_looked_ / kChunk;
    while (run < looked_.size() && looked_[run] != 0) ++run;
    known_looked_ = std::min(entries_->size(), run * kChunk);
  }
  return *slots_[index].file;
}

core::Result<FileDigest> FileSurvey::digest(std::size_t index, std::chrono::milliseconds interval,
                                            const std::function<void(std::uint64_t)>& on_progress) {
  Slot& slot = slots_[index];
  std::unique_lock lock(mutex_);
  if (slot.read == Read::none || slot.read == Read::queued) {
    // No thread has begun it: reading it here is sooner than waiting.
    queued_.erase(index);
    slot.read = Read::taken;
    lock.unlock();
    return read_here(index, interval, on_progress);
  }
  while (!progress_.wait_for(lock, interval, [&] { return slot.read != Read::running; })) {
    const std::uint64_t done = slot.reading->bytes_read.load(std::memory_order_relaxed);
    lock.unlock();
    if (on_progress) on_progress(done);
    lock.lock();
  }
  slot.read = Read::taken;
  --unconsumed_;
  lock.unlock();
  work_.notify_one();  // a thread held back by the read-ahead limit may go on
  return std::move(*slot.reading->digest);
}

void FileSurvey::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  // Joined without the lock: a thread may be starting the readers, which
  // it gives up once it sees the stop.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

void FileSurvey::work() {
  std::optional<EntryResolver> resolver;  // one per thread: it keeps folders open
  std::vector<std::uint8_t> buffer;       // one per thread, for every file it reads
  for (;;) {
    const Task task = next_task();
    switch (task.kind) {
      case Task::quit:
        return;
      case Task::load_cache:
        load_cache_now();
        break;
      case Task::look_listed:
        if (!resolver) resolver.emplace(dir_);
        look_listed(task.index, *resolver);
        break;
      case Task::look_entries:
        if (!resolver) resolver.emplace(dir_);
        look_entries(task.index, *resolver);
        break;
      case Task::read:
        if (buffer.empty()) buffer.resize(kHashChunkBytes);
        read_entry(task.index, buffer);
        break;
    }
  }
}

// In this order: the cache (everything waits for it), the manifest's
// entries (the check waits for them), the reads in manifest order, and
// before the manifest is there the files the cache lists.
FileSurvey::Task FileSurvey::next_task() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return {Task::quit};
    if (!cache_claimed_) {
      cache_claimed_ = true;
      return {Task::load_cache};
    }
    const bool may_look = cache_ready_ && looking_ < kMaxLookers;
    if (may_look && entries_ != nullptr && next_chunk_ < looked_.size()) {
      ++looking_;
      return {Task::look_entries, next_chunk_++};
    }
    // At most one read per thread ahead of the check: a paused check
    // stops the reading too, after as many files as there are threads.
    if (!queued_.empty() && unconsumed_ < threads_) {
      const std::size_t index = *queued_.begin();
      queued_.erase(queued_.begin());
      slots_[index].read = Read::running;
      ++unconsumed_;
      return {Task::read, index};
    }
    if (may_look && entries_ == nullptr && listed_chunks_left_ > 0) {
      ++looking_;
      return {Task::look_listed, --listed_chunks_left_};
    }
    work_.wait(lock);
  }
}

void FileSurvey::load_cache_now() {
  core::Status status = install_folder::check_install_path(dir_ / kCacheFileName);
  if (status) cache_ = load_cache(dir_);
  listed_count_ = cache_.size();
  listed_ = std::make_unique<Listed[]>(listed_count_);
  listed_done_ = std::make_unique<std::atomic<bool>[]>(chunks_of(listed_count_));
  by_path_.reserve(listed_count_);
  std::size_t i = 0;
  for (const auto& [path, record] : cache_) {
    listed_[i].path = path;
    listed_[i].record = &record;
    by_path_.emplace(listed_[i].path, &listed_[i]);
    ++i;
  }
  {
    std::lock_guard lock(mutex_);
    cache_status_ = std::move(status);
    listed_chunks_left_ = chunks_of(listed_count_);
    cache_ready_ = true;
  }
  progress_.notify_all();
  work_.notify_all();
}

void FileSurvey::look_listed(std::size_t chunk, EntryResolver& resolver) {
  const std::size_t begin = chunk * kChunk, end = std::min(listed_count_, begin + kChunk);
  bool whole = true;
  for (std::size_t i = begin; i < end; ++i) {
    if (stopping_.load(std::memory_order_relaxed)) {
      whole = false;
      break;
    }
    Listed& listed = listed_[i];
    listed.file.status = resolver.check(listed.path, listed.file.leaf, listed.file.local, &listed.file.refused);
    listed.file.record = listed.record;
  }
  if (whole) listed_done_[chunk].store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  --looking_;
}

void FileSurvey::look_entries(std::size_t chunk, EntryResolver& resolver) {
  const std::vector<Entry>& entries = *entries_;
  const std::size_t begin = chunk * kChunk, end = std::min(entries.size(), begin + kChunk);
  std::size_t to_read[kChunk];
  std::size_t reads = 0;
  for (std::size_t i = begin; i < end && !stopping_.load(std::memory_order_relaxed); ++i) {
    const Entry& entry = entries[i];
    const auto found = by_path_.find(entry.path);
    Listed* listed = found == by_path_.end() ? nullptr : found->second;
    // A listed file already looked at is taken as it was found; one still
    // being looked at by another thread is looked at again here.
    if (listed != nullptr && listed_done_[(listed - listed_.get()) / kChunk].load(std::memory_order_acquire) &&
        !listed->taken.exchange(true)) {
      slots_[i].file = &listed->file;
    } else {
      if (!own_files_[chunk]) own_files_[chunk] = std::make_unique<SurveyedFile[]>(end - begin);
      SurveyedFile& file = own_files_[chunk][i - begin];
      file.status = resolver.check(entry.path, file.leaf, file.local, &file.refused);
      file.record = listed != nullptr ? listed->record : nullptr;
      slots_[i].file = &file;
    }
    const SurveyedFile& file = *slots_[i].file;
    if (!file.status) continue;  // the check reports it
    const auto verdict = decide_entry(entry, file.leaf, file.local, file.record, force_);
    if (verdict && verdict->finding == Finding::must_read) {
      slots_[i].reading = std::make_unique<Reading>();
      to_read[reads++] = i;
    }
  }
  {
    std::lock_guard lock(mutex_);
    looked_[chunk] = 1;
    --looking_;
    for (std::size_t r = 0; r < reads; ++r) {
      slots_[to_read[r]].read = Read::queued;
      queued_.insert(to_read[r]);
    }
  }
  progress_.notify_one();
  if (reads == 0) return;
  start_readers();
  work_.notify_all();
}

void FileSurvey::read_entry(std::size_t index, std::vector<std::uint8_t>& buffer) {
  Slot& slot = slots_[index];
  Reading& reading = *slot.reading;
  auto digest = read_digest(core::path_from_utf8(slot.file->local), buffer, [&](std::uint64_t done) {
    reading.bytes_read.store(done, std::memory_order_relaxed);
    return !stopping_.load(std::memory_order_relaxed);
  });
  {
    std::lock_guard lock(mutex_);
    reading.digest.emplace(std::move(digest));
    slot.read = Read::done;
  }
  progress_.notify_one();
}

core::Result<FileDigest> FileSurvey::read_here(std::size_t index, std::chrono::milliseconds interval,
                                               const std::function<void(std::uint64_t)>& on_progress) {
  if (own_buffer_.empty()) own_buffer_.resize(kHashChunkBytes);
  auto last_report = Clock::now();
  return read_digest(core::path_from_utf8(slots_[index].file->local), own_buffer_, [&](std::uint64_t done) {
    if (on_progress && Clock::now() - last_report >= interval) {
      on_progress(done);
      last_report = Clock::now();
    }
    return true;
  });
}

}  // namespace updater

#include "updater/download_engine.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "updater/local_checks.hpp"
#include "updater/release_fetch.hpp"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kReportInterval = std::chrono::milliseconds(150);
constexpr auto kMaxRateSleep = std::chrono::milliseconds(100);
// The disk starts writing a file while it still arrives, a piece this large at
// a time, so that the flush before the rename has only the tail left to wait for.
constexpr std::uint64_t kWritebackBytes = 4 << 20;
// Verified files waiting for their flush and rename, at most; a worker that
// finds the queue full waits. Each holds an open file.
constexpr std::size_t kMaxWaitingFiles = 256;
// Folder handles kept open for reuse, at most.
constexpr std::size_t kMaxFolderHandles = 64;

// Entries that share a digest: the first is downloaded, the others are
// copied from its verified temporary file.
struct Group {
  std::vector<const Entry*> entries;
};

std::vector<Group> group_by_digest(const std::vector<Entry>& pending) {
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;  // lower-case digest -> group
  for (const Entry& entry : pending) {
    auto [it, added] = index.try_emplace(core::ascii_lower(entry.sha256), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].entries.push_back(&entry);
  }
  return groups;
}

// A verified temporary file waiting to be flushed and renamed into place.
struct Verified {
  const Entry* entry = nullptr;
  fs::path destination;
  std::shared_ptr<platform::Directory> folder;  // where the temporary file was made
  std::string temp_name;
  std::optional<platform::File> file;  // open for writing, not yet flushed
  bool existed = false;                // a file was at the destination when it was placed
  std::string digest;
};

// The spare write buffers of a job's threads.
class BufferPool {
 public:
  std::vector<std::uint8_t> take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        std::vector<std::uint8_t> bytes = std::move(spare_.back());
        spare_.pop_back();
        return bytes;
      }
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kDownloadChunkBytes);
    return bytes;
  }
  void give_back(std::vector<std::uint8_t> bytes) {
    if (bytes.capacity() < kDownloadChunkBytes) return;
    bytes.clear();
    std::lock_guard lock(mutex_);
    if (spare_.size() < kMaxSpares) spare_.push_back(std::move(bytes));
  }

 private:
  static constexpr std::size_t kMaxSpares = 16;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

struct Shared {
  const DownloadJob& job;
  std::vector<Group> groups;
  std::uint64_t worker_rate;
  std::uint64_t stamp_ns;
  std::atomic<std::uint64_t> next_index{0};
  std::atomic<std::uint64_t> completed_bytes{0};
  std::atomic<std::uint64_t> completed_files{0};
  std::mutex mutex;  // guards error, error_file, error_path, placed and the partials
  std::uint32_t pid = platform::current_pid();  // written into every temporary name
  std::optional<std::string> error;
  std::string error_file;  // the manifest path of the failed entry
  fs::path error_path;     // its destination, or the part of it refused
  std::vector<std::pair<std::string, CacheEntry>> placed;
  std::vector<fs::path> partial_files;
  std::unordered_set<std::string> kept_partials;      // the job's kept_partials, as UTF-8
  const platform::Directory* flush_anchor = nullptr;  // the job's, or own_anchor
  std::optional<platform::Directory> own_anchor;
  BufferPool buffers;
  std::uint64_t partial_bytes = 0;

  // Folders of the install folder found free of links in this phase: the
  // path checks of later files stop there. The files themselves are still
  // checked each time, and every write goes through a folder handle opened
  // without following links.
  install_folder::CheckedFolders checked;

  // Folder handles by path, opened once per phase: the files of one folder
  // are made and renamed through the same handle.
  std::mutex folders_mutex;
  std::unordered_map<std::string, std::shared_ptr<platform::Directory>> folders;

  core::Result<std::shared_ptr<platform::Directory>> folder_handle(const fs::path& folder) {
    std::lock_guard lock(folders_mutex);
    // Each handle is an open descriptor: a client of many folders must not
    // run out of them. Files under way keep their own reference.
    if (folders.size() >= kMaxFolderHandles && !folders.contains(core::utf8_from_path(folder))) folders.clear();
    auto& handle = folders[core::utf8_from_path(folder)];
    if (!handle) {
      ASSIGN_OR_RETURN(platform::Directory directory, platform::Directory::open_nofollow(folder));
      handle = std::make_shared<platform::Directory>(std::move(directory));
    }
    return handle;
  }

  // Verified files on their way to the placing thread.
  std::mutex queue_mutex;
  std::condition_variable queue_changed;
  std::deque<Verified> queue;
  unsigned workers_running = 0;

  bool failed() {
    std::lock_guard lock(mutex);
    return error.has_value();
  }
  // The last failure's text wins.
  void fail(const Entry& entry, fs::path blamed, std::string text) {
    {
      std::lock_guard lock(mutex);
      error = std::move(text);
      error_file = entry.path;
      error_path = std::move(blamed);
    }
    if (job.file_failed) job.file_failed(entry.path);
  }
};

// One report of the download phase. The first file to report takes the focus
// and keeps it until it is placed; other files only move the counters.
void report_download(Shared& shared, const Entry& entry, const fs::path& destination, std::uint64_t file_completed,
                     const char* operation) {
  Updater& updater = shared.job.updater;
  const bool focus = updater.claim_focus(entry.path);
  const UpdateProgress& phase = shared.job.downloading;
  // The counters are read while the report is stored, so that reports of
  // several workers reach the page in the order of their counts.
  updater.emit_change([&](UpdateProgress& p) {
    p.stage = phase.stage;
    p.version = phase.version;
    p.total_bytes = phase.total_bytes;
    p.pending_files = phase.pending_files;
    p.completed_bytes = shared.completed_bytes.load();
    p.completed_files = shared.completed_files.load();
    if (focus) {
      p.file = entry.path;
      p.destination = core::utf8_from_path(destination);
      p.file_total_bytes = entry.size;
      p.file_completed_bytes = file_completed;
      p.operation = operation;
      p.message = "Kliensfájlok frissítése";
    }
  });
}

// A buffer with room for kDownloadChunkBytes, lent from the job's spares and
// given back when done: a fresh 256 KiB buffer for every file of a few
// kilobytes had its memory mapped in again for each one.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(BufferPool& pool) : pool_(pool), bytes_(pool.take()) {}
  ~ChunkBuffer() { pool_.give_back(std::move(bytes_)); }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  BufferPool& pool_;
  std::vector<std::uint8_t> bytes_;
};

// Where a file of one entry is being written: its destination, the folder
// handle the temporary file lives in, and that file's name.
struct Target {
  const Entry& entry;
  fs::path destination;
  std::shared_ptr<platform::Directory> folder;
  std::string temp_name;
  // Whether the temporary file may hold a part of the file from an earlier
  // attempt or round; else nobody looks for it.
  bool may_have_partial = false;
};

// Resolves the entry's destination, makes and checks its folder (once per
// folder) and opens it; `blamed` receives the path a refusal is about. The
// destination itself is looked at when the file is placed: the check phase
// has refused a link there already, and a file is only ever renamed over it.
core::Result<Target> prepare_target(Shared& shared, const Entry& entry, fs::path& blamed) {
  const DownloadJob& job = shared.job;
  if (!is_valid_manifest_path(entry.path)) return core::fail("Érvénytelen manifest útvonal: " + entry.path);
  fs::path destination = job.install_dir / core::path_from_utf8(entry.path);
  blamed = destination;
  report_download(shared, entry, destination, 0, "downloading");
  const auto folder = destination.parent_path();
  if (folder.empty()) return core::fail("Hiányzó könyvtár");
  std::string temp_name = temporary_name(core::utf8_from_path(destination.filename()), shared.pid, shared.stamp_ns);
  // The temporary file is made through the checked folder's handle and never
  // follows a link.
  if (!shared.checked.contains(folder)) {
    RETURN_IF_ERROR(install_folder::check_install_path(destination, &shared.checked, nullptr, &blamed));
    RETURN_IF_ERROR(platform::create_directories(folder));
    RETURN_IF_ERROR(install_folder::check_install_path(folder / core::path_from_utf8(temp_name), &shared.checked,
                                                       nullptr, &blamed));
  }
  ASSIGN_OR_RETURN(std::shared_ptr<platform::Directory> directory, shared.folder_handle(folder));
  blamed = destination;
  return Target{entry, std::move(destination), std::move(directory), std::move(temp_name)};
}

// Writes a file's bytes as they come, hashing them, in pieces of up to
// kDownloadChunkBytes, and lets the disk start on them early.
class StreamedFile {
 public:
  explicit StreamedFile(BufferPool& buffers) : lease_(buffers) {}

  // Starts a new, empty file. The job's temporary names are its own, so the
  // name is nearly always free: only when creating it fails is whatever an
  // earlier attempt left there removed first (removing a missing name would
  // lock the folder against the other workers for nothing).
  core::Status create(platform::Directory& folder, const std::string& name) {
    auto created = folder.create_new(name);
    if (!created) {
      (void)folder.remove(name);
      created = folder.create_new(name);
    }
    if (!created) return core::fail(created.error());
    file_ = std::move(*created);
    ASSIGN_OR_RETURN(hash_, core::Sha256::create());
    written_ = writeback_from_ = 0;
    buffer_.clear();
    return {};
  }
  // Goes on with an existing file of `size` bytes whose hash `hash` already
  // holds.
  core::Status append(platform::Directory& folder, const std::string& name, core::Sha256 hash, std::uint64_t size) {
    ASSIGN_OR_RETURN(file_, folder.open_append(name));
    hash_ = std::move(hash);
    written_ = writeback_from_ = size;
    buffer_.clear();
    return {};
  }
  bool is_open() const { return file_.has_value(); }

  core::Status add(std::span<const std::uint8_t> bytes) {
    RETURN_IF_ERROR(hash_->update(bytes));
    if (buffer_.size() + bytes.size() > kDownloadChunkBytes) RETURN_IF_ERROR(flush_buffer());
    if (bytes.size() >= kDownloadChunkBytes) {
      RETURN_IF_ERROR(file_->write_all(bytes));
      written_ += bytes.size();
      return {};
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  // TLS hands the body over in pieces of about 16 KiB; gathering them up to
  // one 256 KiB buffer spares most write calls. The buffer goes to the disk
  // when it is full, at every progress report and before verification.
  core::Status flush_buffer() {
    if (buffer_.empty()) return {};
    RETURN_IF_ERROR(file_->write_all(buffer_));
    written_ += buffer_.size();
    buffer_.clear();
    if (written_ - writeback_from_ >= kWritebackBytes) {
      file_->start_writeback(writeback_from_, written_ - writeback_from_);
      writeback_from_ = written_;
    }
    return {};
  }

  // The lower-case hex digest of everything added; the buffer is written.
  core::Result<std::string> finish() {
    RETURN_IF_ERROR(flush_buffer());
    ASSIGN_OR_RETURN(core::Sha256Digest digest, hash_->finish());
    return core::hex_encode(digest);
  }

  std::optional<platform::File> take_file() { return std::exchange(file_, std::nullopt); }
  void close_quietly() { file_.reset(); }

 private:
  std::optional<platform::File> file_;
  std::optional<core::Sha256> hash_;
  ChunkBuffer lease_;
  std::vector<std::uint8_t>& buffer_ = lease_.bytes();
  std::uint64_t written_ = 0;         // bytes handed to the file
  std::uint64_t writeback_from_ = 0;  // where the next writeback starts
};

// The hash of the first `size` bytes of the temporary file `name`, to go on
// from there.
core::Result<core::Sha256> hash_of_partial(platform::Directory& folder, const std::string& name, std::uint64_t size) {
  ASSIGN_OR_RETURN(platform::File file, folder.open_read(name));
  ASSIGN_OR_RETURN(core::Sha256 hash, core::Sha256::create());
  std::vector<std::uint8_t> buffer(kDownloadChunkBytes);
  std::uint64_t done = 0;
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    ASSIGN_OR_RETURN(std::size_t n, file.read_full(std::span(buffer).first(want)));
    if (n != want) return core::fail("a partial download ended early");
    RETURN_IF_ERROR(hash.update(std::span(buffer).first(n)));
    done += n;
  }
  return hash;
}

// The Content-Range a server must send for the rest of a file of `size`
// bytes from `offset` on.
std::string expected_content_range(std::uint64_t offset, std::uint64_t size) {
  return "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

// Streams one attempt's body into the temporary file, verifying as it goes.
// An attempt continues a partial file from an earlier one when the server
// answers the range request for its rest; otherwise it starts over.
class AttemptSink : public net::BodySink {
 public:
  // `counted` is how many of the entry's bytes the completed counter holds
  // (those of a partial file kept from before); the sink keeps it current.
  AttemptSink(Shared& shared, const Target& target, std::uint64_t& counted)
      : shared_(shared), target_(target), entry_(target.entry), counted_(counted) {}

  // Looks at the temporary file an earlier attempt left: gives the range
  // header that asks for its rest, or nullopt to start from the beginning.
  std::optional<net::Header> resume_header() {
    resume_from_ = 0;
    if (!target_.may_have_partial) {
      forget_counted();
      return std::nullopt;
    }
    auto partial = target_.folder->open_read(target_.temp_name);
    auto size = partial ? partial->size() : core::Result<std::uint64_t>(core::fail(""));
    if (size && *size > 0 && *size < entry_.size) {
      if (auto hash = hash_of_partial(*target_.folder, target_.temp_name, *size)) {
        resume_hash_ = std::move(*hash);
        resume_from_ = *size;
        return net::Header{"Range", "bytes=" + std::to_string(*size) + "-"};
      }
    }
    forget_counted();
    return std::nullopt;
  }

  core::Status on_head(const net::ResponseHead& head) override {
    if (resume_from_ > 0 && head.status == 206) {
      const std::uint64_t rest = entry_.size - resume_from_;
      if (!head.content_range ||
          !core::equal_ignoring_ascii_case(*head.content_range, expected_content_range(resume_from_, entry_.size)) ||
          (head.content_length && *head.content_length != rest)) {
        return core::fail("A letöltött fájl mérete eltér a manifesttől.");
      }
      RETURN_IF_ERROR(file_.append(*target_.folder, target_.temp_name, std::move(*resume_hash_), resume_from_));
      received_ = resume_from_;
    } else {
      // A full answer: whatever an earlier attempt kept starts over.
      forget_counted();
      if (head.status == 206 || (head.content_length && *head.content_length != entry_.size)) {
        return core::fail("A letöltött fájl mérete eltér a manifesttől.");
      }
      RETURN_IF_ERROR(file_.create(*target_.folder, target_.temp_name));
      received_ = 0;
    }
    started_ = Clock::now();
    last_report_ = started_;
    return {};
  }

  core::Status on_data(std::span<const std::uint8_t> bytes) override {
    RETURN_IF_ERROR(pause_gate());
    received_ += bytes.size();
    attempt_bytes_ += bytes.size();
    if (received_ > entry_.size) return core::fail("Túl nagy letöltött fájl.");
    RETURN_IF_ERROR(file_.add(bytes));
    shared_.completed_bytes += bytes.size();
    counted_ += bytes.size();
    RETURN_IF_ERROR(limit_rate());
    if (Clock::now() - last_report_ > kReportInterval) {
      RETURN_IF_ERROR(file_.flush_buffer());  // what was reported received is on the disk
      report_download(shared_, entry_, target_.destination, received_, "downloading");
      last_report_ = Clock::now();
    }
    return {};
  }

  // After the body: the size and digest must be the manifest's. Gives the
  // verified file, open and not yet flushed.
  core::Result<Verified> finish() {
    if (!file_.is_open()) {  // on_head never ran: nothing was received
      return core::fail("Sérült letöltés: " + entry_.path);
    }
    ASSIGN_OR_RETURN(std::string hex, file_.finish());
    if (received_ != entry_.size || !core::equal_ignoring_ascii_case(hex, entry_.sha256)) {
      return core::fail("Sérült letöltés: " + entry_.path);
    }
    report_download(shared_, entry_, target_.destination, entry_.size, "verified");
    return Verified{&entry_, target_.destination, target_.folder, target_.temp_name, file_.take_file(),
                    false,   std::move(hex)};
  }

  // After a failed attempt: keeps what arrived for a range request when the
  // network cut the transfer off (true), else removes it and takes its bytes
  // off the completed counter.
  bool keep_partial(const std::string& error) {
    if (is_network_failure(error)) {
      // Cut off before the body began (no connection, a server error): what
      // an earlier attempt kept stays for the next one.
      if (!file_.is_open()) return counted_ > 0;
      if (file_.flush_buffer() && received_ > 0) {
        file_.close_quietly();
        return true;
      }
    }
    file_.close_quietly();
    (void)target_.folder->remove(target_.temp_name);
    forget_counted();
    return false;
  }

  // A cancel reaches a transfer whose server has stalled, too.
  core::Status keep_going() override {
    if (shared_.job.updater.control.cancelled()) return core::fail(kCancelledText);
    return {};
  }

 private:
  void forget_counted() {
    shared_.completed_bytes -= counted_;
    counted_ = 0;
  }

  // Waits while the job is paused. Paused time is no transfer time: the rate
  // target moves by it, so that a resumed transfer does not catch up in a burst.
  core::Status pause_gate() {
    const Clock::time_point before = Clock::now();
    RETURN_IF_ERROR(shared_.job.updater.pause_gate());
    started_ += Clock::now() - before;
    return {};
  }

  // Keeps this worker's average rate for the current attempt at or below its
  // share, sleeping in slices short enough for pause and cancel.
  core::Status limit_rate() {
    const std::uint64_t rate = shared_.worker_rate;
    if (rate == 0) return {};
    const auto target =
        std::chrono::duration<double>(static_cast<double>(attempt_bytes_) / static_cast<double>(rate));
    for (;;) {
      const auto elapsed = std::chrono::duration<double>(Clock::now() - started_);
      if (elapsed >= target) return {};
      RETURN_IF_ERROR(pause_gate());
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(target - elapsed);
      // A short slice, so that a pause reaches the gate above soon.
      if (!shared_.job.updater.control.sleep_for(std::clamp(remaining, std::chrono::milliseconds(1), kMaxRateSleep))) {
        return core::fail(kCancelledText);
      }
    }
  }

  Shared& shared_;
  const Target& target_;
  const Entry& entry_;
  std::uint64_t& counted_;
  StreamedFile file_{shared_.buffers};
  std::uint64_t resume_from_ = 0;
  std::optional<core::Sha256> resume_hash_;
  std::uint64_t received_ = 0;       // bytes of the file, a resumed part included
  std::uint64_t attempt_bytes_ = 0;  // bytes this attempt received
  Clock::time_point started_;
  Clock::time_point last_report_;
};

// Waits between attempts; gives false as soon as the job is cancelled.
bool wait_before_retry(const Updater& updater, int attempt) {
  return updater.control.sleep_for(std::chrono::milliseconds(300 * attempt));
}

// Downloads one entry into its verified temporary file, in up to
// kDownloadAttempts attempts. `blamed` receives the path a failure is about.
core::Result<Verified> download_entry(Shared& shared, const Entry& entry, fs::path& blamed) {
  const DownloadJob& job = shared.job;
  ASSIGN_OR_RETURN(Target target, prepare_target(shared, entry, blamed));
  // A partial file an earlier round kept was counted as completed then.
  std::uint64_t counted = 0;
  if (!shared.kept_partials.empty()) {
    const fs::path temp_path = target.destination.parent_path() / core::path_from_utf8(target.temp_name);
    target.may_have_partial = shared.kept_partials.contains(core::utf8_from_path(temp_path));
  }
  if (target.may_have_partial) {
    if (auto partial = target.folder->open_read(target.temp_name)) {
      if (auto size = partial->size(); size && *size < entry.size) counted = *size;
    }
  }

  std::string last_error = kCancelledText;
  bool kept = false;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    if (auto gate = job.updater.pause_gate(); !gate) {
      last_error = gate.error();
      kept = false;
      break;
    }
    AttemptSink sink(shared, target, counted);
    const std::optional<net::Header> range = sink.resume_header();
    blamed = target.destination;
    auto verified = [&]() -> core::Result<Verified> {
      RETURN_IF_ERROR(job.client.get(blob_url(job.release_origin, entry.sha256), range, sink));
      return sink.finish();
    }();
    if (verified) return verified;
    last_error = verified.error();
    kept = sink.keep_partial(last_error);
    target.may_have_partial = kept;
    if (job.updater.control.cancelled()) break;
    if (attempt < kDownloadAttempts && !wait_before_retry(job.updater, attempt)) {
      last_error = kCancelledText;
      break;
    }
  }
  if (kept && is_network_failure(last_error)) {
    // The next round continues it; until then its bytes stay counted.
    std::lock_guard lock(shared.mutex);
    shared.partial_files.push_back(target.destination.parent_path() / core::path_from_utf8(target.temp_name));
    shared.partial_bytes += counted;
  } else {
    // A failed entry leaves no temporary file behind.
    (void)target.folder->remove(target.temp_name);
    shared.completed_bytes -= counted;
  }
  return core::fail(last_error);
}

// Makes a verified copy of `source` (a verified temporary file of the same
// digest) for `entry`, as if it had been downloaded.
core::Result<Verified> copy_entry(Shared& shared, const Entry& entry, const Verified& source, fs::path& blamed) {
  ASSIGN_OR_RETURN(Target target, prepare_target(shared, entry, blamed));
  std::uint64_t counted = 0;
  StreamedFile file(shared.buffers);
  auto copied = [&]() -> core::Result<std::string> {
    ASSIGN_OR_RETURN(platform::File from, source.folder->open_read(source.temp_name));
    RETURN_IF_ERROR(file.create(*target.folder, target.temp_name));
    ChunkBuffer lease(shared.buffers);
    std::vector<std::uint8_t>& buffer = lease.bytes();
    buffer.resize(kDownloadChunkBytes);
    auto last_report = Clock::now();
    for (;;) {
      RETURN_IF_ERROR(shared.job.updater.pause_gate());
      ASSIGN_OR_RETURN(std::size_t n, from.read(buffer));
      if (n == 0) break;
      if (counted + n > entry.size) return core::fail("Túl nagy letöltött fájl.");
      RETURN_IF_ERROR(file.add(std::span(buffer).first(n)));
      shared.completed_bytes += n;
      counted += n;
      if (Clock::now() - last_report > kReportInterval) {
        report_download(shared, entry, target.destination, counted, "downloading");
        last_report = Clock::now();
      }
    }
    return file.finish();
  }();
  if (!copied || counted != entry.size || !core::equal_ignoring_ascii_case(*copied, entry.sha256)) {
    file.close_quietly();
    (void)target.folder->remove(target.temp_name);
    shared.completed_bytes -= counted;
    return core::fail(copied ? "Sérült letöltés: " + entry.path : copied.error());
  }
  report_download(shared, entry, target.destination, entry.size, "verified");
  return Verified{&entry, target.destination, target.folder, target.temp_name, file.take_file(),
                  false,  std::move(*copied)};
}

// Hands verified files to the placing thread, waiting while its queue is full.
void hand_over(Shared& shared, std::vector<Verified>& files) {
  std::unique_lock lock(shared.queue_mutex);
  for (Verified& file : files) {
    shared.queue_changed.wait(lock, [&] { return shared.queue.size() < kMaxWaitingFiles; });
    shared.queue.push_back(std::move(file));
    shared.queue_changed.notify_all();
  }
  files.clear();
}

// Downloads a group's first entry and copies it for the others; every file
// that was verified goes on to be placed, also when a later one failed.
void fetch_group(Shared& shared, const Group& group) {
  std::vector<Verified> verified;
  fs::path blamed;
  const Entry& first = *group.entries.front();
  auto downloaded = download_entry(shared, first, blamed);
  if (!downloaded) {
    shared.fail(first, std::move(blamed), downloaded.error());
    return;
  }
  verified.push_back(std::move(*downloaded));
  for (std::size_t i = 1; i < group.entries.size(); ++i) {
    const Entry& entry = *group.entries[i];
    auto copy = copy_entry(shared, entry, verified.front(), blamed);
    if (!copy) {
      shared.fail(entry, std::move(blamed), copy.error());
      break;
    }
    verified.push_back(std::move(*copy));
  }
  hand_over(shared, verified);
}

void worker(Shared& shared) {
  for (;;) {
    if (shared.failed()) return;
    const std::uint64_t index = shared.next_index++;
    if (index >= shared.groups.size()) return;
    const Group& group = shared.groups[index];
    try {
      fetch_group(shared, group);
    } catch (const std::exception& ex) {
      const Entry& entry = *group.entries.front();
      shared.fail(entry, shared.job.install_dir / core::path_from_utf8(entry.path),
                  std::string("A letöltés váratlanul leállt: ") + ex.what());
    }
  }
}

// The stamp of a file just renamed into place, read through its folder.
core::Result<FileStamp> placed_stamp(const Verified& file) {
  std::optional<platform::FileInfo> info;
  ASSIGN_OR_RETURN(
      platform::LinkStatus status,
      file.folder->child_status(core::utf8_from_path(file.destination.filename()), info, &file.destination));
  if (status == platform::LinkStatus::plain && info) return stamp_of(*info, file.destination);
  RETURN_IF_ERROR(install_folder::refuse_redirecting(status));
  return file_stamp(file.destination);  // gone meanwhile: the system says so in its own words
}

// Flushes a batch of verified files together, renames each into place
// through its folder handle, flushes their folders and records them.
void place_batch(Shared& shared, std::vector<Verified>& batch) {
  const auto drop = [&](Verified& file, const fs::path& blamed, const std::string& error) {
    file.file.reset();
    (void)file.folder->remove(file.temp_name);
    shared.fail(*file.entry, blamed, error);
    file.entry = nullptr;
  };
  std::vector<platform::File*> files;
  for (Verified& file : batch) files.push_back(&*file.file);
  if (auto synced = platform::sync_files(files, shared.flush_anchor); !synced) {
    for (Verified& file : batch) drop(file, file.destination, synced.error());
    return;
  }
  std::vector<platform::Directory*> folders;
  for (Verified& file : batch) {
    if (auto closed = file.file->close(); !closed) {
      drop(file, file.destination, closed.error());
      continue;
    }
    // A link there is refused; what is there decides between replacing and
    // copying. The folder was checked when the file was begun, so only the
    // destination itself is looked at, through the folder's handle.
    std::optional<platform::FileInfo> leaf;
    auto status = file.folder->child_status(core::utf8_from_path(file.destination.filename()), leaf, &file.destination);
    if (auto plain = status ? install_folder::refuse_redirecting(*status) : core::fail(status.error()); !plain) {
      drop(file, file.destination, plain.error());
      continue;
    }
    file.existed = leaf.has_value();
    report_download(shared, *file.entry, file.destination, file.entry->size, file.existed ? "replacing" : "copying");
    // The rename goes through the folder handle the temporary file was made
    // in, so a folder swapped for a link after the check cannot redirect it.
    // A file the game holds may be free a moment later: the rename is tried
    // as often as a download, without fetching the file again.
    core::Status renamed = core::fail(kCancelledText);
    for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
      renamed = file.folder->rename(file.temp_name, core::utf8_from_path(file.destination.filename()));
      if (renamed || attempt == kDownloadAttempts || !wait_before_retry(shared.job.updater, attempt)) break;
    }
    if (!renamed) {
      drop(file, file.destination, "Nem cserélhető a kliensfájl; zárd be a játékot: " + renamed.error());
      continue;
    }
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
  for (Verified& file : batch) {
    if (!file.entry) continue;
    const Entry& entry = *file.entry;
    if (std::find(unsynced.begin(), unsynced.end(), file.folder.get()) != unsynced.end()) {
      shared.fail(entry, file.destination, folder_error);
      continue;
    }
    shared.job.updater.add_recent_action(
        {file.existed ? "replaced" : "copied", entry.path, core::utf8_from_path(file.destination)});
    auto stamp = placed_stamp(file);
    if (!stamp) {
      shared.fail(entry, file.destination, stamp.error());
      continue;
    }
    {
      std::lock_guard lock(shared.mutex);
      shared.placed.emplace_back(entry.path, CacheEntry{stamp->size, stamp->modified_ns, std::move(file.digest)});
    }
    ++shared.completed_files;
    shared.job.updater.release_focus(entry.path);
  }
}

// The placing thread: takes whatever verified files are waiting, places them
// as one batch, and calls the checkpoint when it is due; ends once the
// workers have ended and nothing waits.
void placer(Shared& shared) {
  const DownloadJob& job = shared.job;
  auto last_checkpoint = Clock::now();
  std::uint64_t bytes_since = 0;
  std::size_t records_seen = 0;
  for (;;) {
    std::vector<Verified> batch;
    {
      std::unique_lock lock(shared.queue_mutex);
      shared.queue_changed.wait(lock, [&] { return !shared.queue.empty() || shared.workers_running == 0; });
      if (shared.queue.empty()) return;
      batch.assign(std::make_move_iterator(shared.queue.begin()), std::make_move_iterator(shared.queue.end()));
      shared.queue.clear();
      shared.queue_changed.notify_all();
    }
    place_batch(shared, batch);
    if (!job.checkpoint) continue;
    std::vector<std::pair<std::string, CacheEntry>> placed;
    {
      std::lock_guard lock(shared.mutex);
      for (std::size_t i = records_seen; i < shared.placed.size(); ++i) bytes_since += shared.placed[i].second.size;
      records_seen = shared.placed.size();
      if (bytes_since < job.checkpoint_bytes && Clock::now() - last_checkpoint < job.checkpoint_interval) continue;
      placed = shared.placed;
    }
    job.checkpoint(placed);
    bytes_since = 0;
    last_checkpoint = Clock::now();
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string temporary_name(std::string_view file_name, std::uint32_t pid, std::uint64_t unix_ns) {
  const std::string suffix = std::string(kTemporaryMarker) + std::to_string(pid) + "-" + std::to_string(unix_ns);
  if (file_name.size() + suffix.size() <= kMaxFileNameBytes) return std::string(file_name) + suffix;
  auto digest = core::sha256_hex(core::as_bytes(file_name));
  return (digest ? digest->substr(0, 16) : std::string(16, '0')) + suffix;
}

std::optional<std::uint32_t> temporary_name_pid(std::string_view name) {
  const auto marker = name.rfind(kTemporaryMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  const std::string_view rest = name.substr(marker + kTemporaryMarker.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash);
  const std::string_view time = rest.substr(dash + 1);
  if (!all_digits(pid) || !all_digits(time) || pid.size() > 10 || time.size() > 20) return std::nullopt;
  const std::uint64_t value = std::stoull(std::string(pid));
  if (value > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::size_t sweep_temporary_files(const std::filesystem::path& install_dir, const std::vector<Entry>& files,
                                  std::uint64_t job_started_ns) {
  // The set of listed paths is built at the first file with a temporary
  // name: most folders have none, and building it costs more than the walk.
  std::optional<std::unordered_set<std::string>> listed;
  std::size_t removed = 0;
  // Links and junctions are never entered, so nothing outside the install
  // folder is seen.
  (void)platform::walk_tree(install_dir, [&](const platform::TreeEntry& entry) {
    if (entry.kind != platform::TreeEntryKind::file) return;  // our files are never links
    const std::string name = core::utf8_from_path(entry.path.filename());
    const std::optional<std::uint32_t> pid = temporary_name_pid(name);
    if (!pid) return;
    if (!listed) {
      listed.emplace();
      for (const Entry& file : files) listed->insert(file.path);
    }
    if (listed->contains(core::generic_utf8_from_path(entry.path.lexically_relative(install_dir)))) return;
    auto info = platform::file_info(entry.path);
    if (!info || !info->regular) return;
    const bool stale = info->modified_ns < 0 || static_cast<std::uint64_t>(info->modified_ns) < job_started_ns;
    if (platform::process_exists(*pid) && !stale) return;  // another launcher may be writing it now
    // Removed through a folder opened without following links, so a folder
    // swapped for a link meanwhile cannot send the removal elsewhere.
    auto folder = platform::Directory::open_nofollow(entry.path.parent_path());
    if (folder && folder->remove(name)) ++removed;
  });
  return removed;
}

unsigned worker_count(unsigned concurrency, std::size_t pending) {
  unsigned workers = std::clamp(concurrency, 1u, 16u);
  if (pending < workers) workers = static_cast<unsigned>(std::max<std::size_t>(pending, 1));
  return workers;
}

std::uint64_t per_worker_rate(std::uint64_t rate_limit, unsigned workers) {
  if (rate_limit == 0) return 0;
  return std::max<std::uint64_t>(rate_limit / std::max(workers, 1u), 1);
}

DownloadOutcome download_pending(const DownloadJob& job) {
  std::vector<Group> groups = group_by_digest(job.pending);
  const unsigned workers = worker_count(job.concurrency, groups.size());
  Shared shared{job, std::move(groups), per_worker_rate(job.rate_limit, workers),
                job.temporary_stamp_ns != 0 ? job.temporary_stamp_ns : now_unix_ns()};
  shared.completed_bytes = job.completed_bytes_before;
  shared.completed_files = job.completed_files_before;
  shared.workers_running = workers;
  for (const fs::path& kept : job.kept_partials) shared.kept_partials.insert(core::utf8_from_path(kept));
  shared.flush_anchor = job.flush_anchor;
  if (shared.flush_anchor == nullptr) {
    // Without it every file is flushed and checked on its own.
    if (auto opened = platform::Directory::open_nofollow(job.install_dir)) {
      shared.own_anchor = std::move(*opened);
      shared.flush_anchor = &*shared.own_anchor;
    }
  }
  std::thread placing(placer, std::ref(shared));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&shared] {
      worker(shared);
      std::lock_guard lock(shared.queue_mutex);
      --shared.workers_running;
      shared.queue_changed.notify_all();
    });
  }
  for (auto& t : threads) t.join();
  placing.join();
  DownloadOutcome outcome;
  outcome.placed = std::move(shared.placed);
  outcome.error = std::move(shared.error);
  outcome.completed_files = shared.completed_files.load();
  outcome.error_file = std::move(shared.error_file);
  outcome.error_path = std::move(shared.error_path);
  outcome.partial_files = std::move(shared.partial_files);
  outcome.partial_bytes = shared.partial_bytes;
  return outcome;
}

}  // namespace updater

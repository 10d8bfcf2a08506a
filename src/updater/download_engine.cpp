#include "updater/download_engine.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "settings/install_paths.hpp"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReportInterval = std::chrono::milliseconds(150);
constexpr auto kMaxRateSleep = std::chrono::milliseconds(100);
// The disk starts writing a file while it still arrives, a piece this large at
// a time, so that the flush before the rename has only the tail left to wait for.
constexpr std::uint64_t kWritebackBytes = 4 << 20;

struct Shared {
  const DownloadJob& job;
  std::uint64_t worker_rate;
  std::atomic<std::uint64_t> next_index{0};
  std::atomic<std::uint64_t> completed_bytes{0};
  std::atomic<std::uint64_t> completed_files{0};
  std::mutex mutex;  // guards error, error_file, error_path and placed
  // Held from reading the counters to storing the report, so that reports
  // of several workers reach the page in the order of their counts.
  std::mutex report_mutex;
  std::optional<std::string> error;
  std::string error_file;            // the manifest path of the failed entry
  std::filesystem::path error_path;  // its destination, or the part of it refused
  std::vector<std::pair<std::string, CacheEntry>> placed;

  bool failed() {
    std::lock_guard lock(mutex);
    return error.has_value();
  }
};

// One report of the download phase. The first file to report takes the focus
// and keeps it until it is placed; other files only move the counters.
void report_download(Shared& shared, const Entry& entry, const std::filesystem::path& destination,
                     std::uint64_t file_completed, const char* operation) {
  Updater& updater = shared.job.updater;
  const bool focus = updater.claim_focus(entry.path);
  std::lock_guard lock(shared.report_mutex);
  UpdateProgress p = updater.current_status();
  const UpdateProgress& phase = shared.job.downloading;
  p.stage = phase.stage;
  p.version = phase.version;
  p.total_bytes = phase.total_bytes;
  p.pending_files = phase.pending_files;
  p.completed_bytes = shared.completed_bytes.load();
  p.completed_files = shared.completed_files.load();
  if (focus) {
    p.file = entry.path;
    p.destination = destination.string();
    p.file_total_bytes = entry.size;
    p.file_completed_bytes = file_completed;
    p.operation = operation;
    p.message = "Kliensfájlok frissítése";
  }
  updater.emit_progress(std::move(p));
}

std::vector<std::uint8_t> reserved_buffer() {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kDownloadChunkBytes);
  return buffer;
}

// Streams one attempt's body into the temporary file, verifying as it goes.
class AttemptSink : public net::BodySink {
 public:
  AttemptSink(Shared& shared, const Entry& entry, const std::filesystem::path& destination,
              platform::Directory& folder, const std::string& temp_name)
      : shared_(shared), entry_(entry), destination_(destination), folder_(folder), temp_name_(temp_name) {}

  core::Status on_head(const net::ResponseHead& head) override {
    if (head.content_length && *head.content_length != entry_.size) {
      return core::fail("A letöltött fájl mérete eltér a manifesttől.");
    }
    (void)folder_.remove(temp_name_);
    ASSIGN_OR_RETURN(file_, folder_.create_new(temp_name_));
    ASSIGN_OR_RETURN(hash_, core::Sha256::create());
    started_ = Clock::now();
    last_report_ = started_;
    return {};
  }

  core::Status on_data(std::span<const std::uint8_t> bytes) override {
    RETURN_IF_ERROR(pause_gate());
    received_ += bytes.size();
    if (received_ > entry_.size) return core::fail("Túl nagy letöltött fájl.");
    RETURN_IF_ERROR(hash_->update(bytes));
    RETURN_IF_ERROR(write(bytes));
    shared_.completed_bytes += bytes.size();
    contribution_ += bytes.size();
    RETURN_IF_ERROR(limit_rate());
    if (Clock::now() - last_report_ > kReportInterval) {
      RETURN_IF_ERROR(flush_buffer());  // what was reported received is on the disk
      report_download(shared_, entry_, destination_, received_, "downloading");
      last_report_ = Clock::now();
    }
    return {};
  }

  // After the body: the size and digest must be the manifest's.
  core::Result<std::string> finish() {
    if (!file_) {  // on_head never ran: nothing was received
      return core::fail("Sérült letöltés: " + entry_.path);
    }
    ASSIGN_OR_RETURN(core::Sha256Digest digest, hash_->finish());
    std::string hex = core::hex_encode(digest);
    if (received_ != entry_.size || !core::equal_ignoring_ascii_case(hex, entry_.sha256)) {
      return core::fail("Sérült letöltés: " + entry_.path);
    }
    RETURN_IF_ERROR(flush_buffer());
    report_download(shared_, entry_, destination_, entry_.size, "verified");
    RETURN_IF_ERROR(file_->sync());
    RETURN_IF_ERROR(file_->close());
    return hex;
  }

  // A cancel reaches a transfer whose server has stalled, too.
  core::Status keep_going() override {
    if (shared_.job.updater.cancelled.load()) return core::fail(kCancelledText);
    return {};
  }

  std::uint64_t contribution() const { return contribution_; }
  void close_quietly() { file_.reset(); }

 private:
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
    const auto target = std::chrono::duration<double>(static_cast<double>(received_) / static_cast<double>(rate));
    for (;;) {
      const auto elapsed = std::chrono::duration<double>(Clock::now() - started_);
      if (elapsed >= target) return {};
      RETURN_IF_ERROR(pause_gate());
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(target - elapsed);
      std::this_thread::sleep_for(std::clamp(remaining, std::chrono::milliseconds(1), kMaxRateSleep));
    }
  }

  // TLS hands the body over in pieces of about 16 KiB; gathering them up to
  // one 256 KiB buffer spares most write calls. The buffer goes to the disk
  // when it is full, at every progress report and before verification.
  core::Status write(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > kDownloadChunkBytes) RETURN_IF_ERROR(flush_buffer());
    if (bytes.size() >= kDownloadChunkBytes) {
      RETURN_IF_ERROR(file_->write_all(bytes));
      written_ += bytes.size();
      return {};
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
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

  Shared& shared_;
  const Entry& entry_;
  const std::filesystem::path& destination_;
  platform::Directory& folder_;
  const std::string& temp_name_;
  std::optional<platform::File> file_;
  std::optional<core::Sha256> hash_;
  std::vector<std::uint8_t> buffer_ = reserved_buffer();
  std::uint64_t received_ = 0;
  std::uint64_t written_ = 0;         // bytes handed to the file
  std::uint64_t writeback_from_ = 0;  // where the next writeback starts
  std::uint64_t contribution_ = 0;
  Clock::time_point started_;
  Clock::time_point last_report_;
};

// One attempt: request, stream, verify, place. Gives the new cache record.
core::Result<CacheEntry> attempt_download(Shared& shared, const Entry& entry, const std::filesystem::path& destination,
                                          platform::Directory& folder, const std::string& temp_name, bool existed,
                                          AttemptSink& sink, std::filesystem::path& blamed) {
  const DownloadJob& job = shared.job;
  RETURN_IF_ERROR(job.client.get(blob_url(job.release_origin, entry.sha256), std::nullopt, sink));
  ASSIGN_OR_RETURN(std::string digest, sink.finish());
  RETURN_IF_ERROR(settings::check_install_path(destination, nullptr, nullptr, &blamed));
  report_download(shared, entry, destination, entry.size, existed ? "replacing" : "copying");
  // The rename goes through the folder handle the temporary file was made in,
  // so a folder swapped for a link after the check cannot redirect it.
  if (auto renamed = folder.rename(temp_name, destination.filename().string()); !renamed) {
    return core::fail("Nem cserélhető a kliensfájl; zárd be a játékot: " + renamed.error());
  }
  RETURN_IF_ERROR(folder.sync());
  job.updater.add_recent_action({existed ? "replaced" : "copied", entry.path, destination.string()});
  ASSIGN_OR_RETURN(FileStamp stamp, file_stamp(destination));
  return CacheEntry{stamp.size, stamp.modified_ns, digest};
}

// Waits between attempts; gives false as soon as the job is cancelled.
bool wait_before_retry(const Updater& updater, int attempt) {
  const auto until = Clock::now() + std::chrono::milliseconds(300 * attempt);
  while (Clock::now() < until) {
    if (updater.cancelled.load()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
  }
  return !updater.cancelled.load();
}

// `blamed` receives the path a failure is about: the destination, or the part
// of it that a link check refused.
core::Result<CacheEntry> download_entry(Shared& shared, const Entry& entry, std::filesystem::path& blamed) {
  const DownloadJob& job = shared.job;
  blamed = job.install_dir / entry.path;
  ASSIGN_OR_RETURN(std::filesystem::path destination,
                   resolve_entry_path(job.install_dir, entry.path, nullptr, nullptr, &blamed));
  const bool existed = platform::file_info(destination).has_value();
  report_download(shared, entry, destination, 0, "downloading");
  const auto folder = destination.parent_path();
  if (folder.empty()) return core::fail("Hiányzó könyvtár");
  RETURN_IF_ERROR(platform::create_directories(folder));
  const std::string temp_name =
      temporary_name(destination.filename().string(), entry.sha256, platform::current_pid(), now_unix_ns());
  RETURN_IF_ERROR(settings::check_install_path(folder / temp_name, nullptr, nullptr, &blamed));
  ASSIGN_OR_RETURN(platform::Directory directory, platform::Directory::open_nofollow(folder));

  std::string last_error = kCancelledText;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    if (auto gate = job.updater.pause_gate(); !gate) {
      last_error = gate.error();
      break;
    }
    AttemptSink sink(shared, entry, destination, directory, temp_name);
    blamed = destination;
    auto placed = attempt_download(shared, entry, destination, directory, temp_name, existed, sink, blamed);
    if (placed) return placed;
    last_error = placed.error();
    sink.close_quietly();
    shared.completed_bytes -= sink.contribution();
    if (job.updater.cancelled.load()) break;
    if (attempt < kDownloadAttempts && !wait_before_retry(job.updater, attempt)) {
      last_error = kCancelledText;
      break;
    }
  }
  // A failed entry leaves no temporary file behind.
  (void)directory.remove(temp_name);
  return core::fail(last_error);
}

void worker(Shared& shared) {
  const auto& pending = shared.job.pending;
  for (;;) {
    if (shared.failed()) return;
    const std::uint64_t index = shared.next_index++;
    if (index >= pending.size()) return;
    const Entry& entry = pending[index];
    core::Result<CacheEntry> record = core::fail("");
    std::filesystem::path blamed;
    try {
      record = download_entry(shared, entry, blamed);
    } catch (const std::exception& ex) {
      record = core::fail(std::string("A letöltés váratlanul leállt: ") + ex.what());
    }
    if (!record) {
      std::lock_guard lock(shared.mutex);
      shared.error = record.error();  // the last failure's text wins
      shared.error_file = entry.path;
      shared.error_path = std::move(blamed);
      return;
    }
    {
      std::lock_guard lock(shared.mutex);
      shared.placed.emplace_back(entry.path, std::move(*record));
    }
    ++shared.completed_files;
    shared.job.updater.release_focus(entry.path);
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string temporary_name(std::string_view file_name, std::string_view sha256, std::uint32_t pid,
                           std::uint64_t unix_ns) {
  const std::string suffix =
      std::string(kTemporaryMarker) + std::to_string(pid) + "-" + std::to_string(unix_ns);
  if (file_name.size() + suffix.size() <= kMaxFileNameBytes) return std::string(file_name) + suffix;
  return core::ascii_lower(sha256.substr(0, 16)) + suffix;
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
  namespace fs = std::filesystem;
  std::unordered_set<std::string> listed;
  for (const Entry& entry : files) listed.insert(entry.path);
  std::size_t removed = 0;
  std::error_code ec;
  // Links are never followed, so nothing outside the install folder is seen.
  for (auto it = fs::recursive_directory_iterator(install_dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<std::uint32_t> pid = temporary_name_pid(name);
    if (!pid) continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;  // our files are never links
    if (listed.contains(it->path().lexically_relative(install_dir).generic_string())) continue;
    auto info = platform::file_info(it->path());
    if (!info || !info->regular) continue;
    const bool stale = info->modified_ns < 0 || static_cast<std::uint64_t>(info->modified_ns) < job_started_ns;
    if (platform::process_exists(*pid) && !stale) continue;  // another launcher may be writing it now
    // Removed through a folder opened without following links, so a folder
    // swapped for a link meanwhile cannot send the removal elsewhere.
    auto folder = platform::Directory::open_nofollow(it->path().parent_path());
    if (folder && folder->remove(name)) ++removed;
  }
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
  const unsigned workers = worker_count(job.concurrency, job.pending.size());
  Shared shared{job, per_worker_rate(job.rate_limit, workers)};
  shared.completed_bytes = job.completed_bytes_before;
  shared.completed_files = job.completed_files_before;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(worker, std::ref(shared));
  for (auto& t : threads) t.join();
  return DownloadOutcome{std::move(shared.placed), std::move(shared.error), shared.completed_files.load(),
                         std::move(shared.error_file), std::move(shared.error_path)};
}

}  // namespace updater

#include "updater/streamed_file.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "updater/release_fetch.hpp"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kReportInterval = std::chrono::milliseconds(150);
constexpr auto kMaxRateSleep = std::chrono::milliseconds(100);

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
  // `lease` holds the entry's bytes counted as completed (those of a partial
  // file kept from before); the sink keeps it current.
  AttemptSink(const TransferContext& context, const Target& target, ByteLease& lease)
      : context_(context), target_(target), entry_(target.entry), lease_(lease) {}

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
    if (size && *size > 0 && *size < entry_.size && *size == lease_.held()) {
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
    pace_.restart();
    last_report_ = Clock::now();
    return {};
  }

  core::Status on_data(std::span<const std::uint8_t> bytes) override {
    RETURN_IF_ERROR(pace_.gate());
    received_ += bytes.size();
    if (received_ > entry_.size) return core::fail("Túl nagy letöltött fájl.");
    RETURN_IF_ERROR(file_.add(bytes));
    lease_.add(bytes.size());
    RETURN_IF_ERROR(pace_.took(bytes.size()));
    if (Clock::now() - last_report_ > kReportInterval) {
      RETURN_IF_ERROR(file_.flush_buffer());  // what was reported received is on the disk
      context_.report(entry_, target_.destination, received_, "downloading");
      last_report_ = Clock::now();
    }
    return {};
  }

  // After the body: the size and digest must be the manifest's. Gives the
  // verified file, open and not yet flushed.
  core::Result<VerifiedFile> finish() {
    if (!file_.is_open()) {  // on_head never ran: nothing was received
      return core::fail("Sérült letöltés: " + entry_.path);
    }
    ASSIGN_OR_RETURN(std::string hex, file_.finish());
    if (received_ != entry_.size || !core::equal_ignoring_ascii_case(hex, entry_.sha256)) {
      return core::fail("Sérült letöltés: " + entry_.path);
    }
    context_.report(entry_, target_.destination, entry_.size, "verified");
    return VerifiedFile{&entry_, target_.destination, target_.folder, target_.temp_name, file_.take_file(),
                        std::move(hex)};
  }

  // After a failed attempt: keeps what arrived for a range request when the
  // network cut the transfer off (true), else removes it and takes its bytes
  // off the completed counter.
  bool keep_partial(const std::string& error) {
    if (is_network_failure(error)) {
      // Cut off before the body began (no connection, a server error): what
      // an earlier attempt kept stays for the next one.
      if (!file_.is_open()) return lease_.held() > 0;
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
    if (context_.updater.control.cancelled()) return core::fail(kCancelledText);
    return {};
  }

 private:
  void forget_counted() { lease_.give_back(); }

  const TransferContext& context_;
  const Target& target_;
  const Entry& entry_;
  ByteLease& lease_;
  StreamedFile file_{context_.buffers};
  std::uint64_t resume_from_ = 0;
  std::optional<core::Sha256> resume_hash_;
  std::uint64_t received_ = 0;  // bytes of the file, a resumed part included
  TransferPace pace_{context_};
  Clock::time_point last_report_;
};

}  // namespace

std::vector<std::uint8_t> BufferPool::take() {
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

void BufferPool::give_back(std::vector<std::uint8_t> bytes) {
  if (bytes.capacity() < kDownloadChunkBytes) return;
  bytes.clear();
  std::lock_guard lock(mutex_);
  if (spare_.size() < kMaxSpares) spare_.push_back(std::move(bytes));
}

// The job's temporary names are its own, so the name is nearly always free:
// only when creating it fails is whatever an earlier attempt left there
// removed first (removing a missing name would lock the folder against the
// other workers for nothing).
core::Status StreamedFile::create(platform::Directory& folder, const std::string& name) {
  auto created = folder.create_new(name);
  if (!created) {
    (void)folder.remove(name);
    created = folder.create_new(name);
  }
  if (!created) return core::fail(created.error());
  file_ = std::move(*created);
  ASSIGN_OR_RETURN(hash_, core::Sha256::create());
  written_ = 0;
  write_behind_ = WriteBehind(0);
  buffer_.clear();
  return {};
}

core::Status StreamedFile::append(platform::Directory& folder, const std::string& name, core::Sha256 hash,
                                  std::uint64_t size) {
  ASSIGN_OR_RETURN(file_, folder.open_append(name));
  hash_ = std::move(hash);
  written_ = size;
  write_behind_ = WriteBehind(size);
  buffer_.clear();
  return {};
}

core::Status StreamedFile::add(std::span<const std::uint8_t> bytes) {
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

// TLS hands the body over in pieces of about 16 KiB; gathering them up to one
// 256 KiB buffer spares most write calls. The buffer goes to the disk when it
// is full, at every progress report and before verification.
core::Status StreamedFile::flush_buffer() {
  if (buffer_.empty()) return {};
  RETURN_IF_ERROR(file_->write_all(buffer_));
  written_ += buffer_.size();
  buffer_.clear();
  write_behind_.wrote(*file_, written_);
  return {};
}

core::Result<std::string> StreamedFile::finish() {
  RETURN_IF_ERROR(flush_buffer());
  ASSIGN_OR_RETURN(core::Sha256Digest digest, hash_->finish());
  return core::hex_encode(digest);
}

void TransferPace::restart() {
  started_ = Clock::now();
  bytes_ = 0;
}

core::Status TransferPace::gate() {
  const Clock::time_point before = Clock::now();
  RETURN_IF_ERROR(context_.updater.pause_gate());
  started_ += Clock::now() - before;
  return {};
}

core::Status TransferPace::took(std::uint64_t bytes) {
  bytes_ += bytes;
  const std::uint64_t rate = context_.worker_rate;
  if (rate == 0) return {};
  const auto target = std::chrono::duration<double>(static_cast<double>(bytes_) / static_cast<double>(rate));
  for (;;) {
    const auto elapsed = std::chrono::duration<double>(Clock::now() - started_);
    if (elapsed >= target) return {};
    RETURN_IF_ERROR(gate());
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(target - elapsed);
    // A short slice, so that a pause reaches the gate above soon.
    if (!context_.updater.control.sleep_for(std::clamp(remaining, std::chrono::milliseconds(1), kMaxRateSleep))) {
      return core::fail(kCancelledText);
    }
  }
}

bool wait_before_retry(const Updater& updater, int attempt) {
  return updater.control.sleep_for(std::chrono::milliseconds(300 * attempt));
}

core::Result<VerifiedFile> transfer_entry(const TransferContext& context, const net::HttpClient& client,
                                          OriginCursor& origins, Target& target, ByteLease& lease,
                                          bool& kept_partial) {
  std::string last_error = kCancelledText;
  bool kept = false;
  // Attempts on the origin the item is at now; a move to another starts again.
  int attempt = 0;
  for (;;) {
    if (auto gate = context.updater.pause_gate(); !gate) {
      last_error = gate.error();
      kept = false;
      break;
    }
    ++attempt;
    AttemptSink sink(context, target, lease);
    const std::optional<net::Header> range = sink.resume_header();
    const std::string url = blob_url(origins.origin(), target.entry.sha256);
    auto verified = [&]() -> core::Result<VerifiedFile> {
      RETURN_IF_ERROR(client.get(url, range, sink));
      return sink.finish();
    }();
    if (verified) {
      verified->bytes = std::move(lease);
      return verified;
    }
    last_error = verified.error();
    kept = sink.keep_partial(last_error);
    target.may_have_partial = kept;
    if (context.updater.control.cancelled()) break;
    if (origins.moved_after(last_error)) {
      attempt = 0;
      continue;
    }
    if (attempt >= kDownloadAttempts) break;
    if (!wait_before_retry(context.updater, attempt)) {
      last_error = kCancelledText;
      break;
    }
  }
  kept_partial = kept && is_network_failure(last_error);
  if (!kept_partial) {
    // A failed entry leaves no temporary file behind.
    (void)target.folder->remove(target.temp_name);
    lease.give_back();
  }
  return core::fail(last_error);
}

core::Result<VerifiedFile> copy_verified(const TransferContext& context, const VerifiedFile& source, Target& target,
                                         ByteLease lease) {
  const Entry& entry = target.entry;
  StreamedFile file(context.buffers);
  auto copied = [&]() -> core::Result<std::string> {
    ASSIGN_OR_RETURN(platform::File from, source.folder->open_read(source.temp_name));
    RETURN_IF_ERROR(file.create(*target.folder, target.temp_name));
    ChunkBuffer chunk(context.buffers);
    std::vector<std::uint8_t>& buffer = chunk.bytes();
    buffer.resize(kDownloadChunkBytes);
    auto last_report = Clock::now();
    for (;;) {
      RETURN_IF_ERROR(context.updater.pause_gate());
      ASSIGN_OR_RETURN(std::size_t n, from.read(buffer));
      if (n == 0) break;
      if (lease.held() + n > entry.size) return core::fail("Túl nagy letöltött fájl.");
      RETURN_IF_ERROR(file.add(std::span(buffer).first(n)));
      lease.add(n);
      if (Clock::now() - last_report > kReportInterval) {
        context.report(entry, target.destination, lease.held(), "downloading");
        last_report = Clock::now();
      }
    }
    return file.finish();
  }();
  if (!copied || lease.held() != entry.size || !core::equal_ignoring_ascii_case(*copied, entry.sha256)) {
    file.close_quietly();
    (void)target.folder->remove(target.temp_name);
    return core::fail(copied ? "Sérült letöltés: " + entry.path : copied.error());
  }
  context.report(entry, target.destination, entry.size, "verified");
  return VerifiedFile{&entry, target.destination, target.folder, target.temp_name, file.take_file(),
                      std::move(*copied), std::move(lease)};
}

}  // namespace updater

#include "release_files.hpp"

#include <atomic>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "chunking/chunk_index.hpp"
#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "platform/file_digest.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "updater/file_cache.hpp"

namespace release_tool {
namespace {

namespace fs = std::filesystem;

// A name beside `target` that no other writer uses: process id and a counter.
// Files are created exclusively, so even a collision could not clobber.
fs::path temporary_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() /
         core::path_from_utf8("." + core::utf8_from_path(target.filename()) + ".tmp-" +
                              std::to_string(platform::current_pid()) + "-" + std::to_string(counter++));
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!committed_) (void)platform::remove_file(path_);
  }
  const fs::path& path() const { return path_; }
  // The file stays; its path is the caller's to rename or remove.
  fs::path release() {
    committed_ = true;
    return path_;
  }
  core::Status rename_to(const fs::path& target) {
    RETURN_IF_ERROR(platform::rename_replace(path_, target));
    committed_ = true;
    return {};
  }

 private:
  fs::path path_;
  bool committed_ = false;
};

// Copies `source` to the new file `target`, flushed, and gives the digest of
// the bytes copied.
core::Result<std::string> copy_hashing(const fs::path& source, const fs::path& target) {
  ASSIGN_OR_RETURN(platform::File in, platform::File::open_read(source));
  ASSIGN_OR_RETURN(platform::File out, platform::File::create_new(target));
  ASSIGN_OR_RETURN(core::Sha256 hash, core::Sha256::create());
  std::vector<std::uint8_t> buffer(updater::kHashChunkBytes);
  for (;;) {
    ASSIGN_OR_RETURN(std::size_t filled, in.read_full(buffer));
    if (filled == 0) break;
    const std::span<const std::uint8_t> chunk(buffer.data(), filled);
    RETURN_IF_ERROR(hash.update(chunk));
    RETURN_IF_ERROR(out.write_all(chunk));
    if (filled < buffer.size()) break;
  }
  RETURN_IF_ERROR(out.sync());
  RETURN_IF_ERROR(out.close());
  ASSIGN_OR_RETURN(core::Sha256Digest digest, hash.finish());
  return core::hex_encode(digest);
}

// Bytes written before the system is asked to start putting them on the disk.
constexpr std::uint64_t kWritebackBytes = 8 << 20;

// This thread's read buffer, made once: a client has up to 30,000 files, most
// of them small.
std::span<std::uint8_t> read_buffer() {
  thread_local std::vector<std::uint8_t> buffer(updater::kHashChunkBytes);
  return buffer;
}

}  // namespace

// What one pass over a file gives: its size and digest, and its chunk index
// when one was asked for.
struct BlobBatch::Read {
  HashedFile file;
  std::optional<std::vector<std::uint8_t>> index;
};

namespace {

tl::unexpected<std::string> write_failure(const fs::path& target, const std::string& error) {
  return core::fail("cannot write " + core::utf8_from_path(target) + ": " + error);
}

// Reads `in` (the file `source`) to its end and gives the size and digest of
// the bytes read, and with `indexed` its chunk index from the same pass; with
// `out` (the file `target`), writes them there too.
core::Result<BlobBatch::Read> read_hashing(platform::File& in, const fs::path& source, platform::File* out,
                                           const fs::path& target, bool indexed) {
  ASSIGN_OR_RETURN(core::Sha256 hash, core::Sha256::create());
  std::optional<chunking::ChunkIndexBuilder> index;
  if (indexed) {
    ASSIGN_OR_RETURN(index, chunking::ChunkIndexBuilder::create());
  }
  const std::span<std::uint8_t> buffer = read_buffer();
  BlobBatch::Read read;
  HashedFile& hashed = read.file;
  std::uint64_t writeback_from = 0;
  for (;;) {
    auto filled = in.read_full(buffer);
    if (!filled) return core::fail("cannot read " + core::utf8_from_path(source) + ": " + filled.error());
    if (*filled == 0) break;
    const std::span<const std::uint8_t> chunk = buffer.first(*filled);
    RETURN_IF_ERROR(hash.update(chunk));
    if (index) RETURN_IF_ERROR(index->add(chunk));
    hashed.size += chunk.size();
    if (out != nullptr) {
      if (auto written = out->write_all(chunk); !written) return write_failure(target, written.error());
      // Started early, the disk has most of the batch by the time it is flushed.
      if (hashed.size - writeback_from >= kWritebackBytes) {
        out->start_writeback(writeback_from, hashed.size - writeback_from);
        writeback_from = hashed.size;
      }
    }
    if (*filled < buffer.size()) break;
  }
  if (out != nullptr && hashed.size > writeback_from) out->start_writeback(writeback_from, hashed.size - writeback_from);
  ASSIGN_OR_RETURN(core::Sha256Digest digest, hash.finish());
  hashed.sha256 = core::hex_encode(digest);
  if (index) {
    ASSIGN_OR_RETURN(chunking::ChunkIndex chunks, index->finish());
    ASSIGN_OR_RETURN(read.index, chunking::encode_chunk_index(chunks));
  }
  return read;
}

}  // namespace

core::Status write_replace(const fs::path& path, std::span<const std::uint8_t> bytes) {
  TemporaryFile temporary(temporary_beside(path));
  if (auto written = platform::write_new_file(temporary.path(), bytes); !written) {
    return core::fail("cannot write " + core::utf8_from_path(temporary.path()) + ": " + written.error());
  }
  if (auto renamed = temporary.rename_to(path); !renamed) {
    return core::fail("cannot rename into " + core::utf8_from_path(path) + ": " + renamed.error());
  }
  return {};
}

core::Result<HashedFile> hash_with_size(const fs::path& path) {
  HashedFile hashed;
  auto digest = platform::hash_file(path, [&](std::uint64_t done) { hashed.size = done; });
  if (!digest) return core::fail("cannot read " + core::utf8_from_path(path) + ": " + digest.error());
  hashed.sha256 = std::move(*digest);
  return hashed;
}

core::Status store_blob(const fs::path& source, const std::string& sha256, const fs::path& blob) {
  if (platform::is_regular_file(blob)) {
    auto existing = platform::hash_file(blob);
    if (existing && *existing == sha256) return {};
  }
  if (auto created = platform::create_directories(blob.parent_path()); !created) {
    return core::fail("cannot create " + core::utf8_from_path(blob.parent_path()) + ": " + created.error());
  }
  TemporaryFile temporary(temporary_beside(blob));
  auto copied = copy_hashing(source, temporary.path());
  if (!copied)
    return core::fail("cannot copy " + core::utf8_from_path(source) + " to " + core::utf8_from_path(temporary.path()) +
                      ": " + copied.error());
  if (*copied != sha256) return core::fail(core::utf8_from_path(source) + " changed while it was being published");
  if (auto renamed = temporary.rename_to(blob); !renamed) {
    return core::fail("cannot rename into " + core::utf8_from_path(blob) + ": " + renamed.error());
  }
  return {};
}

core::Result<NewFolders> NewFolders::create(const fs::path& folder) {
  NewFolders folders;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    auto status = platform::link_status(at);
    if (!status || *status != platform::LinkStatus::absent) break;
    folders.created_.push_back(at);
  }
  if (auto made = platform::create_directories(folder); !made) {
    return core::fail("cannot create " + core::utf8_from_path(folder) + ": " + made.error());
  }
  return folders;
}

NewFolders::NewFolders(NewFolders&& other) noexcept : created_(std::move(other.created_)) { other.created_.clear(); }

NewFolders::~NewFolders() {
  for (const fs::path& folder : created_) {
    // Only a folder, and only an empty one, is removed.
    std::error_code ec;
    if (platform::is_directory(folder) && fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
  }
}

namespace {

// The process that wrote a copy named by temporary_beside(folder / "blob"),
// or nullopt for any other name.
std::optional<std::uint32_t> blob_copy_writer(std::string_view name) {
  constexpr std::string_view kPrefix = ".blob.tmp-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  const std::string_view counter = name.substr(dash + 1);
  if (counter.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  if (error != std::errc() || end != name.data() + dash || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

BlobBatch::BlobBatch(fs::path folder, std::uint64_t chunk_index_from)
    : folder_(std::move(folder)), chunk_index_from_(chunk_index_from) {
  // Only a hint of which files need hashing before they are copied; a
  // folder that cannot be listed only makes every file a copy. Copies left
  // by a publisher that was killed (its process is gone) are removed: they
  // can be gigabytes, and nothing else ever would.
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = core::utf8_from_path(it->path().filename());
    if (auto writer = blob_copy_writer(name)) {
      if (*writer == platform::current_pid() || platform::process_exists(*writer)) continue;
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      if (platform::remove_file(it->path())) ++swept_;
      continue;
    }
    if (!core::is_sha256_hex(name)) continue;
    if (auto info = platform::file_info(it->path()); info && info->regular) sizes_present_.insert(info->size);
  }
}

BlobBatch::~BlobBatch() {
  for (const Copy& copy : copies_) (void)platform::remove_file(copy.temporary);
}

core::Result<HashedFile> BlobBatch::add(const fs::path& source, std::uint64_t listed_size) {
  const bool indexed = listed_size >= chunk_index_from_;
  Read read;
  if (!sizes_present_.contains(listed_size)) {
    ASSIGN_OR_RETURN(read, copy(source, indexed));
  } else {
    auto in = platform::File::open_read(source);
    if (!in) return core::fail("cannot read " + core::utf8_from_path(source) + ": " + in.error());
    ASSIGN_OR_RETURN(read, read_hashing(*in, source, nullptr, {}, indexed));
    if (!has_blob(read.file)) {
      ASSIGN_OR_RETURN(Read copied, copy(source, false));
      if (copied.file.sha256 != read.file.sha256)
        return core::fail(core::utf8_from_path(source) + " changed while it was being published");
    }
  }
  if (read.index) {
    ASSIGN_OR_RETURN(read.file.chunk_index, add_index(*read.index));
  }
  return read.file;
}

core::Result<BlobBatch::Read> BlobBatch::copy(const fs::path& source, bool indexed) {
  auto in = platform::File::open_read(source);
  if (!in) return core::fail("cannot read " + core::utf8_from_path(source) + ": " + in.error());
  TemporaryFile temporary(temporary_beside(folder_ / "blob"));
  auto out = platform::File::create_new(temporary.path());
  if (!out) return core::fail("cannot create " + core::utf8_from_path(temporary.path()) + ": " + out.error());
  ASSIGN_OR_RETURN(Read read, read_hashing(*in, source, &*out, temporary.path(), indexed));
  if (auto closed = out->close(); !closed) return write_failure(temporary.path(), closed.error());
  std::lock_guard lock(mutex_);
  copies_.push_back({temporary.release(), read.file.sha256});
  return read;
}

// An index is a blob like any other; one already there under its digest, of
// its size, is left as it is.
core::Result<std::string> BlobBatch::add_index(std::span<const std::uint8_t> index) {
  ASSIGN_OR_RETURN(std::string sha256, core::sha256_hex(index));
  if (has_blob({index.size(), sha256, std::nullopt})) return sha256;
  TemporaryFile temporary(temporary_beside(folder_ / "blob"));
  if (auto written = platform::write_new_file(temporary.path(), index); !written) {
    return write_failure(temporary.path(), written.error());
  }
  std::lock_guard lock(mutex_);
  copies_.push_back({temporary.release(), sha256});
  return sha256;
}

bool BlobBatch::has_blob(const HashedFile& file) const {
  auto info = platform::file_info(folder_ / core::path_from_utf8(file.sha256));
  return info && info->regular && info->size == file.size;
}

core::Status BlobBatch::commit() {
  std::lock_guard lock(mutex_);
  if (copies_.empty()) return {};
  RETURN_IF_ERROR(platform::sync_file_system(folder_));
  // Renamed without a flush each: the one flush below covers all the names.
  std::set<std::string> named;
  while (!copies_.empty()) {
    const Copy& copy = copies_.back();
    if (named.insert(copy.sha256).second) {
      const fs::path blob = folder_ / core::path_from_utf8(copy.sha256);
      std::error_code ec;
      fs::rename(copy.temporary, blob, ec);
      if (ec) return core::fail("cannot rename into " + core::utf8_from_path(blob) + ": " + ec.message());
    } else if (auto removed = platform::remove_file(copy.temporary); !removed) {
      return core::fail("cannot remove " + core::utf8_from_path(copy.temporary) + ": " + removed.error());
    }
    copies_.pop_back();
  }
  return platform::sync_file_system(folder_);
}

}  // namespace release_tool

#include "release_files.hpp"

#include <atomic>
#include <vector>

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "updater/file_cache.hpp"

namespace release_tool {
namespace {

namespace fs = std::filesystem;

// A name beside `target` that no other writer uses: process id and a counter.
// Files are created exclusively, so even a collision could not clobber.
fs::path temporary_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(platform::current_pid()) +
                                 "-" + std::to_string(counter++));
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

}  // namespace

core::Status write_replace(const fs::path& path, std::span<const std::uint8_t> bytes) {
  TemporaryFile temporary(temporary_beside(path));
  if (auto written = platform::write_new_file(temporary.path(), bytes); !written) {
    return core::fail("cannot write " + temporary.path().string() + ": " + written.error());
  }
  if (auto renamed = temporary.rename_to(path); !renamed) {
    return core::fail("cannot rename into " + path.string() + ": " + renamed.error());
  }
  return {};
}

core::Result<HashedFile> hash_with_size(const fs::path& path) {
  HashedFile hashed;
  auto digest = updater::hash_file(path, [&](std::uint64_t done) { hashed.size = done; });
  if (!digest) return core::fail("cannot read " + path.string() + ": " + digest.error());
  hashed.sha256 = std::move(*digest);
  return hashed;
}

core::Status store_blob(const fs::path& source, const std::string& sha256, const fs::path& blob) {
  if (platform::is_regular_file(blob)) {
    auto existing = updater::hash_file(blob);
    if (existing && *existing == sha256) return {};
  }
  if (auto created = platform::create_directories(blob.parent_path()); !created) {
    return core::fail("cannot create " + blob.parent_path().string() + ": " + created.error());
  }
  TemporaryFile temporary(temporary_beside(blob));
  auto copied = copy_hashing(source, temporary.path());
  if (!copied)
    return core::fail("cannot copy " + source.string() + " to " + temporary.path().string() + ": " + copied.error());
  if (*copied != sha256) return core::fail(source.string() + " changed while it was being published");
  if (auto renamed = temporary.rename_to(blob); !renamed) {
    return core::fail("cannot rename into " + blob.string() + ": " + renamed.error());
  }
  return {};
}

}  // namespace release_tool

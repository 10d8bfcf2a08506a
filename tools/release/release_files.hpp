#pragma once
// Writing the release folder so that a server may serve it while it changes:
// every file appears whole (temporary file, flush, rename) and blobs, named
// after their digest, are never rewritten once correct.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace release_tool {

// Replaces `path` atomically with `bytes` (temporary file beside it, flushed,
// renamed over it). The folder must exist.
core::Status write_replace(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

struct HashedFile {
  std::uint64_t size = 0;
  std::string sha256;  // lower case
  // Digest (lower case) of the file's chunk index blob, when it has one.
  std::optional<std::string> chunk_index;
};
// Size and digest of the bytes read from `path` in one pass.
core::Result<HashedFile> hash_with_size(const std::filesystem::path& path);

// Puts the content of `source`, whose digest is `sha256`, at `blob` (a path
// named after that digest). An existing file there with that digest is left
// alone, as servers may be sending it; anything else there is replaced by a
// copy whose digest is checked before it is renamed into place (a source that
// changed since it was hashed is an error). Creates the blob's folder.
core::Status store_blob(const std::filesystem::path& source, const std::string& sha256,
                        const std::filesystem::path& blob);

// Creates a folder with its missing parents and, unless keep() is called,
// removes again those it created (deepest first, each only while empty) when
// it goes away: a publication that fails leaves no new folder behind.
class NewFolders {
 public:
  static core::Result<NewFolders> create(const std::filesystem::path& folder);
  NewFolders(NewFolders&& other) noexcept;
  NewFolders& operator=(NewFolders&&) = delete;
  NewFolders(const NewFolders&) = delete;
  NewFolders& operator=(const NewFolders&) = delete;
  ~NewFolders();

  // The folders stay.
  void keep() { created_.clear(); }

 private:
  NewFolders() = default;
  std::vector<std::filesystem::path> created_;  // deepest first
};

// The blobs of a client release, stored as one batch. Each file is read once:
// hashed while it is copied under a temporary name into the blob folder, with
// no flush per file. commit() flushes the file system once, then names every
// copy after its digest, then flushes the names: a blob never appears under
// its digest before its bytes are on the disk, and a manifest written after
// commit() names only blobs that are. A blob already in the folder with the
// right size is kept as it is (servers may be sending it); one of another size
// is replaced. Copies that were not committed are removed when the batch
// goes away.
//
// A file listed with at least `chunk_index_from` bytes gets a chunk index,
// built in the same pass that hashes it and stored as a blob of its own in
// the same batch.
class BlobBatch {
 public:
  static constexpr std::uint64_t kNoChunkIndex = std::numeric_limits<std::uint64_t>::max();

  // `folder` must exist; the sizes of the blobs already in it are read now.
  explicit BlobBatch(std::filesystem::path folder, std::uint64_t chunk_index_from = kNoChunkIndex);
  BlobBatch(const BlobBatch&) = delete;
  BlobBatch& operator=(const BlobBatch&) = delete;
  ~BlobBatch();

  // Reads `source`, listed with `listed_size` bytes, and gives the size and
  // digest of the bytes read (and of its chunk index); its blob is then in the
  // folder or a copy waits for commit(), and so does its index's. When a blob of that size is already there the file is hashed
  // first and copied only when its blob is missing (a second read, checked
  // against the first: a file that changed meanwhile is an error). May be
  // called from several threads at once.
  core::Result<HashedFile> add(const std::filesystem::path& source, std::uint64_t listed_size);

  // Flushes the copies, names them after their digests (one blob for equal
  // files) and flushes the names. Blocks until the disk has them; call once,
  // after every add().
  core::Status commit();

  // How many copies of killed publications the constructor removed.
  std::size_t swept() const { return swept_; }

  // What one pass over a file gives (defined with the reader).
  struct Read;

 private:
  struct Copy {
    std::filesystem::path temporary;
    std::string sha256;
  };
  core::Result<Read> copy(const std::filesystem::path& source, bool indexed);
  core::Result<std::string> add_index(std::span<const std::uint8_t> index);
  bool has_blob(const HashedFile& file) const;

  std::filesystem::path folder_;
  std::uint64_t chunk_index_from_;
  std::set<std::uint64_t> sizes_present_;  // of the blobs there before the batch
  std::mutex mutex_;                       // guards copies_
  std::vector<Copy> copies_;
  std::size_t swept_ = 0;
};

}  // namespace release_tool

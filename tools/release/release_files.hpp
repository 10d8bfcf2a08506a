#pragma once
// Writing the release folder so that a server may serve it while it changes:
// every file appears whole (temporary file, flush, rename) and blobs, named
// after their digest, are never rewritten once correct.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/result.hpp"

namespace release_tool {

// Replaces `path` atomically with `bytes` (temporary file beside it, flushed,
// renamed over it). The folder must exist.
core::Status write_replace(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

struct HashedFile {
  std::uint64_t size = 0;
  std::string sha256;  // lower case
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

}  // namespace release_tool

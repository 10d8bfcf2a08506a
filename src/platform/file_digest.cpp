#include "platform/file_digest.hpp"

#include <vector>

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "platform/files.hpp"

namespace platform {

core::Result<std::string> hash_file(const std::filesystem::path& path,
                                    const std::function<void(std::uint64_t)>& on_progress) {
  constexpr std::size_t kChunkBytes = 1 << 20;
  // One buffer per thread for every file it hashes: a fresh 1 MiB buffer
  // per file cost more than hashing a small file.
  thread_local std::vector<std::uint8_t> buffer(kChunkBytes);
  return hash_file(path, buffer, [&](std::uint64_t total) {
    if (on_progress) on_progress(total);
    return true;
  });
}

core::Result<std::string> hash_file(const std::filesystem::path& path, std::span<std::uint8_t> buffer,
                                    const std::function<bool(std::uint64_t)>& go_on) {
  ASSIGN_OR_RETURN(File file, File::open_read(path));
  ASSIGN_OR_RETURN(core::Sha256 hash, core::Sha256::create());
  std::uint64_t total = 0;
  for (;;) {
    ASSIGN_OR_RETURN(std::size_t filled, file.read_full(buffer));
    if (filled == 0) break;
    RETURN_IF_ERROR(hash.update({buffer.data(), filled}));
    total += filled;
    if (go_on && !go_on(total)) return core::fail(std::string(kHashStopped));
    if (filled < buffer.size()) break;
  }
  ASSIGN_OR_RETURN(core::Sha256Digest digest, hash.finish());
  return core::hex_encode(digest);
}

}  // namespace platform

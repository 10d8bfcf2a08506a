#include "updater/kept_indexes.hpp"

#include <unordered_set>

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/files.hpp"
#include "updater/chunk_fetch.hpp"
#include "updater/local_checks.hpp"
#include "updater/release_freshness.hpp"

namespace updater {
namespace {

constexpr std::string_view kSuffix = ".chunks";

}  // namespace

KeptIndexes::KeptIndexes(const std::filesystem::path& state_dir, const std::filesystem::path& install_dir)
    : folder_(state_dir / "ChunkIndexes" / core::path_from_utf8(state_name_of(install_dir))) {}

std::filesystem::path KeptIndexes::file_of(std::string_view sha256) const {
  return folder_ / core::path_from_utf8(core::ascii_lower(sha256) + std::string(kSuffix));
}

std::optional<chunking::ChunkIndex> KeptIndexes::find(std::string_view sha256, std::uint64_t size) const {
  if (!core::is_sha256_hex(sha256)) return std::nullopt;
  // No chunk but the last is shorter than the minimum.
  const std::uint64_t most = chunking::kChunkIndexHeaderBytes +
                             chunking::kChunkIndexRecordBytes * (size / chunking::kMinChunkBytes + 1);
  auto bytes = platform::read_file(file_of(sha256), most);
  if (!bytes) return std::nullopt;
  auto index = chunking::decode_chunk_index(core::as_bytes(*bytes));
  if (!index || index->file_size != size) return std::nullopt;
  return std::move(*index);
}

void KeptIndexes::keep(std::string_view sha256, const chunking::ChunkIndex& index) const {
  if (!core::is_sha256_hex(sha256)) return;
  auto bytes = chunking::encode_chunk_index(index);
  if (!bytes || !platform::create_directories(folder_)) return;
  (void)platform::write_file_replacing(file_of(sha256), *bytes);
}

void KeptIndexes::forget(std::string_view sha256) const {
  if (core::is_sha256_hex(sha256)) (void)platform::remove_file(file_of(sha256));
}

void KeptIndexes::keep_only(const std::vector<Entry>& files) const {
  if (!platform::file_info(folder_)) return;
  std::unordered_set<std::string> wanted;
  for (const Entry& file : files) {
    if (file.chunk_index) wanted.insert(core::ascii_lower(file.sha256) + std::string(kSuffix));
  }
  // Only what this folder holds directly: the walk enters no link.
  (void)platform::walk_tree(folder_, [&](const platform::TreeEntry& entry) {
    if (entry.kind != platform::TreeEntryKind::file || entry.path.parent_path() != folder_) return;
    if (!wanted.contains(core::utf8_from_path(entry.path.filename()))) (void)platform::remove_file(entry.path);
  });
}

void keep_indexes_of_downloads(const KeptIndexes& kept, const net::HttpClient& client, const OriginPool& pool,
                               const std::vector<Entry>& placed) {
  for (const Entry& entry : placed) {
    if (!entry.chunk_index || kept.find(entry.sha256, entry.size)) continue;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      auto index = fetch_chunk_index(client, blob_url(pool.origin(i), *entry.chunk_index), *entry.chunk_index, entry.size);
      if (!index) continue;
      kept.keep(entry.sha256, *index);
      break;
    }
  }
}

OldCopies vouched_old_copies(std::shared_ptr<const KeptIndexes> kept, const std::filesystem::path& install_dir,
                             const std::vector<Entry>& pending, const Cache& cache) {
  OldCopies old;
  old.kept = std::move(kept);
  if (!old.kept) return old;
  for (const Entry& entry : pending) {
    if (!entry.chunk_index) continue;
    const auto record = cache.find(entry.path);
    if (record == cache.end()) continue;
    auto path = resolve_entry_path(install_dir, entry.path);
    if (!path) continue;
    auto stamp = file_stamp(*path);
    if (stamp && stamp->size == record->second.size && stamp->modified_ns == record->second.modified_ns) {
      old.vouched.emplace(entry.path, record->second.sha256);
    }
  }
  return old;
}

}  // namespace updater

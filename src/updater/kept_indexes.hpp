#pragma once
// The chunk indexes of installed files, kept in the launcher's data folder
// so that the next patch of a file needs no cut of its old copy: where the
// digest cache vouches that the old copy is the file of digest D, the index
// kept for D says where each of its chunks stands and what it holds, and no
// chunk of it is hashed. The rebuilt file is still checked whole; should it
// not match, the rebuild runs again with a cut of the old copy.
//
// One folder per install folder; one file per index, named by the digest of
// the file it describes and holding the index as the release served it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chunking/chunk_index.hpp"
#include "updater/file_cache.hpp"
#include "net/http_client.hpp"
#include "updater/manifest.hpp"
#include "updater/origin_pool.hpp"

namespace updater {

class KeptIndexes {
 public:
  // The indexes kept for `install_dir` below `state_dir`.
  KeptIndexes(const std::filesystem::path& state_dir, const std::filesystem::path& install_dir);

  // The index kept for the file of digest `sha256` and `size` bytes; nothing
  // when none is kept or what is kept is no index of such a file.
  std::optional<chunking::ChunkIndex> find(std::string_view sha256, std::uint64_t size) const;
  // Keeps `index` for the file of digest `sha256`; a hint: a failure to
  // write it costs the next patch a cut, nothing else.
  void keep(std::string_view sha256, const chunking::ChunkIndex& index) const;
  // Drops what is kept for `sha256` (it did not describe the old copy).
  void forget(std::string_view sha256) const;
  // Drops every index whose file is none of `files`.
  void keep_only(const std::vector<Entry>& files) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path file_of(std::string_view sha256) const;

  std::filesystem::path folder_;
};

// What the rebuilds of one download phase know of the old copies: for each
// pending path with a chunk index, the digest of its old copy where the
// digest cache vouched for it (size and time as recorded) when the phase
// began, and where indexes are kept.
struct OldCopies {
  std::shared_ptr<const KeptIndexes> kept;
  std::unordered_map<std::string, std::string> vouched;  // manifest path -> digest of the old copy
};

// Keeps the index of every file of `placed` whose entry names one and that
// has none kept yet (a file downloaded whole, not rebuilt), fetched from the
// origins of `pool` in turn: its first patch then needs no cut either. A
// file whose index cannot be fetched keeps none; nothing fails.
void keep_indexes_of_downloads(const KeptIndexes& kept, const net::HttpClient& client, const OriginPool& pool,
                               const std::vector<Entry>& placed);

// The old copies of `pending` under `install_dir` that `cache` vouches for.
OldCopies vouched_old_copies(std::shared_ptr<const KeptIndexes> kept, const std::filesystem::path& install_dir,
                             const std::vector<Entry>& pending, const Cache& cache);

}  // namespace updater

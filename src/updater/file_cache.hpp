#pragma once
// The per-installation cache of verified digests: a file whose size and
// last-write time still match its record is not read again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "core/plain_json.hpp"
#include "core/result.hpp"
#include "platform/file_digest.hpp"
#include "platform/files.hpp"
#include "updater/manifest.hpp"

namespace updater {

inline constexpr std::string_view kCacheFileName = ".kestrova-file-cache.json";
inline constexpr std::size_t kHashChunkBytes = 1 << 20;  // 1 MiB

// The file at this manifest path had this size and last-write time when its
// content was last found to have this digest.
struct CacheEntry {
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;  // nanoseconds since 1970-01-01 UTC
  std::string sha256;             // lower case

  bool operator==(const CacheEntry&) const = default;
};

// Manifest path (exactly as the manifest spells it) -> record. std::map keeps
// ascending byte order, the order of the file.
using Cache = std::map<std::string, CacheEntry>;

struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// Size and last-write time, following links. The system's text on failure; a
// last-write time before 1970 is an error too.
core::Result<FileStamp> file_stamp(const std::filesystem::path& path);
// The same from metadata already read for `path`.
core::Result<FileStamp> stamp_of(const platform::FileInfo& info, const std::filesystem::path& path);
// The same with the path as UTF-8 text.
core::Result<FileStamp> stamp_of_utf8(const platform::FileInfo& info, std::string_view utf8_path);

// Reads the cache of `install_dir`; a missing, unreadable or malformed file
// gives an empty cache, silently.
Cache load_cache(const std::filesystem::path& install_dir);

// The cache file's text: compact JSON {"files": {path: {"size", "modified_ns", "sha256"}}}
// in the plain layout, paths in the map's order.
core::Result<std::string> serialize_cache(const Cache& cache);

// Reads a cache file's text: serialize_cache's layout by a quick scan,
// anything else by the strict reader. Any fault (a key twice, a record
// without one of its three members, a value of the wrong type) refuses the
// whole text; members of other names are ignored.
core::Result<Cache> parse_cache(std::string_view text);
// The two readers parse_cache chooses between, for tests that hold them to
// the same answers.
std::optional<Cache> scan_plain_cache(std::string_view text);
core::Result<Cache> read_cache_strictly(std::string_view text);
// How parse_cache read the cache texts of this process.
const core::ReadCounts& cache_reads();

// Writes the cache beside the client: a uniquely named temporary file is
// created exclusively, written, flushed and renamed over the cache file. Both
// paths pass check_install_path first.
core::Status save_cache(const std::filesystem::path& install_dir, const Cache& cache);

// True when the record for `entry` vouches for the file: not forced, a record
// under the exact path, same size and last-write time, same digest ignoring
// ASCII case.
bool is_trusted(const Cache& cache, const Entry& entry, const FileStamp& stamp, bool force);
// The same with the record already looked up (null: none under that path).
bool is_trusted(const CacheEntry* record, const Entry& entry, const FileStamp& stamp, bool force);

// The whole-file SHA-256 of the OS layer, as the updater's checks use it.
using platform::hash_file;

// Nanoseconds since 1970, for unique temporary names.
std::uint64_t now_unix_ns();

}  // namespace updater

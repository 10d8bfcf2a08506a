/*
 * Turns the map of digest records into JSON text and back, keeps that text in a file in the
 * install folder, and decides whether a record still vouches for a file. Writing and quick
 * scanning go through the same fixed sequence of members, so the two must change together; text in
 * another layout is left to the slower strict reader. Loading turns every failure into an empty
 * map, while saving reports its failures. A record counts only while the size and time in a fresh
 * stamp equal the recorded ones.
 */
#include "updater/file_cache.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <optional>
#include <vector>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/plain_json.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace updater {
namespace {

// A cache file is a few megabytes at most (30000 records); anything larger is
// not ours and is ignored like any other broken cache.
constexpr std::uint64_t kMaxCacheFileBytes = 64ULL << 20;

core::ReadCounts g_cache_reads;

constexpr std::array<std::string_view, 1> kCacheFields = {"files"};
// The strict reader is given these names, but write_record and scan_record spell them out
// themselves: a renamed or added member has to be changed in all three places.
constexpr std::array<std::string_view, 3> kRecordFields = {"size", "modified_ns", "sha256"};

// One record in the writer's layout; scan_record reads the same steps.
core::Status write_record(core::PlainJsonWriter& out, const std::string& path, const CacheEntry& entry) {
  RETURN_IF_ERROR(out.any_key(path));
  out.begin_object();
  out.key("size");
  out.number(entry.size);
  out.key("modified_ns");
  out.number(entry.modified_ns);
  out.key("sha256");
  RETURN_IF_ERROR(out.string(entry.sha256));
  out.end_object();
  return {};
}

// Adds one record to the end of `cache`. On false the records scanned before it are still in the
// map, so the caller has to drop the whole map.
bool scan_record(core::PlainJsonScanner& in, Cache& cache) {
  std::optional<std::string_view> path = in.any_key();
  // The writer goes in the map's order: a name out of order (or twice) is
  // not its layout.
  if (!path || (!cache.empty() && *path <= std::prev(cache.end())->first)) return false;
  std::optional<std::uint64_t> size, modified;
  std::optional<std::string_view> sha256;
  if (!in.begin_object() || !in.key("size") || !(size = in.number()) || !in.key("modified_ns") ||
      !(modified = in.number()) || !in.key("sha256") || !(sha256 = in.string()) || !in.end_object()) {
    return false;
  }
  // The order check above proved this path greater than every key present, so the end is its exact
  // place and no search is needed.
  cache.emplace_hint(cache.end(), *path, CacheEntry{*size, *modified, std::string(*sha256)});
  return true;
}

}  // namespace

// The path is converted to UTF-8 only for the error text; a valid time never pays for the
// conversion.
core::Result<FileStamp> stamp_of(const platform::FileInfo& info, const std::filesystem::path& path) {
  if (info.modified_ns < 0) return stamp_of_utf8(info, core::utf8_from_path(path));
  return FileStamp{info.size, static_cast<std::uint64_t>(info.modified_ns)};
}

core::Result<FileStamp> stamp_of_utf8(const platform::FileInfo& info, std::string_view utf8_path) {
  if (info.modified_ns < 0) return core::fail("The last-write time of " + std::string(utf8_path) + " is before 1970.");
  return FileStamp{info.size, static_cast<std::uint64_t>(info.modified_ns)};
}

core::Result<FileStamp> file_stamp(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(platform::FileInfo info, platform::file_info(path));
  return stamp_of(info, path);
}

Cache load_cache(const std::filesystem::path& install_dir) {
  auto text = platform::read_file(install_dir / kCacheFileName, kMaxCacheFileBytes);
  // An empty map is enough here: without a record is_trusted answers false, so the loss costs
  // rereading files and not a wrong verdict.
  if (!text) return {};
  auto cache = parse_cache(*text);
  return cache ? std::move(*cache) : Cache{};
}

core::Result<std::string> serialize_cache(const Cache& cache) {
  // Written as one stream in the map's order: building an ordered JSON object
  // first costs a linear key search per member, seconds for a large client.
  core::PlainJsonWriter out(16 + cache.size() * 160);
  out.begin_object();
  out.key("files");
  out.begin_object();
  for (const auto& [path, entry] : cache) RETURN_IF_ERROR(write_record(out, path, entry));
  out.end_object();
  out.end_object();
  return std::move(out).take();
}

// No value means only that the text is not in the writer's layout, not that it is broken. A cache
// without records, {"files":{}}, leaves the loop at once and gives an empty map.
std::optional<Cache> scan_plain_cache(std::string_view text) {
  core::PlainJsonScanner in(text);
  Cache cache;
  if (!in.begin_object() || !in.key("files") || !in.begin_object()) return std::nullopt;
  while (!in.end_object()) {
    if (!scan_record(in, cache)) return std::nullopt;
  }
  // The loop's last end_object closed "files"; this one closes the root, and text after it refuses
  // the scan.
  if (!in.end_object() || !in.at_end()) return std::nullopt;
  return cache;
}

core::Result<Cache> read_cache_strictly(std::string_view text) {
  ASSIGN_OR_RETURN(core::Json json, core::parse_json(text));
  ASSIGN_OR_RETURN(core::Record root, core::Record::read(json, "cache", kCacheFields));
  ASSIGN_OR_RETURN(const core::Json* files, root.object("files"));
  Cache cache;
  for (auto it = files->begin(); it != files->end(); ++it) {
    ASSIGN_OR_RETURN(core::Record record, core::Record::read(it.value(), "cache record", kRecordFields));
    CacheEntry entry;
    ASSIGN_OR_RETURN(entry.size, record.unsigned_integer("size", 64));
    ASSIGN_OR_RETURN(entry.modified_ns, record.unsigned_integer("modified_ns", 64));
    ASSIGN_OR_RETURN(entry.sha256, record.string("sha256"));
    // Here the end is just a hint: paths in another order still land in their sorted place, with a
    // search for each.
    cache.emplace_hint(cache.end(), it.key(), std::move(entry));
  }
  return cache;
}

core::Result<Cache> parse_cache(std::string_view text) {
  return core::read_quick_or_strict<Cache>(text, g_cache_reads, scan_plain_cache, read_cache_strictly);
}

const core::ReadCounts& cache_reads() { return g_cache_reads; }

core::Status save_cache(const std::filesystem::path& install_dir, const Cache& cache) {
  const auto target = install_dir / kCacheFileName;
  RETURN_IF_ERROR(install_folder::check_install_path(target));
  // Process id and time keep two saves apart, as in ".tmp-4120-1700000000000000000".
  const std::string tmp_name = std::string(kCacheFileName) + ".tmp-" + std::to_string(platform::current_pid()) +
                               "-" + std::to_string(now_unix_ns());
  RETURN_IF_ERROR(install_folder::check_install_path(install_dir / core::path_from_utf8(tmp_name)));
  // Serialized before the temporary file is made, so a record that cannot be written fails the
  // save with nothing created.
  ASSIGN_OR_RETURN(std::string text, serialize_cache(cache));
  ASSIGN_OR_RETURN(platform::Directory folder, platform::Directory::open_nofollow(install_dir));
  ASSIGN_OR_RETURN(platform::File file, folder.create_new(tmp_name));
  RETURN_IF_ERROR(file.write_all(core::as_bytes(text)));
  // The content must reach the disk before the rename; otherwise a power cut could leave the
  // cache's name on an incomplete file.
  RETURN_IF_ERROR(file.sync());
  RETURN_IF_ERROR(file.close());
  // A program that reads the cache meanwhile (a virus scanner, an indexer)
  // holds it only for a moment.
  RETURN_IF_ERROR(folder.rename(tmp_name, std::string(kCacheFileName), std::chrono::seconds(2)));
  // Flushes the folder's own entry, since the rename is a change to the folder and not to the
  // file.
  return folder.sync();
}

bool is_trusted(const Cache& cache, const Entry& entry, const FileStamp& stamp, bool force) {
  if (force) return false;
  auto it = cache.find(entry.path);
  return is_trusted(it == cache.end() ? nullptr : &it->second, entry, stamp, force);
}

// The time must be equal, not merely no newer: a record with time 500 fails for a file stamped 499
// as well as 501, so a file restored from an older copy is not vouched for.
bool is_trusted(const CacheEntry* record, const Entry& entry, const FileStamp& stamp, bool force) {
  return !force && record != nullptr && record->size == stamp.size && record->modified_ns == stamp.modified_ns &&
         core::equal_ignoring_ascii_case(record->sha256, entry.sha256);
}

std::uint64_t now_unix_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace updater

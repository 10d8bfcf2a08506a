#include "updater/file_cache.hpp"

#include <array>
#include <chrono>
#include <vector>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "settings/install_paths.hpp"

namespace updater {
namespace {

// A cache file is a few megabytes at most (30000 records); anything larger is
// not ours and is ignored like any other broken cache.
constexpr std::uint64_t kMaxCacheFileBytes = 64ULL << 20;

constexpr std::array<std::string_view, 3> kRecordFields = {"size", "modified_ns", "sha256"};

core::Result<Cache> parse_cache(std::string_view text) {
  ASSIGN_OR_RETURN(core::Json json, core::parse_json(text));
  if (!json.is_object() || !json.contains("files") || !json["files"].is_object()) return core::fail("shape");
  Cache cache;
  for (auto it = json["files"].begin(); it != json["files"].end(); ++it) {
    ASSIGN_OR_RETURN(core::Record record, core::Record::read(it.value(), "cache record", kRecordFields));
    CacheEntry entry;
    ASSIGN_OR_RETURN(entry.size, record.unsigned_integer(0, 64));
    ASSIGN_OR_RETURN(entry.modified_ns, record.unsigned_integer(1, 64));
    ASSIGN_OR_RETURN(entry.sha256, record.string(2));
    cache.emplace(it.key(), std::move(entry));
  }
  return cache;
}

}  // namespace

core::Result<FileStamp> stamp_of(const platform::FileInfo& info, const std::filesystem::path& path) {
  if (info.modified_ns < 0) return core::fail("The last-write time of " + path.string() + " is before 1970.");
  return FileStamp{info.size, static_cast<std::uint64_t>(info.modified_ns)};
}

core::Result<FileStamp> file_stamp(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(platform::FileInfo info, platform::file_info(path));
  return stamp_of(info, path);
}

Cache load_cache(const std::filesystem::path& install_dir) {
  auto text = platform::read_file(install_dir / kCacheFileName, kMaxCacheFileBytes);
  if (!text) return {};
  auto cache = parse_cache(*text);
  return cache ? std::move(*cache) : Cache{};
}

core::Result<std::string> serialize_cache(const Cache& cache) {
  core::OrderedJson files = core::OrderedJson::object();
  for (const auto& [path, entry] : cache) {
    core::OrderedJson record = core::OrderedJson::object();
    record["size"] = entry.size;
    record["modified_ns"] = entry.modified_ns;
    record["sha256"] = entry.sha256;
    files[path] = std::move(record);
  }
  core::OrderedJson root = core::OrderedJson::object();
  root["files"] = std::move(files);
  return core::dump_compact(root);
}

core::Status save_cache(const std::filesystem::path& install_dir, const Cache& cache) {
  const auto target = install_dir / kCacheFileName;
  RETURN_IF_ERROR(settings::check_install_path(target));
  const std::string tmp_name = std::string(kCacheFileName) + ".tmp-" + std::to_string(platform::current_pid()) +
                               "-" + std::to_string(now_unix_ns());
  RETURN_IF_ERROR(settings::check_install_path(install_dir / tmp_name));
  ASSIGN_OR_RETURN(std::string text, serialize_cache(cache));
  ASSIGN_OR_RETURN(platform::Directory folder, platform::Directory::open_nofollow(install_dir));
  ASSIGN_OR_RETURN(platform::File file, folder.create_new(tmp_name));
  RETURN_IF_ERROR(file.write_all(core::as_bytes(text)));
  RETURN_IF_ERROR(file.sync());
  RETURN_IF_ERROR(file.close());
  RETURN_IF_ERROR(folder.rename(tmp_name, std::string(kCacheFileName)));
  return folder.sync();
}

bool is_trusted(const Cache& cache, const Entry& entry, const FileStamp& stamp, bool force) {
  if (force) return false;
  auto it = cache.find(entry.path);
  return it != cache.end() && it->second.size == stamp.size && it->second.modified_ns == stamp.modified_ns &&
         core::equal_ignoring_ascii_case(it->second.sha256, entry.sha256);
}

core::Result<std::string> hash_file(const std::filesystem::path& path,
                                    const std::function<void(std::uint64_t)>& on_progress) {
  ASSIGN_OR_RETURN(platform::File file, platform::File::open_read(path));
  ASSIGN_OR_RETURN(core::Sha256 hash, core::Sha256::create());
  std::vector<std::uint8_t> buffer(kHashChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    ASSIGN_OR_RETURN(std::size_t filled, file.read_full(buffer));
    if (filled == 0) break;
    RETURN_IF_ERROR(hash.update({buffer.data(), filled}));
    total += filled;
    if (on_progress) on_progress(total);
    if (filled < buffer.size()) break;
  }
  ASSIGN_OR_RETURN(core::Sha256Digest digest, hash.finish());
  return core::hex_encode(digest);
}

std::uint64_t now_unix_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace updater

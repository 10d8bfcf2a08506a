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

// Reads the cache text straight into records. A document of 30,000 small
// objects costs more to build than the check it spares, so the file is read
// as a stream of events. The rules are the strict reader's: any fault (a
// duplicate key, a record without one of its three members, a value of the
// wrong type) rejects the whole file; members of other names are ignored.
class CacheReader {
 public:
  using Json = core::Json;

  explicit CacheReader(Cache& cache) : cache_(cache) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t value) {
    // A negative number is never a size or a time.
    if (value < 0) return reading_member() ? false : scalar();
    return number_unsigned(static_cast<Json::number_unsigned_t>(value));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (skip_ > 0 || depth_ != 3) return scalar();
    if (field_ == Field::size) return set(kSize, entry_.size, value);
    if (field_ == Field::modified) return set(kModified, entry_.modified_ns, value);
    return field_ == Field::other;
  }
  bool number_float(Json::number_float_t, const Json::string_t& raw) {
    // An integer literal past 64 bits is a fault, as in every file we read.
    if (raw.find_first_of(".eE") == std::string::npos) return false;
    return scalar();
  }
  bool string(Json::string_t& value) {
    if (skip_ > 0 || depth_ != 3) return scalar();
    if (field_ == Field::sha256) {
      if ((present_ & kSha256) != 0) return false;
      present_ |= kSha256;
      entry_.sha256 = std::move(value);
      return true;
    }
    return field_ == Field::other;
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (skip_ > 0 || skipping_value()) return ++skip_, true;
    if (depth_ == 0 || (depth_ == 1 && in_files_key_) || depth_ == 2) {
      if (depth_ == 2) {
        entry_ = CacheEntry{};
        present_ = 0;
        record_keys_.clear();
      }
      ++depth_;
      return true;
    }
    return false;
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    if (depth_ == 3) {
      if (present_ != (kSize | kModified | kSha256)) return false;
      cache_.emplace(path_, std::move(entry_));
    }
    if (depth_ == 2) files_done_ = true;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0 || skipping_value()) return ++skip_, true;
    return false;
  }
  bool end_array() { return --skip_, true; }

  bool key(Json::string_t& name) {
    if (skip_ > 0) return true;
    if (depth_ == 1) {
      if (std::find(root_keys_.begin(), root_keys_.end(), name) != root_keys_.end()) return false;
      root_keys_.push_back(name);
      in_files_key_ = name == "files";
      return true;
    }
    if (depth_ == 2) {
      if (cache_.contains(name)) return false;
      path_ = std::move(name);
      return true;
    }
    // depth 3: a member of one record
    if (std::find(record_keys_.begin(), record_keys_.end(), name) != record_keys_.end()) return false;
    record_keys_.push_back(name);
    field_ = name == "size" ? Field::size : name == "modified_ns" ? Field::modified : name == "sha256" ? Field::sha256
                                                                                                         : Field::other;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool complete() const { return files_done_; }

 private:
  enum class Field { size, modified, sha256, other };
  static constexpr unsigned kSize = 1, kModified = 2, kSha256 = 4;

  // The value at hand is a known member of a record.
  bool reading_member() const { return skip_ == 0 && depth_ == 3 && field_ != Field::other; }
  // A value that is read over: a root member other than "files", or a
  // record member of another name.
  bool skipping_value() const { return (depth_ == 1 && !in_files_key_) || (depth_ == 3 && field_ == Field::other); }
  // A scalar is fine where it is read over, and a fault where a record or
  // the files object was expected.
  bool scalar() const { return skip_ > 0 || skipping_value(); }
  bool set(unsigned bit, std::uint64_t& slot, std::uint64_t value) {
    if ((present_ & bit) != 0) return false;
    present_ |= bit;
    slot = value;
    return true;
  }

  Cache& cache_;
  int depth_ = 0;     // open objects of the structure: root 1, files 2, record 3
  int skip_ = 0;      // open containers inside a value being read over
  bool in_files_key_ = false;
  bool files_done_ = false;
  std::vector<std::string> root_keys_;
  std::vector<std::string> record_keys_;
  std::string path_;
  CacheEntry entry_;
  unsigned present_ = 0;
  Field field_ = Field::other;
};

// Reads a cache in exactly the layout serialize_cache writes, with plain
// printable ASCII names in byte order. Gives nullopt for anything else
// (escapes, other bytes, white space, other members or order, a duplicate),
// which the JSON reader then reads, or refuses, as before. A large client's
// cache is megabytes: this spares it the JSON lexer.
std::optional<Cache> read_plain_cache(std::string_view text) {
  core::PlainJsonScanner in(text);
  Cache cache;
  if (!in.literal("{\"files\":{")) return std::nullopt;
  if (!in.literal("}")) {
    for (;;) {
      auto path = in.plain_string();
      if (!path || (!cache.empty() && *path <= std::prev(cache.end())->first)) return std::nullopt;
      std::optional<std::uint64_t> size, modified;
      std::optional<std::string_view> sha256;
      if (!in.literal(":{\"size\":") || !(size = in.number()) || !in.literal(",\"modified_ns\":") ||
          !(modified = in.number()) || !in.literal(",\"sha256\":") || !(sha256 = in.plain_string()) ||
          !in.literal("}")) {
        return std::nullopt;
      }
      cache.emplace_hint(cache.end(), *path, CacheEntry{*size, *modified, std::string(*sha256)});
      if (in.literal("}")) break;
      if (!in.literal(",")) return std::nullopt;
    }
  }
  if (!in.literal("}") || !in.at_end()) return std::nullopt;
  return cache;
}

core::Result<Cache> parse_cache(std::string_view text) {
  // The same refusals as the strict reader: a byte-order mark, a raw NUL.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return core::fail("shape");
  if (auto plain = read_plain_cache(text)) return std::move(*plain);
  Cache cache;
  CacheReader reader(cache);
  if (!core::Json::sax_parse(text.begin(), text.end(), &reader) || !reader.complete()) return core::fail("shape");
  return cache;
}

// Appends `text` as a JSON string, byte for byte what the JSON writer gives:
// plain printable ASCII is copied, anything else goes through the writer
// (escapes, and its refusal of text that is not valid UTF-8).
core::Status append_json_string(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return {};
  }
  ASSIGN_OR_RETURN(std::string quoted, core::dump_compact(core::Json(std::string(text))));
  out += quoted;
  return {};
}

}  // namespace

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
  if (!text) return {};
  auto cache = parse_cache(*text);
  return cache ? std::move(*cache) : Cache{};
}

core::Result<std::string> serialize_cache(const Cache& cache) {
  // Written as one stream in the map's order: building an ordered JSON object
  // first costs a linear key search per member, seconds for a large client.
  std::string out;
  out.reserve(16 + cache.size() * 160);
  out += "{\"files\":{";
  bool first = true;
  for (const auto& [path, entry] : cache) {
    if (!first) out += ',';
    first = false;
    RETURN_IF_ERROR(append_json_string(out, path));
    out += ":{\"size\":";
    out += std::to_string(entry.size);
    out += ",\"modified_ns\":";
    out += std::to_string(entry.modified_ns);
    out += ",\"sha256\":";
    RETURN_IF_ERROR(append_json_string(out, entry.sha256));
    out += '}';
  }
  out += "}}";
  return out;
}

core::Status save_cache(const std::filesystem::path& install_dir, const Cache& cache) {
  const auto target = install_dir / kCacheFileName;
  RETURN_IF_ERROR(install_folder::check_install_path(target));
  const std::string tmp_name = std::string(kCacheFileName) + ".tmp-" + std::to_string(platform::current_pid()) +
                               "-" + std::to_string(now_unix_ns());
  RETURN_IF_ERROR(install_folder::check_install_path(install_dir / core::path_from_utf8(tmp_name)));
  ASSIGN_OR_RETURN(std::string text, serialize_cache(cache));
  ASSIGN_OR_RETURN(platform::Directory folder, platform::Directory::open_nofollow(install_dir));
  ASSIGN_OR_RETURN(platform::File file, folder.create_new(tmp_name));
  RETURN_IF_ERROR(file.write_all(core::as_bytes(text)));
  RETURN_IF_ERROR(file.sync());
  RETURN_IF_ERROR(file.close());
  // A program that reads the cache meanwhile (a virus scanner, an indexer)
  // holds it only for a moment.
  RETURN_IF_ERROR(folder.rename(tmp_name, std::string(kCacheFileName), std::chrono::seconds(2)));
  return folder.sync();
}

bool is_trusted(const Cache& cache, const Entry& entry, const FileStamp& stamp, bool force) {
  if (force) return false;
  auto it = cache.find(entry.path);
  return is_trusted(it == cache.end() ? nullptr : &it->second, entry, stamp, force);
}

bool is_trusted(const CacheEntry* record, const Entry& entry, const FileStamp& stamp, bool force) {
  return !force && record != nullptr && record->size == stamp.size && record->modified_ns == stamp.modified_ns &&
         core::equal_ignoring_ascii_case(record->sha256, entry.sha256);
}

std::uint64_t now_unix_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace updater

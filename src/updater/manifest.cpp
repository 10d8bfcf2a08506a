#include "updater/manifest.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/plain_json.hpp"
#include "platform/case_fold.hpp"

namespace updater {
namespace {

constexpr std::array<std::string_view, 4> kManifestFields = {"schemaVersion", "version", "gameExecutable", "files"};
constexpr std::array<std::string_view, 5> kEntryFields = {"path", "size", "sha256", "preserveExisting", "chunks"};

bool is_device_name(std::string_view component) {
  std::string stem = core::ascii_lower(component.substr(0, component.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool is_valid_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  if (c.back() == ' ' || c.back() == '.') return false;
  return !is_device_name(c);
}

}  // namespace

core::Result<Entry> parse_entry(const core::Json& value, std::string_view what) {
  ASSIGN_OR_RETURN(core::Record record, core::Record::read(value, what, kEntryFields));
  Entry entry;
  ASSIGN_OR_RETURN(entry.path, record.string("path"));
  ASSIGN_OR_RETURN(entry.size, record.unsigned_integer("size", 64));
  ASSIGN_OR_RETURN(entry.sha256, record.string("sha256"));
  ASSIGN_OR_RETURN(entry.preserve_existing, record.boolean_or("preserveExisting", false));
  if (record.find("chunks") != nullptr) {
    ASSIGN_OR_RETURN(entry.chunk_index, record.string("chunks"));
  }
  return entry;
}


namespace {

// The keys of one open object, to refuse a key given twice. Most objects of a
// manifest have four keys; a long list moves to a hash set.
class KeySet {
 public:
  void clear() {
    few_.clear();
    many_.clear();
  }
  // False when `key` was already there.
  bool insert(const std::string& key) {
    if (many_.empty()) {
      if (std::find(few_.begin(), few_.end(), key) != few_.end()) return false;
      if (few_.size() < 16) {
        few_.push_back(key);
        return true;
      }
      many_.insert(few_.begin(), few_.end());
    }
    return many_.insert(key).second;
  }

 private:
  std::vector<std::string> few_;
  std::unordered_set<std::string> many_;
};

// Reads a manifest payload straight into a Manifest. A document of 30,000
// small objects costs more to build than the check it serves, so the text is
// read as a stream of events, with the strict reader's rules (no key twice,
// no integer past 64 bits, at most 512 levels) and the texts a record reader
// gives (members of other names are ignored).
class ManifestReader {
 public:
  using Json = core::Json;
  explicit ManifestReader(Manifest& manifest) : manifest_(manifest) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& raw) {
    if (raw.find_first_of(".eE") == std::string::npos) return fail("number out of range: " + raw);
    return value(Json(v));
  }
  bool string(Json::string_t& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(Json::string_t& key) {
    if (!keys_[depth_].insert(key)) return fail("duplicate key \"" + key + "\"");
    if (skip_ > 0) return true;
    field_ = depth_ == 1 ? top_field(key) : entry_field(key);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(core::json_parse_error_text(ex));
  }

  const std::string& error() const { return error_; }

 private:
  enum Field : int { schema, version, game, files, path, size, sha256, preserve, chunks, other };
  static constexpr std::string_view kWhat = "manifest";
  static constexpr std::string_view kEntryWhat = "manifest entry";

  static Field top_field(std::string_view key) {
    for (int i = 0; i < 4; ++i) {
      if (key == kManifestFields[i]) return static_cast<Field>(schema + i);
    }
    return other;
  }
  static Field entry_field(std::string_view key) {
    for (int i = 0; i < static_cast<int>(kEntryFields.size()); ++i) {
      if (key == kEntryFields[i]) return static_cast<Field>(path + i);
    }
    return other;
  }
  static std::string name_of(Field field) {
    if (field <= files) return std::string(kWhat) + "." + std::string(kManifestFields[field - schema]);
    return std::string(kEntryWhat) + "." + std::string(kEntryFields[field - path]);
  }

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool wrong_type(Field field, const char* expected, const Json& found) {
    return fail("invalid type for `" + name_of(field) + "`: expected " + expected + ", found " +
                core::json_type_name(found));
  }
  bool take_string(Field field, Json& v, std::string& out) {
    if (!v.is_string()) return wrong_type(field, "a string", v);
    out = std::move(v.get_ref<std::string&>());
    return true;
  }
  bool take_unsigned(Field field, const Json& v, int bits, std::uint64_t& out) {
    auto read = core::read_unsigned(v, name_of(field), bits);
    if (!read) return fail(read.error());
    out = *read;
    return true;
  }

  // A value in the place the reader is at: a member's value, or an element
  // of the files list.
  bool value(Json v) {
    if (skip_ > 0) return true;
    if (depth_ == 0) return fail("invalid type for manifest: expected an object, found " + core::json_type_name(v));
    if (depth_ == 2) return fail("invalid type for manifest entry: expected an object, found " + core::json_type_name(v));
    const Field field = field_;
    field_ = other;
    std::uint64_t number = 0;
    switch (field) {
      case schema:
        if (!take_unsigned(field, v, 32, number)) return false;
        manifest_.schema_version = static_cast<std::uint32_t>(number);
        break;
      case version: if (!take_string(field, v, manifest_.version)) return false; break;
      case game: if (!take_string(field, v, manifest_.game_executable)) return false; break;
      case files: return wrong_type(field, "an array", v);
      case path: if (!take_string(field, v, entry_.path)) return false; break;
      case size: if (!take_unsigned(field, v, 64, entry_.size)) return false; break;
      case sha256: if (!take_string(field, v, entry_.sha256)) return false; break;
      case preserve:
        if (!v.is_boolean()) return wrong_type(field, "a boolean", v);
        entry_.preserve_existing = v.get<bool>();
        break;
      case chunks:
        if (!take_string(field, v, entry_.chunk_index.emplace())) return false;
        break;
      case other: return true;
    }
    present_ |= 1u << field;
    return true;
  }

  bool open(Json container) {
    if (depth_ >= 512) return fail("nesting deeper than 512 levels");
    const bool object = container.is_object();
    if (skip_ == 0) {
      const bool wanted = (depth_ == 0 && object) || (depth_ == 1 && field_ == files && !object) ||
                          (depth_ == 2 && object);
      if (!wanted) {
        if (depth_ == 1 && field_ == other) {
          skip_ = 1;  // a member of another name: read and ignored
        } else if (depth_ == 3 && field_ == other) {
          skip_ = 1;
        } else if (depth_ == 0) {
          return fail("invalid type for manifest: expected an object, found " + core::json_type_name(container));
        } else if (depth_ == 2) {
          return fail("invalid type for manifest entry: expected an object, found " +
                      core::json_type_name(container));
        } else {
          return value(std::move(container));  // the wrong type for a known member
        }
      } else if (depth_ == 2) {
        entry_ = Entry{};
        present_ &= ~((1u << path) | (1u << size) | (1u << sha256) | (1u << preserve) | (1u << chunks));
      } else if (depth_ == 1) {
        present_ |= 1u << files;
      }
    } else {
      ++skip_;
    }
    ++depth_;
    if (keys_.size() <= depth_) keys_.resize(depth_ + 1);
    if (object) keys_[depth_].clear();
    field_ = other;
    return true;
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (depth_ == 2) {  // an entry ends
      for (Field f : {path, size, sha256}) {
        if ((present_ & (1u << f)) == 0) return missing(f);
      }
      manifest_.files.push_back(std::move(entry_));
    } else if (depth_ == 0) {  // the manifest ends
      for (Field f : {schema, version, game, files}) {
        if ((present_ & (1u << f)) == 0) return missing(f);
      }
    }
    return true;
  }
  bool missing(Field field) {
    const bool top = field <= files;
    return fail("missing field `" +
                std::string(top ? kManifestFields[field - schema] : kEntryFields[field - path]) + "` in " +
                std::string(top ? kWhat : kEntryWhat));
  }

  Manifest& manifest_;
  std::size_t depth_ = 0;  // open containers
  std::size_t skip_ = 0;   // open containers of an ignored member
  Field field_ = other;    // the member whose value comes next
  unsigned present_ = 0;   // bit per Field read
  Entry entry_;
  std::vector<KeySet> keys_;  // per depth
  std::string error_;
};

}  // namespace

// Reads a payload in exactly the layout the release tool writes (members in
// its order, no white space, plain ASCII strings). Gives nullopt for
// anything else, which the event reader then reads or refuses with its texts.
// A large client's payload is megabytes: this spares it the JSON lexer.
std::optional<Manifest> read_plain_manifest(std::string_view payload) {
  core::PlainJsonScanner in(payload);
  Manifest manifest;
  std::optional<std::uint64_t> schema;
  std::optional<std::string_view> version, game;
  if (!in.literal("{\"schemaVersion\":") || !(schema = in.number()) || *schema > 0xFFFFFFFFu ||
      !in.literal(",\"version\":") || !(version = in.plain_string()) || !in.literal(",\"gameExecutable\":") ||
      !(game = in.plain_string()) || !in.literal(",\"files\":[")) {
    return std::nullopt;
  }
  manifest.schema_version = static_cast<std::uint32_t>(*schema);
  manifest.version = *version;
  manifest.game_executable = *game;
  // An entry takes at least 90 bytes of text.
  manifest.files.reserve(std::min<std::size_t>(payload.size() / 90, kMaxManifestFiles));
  if (!in.literal("]")) {
    for (;;) {
      std::optional<std::string_view> path, sha256;
      std::optional<std::uint64_t> size;
      if (!in.literal("{\"path\":") || !(path = in.plain_string()) || !in.literal(",\"size\":") ||
          !(size = in.number()) || !in.literal(",\"sha256\":") || !(sha256 = in.plain_string())) {
        return std::nullopt;
      }
      Entry& entry = manifest.files.emplace_back(Entry{std::string(*path), *size, std::string(*sha256), false});
      if (in.literal(",\"chunks\":")) {
        std::optional<std::string_view> index = in.plain_string();
        if (!index) return std::nullopt;
        entry.chunk_index.emplace(*index);
      }
      if (in.literal(",\"preserveExisting\":true")) {
        entry.preserve_existing = true;
      } else {
        (void)in.literal(",\"preserveExisting\":false");
      }
      if (!in.literal("}")) return std::nullopt;
      if (in.literal("]")) break;
      if (!in.literal(",")) return std::nullopt;
    }
  }
  if (!in.literal("}") || !in.at_end()) return std::nullopt;
  return manifest;
}

core::Result<Manifest> parse_manifest(std::string_view payload) {
  if (auto plain = read_plain_manifest(payload)) return std::move(*plain);
  RETURN_IF_ERROR(core::check_json_text(payload));
  Manifest manifest;
  ManifestReader reader(manifest);
  const bool ok = core::Json::sax_parse(payload.begin(), payload.end(), &reader, core::Json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return core::fail(reader.error().empty() ? "invalid JSON" : reader.error());
  return manifest;
}

bool is_valid_manifest_path(std::string_view path) {
  if (path.empty() || path.size() > 511 || path.front() == '.') return false;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || std::string_view("\\:*?\"<>|").find(ch) != std::string_view::npos) return false;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (!is_valid_component(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_preservable_path(std::string_view path) {
  return path == "System/User.ini" || path == "System/WindowsInfo.ini" || path == "System/Option.ini";
}

bool EntryPaths::add(std::string_view path) {
  // Lower-casing keeps every '/', so the folders of the folded path are the
  // folded folders of the path.
  std::string folded = platform::unicode_lower(path);
  if (files_.contains(folded) || folders_.contains(folded)) return false;
  // A folder is only ever added with all of its parents, none of them a
  // file (and no file is added where a folder is): when the file's own
  // folder is known, so is the rest of its chain, and it is clean.
  const std::string_view view = folded;
  const std::size_t last_slash = view.rfind('/');
  if (last_slash != std::string_view::npos && !folders_.contains(view.substr(0, last_slash))) {
    for (std::size_t slash = view.find('/'); slash != std::string_view::npos; slash = view.find('/', slash + 1)) {
      if (files_.contains(view.substr(0, slash))) return false;
    }
    for (std::size_t slash = view.find('/'); slash != std::string_view::npos; slash = view.find('/', slash + 1)) {
      folders_.emplace(view.substr(0, slash));
    }
  }
  files_.insert(std::move(folded));
  return true;
}

core::Status validate_manifest(const Manifest& manifest) {
  if (manifest.schema_version != 1 || manifest.game_executable != kGameExecutable || manifest.files.empty() ||
      manifest.files.size() > kMaxManifestFiles) {
    return core::fail("Nem támogatott kiadási manifest.");
  }
  // Windows folds case in file names: two paths equal after lower-casing are
  // one file, and a file cannot also be a folder.
  EntryPaths seen;
  seen.reserve(manifest.files.size());
  bool has_game_executable = false;
  for (const Entry& entry : manifest.files) {
    if (!is_valid_manifest_path(entry.path) || entry.size > kMaxEntrySize || !core::is_sha256_hex(entry.sha256) ||
        (entry.chunk_index && !core::is_sha256_hex(*entry.chunk_index)) || !seen.add(entry.path)) {
      return core::fail("Hibás vagy ismétlődő manifest-bejegyzés.");
    }
    if (entry.preserve_existing && !is_preservable_path(entry.path)) return core::fail("Hibás megőrzési szabály.");
    has_game_executable = has_game_executable || entry.path == manifest.game_executable;
  }
  if (!has_game_executable) return core::fail("A manifestből hiányzik a játékindító.");
  return {};
}

std::string blob_url(std::string_view release_origin, std::string_view sha256) {
  return std::string(release_origin) + "/updater/blobs/" + core::ascii_lower(sha256);
}

std::string client_manifest_url(std::string_view release_origin) {
  return std::string(release_origin) + "/updater/h5/manifest.json";
}

}  // namespace updater

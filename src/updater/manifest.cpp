#include "updater/manifest.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/encoding.hpp"
#include "core/utc_time.hpp"
#include "core/json.hpp"
#include "core/plain_json.hpp"
#include "platform/case_fold.hpp"

namespace updater {
namespace {

constexpr std::array<std::string_view, 6> kManifestFields = {"schemaVersion", "version",  "gameExecutable",
                                                             "sequence",      "expires", "files"};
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

core::ReadCounts g_manifest_reads;

// One entry in the writer's layout. A new member of Entry is one step here
// and one in scan_entry, in the same place.
core::Status write_entry(core::PlainJsonWriter& out, const Entry& entry) {
  out.begin_object();
  out.key("path");
  RETURN_IF_ERROR(out.string(entry.path));
  out.key("size");
  out.number(entry.size);
  out.key("sha256");
  RETURN_IF_ERROR(out.string(entry.sha256));
  if (entry.chunk_index) {
    out.key("chunks");
    RETURN_IF_ERROR(out.string(*entry.chunk_index));
  }
  if (entry.preserve_existing) {
    out.key("preserveExisting");
    out.boolean(true);
  }
  out.end_object();
  return {};
}

bool scan_entry(core::PlainJsonScanner& in, Entry& entry) {
  std::optional<std::string_view> path, sha256;
  std::optional<std::uint64_t> size;
  if (!in.begin_object() || !in.key("path") || !(path = in.string()) || !in.key("size") || !(size = in.number()) ||
      !in.key("sha256") || !(sha256 = in.string())) {
    return false;
  }
  entry.path = *path;
  entry.size = *size;
  entry.sha256 = *sha256;
  if (in.key("chunks")) {
    std::optional<std::string_view> chunks = in.string();
    if (!chunks) return false;
    entry.chunk_index = std::string(*chunks);
  }
  if (in.key("preserveExisting")) {
    std::optional<bool> preserve = in.boolean();
    if (!preserve) return false;
    entry.preserve_existing = *preserve;
  }
  return in.end_object();
}

}  // namespace

core::Result<std::string> write_manifest(const Manifest& manifest) {
  // An entry takes about 130 bytes of text.
  core::PlainJsonWriter out(256 + manifest.files.size() * 130);
  out.begin_object();
  out.key("schemaVersion");
  out.number(manifest.schema_version);
  out.key("version");
  RETURN_IF_ERROR(out.string(manifest.version));
  out.key("gameExecutable");
  RETURN_IF_ERROR(out.string(manifest.game_executable));
  if (manifest.sequence) {
    out.key("sequence");
    out.number(*manifest.sequence);
  }
  if (manifest.expires) {
    out.key("expires");
    RETURN_IF_ERROR(out.string(*manifest.expires));
  }
  out.key("files");
  out.begin_array();
  for (const Entry& entry : manifest.files) RETURN_IF_ERROR(write_entry(out, entry));
  out.end_array();
  out.end_object();
  return std::move(out).take();
}

std::optional<Manifest> scan_plain_manifest(std::string_view payload) {
  core::PlainJsonScanner in(payload);
  std::optional<std::uint64_t> schema;
  std::optional<std::string_view> version, game;
  if (!in.begin_object() || !in.key("schemaVersion") || !(schema = in.number()) || *schema > 0xFFFFFFFFu ||
      !in.key("version") || !(version = in.string()) || !in.key("gameExecutable") || !(game = in.string())) {
    return std::nullopt;
  }
  Manifest manifest{static_cast<std::uint32_t>(*schema), std::string(*version), std::string(*game), {}, {}, {}};
  if (in.key("sequence") && !(manifest.sequence = in.number())) return std::nullopt;
  if (in.key("expires")) {
    std::optional<std::string_view> expires = in.string();
    if (!expires) return std::nullopt;
    manifest.expires = std::string(*expires);
  }
  if (!in.key("files") || !in.begin_array()) return std::nullopt;
  // An entry takes at least 90 bytes of text.
  manifest.files.reserve(std::min<std::size_t>(payload.size() / 90, kMaxManifestFiles));
  while (!in.end_array()) {
    if (!scan_entry(in, manifest.files.emplace_back())) return std::nullopt;
  }
  if (!in.end_object() || !in.at_end()) return std::nullopt;
  return manifest;
}

core::Result<Manifest> read_manifest_strictly(std::string_view payload) {
  ASSIGN_OR_RETURN(core::Json json, core::parse_json(payload));
  ASSIGN_OR_RETURN(core::Record record, core::Record::read(json, "manifest", kManifestFields));
  Manifest manifest;
  ASSIGN_OR_RETURN(std::uint64_t schema, record.unsigned_integer("schemaVersion", 32));
  manifest.schema_version = static_cast<std::uint32_t>(schema);
  ASSIGN_OR_RETURN(manifest.version, record.string("version"));
  ASSIGN_OR_RETURN(manifest.game_executable, record.string("gameExecutable"));
  if (record.find("sequence") != nullptr) {
    ASSIGN_OR_RETURN(manifest.sequence, record.unsigned_integer("sequence", 64));
  }
  if (record.find("expires") != nullptr) {
    ASSIGN_OR_RETURN(manifest.expires, record.string("expires"));
  }
  ASSIGN_OR_RETURN(const core::Json* files, record.array("files"));
  manifest.files.reserve(files->size());
  for (const core::Json& item : *files) {
    ASSIGN_OR_RETURN(Entry entry, parse_entry(item));
    manifest.files.push_back(std::move(entry));
  }
  return manifest;
}

core::Result<Manifest> parse_manifest(std::string_view payload) {
  return core::read_quick_or_strict<Manifest>(payload, g_manifest_reads, scan_plain_manifest, read_manifest_strictly);
}

const core::ReadCounts& manifest_reads() { return g_manifest_reads; }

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
  if (manifest.expires) {
    if (auto expires = core::parse_utc(*manifest.expires); !expires) {
      return core::fail("Hibás lejárati idő a kiadási manifestben: " + expires.error());
    }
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

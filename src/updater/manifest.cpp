#include "updater/manifest.hpp"

#include <array>
#include <unordered_set>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "platform/case_fold.hpp"
#include "settings/install_paths.hpp"

namespace updater {
namespace {

constexpr std::array<std::string_view, 4> kManifestFields = {"schemaVersion", "version", "gameExecutable", "files"};
constexpr std::array<std::string_view, 4> kEntryFields = {"path", "size", "sha256", "preserveExisting"};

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
  ASSIGN_OR_RETURN(entry.path, record.string(0));
  ASSIGN_OR_RETURN(entry.size, record.unsigned_integer(1, 64));
  ASSIGN_OR_RETURN(entry.sha256, record.string(2));
  ASSIGN_OR_RETURN(entry.preserve_existing, record.boolean_or(3, false));
  return entry;
}


core::Result<Manifest> parse_manifest(std::string_view payload) {
  ASSIGN_OR_RETURN(core::Json json, core::parse_json(payload));
  ASSIGN_OR_RETURN(core::Record record, core::Record::read(json, "manifest", kManifestFields));
  Manifest manifest;
  ASSIGN_OR_RETURN(std::uint64_t schema, record.unsigned_integer(0, 32));
  manifest.schema_version = static_cast<std::uint32_t>(schema);
  ASSIGN_OR_RETURN(manifest.version, record.string(1));
  ASSIGN_OR_RETURN(manifest.game_executable, record.string(2));
  ASSIGN_OR_RETURN(const core::Json* files, record.array(3));
  manifest.files.reserve(files->size());
  for (const auto& value : *files) {
    ASSIGN_OR_RETURN(Entry entry, parse_entry(value));
    manifest.files.push_back(std::move(entry));
  }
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
  std::vector<std::string> parents;
  for (std::size_t slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1)) {
    parents.push_back(folded.substr(0, slash));
    if (files_.contains(parents.back())) return false;
  }
  for (auto& parent : parents) folders_.insert(std::move(parent));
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
  bool has_game_executable = false;
  for (const Entry& entry : manifest.files) {
    if (!is_valid_manifest_path(entry.path) || entry.size > kMaxEntrySize || !core::is_sha256_hex(entry.sha256) ||
        !seen.add(entry.path)) {
      return core::fail("Hibás vagy ismétlődő manifest-bejegyzés.");
    }
    if (entry.preserve_existing && !is_preservable_path(entry.path)) return core::fail("Hibás megőrzési szabály.");
    has_game_executable = has_game_executable || entry.path == manifest.game_executable;
  }
  if (!has_game_executable) return core::fail("A manifestből hiányzik a játékindító.");
  return {};
}

core::Result<std::filesystem::path> resolve_entry_path(const std::filesystem::path& install_dir,
                                                       std::string_view path, settings::CheckedFolders* checked,
                                                       std::optional<platform::FileInfo>* leaf,
                                                       std::filesystem::path* refused) {
  if (!is_valid_manifest_path(path)) return core::fail("Érvénytelen manifest útvonal: " + std::string(path));
  std::filesystem::path local = install_dir / std::filesystem::path(path);
  RETURN_IF_ERROR(settings::check_install_path(local, checked, leaf, refused));
  return local;
}

std::string blob_url(std::string_view release_origin, std::string_view sha256) {
  return std::string(release_origin) + "/updater/blobs/" + core::ascii_lower(sha256);
}

std::string client_manifest_url(std::string_view release_origin) {
  return std::string(release_origin) + "/updater/h5/manifest.json";
}

}  // namespace updater

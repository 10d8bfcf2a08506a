#include "updater/local_checks.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/files.hpp"
#include "updater/release_fetch.hpp"

namespace updater {

core::Result<std::filesystem::path> resolve_entry_path(const std::filesystem::path& install_dir,
                                                       std::string_view path, install_folder::CheckedFolders* checked,
                                                       std::optional<platform::FileInfo>* leaf,
                                                       std::filesystem::path* refused) {
  // The raw text is judged before the join, because operator/ drops its left side when the right
  // side is an absolute path.
  if (!is_valid_manifest_path(path)) return core::fail("Érvénytelen manifest útvonal: " + std::string(path));
  std::filesystem::path local = install_dir / core::path_from_utf8(path);
  RETURN_IF_ERROR(install_folder::check_install_path(local, checked, leaf, refused));
  return local;
}

EntryResolver::EntryResolver(std::filesystem::path install_dir) : install_dir_(std::move(install_dir)) {
  // Joining a relative path adds a separator unless the folder ends with
  // one; a one-letter name shows which.
  prefix_ = core::utf8_from_path(install_dir_ / "x");
  // Removes the one-byte x again: /games/client gives /games/client/x and leaves /games/client/,
  // while the root / gives /x and leaves /.
  prefix_.pop_back();
}

core::Result<EntryResolver::Folder*> EntryResolver::folder_of(std::string_view folder, std::filesystem::path* refused) {
  // Entries of one folder in a row skip the key string and the map lookup. The null test matters
  // on the first call: last_name_ starts empty, and the empty name stands for the install folder
  // itself.
  if (last_ != nullptr && folder == last_name_) return last_;
  auto found = folders_.find(std::string(folder));
  if (found == folders_.end()) {
    const std::filesystem::path local_folder =
        folder.empty() ? install_dir_ : install_dir_ / core::path_from_utf8(folder);
    // A refusal returns before anything is stored, so the same folder is checked again the next
    // time it is asked for.
    RETURN_IF_ERROR(install_folder::check_install_path(local_folder, &checked_, nullptr, refused));
    // Room is made before the insert, so the new folder, whose last_use is still 0, cannot be
    // picked as the oldest. With 64 folders held, a 65th name drops the one with the smallest
    // last_use; missing folders count too. The other Folder pointers stay valid, since
    // unordered_map does not move its elements.
    if (folders_.size() >= kMaxOpenFolders) {
      auto oldest = std::min_element(folders_.begin(), folders_.end(), [](const auto& a, const auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      folders_.erase(oldest);
    }
    found = folders_.emplace(std::string(folder), Folder{}).first;
    auto opened = platform::Directory::open_nofollow(local_folder);
    if (opened) {
      found->second.handle = std::move(*opened);
    } else {
      std::optional<platform::FileInfo> info;
      auto status = platform::link_status(local_folder, info);
      // A failed open is not an error here. The folder counts as missing when the status read
      // succeeds and says absent; if that read fails too, the flag stays false and check()
      // examines each path in full.
      found->second.missing = status && *status == platform::LinkStatus::absent;
    }
  }
  last_name_.assign(folder);
  last_ = &found->second;
  return last_;
}

core::Status EntryResolver::check(std::string_view path, std::optional<platform::FileInfo>& leaf, std::string& local,
                                  std::filesystem::path* refused) {
  leaf.reset();
  // Filled before any check, so the caller has the local text even when the path is refused.
  local_text(path, local);
  if (!is_valid_manifest_path(path)) return core::fail("Érvénytelen manifest útvonal: " + std::string(path));
  const std::size_t slash = path.rfind('/');
  // System/L2.exe splits into folder System and leaf L2.exe; a path without a slash gets the empty
  // folder name.
  const std::string_view folder_name = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  ASSIGN_OR_RETURN(Folder * folder, folder_of(folder_name, refused));
  folder->last_use = ++uses_;
  // Success with an empty leaf is how an absent file is reported; callers must test leaf before
  // using it.
  if (folder->missing) return {};
  if (!folder->handle) {
    // The folder's chain is known clean by now; the path's own check tells
    // what is there.
    return install_folder::check_install_path(core::path_from_utf8(local), &checked_, &leaf, refused);
  }
  leaf_name_.assign(slash == std::string_view::npos ? path : path.substr(slash + 1));
  auto status = folder->handle->child_status(leaf_name_, leaf);
  // A failed status read and a refused status share one exit, which clears leaf and names the path
  // in refused.
  core::Status plain = status ? install_folder::refuse_redirecting(*status) : core::fail(status.error());
  if (!plain) {
    leaf.reset();
    if (refused != nullptr) *refused = core::path_from_utf8(local);
    return plain;
  }
  return {};
}

core::Result<std::filesystem::path> EntryResolver::resolve(std::string_view path,
                                                           std::optional<platform::FileInfo>& leaf,
                                                           std::filesystem::path* refused) {
  std::string local;
  RETURN_IF_ERROR(check(path, leaf, local, refused));
  return core::path_from_utf8(local);
}

namespace {

// One malformed element fails the whole list. An empty array parses, and verify_local_test_bundle
// then fails for want of the Sentrix entry.
core::Result<std::vector<Entry>> parse_bundle(std::string_view text) {
  ASSIGN_OR_RETURN(core::Json json, core::parse_json(text));
  if (!json.is_array()) return core::fail("The local test bundle list is not a JSON array.");
  std::vector<Entry> entries;
  for (const auto& value : json) {
    ASSIGN_OR_RETURN(Entry entry, parse_entry(value, "bundle entry"));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Linear search by exact spelling. The result points into manifest.files, so the manifest must
// outlive it unchanged.
const Entry* find_entry(const Manifest& manifest, std::string_view path) {
  for (const auto& entry : manifest.files) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

}  // namespace

core::Result<bool> quick_check_entry(const std::filesystem::path& install_dir, const Entry& entry, Cache& cache,
                                     bool force) {
  EntryResolver resolver(install_dir);
  return quick_check_entry(resolver, entry, cache, force);
}

core::Result<Verdict> decide_entry(const Entry& entry, const std::optional<platform::FileInfo>& leaf,
                                   std::string_view local, const CacheEntry* record, bool force,
                                   const ReadDigest& read) {
  // The path check's own read of the file tells whether a regular file is
  // there and gives its stamp (it is no link, or the check refused it).
  if (!leaf || !leaf->regular) return Verdict{Finding::missing, false, std::nullopt};
  if (entry.preserve_existing) return Verdict{Finding::preserving, true, std::nullopt};
  ASSIGN_OR_RETURN(FileStamp before, stamp_of_utf8(*leaf, local));
  if (before.size != entry.size) return Verdict{Finding::size_mismatch, false, std::nullopt};
  if (is_trusted(record, entry, before, force)) return Verdict{Finding::cached, true, std::nullopt};
  if (!read) return Verdict{Finding::must_read, false, std::nullopt};
  ASSIGN_OR_RETURN(FileDigest digest, read(before));
  // A file that changed while it was read is not trusted, whatever it hashed to.
  if (digest.after != before || !core::equal_ignoring_ascii_case(digest.sha256, entry.sha256)) {
    return Verdict{Finding::read, false, std::nullopt};
  }
  // The signed manifest vouches for it now: a mark of a downloaded archive
  // it was unpacked from would make the shell ask at every start. The
  // removal keeps the stamp; without it the file is still correct.
  (void)platform::remove_zone_mark(core::path_from_utf8(local));
  return Verdict{Finding::read, true, CacheEntry{digest.after.size, digest.after.modified_ns, std::move(digest.sha256)}};
}

core::Result<FileDigest> read_file_digest(const std::filesystem::path& local,
                                          const std::function<void(std::uint64_t)>& on_progress) {
  ASSIGN_OR_RETURN(std::string digest, hash_file(local, on_progress));
  ASSIGN_OR_RETURN(FileStamp after, file_stamp(local));
  return FileDigest{std::move(digest), after};
}

core::Result<bool> quick_check_entry(EntryResolver& resolver, const Entry& entry, Cache& cache, bool force) {
  std::optional<platform::FileInfo> info;
  std::string local;
  RETURN_IF_ERROR(resolver.check(entry.path, info, local));
  const auto found = cache.find(entry.path);
  ASSIGN_OR_RETURN(Verdict verdict,
                   decide_entry(entry, info, local, found == cache.end() ? nullptr : &found->second, force,
                                [&](const FileStamp&) { return read_file_digest(core::path_from_utf8(local)); }));
  if (verdict.record) cache[entry.path] = std::move(*verdict.record);
  return verdict.up_to_date;
}

core::Result<core::Json> client_release_status(const core::Config& config, const std::filesystem::path& install_dir) {
  ASSIGN_OR_RETURN(Manifest manifest, fetch_client_manifest(config, install_dir));
  RETURN_IF_ERROR(install_folder::check_install_path(install_dir));
  RETURN_IF_ERROR(install_folder::check_install_path(install_dir / kCacheFileName));
  const Cache cache = load_cache(install_dir);
  bool required = false;
  EntryResolver resolver(install_dir);
  std::optional<platform::FileInfo> info;
  std::string local;
  for (const Entry& entry : manifest.files) {
    RETURN_IF_ERROR(resolver.check(entry.path, info, local));
    const auto found = cache.find(entry.path);
    // Never reads: a file only its content could vouch for is required, and
    // so is one whose stamp cannot be read.
    auto verdict = decide_entry(entry, info, local, found == cache.end() ? nullptr : &found->second, false);
    if (!verdict || !verdict->up_to_date) {
      required = true;
      break;
    }
  }
  std::uint64_t total_bytes = 0;
  for (const Entry& entry : manifest.files) total_bytes += entry.size;
  // The client marker: the first start offers an install instead of play without it.
  const bool installed = install_folder::holds_client(install_dir);
  return core::Json{{"configured", true},
                    {"installed", installed},
                    {"required", required},
                    {"totalBytes", total_bytes},
                    {"version", manifest.version}};
}

core::Result<std::optional<std::string>> verify_release_for_launch(const core::Config& config,
                                                                    const std::filesystem::path& install_dir) {
  ASSIGN_OR_RETURN(Manifest manifest, fetch_client_manifest(config, install_dir));
  RETURN_IF_ERROR(install_folder::check_install_path(install_dir));
  const Entry* sentrix = find_entry(manifest, kSentrixDll);
  if (sentrix != nullptr && find_entry(manifest, kLobbyTimeDll) == nullptr) {
    return core::fail("Az Sentrix csomagból hiányzik az aláírt kliensillesztő.");
  }
  Cache cache = load_cache(install_dir);
  EntryResolver resolver(install_dir);
  for (const Entry& entry : manifest.files) {
    // The integration libraries are hashed every time: a record is not proof
    // enough for the code the client loads into itself.
    const bool force = entry.path == kSentrixDll || entry.path == kLobbyTimeDll;
    ASSIGN_OR_RETURN(bool up_to_date, quick_check_entry(resolver, entry, cache, force));
    if (!up_to_date) {
      return core::fail("Frissítés szükséges: " + entry.path + ". Zárd be a futó klienseket, majd frissíts.");
    }
  }
  if (sentrix == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(core::ascii_lower(sentrix->sha256));
}

core::Result<std::string> verify_local_test_bundle(std::string_view bundle_json,
                                                   const std::filesystem::path& install_dir) {
  ASSIGN_OR_RETURN(std::vector<Entry> bundle, parse_bundle(bundle_json));
  RETURN_IF_ERROR(install_folder::check_install_path(install_dir));
  // Forced checks do not consult records; this map just takes the ones quick_check_entry stores.
  Cache empty;
  for (const Entry& entry : bundle) {
    if (entry.preserve_existing) continue;
    ASSIGN_OR_RETURN(bool up_to_date, quick_check_entry(install_dir, entry, empty, /*force=*/true));
    if (!up_to_date) {
      return core::fail("Sentrix local test bundle mismatch: " + entry.path +
                        " (client: " + core::utf8_from_path(install_dir) + ")");
    }
  }
  const Entry* sentrix = nullptr;
  for (const Entry& entry : bundle) {
    if (entry.path == kSentrixDll) sentrix = &entry;
  }
  if (sentrix == nullptr) return core::fail("Missing local Sentrix runtime");
  return sentrix->sha256;
}

}  // namespace updater

#pragma once
// The checks that decide without downloading whether an installation matches
// a release: per entry, for the release status, before a launch, and for the
// local test bundle.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/files.hpp"
#include "updater/file_cache.hpp"
#include "updater/manifest.hpp"

namespace updater {

inline constexpr std::string_view kSentrixDll = "System/KestrovaSentrix.dll";
inline constexpr std::string_view kLobbyTimeDll = "System/KestrovaLobbyTime.dll";

// The local path of a manifest path below `install_dir`, after the path rule
// ("Érvénytelen manifest útvonal: " + path) and install_folder::check_install_path.
// `checked` (optional) spares the ancestors already checked in the same pass.
// `leaf` (optional) receives the local file's metadata when it exists.
// `refused` (optional) receives the part of the local path that
// check_install_path refused.
core::Result<std::filesystem::path> resolve_entry_path(const std::filesystem::path& install_dir,
                                                       std::string_view path,
                                                       install_folder::CheckedFolders* checked = nullptr,
                                                       std::optional<platform::FileInfo>* leaf = nullptr,
                                                       std::filesystem::path* refused = nullptr);

// resolve_entry_path for the entries of one install folder in turn, which
// also reads each file's metadata. A folder's chain is checked once and the
// folder opened; its files are then read through the open folder without
// following a link, as find does, instead of walking the whole path per
// file. The folders used last stay open. One thread.
class EntryResolver {
 public:
  explicit EntryResolver(std::filesystem::path install_dir);

  // What resolve_entry_path(install_dir, path, checked, &leaf, refused)
  // gives: the local path, `leaf` set when a file or folder is there.
  core::Result<std::filesystem::path> resolve(std::string_view path, std::optional<platform::FileInfo>& leaf,
                                              std::filesystem::path* refused = nullptr);
  // The same with the local path as UTF-8 text in `local` (what
  // core::utf8_from_path gives for resolve's path): a check of many files
  // builds no path object for a file whose folder is open.
  core::Status check(std::string_view path, std::optional<platform::FileInfo>& leaf, std::string& local,
                     std::filesystem::path* refused = nullptr);

  const std::filesystem::path& install_dir() const { return install_dir_; }
  // The local path of the manifest path `path` as UTF-8 text, unchecked.
  void local_text(std::string_view path, std::string& local) const { local.assign(prefix_).append(path); }

 private:
  // A folder of entries, relative to the install folder. No handle when it
  // could not be opened: a missing folder holds none of its files (a first
  // install asks about thousands of them); the files of one that is there
  // but cannot be opened are checked path by path.
  struct Folder {
    std::optional<platform::Directory> handle;
    bool missing = false;
    std::uint64_t last_use = 0;
  };
  static constexpr std::size_t kMaxOpenFolders = 64;

  core::Result<Folder*> folder_of(std::string_view folder, std::filesystem::path* refused);

  std::filesystem::path install_dir_;
  std::string prefix_;  // the install folder's text with the separator a relative path is joined with
  install_folder::CheckedFolders checked_;
  std::unordered_map<std::string, Folder> folders_;
  std::string last_name_;
  Folder* last_ = nullptr;
  std::uint64_t uses_ = 0;
  std::string leaf_name_;
};

// What the decision of one entry rests on.
enum class Finding {
  missing,        // no regular file at the path (nothing there, or a folder)
  preserving,     // a regular file under "preserveExisting": kept unread
  size_mismatch,  // its size differs from the manifest's
  cached,         // a trusted cache record vouches for it
  must_read,      // only its content can tell, and no reader was given
  read,           // its content was read and compared
};

// One entry's decision. `record` is set when the file was read, matched the
// manifest's digest and did not change while it was read: the cache's new
// record of the path.
struct Verdict {
  Finding finding = Finding::missing;
  bool up_to_date = false;
  std::optional<CacheEntry> record;
};

// A file's digest (lower case) and its stamp right after it was read.
struct FileDigest {
  std::string sha256;
  FileStamp after;
};
// Reads the file whose stamp before the read is given.
using ReadDigest = std::function<core::Result<FileDigest>(const FileStamp& before)>;

// The rules that decide one entry from what its path check found: `leaf` is
// the metadata of what is at the local path `local` (UTF-8; unset when
// nothing is there), `record` the cache's record of the entry's path (null:
// none), `force` distrusts every record. The file's content is asked of
// `read` only when nothing else can tell; without `read` the verdict is then
// Finding::must_read, not up to date. Errors: a last-write time before 1970,
// and what `read` gives. A read file that matches loses the zone mark of an
// archive it came from (the stamp stays as it is). Any thread.
core::Result<Verdict> decide_entry(const Entry& entry, const std::optional<platform::FileInfo>& leaf,
                                   std::string_view local, const CacheEntry* record, bool force,
                                   const ReadDigest& read = nullptr);

// Hashes the file at `local` in 1 MiB chunks and reads its stamp again;
// `on_progress` (optional) gets the bytes read after every chunk. The
// system's text when it cannot be read. Blocks on the disk.
core::Result<FileDigest> read_file_digest(const std::filesystem::path& local,
                                          const std::function<void(std::uint64_t)>& on_progress = nullptr);

// One entry, without progress: true when the local file is up to date. A
// trusted record (unless forced) saves the hashing; a hashed file that is
// correct and did not change meanwhile gets a record in `cache`.
core::Result<bool> quick_check_entry(EntryResolver& resolver, const Entry& entry, Cache& cache, bool force);
// The same for a single entry.
core::Result<bool> quick_check_entry(const std::filesystem::path& install_dir, const Entry& entry, Cache& cache,
                                     bool force);

// Whether an update is required, without hashing or writing anything:
// {"configured": true, "installed": ..., "required": ..., "totalBytes": ...,
// "version": ...}. A correct file without a cache record counts as required;
// "installed" says whether System/L2.exe is there; "totalBytes" is the size of
// the whole release. Blocks on the network.
core::Result<core::Json> client_release_status(const core::Config& config, const std::filesystem::path& install_dir);

// Before a launch: every file of the fresh manifest must be up to date (the
// two integration libraries are always hashed). Gives the lower-case digest of
// the Sentrix library when the manifest lists it. Writes nothing.
core::Result<std::optional<std::string>> verify_release_for_launch(const core::Config& config,
                                                                    const std::filesystem::path& install_dir);

// Hashes every file of the build's local test bundle (`bundle_json`: an array
// of manifest-entry objects) in `install_dir` and gives the bundle's digest of
// the Sentrix library.
core::Result<std::string> verify_local_test_bundle(std::string_view bundle_json,
                                                   const std::filesystem::path& install_dir);

}  // namespace updater

#pragma once
// The checks that decide without downloading whether an installation matches
// a release: per entry, for the release status, before a launch, and for the
// local test bundle.

#include <filesystem>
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

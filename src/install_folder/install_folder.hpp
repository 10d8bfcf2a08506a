#pragma once
// The rules of an install folder on disk: no link or other redirecting
// object on the way to a file, a separate folder below the root, and what
// marks a folder as holding a client. Settings, the updater and the launch
// flow use them before they trust a folder; they sit below all three.

#include <filesystem>
#include <string_view>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/result.hpp"
#include "platform/files.hpp"

namespace install_folder {

// Folders found free of links earlier in one pass over many paths (the check
// of a whole manifest, or the download phase): a walk stops at the first of
// them instead of reading every ancestor again for every file. Belongs to one
// job; any of its threads.
class CheckedFolders {
 public:
  bool contains(const std::filesystem::path& folder) const {
    std::lock_guard lock(mutex_);
    return folders_.contains(folder.native());
  }
  void add(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    folders_.insert(folder.native());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::filesystem::path::string_type> folders_;  // native text: wide on Windows
};

// Refuses an object by its link status: a link ("Linkelt telepítési útvonal
// nem használható.") or another redirecting object ("Junction/reparse
// telepítési útvonal nem használható."); anything else passes.
core::Status refuse_redirecting(platform::LinkStatus status);

// Walks from `path` through each parent to the top, skipping parts that do
// not exist, and refuses a part that is a link ("Linkelt telepítési útvonal
// nem használható.") or another redirecting object ("Junction/reparse
// telepítési útvonal nem használható."). A part whose own metadata cannot be
// read ends the walk with the system's text. Links are never followed.
// With `checked`, the walk stops at a folder found clean before and records
// the folders it found clean.
// `leaf` (optional) receives the metadata of `path` itself when it exists and
// is no link, which is then exactly what a stat of it would give.
// `refused` (optional) receives, on failure, the part that was refused or
// could not be read, so that the caller can name it.
core::Status check_install_path(const std::filesystem::path& path, CheckedFolders* checked = nullptr,
                                std::optional<platform::FileInfo>* leaf = nullptr,
                                std::filesystem::path* refused = nullptr);

// The checks before an update or a verification run: an absolute folder with
// at least one name below the root and no ".." part ("Válassz külön
// kliensmappát, ne a meghajtó gyökerét."), then check_install_path, then the
// folder and its missing parents are created (the system's text on failure).
core::Status validate_install_root(const std::filesystem::path& path);

// The game's executable: its manifest path, its file name, and where it lies
// below an install folder. A folder holds a client when that is a file.
inline constexpr std::string_view kGameExecutable = "System/L2.exe";
inline constexpr std::string_view kGameExecutableName = "L2.exe";
std::filesystem::path game_executable(const std::filesystem::path& install_dir);
bool holds_client(const std::filesystem::path& folder);

// True when any component of `path` is "..".
bool has_parent_component(const std::filesystem::path& path);

}  // namespace install_folder

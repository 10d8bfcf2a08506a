#pragma once
// Safety checks of install folders, used by name by the updater and the
// launch flow before they trust a folder.

#include <filesystem>

#include "core/result.hpp"

namespace settings {

// Walks from `path` through each parent to the top, skipping parts that do
// not exist, and refuses a part that is a link ("Linkelt telepítési útvonal
// nem használható.") or another redirecting object ("Junction/reparse
// telepítési útvonal nem használható."). A part whose own metadata cannot be
// read ends the walk with the system's text. Links are never followed.
core::Status check_install_path(const std::filesystem::path& path);

// The checks before an update or a verification run: an absolute folder with
// at least one name below the root and no ".." part ("Válassz külön
// kliensmappát, ne a meghajtó gyökerét."), then check_install_path, then the
// folder and its missing parents are created (the system's text on failure).
core::Status validate_install_root(const std::filesystem::path& path);

// The folder "HighFive" beside the running launcher executable.
std::filesystem::path default_install_dir(const std::filesystem::path& executable);

// A folder holds a client when "System/L2.exe" below it is a file.
bool holds_client(const std::filesystem::path& folder);

// True when any component of `path` is "..".
bool has_parent_component(const std::filesystem::path& path);

}  // namespace settings

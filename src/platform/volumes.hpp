#pragma once
// Which file system holds a path, and folders removed only while empty.

#include <filesystem>

#include "core/result.hpp"

namespace platform {

// True when the existing paths `a` and `b` lie on the same file system, so
// that a rename between them moves a file without copying it. Follows links.
// Fails with the system's text when either cannot be read.
core::Result<bool> same_file_system(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes the folder `path` when it is empty: true when it was removed,
// false when it still holds something or is not there. Never removes
// anything inside it. Fails with the system's text otherwise.
core::Result<bool> remove_empty_folder(const std::filesystem::path& path);

}  // namespace platform

#pragma once
// File-system facilities: metadata without following links, canonical paths,
// exclusive create, flushed writes and rename-replace.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"

namespace platform {

namespace fs = std::filesystem;

// What a path names, read without following a link at the path itself.
enum class LinkStatus {
  absent,         // nothing there (or a parent is not a folder)
  plain,          // a file, folder or other object that is not a link
  symbolic_link,  // a link that names another place (Windows: a name surrogate)
  other_reparse,  // another redirecting object (Windows only; never on Linux)
};
core::Result<LinkStatus> link_status(const fs::path& path);

// The absolute form with every link resolved; fails when the path does not exist.
core::Result<fs::path> canonical_path(const fs::path& path);

// True when `path` names a regular file, following links.
bool is_regular_file(const fs::path& path);
// True when `path` names a folder, following links.
bool is_directory(const fs::path& path);

// True when the folder can be listed and has no entries; a folder that cannot
// be listed is not empty.
bool is_empty_directory(const fs::path& path);

// Creates the folder and its missing parents (existing ones are fine).
core::Status create_directories(const fs::path& path);

// Reads a whole file, refusing one longer than `max_bytes`.
core::Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes);

// Creates or truncates `path`, writes `bytes` and flushes them to the disk.
core::Status write_file_flushed(const fs::path& path, std::span<const std::uint8_t> bytes);

// Creates `path`, which must not exist yet, writes `bytes` and flushes them.
core::Status write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes);

// Copies `from` over `to` (replacing it) and flushes the copy.
core::Status copy_file_replace(const fs::path& from, const fs::path& to);

// Renames `from` onto `to`, replacing `to` atomically, and flushes the folder
// entry so that the rename survives a crash.
core::Status rename_replace(const fs::path& from, const fs::path& to);

}  // namespace platform

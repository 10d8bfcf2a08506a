#pragma once
// Flushing many written files at once.

#include <filesystem>

#include "core/result.hpp"

namespace release_tool {

// Flushes everything written to the file system that holds the existing
// folder `folder` (the bytes of its files and their names) to the disk, in
// one call: what a batch of new files costs once instead of once per file.
// Blocks until the disk has it.
core::Status flush_file_system(const std::filesystem::path& folder);

}  // namespace release_tool

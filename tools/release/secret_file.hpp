#pragma once
// Creating a file that only its owner may read.

#include <filesystem>
#include <span>

#include "core/result.hpp"

namespace release_tool {

// Creates `path` with mode 0600, writes `bytes` and flushes them. `path` must
// not exist, not even as a link: an existing file is never opened, so its
// mode can never be widened and its content never replaced.
core::Status write_new_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace release_tool

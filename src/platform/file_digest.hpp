#pragma once
// The SHA-256 of a whole file, read through the OS layer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace platform {

// Hashes a whole file in 1 MiB chunks; `on_progress` (optional) is called
// after every chunk with the bytes read so far. Returns the lower-case
// digest, or the system's text when the file cannot be read. Blocks on the
// disk; any thread.
core::Result<std::string> hash_file(const std::filesystem::path& path,
                                    const std::function<void(std::uint64_t)>& on_progress = nullptr);

}  // namespace platform

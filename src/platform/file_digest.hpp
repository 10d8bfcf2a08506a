#pragma once
// The SHA-256 of a whole file, read through the OS layer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace platform {

// Hashes a whole file in 1 MiB chunks; `on_progress` (optional) is called
// after every chunk with the bytes read so far. Returns the lower-case
// digest, or the system's text when the file cannot be read. Blocks on the
// disk; any thread.
core::Result<std::string> hash_file(const std::filesystem::path& path,
                                    const std::function<void(std::uint64_t)>& on_progress = nullptr);

// The same through the caller's buffer, whose size is the chunk size (for a
// thread that hashes many files and must not lean on thread-local storage).
// `go_on` is asked after every chunk with the bytes read so far; when it says
// no, the read ends with the text kHashStopped.
inline constexpr std::string_view kHashStopped = "A fájl olvasása leállítva.";
core::Result<std::string> hash_file(const std::filesystem::path& path, std::span<std::uint8_t> buffer,
                                    const std::function<bool(std::uint64_t)>& go_on);

}  // namespace platform

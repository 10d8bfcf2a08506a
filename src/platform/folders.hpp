#pragma once
// Per-user folders and facts about the running program.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace platform {

// The per-user folder for roaming settings: $XDG_CONFIG_HOME, else ~/.config.
// Fails when neither variable gives an absolute folder.
core::Result<std::filesystem::path> roaming_config_dir();

// The per-user folder for local program data: $XDG_DATA_HOME, else ~/.local/share.
core::Result<std::filesystem::path> local_data_dir();

// The per-user folder for locks: $XDG_RUNTIME_DIR, else a 0700 folder of this
// user under /tmp (created on first use; refused when another user owns it).
core::Result<std::filesystem::path> runtime_dir();

// A new folder in the system's temporary folder, named `prefix` and six
// random letters and digits, made by this call: an entry already there, a
// link included, is never taken. On POSIX only this user may use it
// (TMPDIR when absolute, else /tmp). Fails with the system's text.
core::Result<std::filesystem::path> make_private_temp_folder(std::string_view prefix);

// The absolute path of the running executable.
core::Result<std::filesystem::path> executable_path();

std::uint32_t current_pid();

}  // namespace platform

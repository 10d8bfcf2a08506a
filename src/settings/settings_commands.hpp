#pragma once
// The settings commands, applied to a copy of the settings.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "settings/settings.hpp"

namespace settings {

// Applies one of set_project, set_install_dir, clear_install_dir,
// set_game_options, set_client_language, set_concurrency and set_rate_limit to
// `settings` and gives the command's reply; any other name gives "Nem
// konfigurációs parancs.". On an error `settings` may be partly changed: the
// caller works on a copy and throws it away.
core::Result<core::Json> apply_settings_command(Settings& settings, std::string_view command,
                                                const core::Json& args);

// Creates and removes a small file in `folder`: the check set_install_dir
// makes, so that a folder the launcher cannot write is refused when it is
// chosen, not half-way through a download. "A telepítési mappa nem írható: "
// and the system's text when it fails. Blocks on the disk.
core::Status check_writable(const std::filesystem::path& folder);

// True for the names apply_settings_command applies.
bool is_settings_command(std::string_view command);

// Arguments are read by key; a missing key or a value of the wrong JSON type
// counts as absent.
std::optional<std::string> string_arg(const core::Json& args, std::string_view key);
// A flag is set only by the JSON value true.
bool flag_arg(const core::Json& args, std::string_view key);
// A member of `args` of any type, or nullptr.
const core::Json* arg(const core::Json& args, std::string_view key);

}  // namespace settings

#pragma once
// The user's persisted choices and the crash-safe settings file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace settings {

inline constexpr std::uint64_t kMaxRateLimit = 1073741824;  // 1 GiB per second
inline constexpr std::uint8_t kMinConcurrency = 1;
inline constexpr std::uint8_t kMaxConcurrency = 16;

struct Options {
  std::string language = "en";  // "hu" or "en"
  bool windowed = true;
  bool low_detail = false;

  bool operator==(const Options&) const = default;
};

struct Settings {
  std::string project = "h5";                       // a profile id
  std::map<std::string, std::string> install_dirs;  // profile id -> folder
  Options options;
  std::uint8_t concurrency = 4;  // parallel downloads, 1 to 16
  std::uint64_t rate_limit = 0;  // bytes per second, 0 = no limit

  bool operator==(const Settings&) const = default;
};

// The install folder used while the settings name none for a profile:
// "HighFive" beside the running launcher executable.
std::filesystem::path default_install_dir(const std::filesystem::path& executable);

// The settings file of this user: the roaming config folder, then
// "com.kestrova.launcher", then "settings.json" or, in the local test mode,
// "sentrix-test-settings.json".
core::Result<std::filesystem::path> settings_file_path(bool test_mode);

// Reads settings text: an object (members by name in any order, others
// ignored) or an array of the five values in member order; the same for the
// nested options. A parse error gives the reader's text; values outside their
// ranges give "Hibás launcherbeállítás; az eredeti fájl megmaradt.".
core::Result<Settings> parse_settings(std::string_view text);

// The file form: pretty-printed with two spaces, members in declared order,
// install folders in ascending byte order of their profile ids, no final newline.
core::Result<std::string> serialize_settings(const Settings& settings);

// Loads the file at `file`: a file whose metadata cannot be read gives the
// defaults (nothing is written); a read, parse or range error is returned and
// the file is left as it is.
core::Result<Settings> load_settings_file(const std::filesystem::path& file);

// Writes `settings` to `file` crash-safely: the text goes to the .tmp sibling
// and is flushed, the current file is copied to the .bak sibling, and the tmp
// file is renamed over the file. The rename is the only step that changes the
// file, so after any failure the old file is complete. Each step's failure is
// its own fixed text.
core::Status save_settings(const std::filesystem::path& file, const Settings& settings);

// get_ui_config's reply.
core::Json ui_config_json(const Settings& settings);
// get_game_options's reply.
core::Json options_json(const Options& options);

}  // namespace settings

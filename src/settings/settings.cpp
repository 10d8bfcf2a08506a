/*
 * Converts launcher settings between JSON text and the Settings struct, and loads and saves their
 * file. Loading checks the field types first and the values afterwards, so settings read from a
 * file name known profiles and a known language and keep within the limits. Saving prepares a
 * temporary sibling, backs up the present file and only then renames the new one into place. The
 * two JSON builders at the end produce partial views of the same struct.
 */
#include "settings/settings.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "core/config.hpp"
#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "settings/profiles.hpp"

namespace settings {
namespace {

// Also serves as a marker: load_settings_file compares error texts with it, so validate has to
// return exactly this text.
constexpr const char* kInvalidSettings = "Hibás launcherbeállítás; az eredeti fájl megmaradt.";
// A settings file is a few hundred bytes; a huge one is a fault, not settings.
constexpr std::uint64_t kMaxSettingsFileBytes = 1 << 20;

constexpr std::array<std::string_view, 5> kSettingsFields = {"project", "installDirs", "options",
                                                             "concurrency", "rateLimit"};
constexpr std::array<std::string_view, 3> kOptionsFields = {"language", "windowed", "lowDetail"};

bool is_language(std::string_view s) { return s == "hu" || s == "en"; }

core::Result<Options> read_options(const core::Json& value) {
  using core::Record;
  ASSIGN_OR_RETURN(Record record, Record::read(value, "options", kOptionsFields, Record::Form::object_or_array));
  Options options;
  ASSIGN_OR_RETURN(options.language, record.string("language"));
  ASSIGN_OR_RETURN(options.windowed, record.boolean("windowed"));
  ASSIGN_OR_RETURN(options.low_detail, record.boolean("lowDetail"));
  return options;
}

core::Result<std::map<std::string, std::string>> read_install_dirs(const core::Json& value) {
  if (!value.is_object()) {
    return core::fail("invalid type for `settings.installDirs`: expected an object, found " +
                      core::json_type_name(value));
  }
  std::map<std::string, std::string> dirs;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The key goes into the message: a number stored under h5 is reported as
    // `settings.installDirs.h5`. Whether the key is a known profile is left to validate.
    if (!it.value().is_string()) {
      return core::fail("invalid type for `settings.installDirs." + it.key() + "`: expected a string, found " +
                        core::json_type_name(it.value()));
    }
    dirs[it.key()] = it.value().get<std::string>();
  }
  return dirs;
}

// Checks values once their types are known. An empty folder map passes, as a profile need not have
// a folder, and the folder strings themselves are not examined. Each violation gives the same
// text, without naming the field.
core::Status validate(const Settings& s) {
  bool ok = find_profile(s.project) != nullptr && s.concurrency >= kMinConcurrency &&
            s.concurrency <= kMaxConcurrency && s.rate_limit <= kMaxRateLimit &&
            is_language(s.options.language);
  for (const auto& [id, dir] : s.install_dirs) ok = ok && find_profile(id) != nullptr;
  if (!ok) return core::fail(kInvalidSettings);
  return {};
}

std::filesystem::path sibling_with_extension(const std::filesystem::path& file, const char* extension) {
  auto sibling = file;
  sibling.replace_extension(extension);
  return sibling;
}

}  // namespace

std::filesystem::path default_install_dir(const std::filesystem::path& executable) {
  return executable.parent_path() / "HighFive";
}

// Test mode gets a file name of its own, so such runs leave the player's settings.json alone.
core::Result<std::filesystem::path> settings_file_path(bool test_mode) {
  ASSIGN_OR_RETURN(std::filesystem::path roaming, platform::roaming_config_dir());
  return roaming / core::kAppIdentifier / (test_mode ? "sentrix-test-settings.json" : "settings.json");
}

core::Result<Settings> parse_settings(std::string_view text) {
  using core::Record;
  ASSIGN_OR_RETURN(core::Json json, core::parse_json(text));
  ASSIGN_OR_RETURN(Record record, Record::read(json, "settings", kSettingsFields, Record::Form::object_or_array));
  Settings s;
  ASSIGN_OR_RETURN(s.project, record.string("project"));
  ASSIGN_OR_RETURN(const core::Json* dirs, record.require("installDirs"));
  ASSIGN_OR_RETURN(s.install_dirs, read_install_dirs(*dirs));
  ASSIGN_OR_RETURN(const core::Json* options, record.require("options"));
  ASSIGN_OR_RETURN(s.options, read_options(*options));
  // Asks for a number that fits 8 bits, so the cast below loses nothing; without that limit 300
  // would turn into 44 and could pass the range check.
  ASSIGN_OR_RETURN(std::uint64_t concurrency, record.unsigned_integer("concurrency", 8));
  s.concurrency = static_cast<std::uint8_t>(concurrency);
  ASSIGN_OR_RETURN(s.rate_limit, record.unsigned_integer("rateLimit", 64));
  RETURN_IF_ERROR(validate(s));
  return s;
}

// The ordered JSON type keeps insertion order, so the order of these statements is the order of
// the keys in the file.
core::Result<std::string> serialize_settings(const Settings& s) {
  core::OrderedJson dirs = core::OrderedJson::object();
  for (const auto& [id, dir] : s.install_dirs) dirs[id] = dir;  // std::map: ascending byte order
  core::OrderedJson options = core::OrderedJson::object();
  options["language"] = s.options.language;
  options["windowed"] = s.options.windowed;
  options["lowDetail"] = s.options.low_detail;
  core::OrderedJson root = core::OrderedJson::object();
  root["project"] = s.project;
  root["installDirs"] = std::move(dirs);
  root["options"] = std::move(options);
  root["concurrency"] = s.concurrency;
  root["rateLimit"] = s.rate_limit;
  return core::dump_pretty(root);
}

core::Result<Settings> load_settings_file(const std::filesystem::path& file) {
  // No file means a first start and gives the defaults. A file that is present but bad gives an
  // error instead, so the caller can tell the two apart.
  if (!platform::file_info(file)) return Settings{};
  ASSIGN_OR_RETURN(std::string text, platform::read_file(file, kMaxSettingsFileBytes));
  auto parsed = parse_settings(text);
  // Parse and type errors get the file's path in front; the validation text is passed on
  // unchanged.
  if (!parsed && parsed.error() != kInvalidSettings)
    return core::fail(core::utf8_from_path(file) + ": " + parsed.error());
  return parsed;
}

namespace {

// A missing file, a failed query or something other than a regular file counts as not read-only,
// so a first save can go ahead. Mode 0444 gives true, 0644 gives false because the owner may
// write.
bool is_read_only(const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  using std::filesystem::perms;
  return (status.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none;
}

}  // namespace

// Writes the settings as given, without calling validate, so the caller must pass values that
// parse_settings will accept on the next load. Until the final rename the settings file keeps its
// old content, whichever step fails.
core::Status save_settings(const std::filesystem::path& file, const Settings& settings) {
  const auto folder = file.parent_path();
  if (folder.empty()) return core::fail("Hiányzó konfigurációs könyvtár.");
  if (!platform::create_directories(folder)) return core::fail("Nem hozható létre a konfigurációs könyvtár.");
  auto text = serialize_settings(settings);
  if (!text) return core::fail("Konfiguráció kódolási hiba.");
  const auto tmp = sibling_with_extension(file, ".tmp");
  // The new text is written and flushed before the rename, so the settings name does not come to
  // stand for unfinished content.
  if (!platform::write_file_flushed(tmp, core::as_bytes(*text))) return core::fail("Konfiguráció írási hiba.");
  // The backup follows the successful write, so a failed write leaves the older .bak as it was. On
  // a first save there is nothing to copy, and a failed copy stops the save before the
  // replacement.
  if (platform::is_regular_file(file) && !platform::copy_file_replace(file, sibling_with_extension(file, ".bak"))) {
    return core::fail("Konfiguráció mentési hiba.");
  }
  // A read-only settings file is not replaced. Windows refuses to rename onto
  // one; elsewhere the rename would succeed, so a file without any write bit
  // (the read-only mark there) is refused here the same way.
  if (is_read_only(file) || !platform::rename_replace(tmp, file)) return core::fail("Konfiguráció cserélési hiba.");
  return {};
}

// Leaves out the install folders and the options; the options have their own reply in
// options_json.
core::Json ui_config_json(const Settings& s) {
  return core::Json{{"concurrency", s.concurrency},
                    {"mode", "native-local"},
                    {"project", s.project},
                    {"rateLimit", s.rate_limit}};
}

core::Json options_json(const Options& o) {
  return core::Json{{"language", o.language}, {"lowDetail", o.low_detail}, {"windowed", o.windowed}};
}

}  // namespace settings

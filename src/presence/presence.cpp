/*
 * Decides from two JSON files whether a companion program is started: a configuration under the
 * install folder and the user's privacy choice under the local data folder. Configuration text is
 * limited in size, read field by field and then held against all value rules at once, so a config
 * that parse_presence_config returns has passed them. Reading the privacy choice gives no error; a
 * file that cannot be understood counts as off. Nothing is kept between calls: the status and the
 * start each go back to the files.
 */
#include "presence/presence.hpp"

#include <algorithm>
#include <array>

#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace presence {
namespace {

constexpr std::uint64_t kMaxConfigBytes = 16384;
constexpr std::uint64_t kMaxPrivacyBytes = 4096;
constexpr const char* kInvalidConfig = "Invalid presence configuration";

// A new field must be added here as well as to parse_presence_config, since the record is read
// with Unknown::refuse.
constexpr std::array<std::string_view, 14> kConfigFields = {
    "schemaVersion", "enabled",     "applicationId", "applicationName", "details",
    "serverName",    "profileLabel", "websiteUrl",   "communityUrl",    "largeImage",
    "largeText",     "refreshSeconds", "executableDirectory", "executableNames"};
constexpr std::array<std::string_view, 2> kPrivacyFields = {"enabled", "shareCharacter"};

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The characters Unicode calls white space.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Callers refuse a text on true, so a sequence that does not decode counts as a match and is
// refused with the rest.
template <class Predicate>
bool any_code_point(std::string_view text, Predicate predicate) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = core::decode_utf8(text, i);
    if (!d) return true;  // the reader only lets valid UTF-8 through; be safe anyway
    if (predicate(d->cp)) return true;
    i += d->length;
  }
  return false;
}

// The limits count bytes of UTF-8, not characters: 128 bytes hold only 64 two-byte letters.
bool plain_text(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && !any_code_point(text, is_control);
}

// Compares single bytes, so no character outside ASCII passes. Empty text does pass; callers that
// need some text test for that themselves.
bool only_chars(std::string_view text, std::string_view extra, bool upper_allowed) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (upper_allowed && c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

// Accepts only a relative path that cannot climb out of its base, or an empty one. "bin/x64"
// passes. "/bin", "bin/" and "a//b" fail on an empty part, and "C:/x", "v1.2" or a backslash fail
// on the allowed characters.
bool valid_executable_directory(std::string_view dir) {
  if (dir.empty()) return true;
  if (dir.size() > 128) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = dir.find('/', start);
    const std::string_view part = dir.substr(start, slash == std::string_view::npos ? dir.npos : slash - start);
    if (part.empty() || part == "." || part == ".." || !only_chars(part, " _-", true)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A bare file name: separators and spaces are not among the allowed characters. Only the test of
// the ending ignores case, so "Game.EXE" passes, while ".exe" alone fails on its leading dot.
bool valid_executable_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.' || !only_chars(name, "._-", true)) return false;
  const std::string lower = core::ascii_lower(name);
  return lower.ends_with(".exe") || lower.ends_with(".bin");
}

// The application id, both links, the image and several texts may be empty, but at least one
// executable name is required. The server name and profile label also share a limit: 100 and 30
// bytes are each short enough, yet their sum of 130 exceeds 125.
bool follows_rules(const PresenceConfig& c) {
  return c.schema_version == 1 && is_valid_application_id(c.application_id) &&
         plain_text(c.application_name, 1, 128) && plain_text(c.details, 1, 128) &&
         plain_text(c.server_name, 0, 128) && plain_text(c.profile_label, 0, 128) &&
         c.server_name.size() + c.profile_label.size() <= 125 &&
         (c.website_url.empty() || is_valid_link(c.website_url)) &&
         (c.community_url.empty() || is_valid_link(c.community_url)) && c.large_image.size() <= 128 &&
         only_chars(c.large_image, "_-", false) && plain_text(c.large_text, 0, 128) && c.refresh_seconds >= 15 &&
         c.refresh_seconds <= 300 && valid_executable_directory(c.executable_directory) &&
         !c.executable_names.empty() && c.executable_names.size() <= 4 &&
         std::all_of(c.executable_names.begin(), c.executable_names.end(), [](const std::string& n) {
           return valid_executable_name(n);
         });
}

core::Result<std::filesystem::path> presence_settings_dir() {
  ASSIGN_OR_RETURN(std::filesystem::path data, platform::local_data_dir());
  return data / "TarvikProjects" / "DiscordPresence";
}

std::filesystem::path presence_folder(const std::filesystem::path& install_dir) {
  return install_dir / "System" / "TarvikPresence";
}

// An empty application id passes the rules, so a config can be valid and still not startable; this
// is where that difference is made.
bool ready_to_start(const PresenceConfig& config) { return config.enabled && !config.application_id.empty(); }

}  // namespace

// The id stays text and must fit an unsigned 64-bit number. Up to 19 digits always fit, so only 20
// digits need the comparison, which is sound because length and digits were checked before it:
// "18446744073709551616" is one too large.
bool is_valid_application_id(std::string_view id) {
  if (id.empty()) return true;
  if (id.size() < 17 || id.size() > 20 || id.front() == '0') return false;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Same length digit strings compare like their numbers.
  return id.size() < 20 || id <= std::string_view("18446744073709551615");
}

// The scheme must be in lower case. The host is all that precedes the first slash, or the whole
// rest when there is none. An '@' is refused there because the text before it would be a user name
// and not the host; in the path it is allowed.
bool is_valid_link(std::string_view link) {
  constexpr std::string_view kScheme = "https://";
  if (link.size() < 8 || link.size() > 512 || !link.starts_with(kScheme)) return false;
  if (any_code_point(link, [](char32_t cp) { return is_white_space(cp) || is_control(cp); })) return false;
  const std::string_view rest = link.substr(kScheme.size());
  const std::string_view host = rest.substr(0, rest.find('/'));
  return !host.empty() && host.find('@') == std::string_view::npos && host.find('\\') == std::string_view::npos;
}

core::Result<PresenceConfig> parse_presence_config(std::string_view text) {
  using core::Record;
  ASSIGN_OR_RETURN(core::Json json, core::parse_json(text));
  ASSIGN_OR_RETURN(Record r, Record::read(json, "presence configuration", kConfigFields, Record::Form::object,
                                          Record::Unknown::refuse));
  PresenceConfig c;
  ASSIGN_OR_RETURN(std::uint64_t schema, r.unsigned_integer("schemaVersion", 32));
  c.schema_version = static_cast<std::uint32_t>(schema);
  ASSIGN_OR_RETURN(c.enabled, r.boolean("enabled"));
  ASSIGN_OR_RETURN(c.application_id, r.string("applicationId"));
  ASSIGN_OR_RETURN(c.application_name, r.string("applicationName"));
  ASSIGN_OR_RETURN(c.details, r.string("details"));
  ASSIGN_OR_RETURN(c.server_name, r.string("serverName"));
  ASSIGN_OR_RETURN(c.profile_label, r.string("profileLabel"));
  ASSIGN_OR_RETURN(c.website_url, r.string("websiteUrl"));
  ASSIGN_OR_RETURN(c.community_url, r.string("communityUrl"));
  ASSIGN_OR_RETURN(c.large_image, r.string("largeImage"));
  ASSIGN_OR_RETURN(c.large_text, r.string("largeText"));
  ASSIGN_OR_RETURN(c.refresh_seconds, r.unsigned_integer("refreshSeconds", 64));
  ASSIGN_OR_RETURN(c.executable_directory, r.string("executableDirectory"));
  ASSIGN_OR_RETURN(const core::Json* names, r.array("executableNames"));
  for (const auto& name : *names) {
    if (!name.is_string()) {
      return core::fail("invalid type for `presence configuration.executableNames`: expected strings, found " +
                        core::json_type_name(name));
    }
    c.executable_names.push_back(name.get<std::string>());
  }
  // Comes last because the rules need the filled config, one of them spanning two fields. A breach
  // gives the same general text whichever rule it was.
  if (!follows_rules(c)) return core::fail(kInvalidConfig);
  return c;
}

core::Result<PresenceConfig> read_presence_config(const std::filesystem::path& install_dir) {
  // One byte more than allowed tells an oversized file from a full one.
  ASSIGN_OR_RETURN(std::string text,
                   platform::read_file_head(presence_folder(install_dir) / "presence.json", kMaxConfigBytes + 1));
  // 16384 bytes pass; 16385 are refused before any parsing.
  if (text.size() > kMaxConfigBytes) return core::fail("Presence config too large");
  return parse_presence_config(text);
}

Privacy read_privacy() {
  const Privacy disabled{false, false};
  auto dir = presence_settings_dir();
  if (!dir) return disabled;
  const auto file = *dir / "privacy.json";
  // With no file found, presence is on and the character is not shared. This test must come before
  // the read, whose failure means off.
  if (!platform::file_info(file)) return Privacy{true, false};
  auto text = platform::read_file_head(file, kMaxPrivacyBytes + 1);
  if (!text || text->size() > kMaxPrivacyBytes) return disabled;
  auto json = core::parse_json(*text);
  if (!json) return disabled;
  auto record = core::Record::read(*json, "privacy", kPrivacyFields, core::Record::Form::object,
                                   core::Record::Unknown::refuse);
  if (!record) return disabled;
  auto enabled = record->boolean("enabled");
  auto share = record->boolean("shareCharacter");
  // Both fields are needed: if one cannot be read as a boolean, the value of the other does not
  // count either.
  if (!enabled || !share) return disabled;
  return Privacy{*enabled, *share};
}

// Written by hand, so the names must stay those of kPrivacyFields, and both must be present or
// read_privacy takes the file as off.
std::string privacy_text(bool enabled) {
  return std::string("{\n  \"enabled\": ") + (enabled ? "true" : "false") + ",\n  \"shareCharacter\": false\n}";
}

// Saving either choice also sets shareCharacter to false, whatever the file held before. The
// result is what was written, not read back.
core::Result<Privacy> write_privacy(bool enabled) {
  auto dir = presence_settings_dir();
  if (!dir) return core::fail("LOCALAPPDATA unavailable");
  RETURN_IF_ERROR(platform::create_directories(*dir));
  const std::string text = privacy_text(enabled);
  RETURN_IF_ERROR(platform::write_file_replacing(*dir / "privacy.json", core::as_bytes(text)));
  return Privacy{enabled, false};
}

// "enabled" is the user's choice and "configured" the publisher's side; a start needs both.
// "reason" speaks of the configuration alone, so "ready" can stand beside "enabled": false.
// Without a usable config, the application name and mode are left out.
core::Json presence_status(const std::filesystem::path& install_dir) {
  const Privacy privacy = read_privacy();
  core::Json status{{"enabled", privacy.enabled}, {"shareCharacter", false}};
  auto config = read_presence_config(install_dir);
  if (!config) {
    status["configured"] = false;
    status["reason"] = "config-unavailable";
    return status;
  }
  status["configured"] = ready_to_start(*config);
  status["applicationName"] = config->application_name;
  status["mode"] = "local-ipc";
  // A missing id is named first, even when the publisher has also disabled presence.
  status["reason"] = config->application_id.empty() ? "application-id-missing"
                     : config->enabled              ? "ready"
                                                    : "disabled-by-publisher";
  return status;
}

// False means that the publisher or the user does not want the companion, which is no error. An
// unreadable configuration is one here, whereas presence_status reports it as a reason.
core::Result<bool> start_presence_companion(const std::filesystem::path& install_dir) {
  ASSIGN_OR_RETURN(PresenceConfig config, read_presence_config(install_dir));
  if (!ready_to_start(config)) return false;
  if (!read_privacy().enabled) return false;
  const auto folder = presence_folder(install_dir);
  const auto executable = folder / "Tarvik.DiscordPresence.exe";
  // The companion arrives with the client files, which carry no execute bits.
  RETURN_IF_ERROR(platform::ensure_executable(executable));
  // It was checked with the client's files before the client started; a
  // zone mark of the archive they came from would make the shell ask.
  (void)platform::remove_zone_mark(executable);
  // True tells that the start succeeded, not that the companion keeps running.
  RETURN_IF_ERROR(platform::start_detached(executable, {"--watch-root", core::utf8_from_path(install_dir)}, folder));
  return true;
}

}  // namespace presence

#pragma once
// The presence companion that the client release ships: its configuration
// (the publisher's), the privacy switch (the user's) and its start.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace presence {

struct PresenceConfig {
  std::uint32_t schema_version = 0;
  bool enabled = false;
  std::string application_id;
  std::string application_name;
  std::string details;
  std::string server_name;
  std::string profile_label;
  std::string website_url;
  std::string community_url;
  std::string large_image;
  std::string large_text;
  std::uint64_t refresh_seconds = 0;
  std::string executable_directory;
  std::vector<std::string> executable_names;
};

struct Privacy {
  bool enabled = false;
  bool share_character = false;
};

// Empty, or 17 to 20 ASCII digits, not starting with 0, at most 2^64 - 1.
bool is_valid_application_id(std::string_view id);
// 8 to 512 bytes of "https://" and a host part without '@' or '\', with no
// white space or control character anywhere.
bool is_valid_link(std::string_view link);

// Parses and checks the configuration text: the reader's text for a parse
// error (every key required, unknown or repeated keys refused), "Invalid
// presence configuration" for a broken rule.
core::Result<PresenceConfig> parse_presence_config(std::string_view text);

// Reads <install>/System/TarvikPresence/presence.json (at most 16384 bytes,
// "Presence config too large" beyond).
core::Result<PresenceConfig> read_presence_config(const std::filesystem::path& install_dir);

// The user's choice. No file means enabled; any other problem means disabled.
Privacy read_privacy();

// Stores the choice (tmp file, then rename) and gives the stored record.
core::Result<Privacy> write_privacy(bool enabled);

// The pretty file form: {"enabled": ..., "shareCharacter": false}.
std::string privacy_text(bool enabled);

// get_discord_presence's answer for an install folder.
core::Json presence_status(const std::filesystem::path& install_dir);

// Starts the companion for `install_dir` when the publisher enabled it with an
// application id and the user did not switch it off: true when started, false
// when not allowed, or the text of a failed start. Never waits for it.
core::Result<bool> start_presence_companion(const std::filesystem::path& install_dir);

}  // namespace presence

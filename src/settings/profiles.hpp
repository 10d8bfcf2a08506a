#pragma once
// The two editions of the game client the launcher serves.

#include <string_view>

#include "core/json.hpp"

namespace settings {

struct ClientProfile {
  std::string_view id;
  std::string_view display_name;
  std::string_view default_folder_name;  // a new client folder gets this name
  std::string_view short_folder_name;    // also recognised as a client folder
  bool has_release_channel;
};


// The profile with this id, or nullptr.
const ClientProfile* find_profile(std::string_view id);

// The one profile with a release channel (High Five): the client the
// launcher updates, checks and starts, and whose install folder those
// commands use whichever profile is selected.
const ClientProfile& release_channel_profile();

// True when `id` names a profile with a release channel.
bool has_release_channel(std::string_view id);

// get_projects's reply: [{"id": ..., "name": ...}, ...].
core::Json projects_json();

}  // namespace settings

#include "settings/profiles.hpp"

#include <algorithm>
#include <array>

namespace settings {
namespace {

constexpr std::array<ClientProfile, 2> kProfiles = {{
    {"h5", "High Five", "Kestrova-HighFive", "HighFive", true},
    {"interlude", "Interlude", "Kestrova-Interlude", "Interlude", false},
}};
static_assert(std::ranges::count_if(kProfiles, &ClientProfile::has_release_channel) == 1,
              "the updater, the launch and their commands serve exactly one profile");

}  // namespace


const ClientProfile* find_profile(std::string_view id) {
  for (const auto& profile : kProfiles) {
    if (profile.id == id) return &profile;
  }
  return nullptr;
}

const ClientProfile& release_channel_profile() {
  // Dereferenced without a test for the end, because the static_assert above proves that one entry
  // matches.
  return *std::ranges::find_if(kProfiles, &ClientProfile::has_release_channel);
}

// An unknown id gives false, not an error.
bool has_release_channel(std::string_view id) {
  const ClientProfile* profile = find_profile(id);
  return profile != nullptr && profile->has_release_channel;
}

core::Json projects_json() {
  core::Json list = core::Json::array();
  for (const auto& profile : kProfiles) {
    list.push_back(core::Json{{"id", profile.id}, {"name", profile.display_name}});
  }
  return list;
}

}  // namespace settings

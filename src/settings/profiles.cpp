#include "settings/profiles.hpp"

#include <array>

namespace settings {
namespace {

constexpr std::array<ClientProfile, 2> kProfiles = {{
    {"h5", "High Five", "Kestrova-HighFive", "HighFive", true},
    {"interlude", "Interlude", "Kestrova-Interlude", "Interlude", false},
}};

}  // namespace

std::span<const ClientProfile> client_profiles() { return kProfiles; }

const ClientProfile* find_profile(std::string_view id) {
  for (const auto& profile : kProfiles) {
    if (profile.id == id) return &profile;
  }
  return nullptr;
}

core::Json projects_json() {
  core::Json list = core::Json::array();
  for (const auto& profile : kProfiles) {
    list.push_back(core::Json{{"id", profile.id}, {"name", profile.display_name}});
  }
  return list;
}

}  // namespace settings

/*
 * Turns a folder picked in the native dialog into the client's install folder.
 * pick_install_dir_flow reads the profile and its present folder under the store's lock, releases
 * the lock while the dialog is open, has pick_target_folder settle the final path, creates it and
 * locks again to store it.
 */
#include "settings/pick_install_dir.hpp"

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "settings/profiles.hpp"
#include "settings/settings_commands.hpp"

namespace settings {

// For h5, a non-empty D:\Games without a client becomes D:\Games\Kestrova-HighFive, while
// D:\Games\highfive is taken as it is. An unknown profile id falls back to the Interlude names.
std::filesystem::path pick_target_folder(const std::filesystem::path& picked, std::string_view profile_id) {
  const ClientProfile* profile = find_profile(profile_id);
  const std::string_view expected = profile != nullptr ? profile->default_folder_name : "Kestrova-Interlude";
  const std::string_view short_name = profile != nullptr ? profile->short_folder_name : "Interlude";
  // A trailing separator leaves the filename empty, so the name is then taken from the parent
  // path.
  const auto trimmed = picked.has_filename() ? picked : picked.parent_path();
  const std::string last = core::utf8_from_path(trimmed.filename());
  const bool named_as_client =
      core::equal_ignoring_ascii_case(last, expected) || core::equal_ignoring_ascii_case(last, short_name);
  if (install_folder::holds_client(picked) || named_as_client || platform::is_empty_directory(picked)) return picked;
  return picked / core::path_from_utf8(expected);
}

core::Result<core::Json> pick_install_dir_flow(SettingsStore& store, FolderDialog& dialog, bool store_choice) {
  constexpr const char* kLockText = "Konfiguráció zárolási hiba";
  std::string profile;
  std::optional<std::filesystem::path> current;
  {
    auto guard = store.lock();
    if (!guard) return core::fail(kLockText);
    profile = guard->settings().project;
    auto it = guard->settings().install_dirs.find(profile);
    if (it != guard->settings().install_dirs.end()) current = core::path_from_utf8(it->second);
  }

  core::Result<std::optional<std::filesystem::path>> chosen = core::fail("");
  try {
    chosen = dialog.choose_folder("Válaszd ki a kliens telepítési helyét", current);
  } catch (...) {
    chosen = core::fail("");
  }
  if (!chosen) return core::fail("A mappaválasztó nem nyitható meg.");
  // Cancelling is a success with a null reply, and no folder has been created yet.
  if (!*chosen) return core::Json(nullptr);

  const auto target = pick_target_folder(**chosen, profile);
  if (auto created = platform::create_directories(target); !created) {
    return core::fail("A célmappa nem hozható létre: " + created.error());
  }
  if (!store_choice) {
    // The command runs on throw-away settings, so the reply is formed without touching the store;
    // the target folder has been created all the same.
    Settings scratch;
    return apply_settings_command(scratch, "set_install_dir", core::Json{{"path", core::utf8_from_path(target)}});
  }

  auto guard = store.lock();
  if (!guard) return core::fail(kLockText);
  // The command receives only a path, no profile id, so a profile switched during the dialog would
  // otherwise get a folder chosen for another one.
  if (guard->settings().project != profile) return core::fail("A kiválasztott kliensprofil megváltozott.");
  return change_settings(*guard, "set_install_dir", core::Json{{"path", core::utf8_from_path(target)}});
}

}  // namespace settings

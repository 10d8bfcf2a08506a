#pragma once
// Choosing a profile's install folder with the native folder dialog.

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "settings/settings_store.hpp"

namespace settings {

// The native folder dialog, behind an interface so tests can answer it.
class FolderDialog {
 public:
  virtual ~FolderDialog() = default;
  // Shows the folder dialog owned by the window `main`, opening in `start`
  // when given. Gives the chosen folder, nullopt when the user cancelled, or
  // an error when the dialog cannot be shown. Blocks until the user closes it;
  // called on a blocking task, never on the window's thread.
  virtual core::Result<std::optional<std::filesystem::path>> choose_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start) = 0;
};

// The folder a chosen folder `picked` stands for, for the profile `profile_id`:
// `picked` itself when it holds a client, is empty, or is already named after
// the profile's folder (either name, ASCII case ignored); otherwise the
// profile's default folder name inside it.
std::filesystem::path pick_target_folder(const std::filesystem::path& picked, std::string_view profile_id);

// pick_install_dir: notes the selected profile, shows the dialog with no lock
// held, creates the target folder and stores it as set_install_dir does.
// Replies with the stored folder, or null when the dialog was cancelled.
// With `store` false nothing is stored: the reply is the folder exactly as
// set_install_dir would store it (after its checks), for a caller that asks
// the player what to do with the client before the folder changes.
// Blocks on the dialog; call it from a blocking task.
core::Result<core::Json> pick_install_dir_flow(SettingsStore& store, FolderDialog& dialog, bool store_choice = true);

}  // namespace settings

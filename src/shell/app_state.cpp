#include "shell/app_state.hpp"

#include <algorithm>

#include "core/command_line.hpp"
#include "core/utf8_path.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "presence/presence.hpp"
#include "settings/profiles.hpp"
#include "settings/settings_commands.hpp"
#include "settings/settings.hpp"

namespace shell {

namespace {

// The status a client found at start is refused with: the folder, and what
// to do (the page has the same in English).
updater::UpdateProgress refused_folder_status(const std::filesystem::path& folder, const std::string& cause) {
  updater::UpdateProgress status;
  status.stage = std::string(kFolderNotWritableStage);
  status.destination = core::utf8_from_path(folder);
  status.message = "A launcher talált itt egy klienst, de nem írhat a mappájába, ezért nem ezt használja: " +
                   status.destination + ". Válassz egy mappát, amelybe írhatsz, a telepítési beállításokban. (" +
                   cause + ")";
  return status;
}

}  // namespace

bool is_test_mode(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), core::command_line::kSentrixLocalTest) != args.end();
}

core::Result<std::unique_ptr<AppState>> setup_app(StartOptions options) {
  auto app = std::make_unique<AppState>();
  app->config = std::move(options.config);
  app->args = std::move(options.args);
  app->test_mode = is_test_mode(app->args);
  ASSIGN_OR_RETURN(app->executable, platform::executable_path());

  ASSIGN_OR_RETURN(std::filesystem::path file, settings::settings_file_path(app->test_mode));
  ASSIGN_OR_RETURN(settings::Settings loaded, settings::load_settings_file(file));

  const std::string client(settings::release_channel_profile().id);
  std::optional<updater::UpdateProgress> refused_folder;
  if (!app->test_mode && !loaded.install_dirs.contains(client) && options.discover_client_folder) {
    if (auto found = options.discover_client_folder()) {
      // The folder picker's check: a client under Program Files would
      // otherwise be stored and every update end in "Access is denied".
      if (auto writable = settings::check_writable(*found); !writable) {
        refused_folder = refused_folder_status(*found, writable.error());
      } else {
        loaded.install_dirs[client] = core::utf8_from_path(*found);
        RETURN_IF_ERROR(settings::save_settings(file, loaded));
      }
    }
  }
  if (app->test_mode) {
    // The test mode runs against the build's local client and never saves.
    loaded.project = client;
    loaded.install_dirs[client] = core::utf8_from_path(app->config.local_test_client_dir);
  }
  app->store = std::make_unique<settings::SettingsStore>(file, std::move(loaded));
  app->self_updater = std::make_unique<self_update::SelfUpdater>();
  app->exit_after_apply = [] { platform::exit_process(0); };
  // After every client start; a companion that cannot start never fails a launch.
  app->start_companion = [](const std::filesystem::path& install_dir) {
    (void)presence::start_presence_companion(install_dir);
  };
  if (options.log_folder) app->log = std::make_shared<LauncherLog>(*options.log_folder);
  AppState* state = app.get();  // lives as long as the updater it owns
  // The page and the bridge's listeners get a few reports a second; the
  // status record still takes every one.
  app->updater = std::make_unique<updater::Updater>(updater::coalesced([state](const updater::UpdateProgress& record) {
    if (state->events) state->events("update-progress", updater::to_json(record));
  }));
  if (app->log) app->updater->set_log([log = app->log](std::string_view line) { log->write(line); });
  // The page reads the status at its start and tells the player what to do.
  if (refused_folder) app->updater->emit_progress(*refused_folder);
  return app;
}

std::string start_failure_line(std::string_view cause) {
  return "Az Kestrova launcher nem indítható.: " + std::string(cause);
}

}  // namespace shell

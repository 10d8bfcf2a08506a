#include "shell/dispatcher.hpp"

#include <array>
#include <optional>

#include "diagnostics/content.hpp"
#include "diagnostics/server_status.hpp"
#include "install_folder/install_folder.hpp"
#include "launch/client_job.hpp"
#include "launch/launch_session.hpp"
#include "launch/vc_runtime.hpp"
#include "platform/browser.hpp"
#include "platform/files.hpp"
#include "presence/presence.hpp"
#include "self_update/apply.hpp"
#include "settings/profiles.hpp"
#include "settings/settings.hpp"
#include "settings/settings_commands.hpp"
#include "shell/command_catalog.hpp"
#include "shell/local_test_bundle.hpp"
#include "updater/local_checks.hpp"
#include "updater/manifest.hpp"

namespace shell {
namespace {

constexpr const char* kLockDamaged = "Konfiguráció zárolási hiba";
constexpr const char* kLockDamagedStage2 = "Konfiguráció zárolási hiba.";

void log_line(AppState& app, const std::string& text) {
  if (app.log) app.log->write(text);
}

// Runs long work the command waits for. Commands already run on a worker
// thread of their own, so the work runs right here; an exception escaping it
// means the task ended abnormally and the command answers `abnormal_text`.
template <class Work>
Reply await_task(Work&& work, std::string_view abnormal_text) {
  try {
    return work();
  } catch (...) {
    return core::fail(std::string(abnormal_text));
  }
}

// With {"noStore": true} the chosen folder is answered, not stored: the page
// first asks whether the client moves there.
Reply pick_install_dir(AppState& app, const core::Json& args) {
  constexpr const char* kDialogFailed = "A mappaválasztó nem nyitható meg.";
  if (app.folder_dialog == nullptr) return core::fail(kDialogFailed);
  const bool store = !settings::flag_arg(args, "noStore");
  return await_task([&] { return settings::pick_install_dir_flow(*app.store, *app.folder_dialog, store); },
                    kDialogFailed);
}

Reply pause_update(AppState& app) {
  const bool paused = !app.updater->paused.load();
  app.updater->paused = paused;
  return core::Json{{"paused", paused}};
}

Reply cancel_update(AppState& app) {
  app.updater->cancelled = true;
  app.updater->paused = false;
  return true;
}

// The stored High Five install folder, copied under the settings lock and
// released at once; nothing when none is stored. `damaged` is the calling
// command's text for a damaged lock.
core::Result<std::optional<std::filesystem::path>> stored_h5_dir(AppState& app, const char* damaged) {
  auto guard = app.store->lock();
  if (!guard) return core::fail(damaged);
  const auto& dirs = guard->settings().install_dirs;
  if (auto it = dirs.find("h5"); it != dirs.end()) return std::optional<std::filesystem::path>(it->second);
  return std::optional<std::filesystem::path>();
}

// Never hashes or writes, so the page may poll it.
Reply client_release_status(AppState& app) {
  ASSIGN_OR_RETURN(std::optional<std::filesystem::path> dir, stored_h5_dir(app, "Settings lock"));
  if (!dir) return core::Json{{"configured", false}, {"required", false}};
  return await_task([&] { return updater::client_release_status(app.config, *dir); },
                    "A kiadási állapot lekérdezése váratlanul leállt.");
}

// launch_game, check_update and start_update: the settings are read (and the
// default install folder stored) under the lock, the job runs without it.
Reply run_client_command(AppState& app, std::string_view command, const core::Json& args) {
  launch::ClientJobRequest request;
  {
    auto guard = app.store->lock();
    if (!guard) return core::fail(kLockDamaged);
    settings::Settings& s = guard->settings();
    if (s.project != "h5") return core::fail("Az Interlude frissítési csatorna még nem elérhető.");
    if (auto it = s.install_dirs.find("h5"); it != s.install_dirs.end()) {
      request.install_dir = it->second;
    } else {
      request.install_dir = settings::default_install_dir(app.executable);
      s.install_dirs["h5"] = request.install_dir.string();
      RETURN_IF_ERROR(settings::save_settings(guard->file(), s));
    }
    request.concurrency = s.concurrency;
    request.rate_limit = s.rate_limit;
  }
  request.launch = command == "launch_game";
  if (app.test_mode && !request.launch) {
    return core::fail("Sentrix local test: updates disabled. Start the normal launcher to update.");
  }
  request.local_test = app.test_mode;
  request.force = settings::flag_arg(args, "force");

  launch::ClientJobContext context{app.config, *app.updater, local_test_bundle_text(),
                                   launch::platform_vc_runtime_host(), app.launch_lock_wait, app.start_companion};
  log_line(app, std::string(command) + " started: " + request.install_dir.string() + (request.force ? " (force)" : ""));
  Reply reply = await_task([&] { return launch::run_client_job(context, request); },
                           "Az indítási vagy frissítési feladat leállt.");
  log_line(app, reply ? std::string(command) + " finished: " + reply->dump()
                      : std::string(command) + " failed: " + reply.error());
  return reply;
}

// Moves the High Five client to the folder `path` and stores that folder.
// The target is checked as set_install_dir checks it before anything moves,
// and stored the same way once everything has moved; with no client folder
// stored yet, or the same folder, it is only stored.
Reply move_install_dir(AppState& app, const core::Json& args) {
  auto path = settings::string_arg(args, "path");
  if (!path) return core::fail("Hiányzó vagy hibás paraméter: path");
  // The folder itself, not only where it leads: a link is refused here.
  RETURN_IF_ERROR(install_folder::check_install_path(*path));
  const core::Json store_args{{"path", *path}};
  updater::MoveRequest request;
  {
    auto guard = app.store->lock();
    if (!guard) return core::fail(kLockDamaged);
    const settings::Settings& s = guard->settings();
    if (s.project != "h5") return core::fail("Az Interlude frissítési csatorna még nem elérhető.");
    settings::Settings scratch = s;
    ASSIGN_OR_RETURN(core::Json target, settings::apply_settings_command(scratch, "set_install_dir", store_args));
    request.to = target.get<std::string>();
    auto it = s.install_dirs.find("h5");
    if (it == s.install_dirs.end() || std::filesystem::path(it->second) == request.to ||
        !platform::is_directory(it->second)) {
      return settings::change_settings(*guard, "set_install_dir", store_args);
    }
    request.from = it->second;
  }
  if (app.test_mode) return core::fail("Sentrix local test: updates disabled. Start the normal launcher to update.");

  std::optional<core::Json> stored;
  request.store_new_folder = [&]() -> core::Status {
    auto guard = app.store->lock();
    if (!guard) return core::fail(kLockDamaged);
    if (guard->settings().project != "h5") return core::fail("A kiválasztott kliensprofil megváltozott.");
    ASSIGN_OR_RETURN(core::Json folder, settings::change_settings(*guard, "set_install_dir", store_args));
    stored = std::move(folder);
    return {};
  };
  launch::ClientJobContext context{app.config, *app.updater, local_test_bundle_text(),
                                   launch::platform_vc_runtime_host(), app.launch_lock_wait, app.start_companion};
  log_line(app, "move_install_dir started: " + request.from.string() + " -> " + request.to.string());
  auto moved = await_task([&]() -> Reply {
    RETURN_IF_ERROR(launch::run_move_job(context, request));
    return stored ? *stored : core::Json(request.to.string());
  }, "Az áthelyezési feladat leállt.");
  log_line(app, moved ? "move_install_dir finished: " + moved->dump() : "move_install_dir failed: " + moved.error());
  return moved;
}

Reply get_launch_status(AppState& app) {
  ASSIGN_OR_RETURN(std::optional<std::filesystem::path> dir, stored_h5_dir(app, kLockDamaged));
  return await_task([&] { return launch::launch_status(dir, app.test_mode); },
                    "Az indítási állapot nem kérdezhető le.");
}

// The folder of the selected profile, or the default High Five folder.
Reply get_discord_presence(AppState& app) {
  auto guard = app.store->lock();
  if (!guard) return core::fail(kLockDamaged);
  const settings::Settings& s = guard->settings();
  auto it = s.install_dirs.find(s.project);
  const std::filesystem::path dir =
      it != s.install_dirs.end() ? std::filesystem::path(it->second) : settings::default_install_dir(app.executable);
  return presence::presence_status(dir);
}

Reply set_discord_presence(AppState& app, const core::Json& args) {
  const core::Json* enabled = settings::arg(args, "enabled");
  if (enabled == nullptr || !enabled->is_boolean()) return core::fail("Hibás Discord-beállítás.");
  ASSIGN_OR_RETURN(presence::Privacy stored, presence::write_privacy(enabled->get<bool>()));
  if (stored.enabled) {
    auto guard = app.store->lock();
    if (!guard) return core::fail(kLockDamaged);
    const settings::Settings& s = guard->settings();
    if (auto it = s.install_dirs.find("h5"); s.project == "h5" && it != s.install_dirs.end()) {
      (void)presence::start_presence_companion(it->second);  // its own failure is not the switch's
    }
  }
  return core::Json{{"enabled", stored.enabled}, {"shareCharacter", stored.share_character}};
}

Reply apply_launcher_update(AppState& app) {
  if (app.updater->running.load()) return core::fail("A kliensfrissítés befejezéséig várakozik a launcherfrissítés.");
  auto applied = await_task([&]() -> Reply {
    RETURN_IF_ERROR(self_update::prepare_apply(app.config, *app.self_updater));
    return core::Json(true);
  }, "A launcherfrissítés alkalmazása váratlanul leállt.");
  log_line(app, applied ? "launcher update: handed to the helper, the launcher ends"
                        : "launcher update: apply failed: " + applied.error());
  if (!applied) return applied;
  // The helper waits for this process to end before it swaps the executables.
  app.exit_after_apply();
  return applied;
}

// Shows the stored High Five install folder in the file manager. Only the
// stored folder is ever opened: the command reads no path from the page.
Reply open_install_dir(AppState& app) {
  ASSIGN_OR_RETURN(std::optional<std::filesystem::path> dir, stored_h5_dir(app, kLockDamaged));
  if (!dir) return core::fail("Még nincs beállított telepítési mappa.");
  if (!platform::is_directory(*dir)) return core::fail("A telepítési mappa még nem létezik: " + dir->string());
  if (auto opened = platform::open_in_file_manager(*dir); !opened) {
    return core::fail("A telepítési mappa nem nyitható meg: " + opened.error());
  }
  return core::Json{{"opened", true}, {"path", dir->string()}};
}

// Shows the day logs' folder in the file manager (created when missing).
Reply open_logs_dir(AppState& app) {
  if (!app.log) return core::fail("Ez a launcher nem ír naplót.");
  const auto& folder = app.log->folder();
  if (auto made = platform::create_directories(folder); !made) {
    return core::fail("A naplómappa nem hozható létre: " + made.error());
  }
  if (auto opened = platform::open_in_file_manager(folder); !opened) {
    return core::fail("A naplómappa nem nyitható meg: " + opened.error());
  }
  return core::Json{{"opened", true}, {"path", folder.string()}};
}

// In a launcher started with "--launcher-health <job>", confirms its start.
Reply launcher_ready(AppState& app) {
  if (auto job = self_update::health_job_argument(app.args)) {
    RETURN_IF_ERROR(self_update::acknowledge_health(app.config, *job));
  }
  return true;
}

// Commands answered by name, before and without the catalogue.
std::optional<Reply> dispatch_by_name(AppState& app, std::string_view command, const core::Json& args) {
  if (command == "launch_game" || command == "check_update" || command == "start_update") {
    return run_client_command(app, command, args);
  }
  if (command == "get_launch_status") return get_launch_status(app);
  if (command == "get_server_status") {
    return await_task([&] { return Reply(diagnostics::server_status(app.config)); },
                      "A szerverállapot lekérdezése sikertelen.");
  }
  if (command == "open_master_account") return diagnostics::open_master_account(app.config);
  if (command == "get_discord_presence") return get_discord_presence(app);
  if (command == "get_launcher_update_status") {
    const auto status = app.self_updater->status();
    if (app.log) app.log->note_launcher_stage(status.stage, status.version, status.message);
    return core::to_sorted_json(self_update::to_json(status));
  }
  if (command == "apply_launcher_update") return apply_launcher_update(app);
  if (command == "launcher_ready") return launcher_ready(app);
  if (command == "set_discord_presence") return set_discord_presence(app, args);
  if (command == "pause_update") return pause_update(app);
  if (command == "cancel_update") return cancel_update(app);
  if (command == "get_update_status") return core::to_sorted_json(updater::to_json(app.updater->current_status()));
  if (command == "get_client_release_status") return client_release_status(app);
  if (command == "pick_install_dir") return pick_install_dir(app, args);
  if (command == "move_install_dir") return move_install_dir(app, args);
  if (command == "open_install_dir") return open_install_dir(app);
  if (command == "open_logs_dir") return open_logs_dir(app);
  return std::nullopt;
}

bool is_settings_command(std::string_view command) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "set_project",      "set_install_dir", "clear_install_dir", "set_game_options",
      "set_client_language", "set_concurrency", "set_rate_limit"};
  return std::find(kNames.begin(), kNames.end(), command) != kNames.end();
}

// Catalogue commands, answered with the settings lock held for the whole command.
Reply dispatch_catalogued(AppState& app, settings::SettingsStore::Guard& guard, std::string_view command,
                          const core::Json& args) {
  const settings::Settings& s = guard.settings();
  if (is_settings_command(command)) return settings::change_settings(guard, command, args);
  if (command == "get_projects") return settings::projects_json();
  if (command == "get_ui_config") return settings::ui_config_json(s);
  if (command == "get_game_options") return settings::options_json(s.options);
  if (command == "get_install_dir") {
    auto it = s.install_dirs.find(s.project);
    return it == s.install_dirs.end() ? core::Json(nullptr) : core::Json(it->second);
  }
  if (command == "get_resource_info") {
    return core::Json{{"manifestConfigured", s.project == "h5"},
                      {"manifestUrl", updater::client_manifest_url(app.config.release_origin)}};
  }
  if (command == "launcher_version") return app.config.launcher_version;
  if (command == "is_seeding") return false;
  if (auto content = diagnostics::content_answer(command)) return *content;
  return core::fail(planned_command_text(command));
}

Reply dispatch_unguarded(AppState& app, std::string_view command, const core::Json& args) {
  if (auto reply = dispatch_by_name(app, command, args)) return std::move(*reply);
  ASSIGN_OR_RETURN(bool listed, catalog_lists(command_catalog_text(), command));
  if (!listed) return core::fail("Ismeretlen launcherparancs.");
  auto guard = app.store->lock();
  if (!guard) return core::fail(kLockDamagedStage2);
  return dispatch_catalogued(app, *guard, command, args);
}

}  // namespace

std::string planned_command_text(std::string_view command) {
  return std::string(command) + ": ez az integráció még nincs bekötve; külső művelet nem indult.";
}

Reply dispatch(AppState& app, std::string_view command, const core::Json& args) {
  // The page's promise must always settle: nothing escapes as an exception.
  // A holder of the settings lock that unwinds here has damaged it already.
  try {
    return dispatch_unguarded(app, command, args);
  } catch (const std::exception& ex) {
    return core::fail(std::string("A launcherparancs váratlanul leállt: ") + ex.what());
  } catch (...) {
    return core::fail("A launcherparancs váratlanul leállt.");
  }
}

}  // namespace shell

#include "shell/dispatcher.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <type_traits>

#include "core/utf8_path.hpp"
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
constexpr const char* kNoReleaseChannel = "Az Interlude frissítési csatorna még nem elérhető.";
constexpr const char* kLocalTestNoUpdates =
    "Sentrix local test: updates disabled. Start the normal launcher to update.";

void log_line(AppState& app, const std::string& text) {
  if (app.log) app.log->write(text);
}

// Runs long work the command waits for. A command already runs on a thread of
// the task pool that is its own until it answers, so the work runs right
// here; an exception escaping it means the task ended abnormally and the
// command answers `abnormal_text`.
template <class Work>
Reply await_task(Work&& work, std::string_view abnormal_text) {
  try {
    return work();
  } catch (...) {
    return core::fail(std::string(abnormal_text));
  }
}

// The install folder of the client the launcher serves, in `s`, if one is stored.
std::optional<std::filesystem::path> client_dir(const settings::Settings& s) {
  const auto& dirs = s.install_dirs;
  if (auto it = dirs.find(std::string(settings::release_channel_profile().id)); it != dirs.end())
    return core::path_from_utf8(it->second);
  return std::nullopt;
}

// The client's stored install folder, copied under the settings lock and
// released at once; nothing when none is stored. `damaged` is the calling
// command's text for a damaged lock.
core::Result<std::optional<std::filesystem::path>> stored_client_dir(AppState& app, const char* damaged) {
  auto guard = app.store->lock();
  if (!guard) return core::fail(damaged);
  return client_dir(guard->settings());
}

launch::ClientJobContext job_context(AppState& app) {
  return {app.config,           *app.updater,       local_test_bundle_text(), launch::platform_vc_runtime_host(),
          app.launch_lock_wait, app.start_companion};
}

// --- Stage 1: commands answered by name ---------------------------------------

// launch_game, check_update and start_update: the settings are read (and the
// default install folder stored) under the lock, the job runs without it.
Reply run_client_command(AppState& app, std::string_view command, bool launch, bool force) {
  launch::ClientJobRequest request;
  {
    auto guard = app.store->lock();
    if (!guard) return core::fail(kLockDamaged);
    settings::Settings& s = guard->settings();
    if (!settings::has_release_channel(s.project)) return core::fail(kNoReleaseChannel);
    if (auto stored = client_dir(s)) {
      request.install_dir = *stored;
    } else {
      request.install_dir = settings::default_install_dir(app.executable);
      s.install_dirs[std::string(settings::release_channel_profile().id)] = core::utf8_from_path(request.install_dir);
      RETURN_IF_ERROR(settings::save_settings(guard->file(), s));
    }
    request.concurrency = s.concurrency;
    request.rate_limit = s.rate_limit;
  }
  request.launch = launch;
  if (app.test_mode && !request.launch) return core::fail(kLocalTestNoUpdates);
  request.local_test = app.test_mode;
  request.force = force;

  const launch::ClientJobContext context = job_context(app);
  log_line(app, std::string(command) + " started: " + core::utf8_from_path(request.install_dir) +
                    (request.force ? " (force)" : ""));
  Reply reply = await_task([&] { return launch::run_client_job(context, request); },
                           "Az indítási vagy frissítési feladat leállt.");
  log_line(app, reply ? std::string(command) + " finished: " + reply->dump()
                      : std::string(command) + " failed: " + reply.error());
  return reply;
}

Reply launch_game(AppState& app, bool force) { return run_client_command(app, "launch_game", true, force); }
Reply check_update(AppState& app, bool force) { return run_client_command(app, "check_update", false, force); }
Reply start_update(AppState& app, bool force) { return run_client_command(app, "start_update", false, force); }

Reply pause_update(AppState& app) {
  return core::Json{{"paused", app.updater->control.toggle_pause()}};
}

Reply cancel_update(AppState& app) {
  app.updater->control.cancel();
  app.updater->control.resume();
  return true;
}

Reply get_update_status(AppState& app) { return core::to_sorted_json(updater::to_json(app.updater->current_status())); }

// Never hashes or writes, so the page may poll it.
Reply client_release_status(AppState& app) {
  ASSIGN_OR_RETURN(std::optional<std::filesystem::path> dir, stored_client_dir(app, "Settings lock"));
  if (!dir) return core::Json{{"configured", false}, {"required", false}};
  return await_task([&] { return updater::client_release_status(app.config, *dir); },
                    "A kiadási állapot lekérdezése váratlanul leállt.");
}

Reply get_launch_status(AppState& app) {
  ASSIGN_OR_RETURN(std::optional<std::filesystem::path> dir, stored_client_dir(app, kLockDamaged));
  return await_task([&] { return launch::launch_status(dir, app.test_mode); },
                    "Az indítási állapot nem kérdezhető le.");
}

Reply pick_install_dir(AppState& app, bool store) {
  constexpr const char* kDialogFailed = "A mappaválasztó nem nyitható meg.";
  if (app.folder_dialog == nullptr) return core::fail(kDialogFailed);
  return await_task([&] { return settings::pick_install_dir_flow(*app.store, *app.folder_dialog, store); },
                    kDialogFailed);
}

// Moves the client to the folder `path` and stores that folder. The target
// is checked as set_install_dir checks it before anything moves, and stored
// the same way once everything has moved; with no client folder stored yet,
// or the same folder, it is only stored.
Reply move_install_dir(AppState& app, const std::optional<std::string>& path) {
  if (!path) return core::fail("Hiányzó vagy hibás paraméter: path");
  // The folder itself, not only where it leads: a link is refused here.
  RETURN_IF_ERROR(install_folder::check_install_path(core::path_from_utf8(*path)));
  const core::Json store_args{{"path", *path}};
  updater::MoveRequest request;
  {
    auto guard = app.store->lock();
    if (!guard) return core::fail(kLockDamaged);
    const settings::Settings& s = guard->settings();
    if (!settings::has_release_channel(s.project)) return core::fail(kNoReleaseChannel);
    settings::Settings scratch = s;
    ASSIGN_OR_RETURN(core::Json target, settings::apply_settings_command(scratch, "set_install_dir", store_args));
    request.to = core::path_from_utf8(target.get<std::string>());
    const auto from = client_dir(s);
    if (!from || *from == request.to || !platform::is_directory(*from)) {
      return settings::change_settings(*guard, "set_install_dir", store_args);
    }
    request.from = *from;
    if (app.test_mode) return core::fail(kLocalTestNoUpdates);
    // The new folder is stored once every file has moved; a settings file
    // that could not be written then would leave the stored folder on the
    // emptied old one, and the next check would download the whole client
    // there. It is written now, unchanged, before anything moves.
    RETURN_IF_ERROR(settings::save_settings(guard->file(), s));
  }

  std::optional<core::Json> stored;
  request.store_new_folder = [&]() -> core::Status {
    auto guard = app.store->lock();
    if (!guard) return core::fail(kLockDamaged);
    if (!settings::has_release_channel(guard->settings().project)) {
      return core::fail("A kiválasztott kliensprofil megváltozott.");
    }
    ASSIGN_OR_RETURN(core::Json folder, settings::change_settings(*guard, "set_install_dir", store_args));
    stored = std::move(folder);
    return {};
  };
  const launch::ClientJobContext context = job_context(app);
  log_line(app, "move_install_dir started: " + core::utf8_from_path(request.from) + " -> " +
                    core::utf8_from_path(request.to));
  auto moved = await_task([&]() -> Reply {
    RETURN_IF_ERROR(launch::run_move_job(context, request));
    return stored ? *stored : core::Json(core::utf8_from_path(request.to));
  }, "Az áthelyezési feladat leállt.");
  log_line(app, moved ? "move_install_dir finished: " + moved->dump() : "move_install_dir failed: " + moved.error());
  return moved;
}

// Shows the client's stored install folder in the file manager. Only the
// stored folder is ever opened: the command reads no path from the page.
Reply open_install_dir(AppState& app) {
  ASSIGN_OR_RETURN(std::optional<std::filesystem::path> dir, stored_client_dir(app, kLockDamaged));
  if (!dir) return core::fail("Még nincs beállított telepítési mappa.");
  if (!platform::is_directory(*dir))
    return core::fail("A telepítési mappa még nem létezik: " + core::utf8_from_path(*dir));
  if (auto opened = platform::open_in_file_manager(*dir); !opened) {
    return core::fail("A telepítési mappa nem nyitható meg: " + opened.error());
  }
  return core::Json{{"opened", true}, {"path", core::utf8_from_path(*dir)}};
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
  return core::Json{{"opened", true}, {"path", core::utf8_from_path(folder)}};
}

Reply get_server_status(AppState& app) {
  return await_task([&] { return Reply(diagnostics::server_status(app.config)); },
                    "A szerverállapot lekérdezése sikertelen.");
}

Reply open_master_account(AppState& app) { return diagnostics::open_master_account(app.config); }

// The folder of the selected profile, or the default client folder.
Reply get_discord_presence(AppState& app) {
  auto guard = app.store->lock();
  if (!guard) return core::fail(kLockDamaged);
  const settings::Settings& s = guard->settings();
  auto it = s.install_dirs.find(s.project);
  const std::filesystem::path dir =
      it != s.install_dirs.end() ? core::path_from_utf8(it->second) : settings::default_install_dir(app.executable);
  return presence::presence_status(dir);
}

Reply set_discord_presence(AppState& app, std::optional<bool> enabled) {
  if (!enabled) return core::fail("Hibás Discord-beállítás.");
  ASSIGN_OR_RETURN(presence::Privacy stored, presence::write_privacy(*enabled));
  if (stored.enabled) {
    auto guard = app.store->lock();
    if (!guard) return core::fail(kLockDamaged);
    const settings::Settings& s = guard->settings();
    if (auto dir = client_dir(s); dir && settings::has_release_channel(s.project)) {
      (void)presence::start_presence_companion(*dir);  // its own failure is not the switch's
    }
  }
  return core::Json{{"enabled", stored.enabled}, {"shareCharacter", stored.share_character}};
}

Reply get_launcher_update_status(AppState& app) {
  const auto status = app.self_updater->status();
  if (app.log) app.log->note_launcher_stage(status.stage, status.version, status.message);
  return core::to_sorted_json(self_update::to_json(status));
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

// In a launcher started with "--launcher-health <job>", confirms its start.
Reply launcher_ready(AppState& app) {
  if (auto job = self_update::health_job_argument(app.args)) {
    RETURN_IF_ERROR(self_update::acknowledge_health(app.config, *job));
  }
  return true;
}

// --- Stage 2: catalogue commands, under the settings lock ---------------------

Reply get_projects(AppState&, const settings::Settings&) { return settings::projects_json(); }
Reply get_ui_config(AppState&, const settings::Settings& s) { return settings::ui_config_json(s); }
Reply get_game_options(AppState&, const settings::Settings& s) { return settings::options_json(s.options); }

Reply get_install_dir(AppState&, const settings::Settings& s) {
  auto it = s.install_dirs.find(s.project);
  return it == s.install_dirs.end() ? core::Json(nullptr) : core::Json(it->second);
}

Reply get_resource_info(AppState& app, const settings::Settings& s) {
  return core::Json{{"manifestConfigured", settings::has_release_channel(s.project)},
                    {"manifestUrl", updater::client_manifest_url(app.config.release_origin)}};
}

Reply launcher_version(AppState& app, const settings::Settings&) { return app.config.launcher_version; }
Reply is_seeding(AppState&, const settings::Settings&) { return false; }

// --- The tables -----------------------------------------------------------------

// Argument readers: what a command takes from the page's argument value.
// A missing key or a value of the wrong JSON type counts as absent.
struct NoArgs {};
NoArgs no_args(const core::Json&) { return {}; }
// check_update, start_update, launch_game: forced only by the JSON value true.
bool force_arg(const core::Json& args) { return settings::flag_arg(args, "force"); }
// pick_install_dir: {"noStore": true} answers the chosen folder without storing it.
bool store_arg(const core::Json& args) { return !settings::flag_arg(args, "noStore"); }
// set_discord_presence: only a JSON boolean counts.
std::optional<bool> enabled_arg(const core::Json& args) {
  const core::Json* enabled = settings::arg(args, "enabled");
  if (enabled == nullptr || !enabled->is_boolean()) return std::nullopt;
  return enabled->get<bool>();
}
std::optional<std::string> path_arg(const core::Json& args) { return settings::string_arg(args, "path"); }

// A command of the table: its arguments read by `read`, then `handle` run.
// A handler of a command without arguments takes none.
template <auto read, auto handle>
Reply by_name(AppState& app, const core::Json& args) {
  if constexpr (std::is_same_v<decltype(read(args)), NoArgs>) {
    return handle(app);
  } else {
    return handle(app, read(args));
  }
}
template <auto read, auto handle>
Reply catalogued(AppState& app, settings::SettingsStore::Guard& guard, const core::Json& args) {
  if constexpr (std::is_same_v<decltype(read(args)), NoArgs>) {
    return handle(app, guard.settings());
  } else {
    return handle(app, guard, read(args));
  }
}

template <class Run>
struct Command {
  std::string_view name;
  Run run;
};

// Stage 1: commands answered by name, before and without the catalogue. Each
// takes the settings lock itself, only to copy or store what it needs.
using ByName = Reply (*)(AppState& app, const core::Json& args);
constexpr Command<ByName> kByName[] = {
    {"launch_game", by_name<force_arg, launch_game>},
    {"check_update", by_name<force_arg, check_update>},
    {"start_update", by_name<force_arg, start_update>},
    {"get_launch_status", by_name<no_args, get_launch_status>},
    {"get_server_status", by_name<no_args, get_server_status>},
    {"open_master_account", by_name<no_args, open_master_account>},
    {"get_discord_presence", by_name<no_args, get_discord_presence>},
    {"get_launcher_update_status", by_name<no_args, get_launcher_update_status>},
    {"apply_launcher_update", by_name<no_args, apply_launcher_update>},
    {"launcher_ready", by_name<no_args, launcher_ready>},
    {"set_discord_presence", by_name<enabled_arg, set_discord_presence>},
    {"pause_update", by_name<no_args, pause_update>},
    {"cancel_update", by_name<no_args, cancel_update>},
    {"get_update_status", by_name<no_args, get_update_status>},
    {"get_client_release_status", by_name<no_args, client_release_status>},
    {"pick_install_dir", by_name<store_arg, pick_install_dir>},
    {"move_install_dir", by_name<path_arg, move_install_dir>},
    {"open_install_dir", by_name<no_args, open_install_dir>},
    {"open_logs_dir", by_name<no_args, open_logs_dir>},
};

// Stage 2: catalogue commands, answered with the settings lock held for the
// whole command. Besides these, the settings commands (named by the settings
// library) and the content commands (named by diagnostics) are answered here.
using Catalogued = Reply (*)(AppState& app, settings::SettingsStore::Guard& guard, const core::Json& args);
constexpr Command<Catalogued> kCatalogued[] = {
    {"get_projects", catalogued<no_args, get_projects>},
    {"get_ui_config", catalogued<no_args, get_ui_config>},
    {"get_game_options", catalogued<no_args, get_game_options>},
    {"get_install_dir", catalogued<no_args, get_install_dir>},
    {"get_resource_info", catalogued<no_args, get_resource_info>},
    {"launcher_version", catalogued<no_args, launcher_version>},
    {"is_seeding", catalogued<no_args, is_seeding>},
};

template <class Run, std::size_t N>
const Command<Run>* find_command(const Command<Run> (&table)[N], std::string_view name) {
  auto it = std::ranges::find(table, name, &Command<Run>::name);
  return it == std::end(table) ? nullptr : &*it;
}

Reply dispatch_catalogued(AppState& app, settings::SettingsStore::Guard& guard, std::string_view command,
                          const core::Json& args) {
  if (const auto* found = find_command(kCatalogued, command)) return found->run(app, guard, args);
  if (settings::is_settings_command(command)) return settings::change_settings(guard, command, args);
  if (auto content = diagnostics::content_answer(command)) return *content;
  return core::fail(planned_command_text(command));
}

Reply dispatch_unguarded(AppState& app, std::string_view command, const core::Json& args) {
  if (const auto* found = find_command(kByName, command)) return found->run(app, args);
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

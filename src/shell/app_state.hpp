#pragma once
// The process-wide state every command shares, and the setup step that
// builds it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "settings/pick_install_dir.hpp"
#include "settings/settings_store.hpp"
#include "self_update/self_updater.hpp"
#include "shell/launcher_log.hpp"
#include "updater/updater_state.hpp"

namespace shell {

// Receives the events the native side sends to the page ("update-progress").
// The payload is a record with its members in declared order. Called from job
// threads at any time; must be thread-safe.
using EventSink = std::function<void(std::string_view event, const core::OrderedJson& payload)>;

struct AppState {
  core::Config config;
  // The local test mode: "--sentrix-local-test" anywhere on the command line.
  bool test_mode = false;
  // The command line without the program name.
  std::vector<std::string> args;
  // The running launcher executable (its folder holds the default install folder).
  std::filesystem::path executable;
  std::unique_ptr<settings::SettingsStore> store;
  // The client updater; its reports go to `events` as "update-progress".
  std::unique_ptr<updater::Updater> updater;
  std::unique_ptr<self_update::SelfUpdater> self_updater;
  // Ends the process after a launcher update was handed to its helper.
  std::function<void()> exit_after_apply;
  // The window's folder dialog; null where there is none (the head-less bridge).
  settings::FolderDialog* folder_dialog = nullptr;
  // Set once, by the command runner, before any command runs, and never
  // replaced afterwards: job threads read it without a lock. Empty for none.
  EventSink events;
  // How long a client job waits for another launcher's job (tests shorten it).
  std::chrono::milliseconds launch_lock_wait{30000};
  // Starts the presence companion for an install folder after a client
  // start; empty where none is wired.
  std::function<void(const std::filesystem::path& install_dir)> start_companion;
  // The day log; null where none is kept (tests that do not look at it).
  std::shared_ptr<LauncherLog> log;
};

struct StartOptions {
  core::Config config;
  std::vector<std::string> args;
  // The start-up folder discovery: a folder that holds a client next to where
  // the launcher was first started, or nullopt. Run only in normal mode and
  // only while no "h5" install folder is stored.
  std::function<std::optional<std::filesystem::path>()> discover_client_folder;
  // The folder of the day log; none keeps no log.
  std::optional<std::filesystem::path> log_folder;
};

// The stage of the client status when the client found at start lies in a
// folder the launcher cannot write: it is not stored, and the status's
// destination names it and its message says to choose a writable folder.
inline constexpr std::string_view kFolderNotWritableStage = "folder-not-writable";

// True when "--sentrix-local-test" stands anywhere in `args`.
bool is_test_mode(const std::vector<std::string>& args);

// The setup step of a launcher process: loads the settings (the test mode's
// own file in the test mode), stores a discovered client folder in normal
// mode when the launcher can write there (else says so in the client status,
// see kFolderNotWritableStage), forces profile "h5" and the build's local
// test client folder in the test mode (nothing saved), and builds the shared
// state. A failure is the
// cause the start reports; the settings file is then left as it was.
core::Result<std::unique_ptr<AppState>> setup_app(StartOptions options);

// "Az Kestrova launcher nem indítható.: <cause>": the line a failed start
// writes to standard error before it ends with core::command_line::kExitStartFailed.
std::string start_failure_line(std::string_view cause);

}  // namespace shell

#include "shell/run_modes.hpp"

#include <cstdio>
#include <iostream>
#include <string_view>
#include <thread>

#include "core/command_line.hpp"
#include "core/utf8_path.hpp"
#include "platform/named_lock.hpp"
#include "platform/process.hpp"
#include "self_update/apply.hpp"
#include "self_update/build_info.hpp"
#include "self_update/launcher_files.hpp"
#include "self_update/staging.hpp"
#include "self_update/startup.hpp"
#include "self_update/verification.hpp"
#include "shell/app_state.hpp"
#include "shell/default_config.hpp"
#include "shell/local_test_bundle.hpp"
#include "shell/window_host.hpp"
#include "updater/local_checks.hpp"
#include "updater/update_job.hpp"

namespace shell {
namespace {

namespace cli = core::command_line;

// The value after the switch, if there is one.
std::optional<std::string> value_at(const std::vector<std::string>& args, std::size_t i) {
  if (i < args.size()) return args[i];
  return std::nullopt;
}

// The value after the switch as a path: the arguments are UTF-8 text (on
// Windows read from the wide command line), and only path_from_utf8 turns
// them into the same file name on every system.
std::optional<std::filesystem::path> path_at(const std::vector<std::string>& args, std::size_t i) {
  if (i < args.size()) return core::path_from_utf8(args[i]);
  return std::nullopt;
}

int missing_value(const char* name) {
  std::cerr << name << '\n';
  return cli::kExitMissingValue;
}

int error_line(std::string_view text, int code) {
  std::cerr << text << '\n';
  return code;
}

// A start failure of the window mode: its line on standard error where
// someone reads it (a test, a script, a terminal), else in a message box with
// the same text, since a launcher started from Explorer has no standard error.
int start_failed(WindowHost& host, std::string_view cause) {
  const std::string line = start_failure_line(cause);
  if (platform::standard_error_is_connected()) {
    std::cerr << line << '\n' << std::flush;
  } else {
    host.show_message(core::kProductName, line);
  }
  return cli::kExitStartFailed;
}

int launcher_build_info(const std::vector<std::string>&) {
  // Printed from the record the executable carries, which the release tool
  // reads from the file: the two can never differ.
  std::cout << build_info_record().substr(self_update::kBuildInfoMarker.size()) << '\n' << std::flush;
  return cli::kExitSuccess;
}

int apply_launcher_update(const std::vector<std::string>& args) {
  // The helper reports only through its exit code and its result files.
  auto job = path_at(args, 1);
  if (!job) return cli::kExitFailed;
  return self_update::run_apply_helper(default_config(), *job) ? cli::kExitSuccess : cli::kExitFailed;
}

int probe_launcher_update(const std::vector<std::string>& args) {
  auto folder = path_at(args, 1);
  if (!folder) return missing_value("probe directory");
  if (auto probed = self_update::run_update_probe(default_config(), *folder); !probed) {
    return error_line(probed.error(), cli::kExitFailed);
  }
  return cli::kExitSuccess;
}

int self_update_e2e(const std::vector<std::string>& args) {
  auto summary = self_update::run_update_e2e(default_config(), path_at(args, 1));
  if (!summary) return error_line(summary.error(), cli::kExitFailed);
  std::cout << *summary << '\n' << std::flush;
  return cli::kExitSuccess;
}

int fixture_crash(const std::vector<std::string>&) { return cli::kExitFixtureCrash; }

int fixture_parent(const std::vector<std::string>& args) {
  auto staging = path_at(args, 1);
  if (!staging) return missing_value("fixture");
  const bool fail = value_at(args, 2) == std::optional<std::string>(cli::kFixtureFail);
  if (auto started = self_update::run_fixture_parent(default_config(), *staging, fail); !started) {
    return error_line(started.error(), cli::kExitFailed);
  }
  return cli::kExitSuccess;
}

int fixture_health(const std::vector<std::string>& args) {
  auto job = path_at(args, 1);
  if (!job) return missing_value("job");
  return self_update::acknowledge_health(default_config(), *job) ? cli::kExitSuccess : cli::kExitFailed;
}

int fixture_rollback(const std::vector<std::string>&) { return cli::kExitSuccess; }

int verify_updater(const std::vector<std::string>& args) {
  auto folder = path_at(args, 1);
  if (!folder) return missing_value("verification directory required");
  if (auto done = updater::run_updater_verification(default_config(), *folder); !done) {
    return error_line(done.error(), cli::kExitVerificationFailed);
  }
  return cli::kExitSuccess;
}

int verify_sentrix_local(const std::vector<std::string>& args) {
  const std::filesystem::path folder = path_at(args, 1).value_or(default_config().local_test_client_dir);
  if (auto verified = updater::verify_local_test_bundle(local_test_bundle_text(), folder); !verified) {
    return error_line(verified.error(), cli::kExitFailed);
  }
  std::cout << "PASS Sentrix local bundle: " << core::utf8_from_path(folder) << '\n' << std::flush;
  return cli::kExitSuccess;
}

struct Mode {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args);
};

constexpr Mode kModes[] = {
    {cli::kLauncherBuildInfo, launcher_build_info},
    {cli::kApplyLauncherUpdate, apply_launcher_update},
    {cli::kProbeLauncherUpdate, probe_launcher_update},
    {cli::kSelfUpdateE2e, self_update_e2e},
    {cli::kFixtureCrash, fixture_crash},
    {cli::kFixtureParent, fixture_parent},
    {cli::kFixtureHealth, fixture_health},
    {cli::kFixtureRollback, fixture_rollback},
    {cli::kVerifyUpdater, verify_updater},
    {cli::kVerifySentrixLocal, verify_sentrix_local},
};

}  // namespace

std::optional<int> run_headless_mode(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  for (const Mode& mode : kModes) {
    if (mode.name == args[0]) return mode.run(args);
  }
  return std::nullopt;
}

int run_window_mode(const std::vector<std::string>& args) {
  const core::Config config = default_config();
  const bool test_mode = is_test_mode(args);
  std::unique_ptr<WindowHost> host = make_window_host();
  std::optional<platform::NamedLock> ui_lock;
  if (!test_mode) {
    auto bootstrap = self_update::bootstrap_managed_launcher();
    if (!bootstrap) {
      host->show_message(core::kProductName, bootstrap.error());
      return cli::kExitSuccess;
    }
    if (*bootstrap == self_update::BootstrapOutcome::stop) return cli::kExitSuccess;
    // A second window of this user ends here, silently.
    auto lock = self_update::acquire_launcher_lock("ui", std::chrono::milliseconds(0));
    if (!lock) return cli::kExitSuccess;
    ui_lock = std::move(*lock);
  }

  // Without what the window needs the launcher cannot start: said before the
  // settings are read or any thread is started.
  if (auto ready = host->prepare(); !ready) {
    return start_failed(*host, ready.error());
  }

  StartOptions options{config, args, nullptr};
  if (!test_mode) options.discover_client_folder = self_update::find_origin_game_folder;
  if (auto data = self_update::launcher_data_dir()) options.log_folder = *data / "Logs";
  auto app = setup_app(std::move(options));
  if (!app) {
    return start_failed(*host, app.error());
  }
  // The state is shared with the detached check thread, also when the window
  // cannot open and the process ends at once: it is never destroyed, and stays
  // reachable from this static until the process ends (a leak checker sees it
  // as kept, not lost).
  [[maybe_unused]] static AppState* volatile kept_until_exit = nullptr;
  kept_until_exit = app->release();
  AppState& state = *kept_until_exit;
  // A launcher that a self-update just started applies no second one before
  // its next start, whatever the release server says.
  if (!test_mode && !self_update::health_job_argument(args)) {
    // Download folders of earlier runs are of no further use.
    self_update::clean_staging_at_start();
    // Detached: the process never waits for it; the state outlives it.
    std::thread(self_update::release_check_loop, state.config, std::ref(*state.self_updater), std::chrono::seconds(300))
        .detach();
  }
  auto code = host->run(state);
  if (!code) {
    return start_failed(*host, code.error());
  }
  return *code;
}

}  // namespace shell

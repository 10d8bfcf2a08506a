// The launcher's window on the stand-in WebView2 runtime: the window host and
// the setup step of the launcher's window mode, with the stand-in carried as
// the WebView2 loader instead of the launcher's own. Run with "--sentrix-local-test" (no managed copy, no lock, no release
// check, nothing saved). Start failures and exit codes are the window mode's.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/command_line.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "shell/app_state.hpp"
#include "shell/default_config.hpp"
#include "shell/window_win.hpp"

int main(int argc, char** argv) {
  platform::use_binary_standard_streams();
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  // This program carries the stand-in as its loader: it is written out and
  // loaded by its digest as the launcher's own loader is.
  auto host = shell::win::make_win32_window_host([] { return shell::win::load_webview2(); });
  if (auto ready = host->prepare(); !ready) {
    std::cerr << shell::start_failure_line(ready.error()) << '\n';
    return core::command_line::kExitStartFailed;
  }
  core::Config config = shell::default_config();
  // The local test mode's client folder is a build setting, a path of the
  // build machine; the window's folder dialog opens in it. A folder of this
  // run's own instead (the test sets LOCALAPPDATA).
  if (auto local = platform::local_data_dir()) config.local_test_client_dir = *local / "client";
  auto app = shell::setup_app(shell::StartOptions{std::move(config), args, nullptr, std::nullopt});
  if (!app) {
    std::cerr << shell::start_failure_line(app.error()) << '\n';
    return core::command_line::kExitStartFailed;
  }
  // As in the window mode: the state outlives the window's command threads.
  [[maybe_unused]] static shell::AppState* volatile kept_until_exit = nullptr;
  kept_until_exit = app->release();
  auto code = host->run(*kept_until_exit);
  if (!code) {
    std::cerr << shell::start_failure_line(code.error()) << '\n';
    return core::command_line::kExitStartFailed;
  }
  return *code;
}

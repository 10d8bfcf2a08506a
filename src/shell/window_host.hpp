#pragma once
// What the window mode needs from the desktop: the one window with its page,
// and a message box for start-up errors. The GTK host implements it; the
// window mode itself stays free of toolkit code.

#include <memory>
#include <string>

#include "shell/app_state.hpp"

namespace shell {

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // A modal message box (information icon, one OK button); returns when the
  // user closed it. Main thread only.
  virtual void show_message(const std::string& title, const std::string& text) = 0;
  // Checks, before the launcher's state is built, that the window can open
  // here (on Windows: the WebView2 loader and an installed runtime). An error
  // is the cause of a failed start, reported before any setting is read.
  // Main thread only.
  virtual core::Status prepare() { return {}; }
  // Opens the window on the embedded page, serves its launcher_command calls
  // through `app`, and runs the event loop until the window is closed. Gives
  // the exit code, or an error text when the window cannot be created. Main
  // thread only.
  virtual core::Result<int> run(AppState& app) = 0;
};

// The host of this build.
std::unique_ptr<WindowHost> make_window_host();

}  // namespace shell

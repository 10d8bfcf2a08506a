#pragma once
// Windows only: the Win32 window host on a WebView2 loader it is given. The
// launcher builds it on the loader it ships (make_window_host); a test
// program builds the same window on a stand-in runtime. Included by the
// window's own files and the Windows window tests only.

#include <functional>
#include <memory>

#include "core/result.hpp"
#include "shell/desktop_win.hpp"
#include "shell/window_host.hpp"

namespace shell::win {

// Loads the WebView2 loader and checks for a runtime it can use, or gives the
// cause of a failed start (what the player should do). Called once, by the
// host's prepare(), on the main thread.
using LoaderSource = std::function<core::Result<WebView2Loader>()>;

// The window host whose web view comes from the loader `source` gives. Makes
// the process DPI aware (before any window exists).
std::unique_ptr<WindowHost> make_win32_window_host(LoaderSource source);

}  // namespace shell::win

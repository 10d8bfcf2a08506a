#pragma once
// Windows only: the desktop pieces of the Win32 window host that can be used
// and tested without a web view: the WebView2 loader, the message box and the
// folder dialog. Included by *_win.cpp files and the
// Windows tests only.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace shell::win {

// The loader's file name.
inline constexpr const wchar_t* kWebView2LoaderName = L"WebView2Loader.dll";

// The WebView2 loader, loaded from one file, with a runtime it can use.
struct WebView2Loader {
  using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                     ICoreWebView2EnvironmentOptions* options,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
  CreateEnvironment create_environment = nullptr;
  // The runtime's version, as the loader reports it ("131.0.2903.70").
  std::string runtime_version;
  // Where it was loaded from.
  std::filesystem::path file;
};

// The loader this executable carries (embedded at build time with its
// SHA-256), written out by that digest to
// %LOCALAPPDATA%\Kestrova\WebView2Loader\<digest>\WebView2Loader.dll (a file
// already there is used only when its digest matches, else replaced) and
// loaded from there as load_webview2_file does. Nothing beside the executable
// is read or loaded. Fails with a cause that tells the player what to do.
core::Result<WebView2Loader> load_webview2();

// Loads the loader `file` (by its full path: no other file of that name is
// taken, and its own imports come from its folder or System32 only, never
// from the executable's folder) and asks it for an installed WebView2
// runtime. Fails with a cause that tells the player what to do: the loader
// cannot be loaded or is unusable (reinstall the launcher), or no runtime is
// installed (install it). The module stays loaded for the life of the process.
core::Result<WebView2Loader> load_webview2_file(const std::filesystem::path& file);

// The text of an HRESULT: the system's message and code for a Win32 error,
// else the code in hex.
std::string hresult_text(HRESULT result);

// A modal message box owned by `owner` (may be null): information icon, one
// OK button. Returns when it is closed. Any thread; the box runs its own loop.
void show_message_box(HWND owner, const std::string& title, const std::string& text);

// The system's folder dialog (folders only, file-system folders only), owned
// by `owner`, titled `title`, opening in `start` when given. The chosen folder,
// nullopt when cancelled, or an error text when the dialog cannot be shown.
// On a thread with a single-threaded COM apartment.
core::Result<std::optional<std::filesystem::path>> show_folder_dialog(
    HWND owner, const std::string& title, const std::optional<std::filesystem::path>& start);

}  // namespace shell::win

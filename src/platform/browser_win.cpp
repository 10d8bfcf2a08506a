// Windows: the shell's "open" verb for the default browser and Explorer.
#include "platform/browser.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/wide_win.hpp"

namespace platform {
namespace {

core::Status shell_open(const std::wstring& target) {
  // Some shell handlers are COM objects that want an apartment on this thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool ok = ::ShellExecuteExW(&info) != 0;
  const DWORD error = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!ok) return core::fail(os_error_text(static_cast<int>(error)));
  return {};
}

}  // namespace

core::Status open_in_browser(std::string_view url) {
  // Only web addresses: the shell would run a program or open a file named
  // by anything else.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return core::fail("not a web address: " + std::string(url));
  }
  return shell_open(win::wide_from_utf8(url));
}

core::Status open_in_file_manager(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return core::fail("not an absolute folder: " + core::utf8_from_path(folder));
  // The shell would run a program given here; only a folder is opened.
  if (!platform::is_directory(folder)) return core::fail("not a folder: " + core::utf8_from_path(folder));
  return shell_open(folder.native());
}

}  // namespace platform

// Windows: loading a WebView2 loader file, the message box and the folder
// dialog of the Win32 window host.
#include "shell/desktop_win.hpp"

#include <objbase.h>
#include <shobjidl.h>

#include <cstdio>

#include "platform/os_error.hpp"
#include "shell/com_ref_win.hpp"
#include "platform/wide_win.hpp"

namespace shell::win {
namespace {

using platform::win::utf8_from_wide;
using platform::win::wide_from_utf8;

using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);

// Where a player gets the runtime.
constexpr const char* kRuntimePage = "https://developer.microsoft.com/microsoft-edge/webview2/";

}  // namespace

std::string hresult_text(HRESULT result) {
  // 0x80070005 has the Win32 facility, so its low 16 bits, 5, go to the system's message lookup;
  // 0x80004005 has another facility and becomes "HRESULT 0x80004005".
  if (HRESULT_FACILITY(result) == FACILITY_WIN32) return platform::os_error_text(HRESULT_CODE(result));
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return std::string("HRESULT ") + code;
}

// The module handle is not kept in the result. Each failure after loading frees the module, while
// success leaves it loaded, because `create_environment` points into it.
core::Result<WebView2Loader> load_webview2_file(const std::filesystem::path& file) {
  const std::string shown = utf8_from_wide(file.native());
  // A full path, and the search of its imports limited to its own folder
  // (where nothing else is written) and System32.
  HMODULE module = ::LoadLibraryExW(platform::win::win32_path(file).c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    return core::fail("a WebView2 betöltője (" + shown + ") nem tölthető be: " + platform::last_os_error_text() +
                      ". Telepítsd újra a launchert.");
  }
  WebView2Loader loader;
  loader.file = file;
  loader.create_environment = reinterpret_cast<WebView2Loader::CreateEnvironment>(
      reinterpret_cast<void*>(::GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  auto get_version = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(::GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  // GetProcAddress gives null for an export the file lacks, so both pointers are checked before
  // either is called.
  if (loader.create_environment == nullptr || get_version == nullptr) {
    ::FreeLibrary(module);
    return core::fail("a WebView2 betöltője (" + shown + ") nem használható. Telepítsd újra a launchert.");
  }
  LPWSTR version = nullptr;
  // The null folder asks about the runtime installed on the system, not one shipped in a folder.
  // The version string comes back as COM task memory that this function must free.
  const HRESULT asked = get_version(nullptr, &version);
  if (FAILED(asked) || version == nullptr) {
    if (version != nullptr) ::CoTaskMemFree(version);
    ::FreeLibrary(module);
    std::string cause = "nincs telepítve a Microsoft Edge WebView2 futtatókörnyezet, amely az ablakot megjeleníti";
    // A call that succeeded but gave no version has no error code worth showing, so the code is
    // added only for a failure.
    if (FAILED(asked)) cause += " (" + hresult_text(asked) + ")";
    return core::fail(cause + ". Telepítsd a Microsofttól (" + kRuntimePage + "), majd indítsd újra a launchert.");
  }
  loader.runtime_version = utf8_from_wide(version);
  ::CoTaskMemFree(version);
  return loader;
}

// The wide strings are temporaries that live until MessageBoxW returns, which is when the box
// closes. Without an owner window to appear over, the box asks for the foreground itself.
void show_message_box(HWND owner, const std::string& title, const std::string& text) {
  ::MessageBoxW(owner, wide_from_utf8(text).c_str(), wide_from_utf8(title).c_str(),
                MB_OK | MB_ICONINFORMATION | (owner == nullptr ? MB_SETFOREGROUND : 0));
}

core::Result<std::optional<std::filesystem::path>> show_folder_dialog(
    HWND owner, const std::string& title, const std::optional<std::filesystem::path>& start) {
  // ComRef releases the dialog on every return path below.
  ComRef<IFileOpenDialog> dialog;
  HRESULT made = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                    reinterpret_cast<void**>(dialog.out()));
  if (FAILED(made)) return core::fail("the folder dialog cannot be created: " + hresult_text(made));
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // Added to the dialog's own defaults instead of replacing them. FOS_FORCEFILESYSTEM matters for
  // the end of this function, which needs a file-system path, and FOS_NOCHANGEDIR keeps browsing
  // from changing the process's current directory.
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
  dialog->SetTitle(wide_from_utf8(title).c_str());
  // Takes the error of is_directory, which would otherwise throw; a folder that cannot be examined
  // then counts as missing.
  std::error_code missing;
  // Only an existing absolute folder is handed to the shell: a stored folder
  // that no longer exists, or a path without a drive (a build setting of
  // another system), opens the dialog where it likes. Wine's shell crashes
  // on such a path.
  if (start && start->is_absolute() && std::filesystem::is_directory(*start, missing)) {
    ComRef<IShellItem> folder;
    if (SUCCEEDED(::SHCreateItemFromParsingName(start->c_str(), nullptr, IID_IShellItem,
                                                reinterpret_cast<void**>(folder.out())))) {
      // The start folder is only a convenience: if no shell item can be made for it, the dialog
      // still opens, without it.
      dialog->SetFolder(folder.get());
    }
  }
  const HRESULT shown = dialog->Show(owner);
  // Must come before the FAILED test: cancelling arrives as 0x800704C7 (Win32 error 1223), itself
  // a failure code, and would otherwise be reported as an error.
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::filesystem::path>();
  if (FAILED(shown)) return core::fail("the folder dialog failed: " + hresult_text(shown));
  ComRef<IShellItem> chosen;
  const HRESULT got = dialog->GetResult(chosen.out());
  if (FAILED(got)) return core::fail("the folder dialog gave no folder: " + hresult_text(got));
  PWSTR name = nullptr;
  const HRESULT named = chosen->GetDisplayName(SIGDN_FILESYSPATH, &name);
  if (FAILED(named) || name == nullptr) return core::fail("the chosen folder has no path: " + hresult_text(named));
  // The path copies the text, so the shell's buffer can be freed before returning.
  std::filesystem::path path(name);
  ::CoTaskMemFree(name);
  return std::optional<std::filesystem::path>(std::move(path));
}

}  // namespace shell::win

// Windows: the RoamingAppData known folder, LOCALAPPDATA, the temporary folder,
// GetModuleFileNameW and GetCurrentProcessId.
#include "platform/folders.hpp"

#include <windows.h>
#include <shlobj.h>

#include <string>

#include "core/utf8_path.hpp"
#include "platform/os_error.hpp"
#include "platform/random_name.hpp"
#include "platform/wide_win.hpp"

namespace platform {

core::Result<std::filesystem::path> roaming_config_dir() {
  PWSTR text = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &text);
  if (FAILED(hr)) {
    if (text != nullptr) ::CoTaskMemFree(text);
    return core::fail(os_error_text(static_cast<int>(hr)));
  }
  std::filesystem::path dir(text);
  ::CoTaskMemFree(text);
  return dir;
}

core::Result<std::filesystem::path> local_data_dir() {
  std::wstring value(512, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return core::fail("LOCALAPPDATA is not set.");
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);
  }
  std::filesystem::path dir(value);
  // A relative value would depend on the working folder.
  if (!dir.is_absolute()) return core::fail("LOCALAPPDATA is not an absolute folder.");
  return dir;
}

core::Result<std::filesystem::path> runtime_dir() {
  // Locks are named kernel objects here; the temporary folder is the
  // per-user place for anything else of the kind.
  std::wstring buffer(MAX_PATH + 1, L'\0');
  const DWORD n = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (n == 0 || n > buffer.size()) return core::fail(last_os_error_text());
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

core::Result<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return core::fail(last_os_error_text());
    if (n < buffer.size()) {
      buffer.resize(n);
      return win::strip_verbatim_prefix(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

core::Result<std::filesystem::path> make_private_temp_folder(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  if (ec) return core::fail(os_error_text(ec.value()));
  // Collisions of six random characters are rare; the bound only ends a
  // folder that keeps failing for another reason.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path folder = root / core::path_from_utf8(std::string(prefix) + random_name_part());
    // CreateDirectoryW fails on any existing entry: the folder is ours alone.
    if (::CreateDirectoryW(win::win32_path(folder).c_str(), nullptr)) return folder;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return core::fail(last_os_error_text());
  }
  return core::fail(os_error_text(ERROR_ALREADY_EXISTS));
}

}  // namespace platform

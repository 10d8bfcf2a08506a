// Windows: volume serial numbers and RemoveDirectoryW.
#include "platform/volumes.hpp"

#include <windows.h>

#include "platform/os_error.hpp"
#include "platform/wide_win.hpp"

namespace platform {
namespace {

core::Result<DWORD> volume_serial(const std::filesystem::path& path) {
  // FILE_READ_ATTRIBUTES with full sharing lets the open succeed beside other users of the file,
  // and FILE_FLAG_BACKUP_SEMANTICS is needed because CreateFileW opens a folder only with it.
  HANDLE h = ::CreateFileW(win::win32_path(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::fail(last_os_error_text());
  BY_HANDLE_FILE_INFORMATION data{};
  const bool ok = ::GetFileInformationByHandle(h, &data) != 0;
  // Saved before CloseHandle, which may overwrite the thread's last error; the value is used only
  // when the query failed.
  const DWORD error = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return core::fail(os_error_text(static_cast<int>(error)));
  return data.dwVolumeSerialNumber;
}

}  // namespace

core::Result<bool> same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
  ASSIGN_OR_RETURN(DWORD first, volume_serial(a));
  ASSIGN_OR_RETURN(DWORD second, volume_serial(b));
  return first == second;
}

core::Result<bool> remove_empty_folder(const std::filesystem::path& path) {
  // A name cut at the NUL could be another, existing folder, so this returns before
  // RemoveDirectoryW can delete it.
  if (win::has_nul(path)) return false;
  if (::RemoveDirectoryW(win::win32_path(path).c_str())) return true;
  const DWORD error = ::GetLastError();
  // A folder with entries or one already gone is an ordinary false; anything else, such as denied
  // access, becomes an error.
  if (error == ERROR_DIR_NOT_EMPTY || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  return core::fail(os_error_text(static_cast<int>(error)));
}

}  // namespace platform

// Windows: Win32 error codes (GetLastError, WSAGetLastError) and FormatMessageW.
#include "platform/os_error.hpp"

#include <windows.h>

#include "platform/wide_win.hpp"

namespace platform {

std::string os_error_text(int error_number) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error_number), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer),
      0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's messages end with ".\r\n"; the line break is not ours to show.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  if (text.empty()) text = L"Unknown error";
  return win::utf8_from_wide(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string last_os_error_text() { return os_error_text(static_cast<int>(::GetLastError())); }

}  // namespace platform

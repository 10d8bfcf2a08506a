// Windows: a named mutex under "Local\" (one logon session), waited for with
// WaitForSingleObject.
#include "platform/named_lock.hpp"

#include <windows.h>

#include <utility>

#include "platform/os_error.hpp"
#include "platform/wide_win.hpp"

namespace platform {
namespace {

// "Kestrova.H5.LaunchAndUpdate.v1" and "Local\Kestrova.H5.LaunchAndUpdate.v1"
// name the same mutex; a backslash is no part of a mutex's own name.
std::wstring mutex_name(std::string_view name) {
  constexpr std::string_view kLocal = "Local\\";
  if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
  std::wstring out = win::wide_from_utf8(name);
  for (wchar_t& c : out) {
    if (c == L'\\' || c == L'\0') c = L'_';
  }
  return L"Local\\" + out;
}

void release(NativeHandle handle) {
  if (handle == kNoHandle) return;
  // Only the owning thread can release a mutex; from another thread this
  // fails and the system frees it when that thread ends (as abandoned,
  // which the next holder takes as free).
  ::ReleaseMutex(static_cast<HANDLE>(handle));
  ::CloseHandle(static_cast<HANDLE>(handle));
}

}  // namespace

core::Result<std::optional<NamedLock>> NamedLock::acquire(std::string_view name, std::chrono::milliseconds wait) {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name(name).c_str());
  if (mutex == nullptr) return core::fail(last_os_error_text());
  const DWORD limit = wait.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(wait.count(), INFINITE - 1));
  switch (::WaitForSingleObject(mutex, limit)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without releasing it: free
      return std::optional<NamedLock>(NamedLock(mutex));
    case WAIT_TIMEOUT:
      ::CloseHandle(mutex);
      return std::optional<NamedLock>();
    default: {
      std::string text = last_os_error_text();
      ::CloseHandle(mutex);
      return core::fail(text);
    }
  }
}

NamedLock::NamedLock(NamedLock&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    release(handle_);
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

NamedLock::~NamedLock() { release(handle_); }

}  // namespace platform

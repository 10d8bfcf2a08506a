// Windows: the temporary folder, the read-only attribute, the process
// environment in UTF-16, TerminateProcess, Winsock.
#include "support/test_os.hpp"

#include <winsock2.h>
#include <windows.h>

#include <random>

#include "core/utf8_path.hpp"
#include "platform/os_error.hpp"

namespace kestrova_test {

namespace fs = std::filesystem;

namespace {

std::wstring wide(const std::string& text) { return core::path_from_utf8(text).native(); }

std::string last_error_text() { return platform::os_error_text(static_cast<int>(::GetLastError())); }

}  // namespace

core::Result<fs::path> make_temp_folder(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return core::fail("no temporary folder: " + ec.message());
  std::random_device seed;
  std::mt19937_64 random(seed() ^ (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32));
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    const fs::path candidate = base / core::path_from_utf8(name);
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return core::fail("CreateDirectoryW: " + last_error_text());
  }
  return core::fail(std::string("no free temporary folder name"));
}

std::string set_immutable(const fs::path& path, bool on) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error_text();
  const DWORD wanted = on ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~FILE_ATTRIBUTE_READONLY);
  if (wanted != attributes && !::SetFileAttributesW(path.c_str(), wanted)) return last_error_text();
  return {};
}

std::string set_read_only(const fs::path& path, bool on) { return set_immutable(path, on); }

std::intptr_t hold_file(const fs::path& path, std::string& error) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) error = last_error_text();
  return reinterpret_cast<std::intptr_t>(h);
}

void release_held_file(const fs::path&, std::intptr_t token) {
  HANDLE h = reinterpret_cast<HANDLE>(token);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

void make_removable(const fs::path& path, bool) { set_immutable(path, false); }

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  // _wputenv_s keeps the C runtime's copy and the process's block in step;
  // an empty value removes the variable.
  ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring key = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return core::utf8_from_path(fs::path(value));
    }
    value.resize(n);
  }
}

bool exists_no_follow(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

core::Status create_link(const fs::path& target, const fs::path& link, bool folder) {
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return core::fail("CreateSymbolicLinkW: " + last_error_text());
  return {};
}

void kill_process(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

void shut_down_socket(std::intptr_t socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

core::Status set_modified_ns(const fs::path& path, std::int64_t ns) {
  // FILETIME counts 100 ns steps since 1601-01-01.
  constexpr std::int64_t kSteps1601To1970 = 116444736000000000LL;
  std::int64_t steps = ns / 100;
  if (ns % 100 < 0) --steps;
  const auto value = static_cast<std::uint64_t>(steps + kSteps1601To1970);
  const FILETIME written{static_cast<DWORD>(value & 0xffffffffu), static_cast<DWORD>(value >> 32)};
  HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return core::fail("CreateFileW: " + last_error_text());
  const BOOL set = ::SetFileTime(file, nullptr, nullptr, &written);
  const std::string error = set ? std::string() : last_error_text();
  ::CloseHandle(file);
  if (!set) return core::fail("SetFileTime: " + error);
  return {};
}

core::Result<std::uint64_t> file_identity(const fs::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return core::fail("CreateFileW: " + last_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL got = ::GetFileInformationByHandle(file, &info);
  const std::string error = got ? std::string() : last_error_text();
  ::CloseHandle(file);
  if (!got) return core::fail("GetFileInformationByHandle: " + error);
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

std::string mount_small_file_system(const fs::path&, std::uint64_t, bool) {
  return "Windows mounts no small volume for a test";
}

void unmount_small_file_system(const fs::path&) {}

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kestrova_test

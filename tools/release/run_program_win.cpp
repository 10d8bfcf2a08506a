// Windows: PATH split at ';' (".exe" added), CreateProcessW with the output
// file as standard output and error, only those handles inherited.
#include <windows.h>

#include <cwchar>

#include "core/utf8_path.hpp"
#include "platform/os_error.hpp"
#include "platform/wide_win.hpp"
#include "run_program.hpp"

namespace release_tool {

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const DWORD needed = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring path(needed, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), needed));
  const std::filesystem::path file = core::path_from_utf8(std::string(name) + ".exe");
  std::wstring_view rest = path;
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(L';');
    std::wstring folder(rest.substr(0, semicolon));
    rest = semicolon == std::wstring_view::npos ? std::wstring_view() : rest.substr(semicolon + 1);
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
      folder = folder.substr(1, folder.size() - 2);
    // Only absolute folders: a relative entry would find a program planted
    // in whatever folder the tool runs in.
    const std::filesystem::path candidate = std::filesystem::path(folder) / file;
    if (folder.empty() || !candidate.is_absolute()) continue;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

core::Result<int> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const std::filesystem::path& output) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    return core::fail("cannot create " + core::utf8_from_path(output) + ": " + platform::last_os_error_text());
  }
  HANDLE null_device =
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  if (null_device == INVALID_HANDLE_VALUE) {
    ::CloseHandle(out);
    return core::fail(platform::last_os_error_text());
  }
  std::wstring command_line = platform::win::quoted_argument(program.native());
  for (const std::string& argument : arguments) command_line += L" " + platform::win::quoted_argument(core::path_from_utf8(argument).native());

  HANDLE inherited[2] = {null_device, out};
  SIZE_T attribute_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<std::uint8_t> attribute_buffer(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  const bool have_list = ::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) &&
                         ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                     sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = out;
  if (have_list) startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  const BOOL started =
      have_list && ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                    CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                    nullptr, nullptr, &startup.StartupInfo, &process);
  const std::string error = started ? std::string() : platform::last_os_error_text();
  if (have_list) ::DeleteProcThreadAttributeList(attributes);
  ::CloseHandle(null_device);
  ::CloseHandle(out);
  if (!started) return core::fail(error);
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL read = ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  if (!read) return core::fail(platform::last_os_error_text());
  return static_cast<int>(code);
}

}  // namespace release_tool

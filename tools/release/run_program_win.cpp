// Windows: PATH split at ';' (".exe" added), CreateProcessW with the output
// file as standard output and error, only those handles inherited.
#include <windows.h>

#include <cwchar>

#include "core/utf8_path.hpp"
#include "platform/os_error.hpp"
#include "platform/process_start_win.hpp"
#include "platform/wide_win.hpp"
#include "run_program.hpp"

namespace release_tool {

// Looks a program up in the PATH folders and runs a program to its end with its output written to
// a new file. find_on_path takes the entries in order and returns the first regular file that
// matches, or nothing when PATH is unset or no entry fits. run_to_end blocks without a time limit
// until the process exits, then returns its exit code.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const DWORD needed = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring path(needed, L'\0');
  // The first call counts the terminating null and the second does not, so this resize drops it.
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), needed));
  const std::filesystem::path file = core::path_from_utf8(std::string(name) + ".exe");
  std::wstring_view rest = path;
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(L';');
    std::wstring folder(rest.substr(0, semicolon));
    rest = semicolon == std::wstring_view::npos ? std::wstring_view() : rest.substr(semicolon + 1);
    // An entry may be quoted: "C:\Tools" with its quotes has 10 characters and keeps the inner 8.
    // The size check keeps a lone quote, both front and back, from making size - 2 wrap.
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
      folder = folder.substr(1, folder.size() - 2);
    // Only absolute folders: a relative entry would find a program planted
    // in whatever folder the tool runs in.
    const std::filesystem::path candidate = std::filesystem::path(folder) / file;
    if (folder.empty() || !candidate.is_absolute()) continue;
    // With an error code, a folder that cannot be examined counts as no match instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// A nonzero exit code is still a successful result; an error means the run could not be set up or
// its code not read.
core::Result<int> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const std::filesystem::path& output) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // CREATE_NEW makes an existing output file an error, so earlier output is never overwritten.
  HANDLE out = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    return core::fail("cannot create " + core::utf8_from_path(output) + ": " + platform::last_os_error_text());
  }
  // Standard input is NUL, so a program that reads it gets end of file at once instead of waiting.
  HANDLE null_device =
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  if (null_device == INVALID_HANDLE_VALUE) {
    ::CloseHandle(out);
    return core::fail(platform::last_os_error_text());
  }
  std::wstring command_line = platform::win::quoted_argument(program.native());
  for (const std::string& argument : arguments) {
    command_line += L" " + platform::win::quoted_argument(core::path_from_utf8(argument).native());
  }

  PROCESS_INFORMATION process{};
  const DWORD start_error = platform::win::create_process_with_handles(
      program.native(), command_line, {null_device, out, out}, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
      nullptr, nullptr, process);
  const bool started = start_error == 0;
  const std::string error = started ? std::string() : platform::os_error_text(static_cast<int>(start_error));
  ::CloseHandle(null_device);
  ::CloseHandle(out);
  if (!started) return core::fail(error);
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL read = ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  if (!read) return core::fail(platform::last_os_error_text());
  // Exit codes are unsigned on Windows: 0xFFFFFFFF comes back as -1.
  return static_cast<int>(code);
}

}  // namespace release_tool

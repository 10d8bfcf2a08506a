// Windows: Toolhelp snapshots, process image paths and creation times,
// ShellExecuteExW "open" for detached starts (CreateProcessW without a console
// window for console programs), CreateProcessW for children.
#include "platform/process.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <thread>
#include <utility>

#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process_start_win.hpp"
#include "platform/wide_win.hpp"

namespace platform {
namespace {

// Lists, identifies, starts, watches and ends Windows processes, and handles this process's own
// arguments, streams and exit. Both ways of starting a program join their UTF-8 arguments into one
// wide command line with the same quoting. A detached start closes its process handle and gives
// back only the id, while a child start hands the handle to a ChildProcess. The wait methods work
// on that handle, which keeps the id from being reused, and store the exit code once seen, so
// later calls need no system call.
HANDLE to_handle(NativeHandle h) { return static_cast<HANDLE>(h); }

// One argument as the C runtime's command-line parser reads it back: quoted
// when it holds a blank or is empty, with the backslashes before a quote
// doubled. An argument that already holds a quote is taken as the caller
// wrote it: the client's `-kvaSentrixContext="<path>"` must reach the client
// exactly so, as one piece of its command line.
std::wstring command_line_argument(const std::string& argument) {
  const std::wstring text = win::wide_from_utf8(argument);
  if (text.find(L'"') != std::wstring::npos) return text;
  if (!text.empty() && text.find_first_of(L" \t\n\v") == std::wstring::npos) return text;
  return win::quoted_argument(text);
}

// Joins the arguments with single blanks. Testing `out` for emptiness is enough to find the first
// one, since even an empty argument adds two quote characters. No arguments give an empty string.
std::wstring parameters_of(const std::vector<std::string>& arguments) {
  std::wstring out;
  for (const auto& argument : arguments) {
    if (!out.empty()) out += L' ';
    out += command_line_argument(argument);
  }
  return out;
}

std::uint64_t file_time_value(const FILETIME& t) {
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High 1 and
  // low 2 give 4294967298.
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Holds COM initialised on the current thread for a scope, as shell extensions run by
// ShellExecuteExW may need it. Not copyable, so that each initialisation is undone once.
class ComApartment {
 public:
  ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    // S_FALSE (already initialised) counts as success and must be balanced too. A failure, such as
    // a thread already in another apartment model, must not be.
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }

 private:
  HRESULT result_;
};

// Starts `executable` through CreateProcessW with its standard streams on the
// null device (or on ours when `inherit_output`), only those handles
// inherited, in its own process group. A console program gets no console
// window where we have no console to share (the launcher is a GUI program):
// CREATE_NO_WINDOW, which Windows ignores for GUI programs.
core::Result<PROCESS_INFORMATION> create_process(const std::filesystem::path& executable,
                                                 const std::vector<std::string>& arguments,
                                                 const std::filesystem::path& working_dir, bool inherit_output) {
  std::wstring command_line = command_line_argument(core::utf8_from_path(executable));
  if (!arguments.empty()) command_line += L" " + parameters_of(arguments);

  // Only the three standard handles are inherited, never our files or locks.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_device = nullptr;
  HANDLE std_handles[3] = {};
  if (inherit_output) {
    std_handles[0] = ::GetStdHandle(STD_INPUT_HANDLE);
    std_handles[1] = ::GetStdHandle(STD_OUTPUT_HANDLE);
    std_handles[2] = ::GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : std_handles) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  } else {
    null_device = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, 0, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) return core::fail(last_os_error_text());
    std_handles[0] = std_handles[1] = std_handles[2] = null_device;
  }
  PROCESS_INFORMATION process{};
  const std::wstring application = executable.native();
  const std::wstring directory = working_dir.native();
  const DWORD no_window = ::GetConsoleWindow() == nullptr ? CREATE_NO_WINDOW : 0;
  const DWORD error = win::create_process_with_handles(
      application, command_line, {std_handles[0], std_handles[1], std_handles[2]},
      CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | no_window, nullptr,
      directory.empty() ? nullptr : directory.c_str(), process);
  const bool started = error == 0;
  if (null_device != nullptr) ::CloseHandle(null_device);
  if (!started) return core::fail(os_error_text(static_cast<int>(error)));
  return process;
}

// Whether `executable` is a PE file for the console subsystem (the subsystem
// field of its optional header, at the same offset in PE32 and PE32+).
// Anything unreadable counts as no console program: the shell starts it.
bool is_console_program(const std::filesystem::path& executable) {
  auto head = read_file_head(executable, 4096);
  if (!head || head->size() < 64 || head->compare(0, 2, "MZ") != 0) return false;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*head)[i])); };
  const std::size_t pe = byte(60) | (byte(61) << 8) | (byte(62) << 16) | (byte(63) << 24);
  constexpr std::size_t kSubsystem = 4 + 20 + 68;  // signature, file header, optional header up to the field
  if (pe > head->size() || head->size() - pe < kSubsystem + 2 || head->compare(pe, 4, std::string("PE\0\0", 4)) != 0) {
    return false;
  }
  return (byte(pe + kSubsystem) | (byte(pe + kSubsystem + 1) << 8)) == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

}  // namespace

std::optional<ProcessIdentity> query_process_identity(std::uint32_t pid) {
  // SYNCHRONIZE is needed for the wait below, the query right for the path and times.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  std::optional<ProcessIdentity> identity;
  // A process that has ended no longer runs, although its id stays taken
  // while someone holds a handle to it.
  if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
    std::wstring image(32768, L'\0');
    // In: the buffer's capacity in characters. Out: the path's length without the terminator, to
    // which the buffer is then cut.
    DWORD size = static_cast<DWORD>(image.size());
    FILETIME created{}, exited{}, kernel{}, user{};
    if (::QueryFullProcessImageNameW(process, 0, image.data(), &size) &&
        ::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
      image.resize(size);
      identity = ProcessIdentity{win::utf8_from_wide(image), file_time_value(created)};
    }
  }
  ::CloseHandle(process);
  return identity;
}

core::Result<std::vector<ProcessEntry>> process_snapshot() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return core::fail(last_os_error_text());
  std::vector<ProcessEntry> entries;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == 0) continue;  // the idle process
    entries.push_back({entry.th32ProcessID, win::utf8_from_wide(entry.szExeFile)});
  }
  // Taken before CloseHandle, which may overwrite it. ERROR_NO_MORE_FILES is the normal end of the
  // walk; another error fails the call only when nothing was collected.
  const DWORD error = ::GetLastError();
  ::CloseHandle(snapshot);
  if (error != ERROR_NO_MORE_FILES && entries.empty()) return core::fail(os_error_text(static_cast<int>(error)));
  return entries;
}

core::Result<std::uint32_t> start_detached(const std::filesystem::path& executable,
                                           const std::vector<std::string>& arguments,
                                           const std::filesystem::path& working_dir) {
  // A console program (a presence companion may be one) started through the
  // shell would open a console window of its own beside the launcher.
  if (is_console_program(executable)) {
    ASSIGN_OR_RETURN(PROCESS_INFORMATION process, create_process(executable, arguments, working_dir, false));
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<std::uint32_t>(process.dwProcessId);
  }
  // Through the shell with the "open" verb, as Explorer starts a program: it
  // is not our child in any way that matters and outlives us.
  ComApartment com;
  const std::wstring file = executable.native();
  const std::wstring parameters = parameters_of(arguments);
  const std::wstring directory = working_dir.native();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return core::fail(last_os_error_text());
  if (info.hProcess == nullptr) return core::fail("The new process did not report its id.");
  const DWORD pid = ::GetProcessId(info.hProcess);
  ::CloseHandle(info.hProcess);
  if (pid == 0) return core::fail("The new process did not report its id.");
  return static_cast<std::uint32_t>(pid);
}

core::Status ensure_executable(const std::filesystem::path&) {
  // Windows files carry no execute bit.
  return {};
}

bool process_exists(std::uint32_t pid) {
  if (pid == 0) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // another user's
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

core::Result<ChildProcess> ChildProcess::start(const std::filesystem::path& executable,
                                               const std::vector<std::string>& arguments, bool inherit_output) {
  ASSIGN_OR_RETURN(PROCESS_INFORMATION process, create_process(executable, arguments, {}, inherit_output));
  ::CloseHandle(process.hThread);
  return ChildProcess(static_cast<std::uint32_t>(process.dwProcessId), process.hProcess);
}

// The source is left without a handle, so its destructor closes nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      handle_(std::exchange(other.handle_, kNoHandle)),
      exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // Without this check a self-assignment would close the handle and then keep using it.
  if (this != &other) {
    if (handle_ != kNoHandle) ::CloseHandle(to_handle(handle_));
    pid_ = std::exchange(other.pid_, 0);
    handle_ = std::exchange(other.handle_, kNoHandle);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

// Closing the handle does not end the process; it merely stops our watching it.
ChildProcess::~ChildProcess() {
  if (handle_ != kNoHandle) ::CloseHandle(to_handle(handle_));
}

core::Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  // The wait decides whether it has ended, not the exit code: a running process reports 259, which
  // a program may also return itself.
  const DWORD waited = ::WaitForSingleObject(to_handle(handle_), 0);
  if (waited == WAIT_TIMEOUT) return std::optional<int>();
  if (waited != WAIT_OBJECT_0) return core::fail(last_os_error_text());
  DWORD code = 0;
  if (!::GetExitCodeProcess(to_handle(handle_), &code)) return core::fail(last_os_error_text());
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

core::Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (::WaitForSingleObject(to_handle(handle_), INFINITE) != WAIT_OBJECT_0) return core::fail(last_os_error_text());
  // An ended process stays signalled, so this returns at once, and it stores the code for later
  // calls.
  ASSIGN_OR_RETURN(std::optional<int> code, try_wait());
  if (!code) return core::fail("The process has not ended.");
  return *code;
}

core::Status ChildProcess::kill_and_wait() {
  ASSIGN_OR_RETURN(std::optional<int> ended, try_wait());
  if (ended) return {};
  // A process that ended meanwhile refuses the termination; the wait tells.
  ::TerminateProcess(to_handle(handle_), 1);
  // Termination is only requested above; the process is gone once this wait returns. Its exit code
  // is then 1, unless it ended by itself first.
  RETURN_IF_ERROR(wait());
  return {};
}

void exit_process(int code) {
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::ExitProcess(static_cast<UINT>(code));
}

std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  // The words come in one block, freed by a single LocalFree.
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return out;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < count; ++i) out.push_back(win::utf8_from_wide(words[i]));
  ::LocalFree(words);
  return out;
}

void use_binary_standard_streams() {
  for (FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
}

bool standard_error_is_connected() {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return false;
  switch (::GetFileType(error)) {
    case FILE_TYPE_PIPE:
    case FILE_TYPE_DISK:
      return true;
    case FILE_TYPE_CHAR: {
      // A console is read by a person; the null device by nobody.
      DWORD mode = 0;
      return ::GetConsoleMode(error, &mode) != 0;
    }
    default:
      return false;
  }
}

unsigned usable_processors() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    // A process in one processor group (up to 64 processors, as every
    // process starts) sees its own group's mask.
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform

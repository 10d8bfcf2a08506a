// kestrova-fake-client for Windows: the same stand-in as main.cpp (one line
//   {"pid": <number>, "cwd": "<working folder>", "args": ["<argument>", ...]}
// appended to `fake-client-runs.jsonl` beside the executable, then alive until
// `fake-client-exit` appears beside it, Ctrl-C or an hour), with the Windows
// calls: GetModuleFileNameW, the wide command line, FILE_APPEND_DATA.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

volatile LONG g_stop_requested = 0;

BOOL WINAPI request_stop(DWORD) {
  ::InterlockedExchange(&g_stop_requested, 1);
  return TRUE;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// A JSON string literal; UTF-8 passes through so names stay readable.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::wstring own_folder() {
  wchar_t buf[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  if (n == 0 || n >= 32768) return {};
  std::wstring path(buf, n);
  return path.substr(0, path.find_last_of(L"\\/"));
}

std::string working_folder() {
  wchar_t buf[32768];
  const DWORD n = ::GetCurrentDirectoryW(32768, buf);
  return n > 0 && n < 32768 ? utf8(std::wstring_view(buf, n)) : std::string();
}

bool append_line(const std::wstring& file, const std::string& line) {
  // Append access only: lines of clients started together never mix.
  HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                  written == line.size();
  return ::CloseHandle(h) && ok;
}

}  // namespace

int main() {
  ::SetConsoleCtrlHandler(request_stop, TRUE);
  const std::wstring folder = own_folder();
  if (folder.empty()) {
    std::fprintf(stderr, "kestrova-fake-client: cannot read its own path\n");
    return 1;
  }
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string line = "{\"pid\": " + std::to_string(::GetCurrentProcessId()) + ", \"cwd\": " +
                     json_string(working_folder()) + ", \"args\": [";
  for (int i = 1; argv != nullptr && i < argc; ++i) line += (i > 1 ? ", " : "") + json_string(utf8(argv[i]));
  line += "]}\n";
  if (argv != nullptr) ::LocalFree(argv);
  if (!append_line(folder + L"\\fake-client-runs.jsonl", line)) {
    std::fprintf(stderr, "kestrova-fake-client: cannot write fake-client-runs.jsonl\n");
    return 1;
  }
  const std::wstring exit_file = folder + L"\\fake-client-exit";
  constexpr int kPollsPerHour = 36000;  // 100 ms each
  for (int i = 0; i < kPollsPerHour && g_stop_requested == 0; ++i) {
    if (::GetFileAttributesW(exit_file.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    ::Sleep(100);
  }
  return 0;
}

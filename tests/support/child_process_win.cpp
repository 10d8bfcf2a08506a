// Windows: CreateProcessW with three pipes (only they are inherited), a
// thread each for standard input and standard error while standard output is
// read here, then the exit code.
#include "support/child_process.hpp"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <thread>

#include "core/utf8_path.hpp"
#include "platform/os_error.hpp"
#include "platform/process_start_win.hpp"
#include "platform/wide_win.hpp"

namespace kestrova_test {

namespace {

std::wstring wide(const std::string& text) { return core::path_from_utf8(text).native(); }

std::string error_text(DWORD error) { return platform::os_error_text(static_cast<int>(error)); }

// One argument as the C runtime's parser reads it back: quoted when it is
// empty or holds a blank or a quote.
std::wstring quoted(const std::wstring& text) {
  if (!text.empty() && text.find_first_of(L" \t\n\v\"") == std::wstring::npos) return text;
  return platform::win::quoted_argument(text);
}

std::wstring upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// This process's environment with `changes` applied, as the block
// CreateProcessW takes: sorted by name, names compared without case.
std::wstring child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> changed;
  for (const auto& [name, value] : changes) changed.push_back(upper(wide(name)));
  if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      std::wstring entry = e;
      // "=C:=C:\x" entries (a drive's current folder) start with their '='.
      const std::wstring name = upper(entry.substr(0, entry.find(L'=', 1)));
      if (std::find(changed.begin(), changed.end(), name) == changed.end()) entries.push_back(std::move(entry));
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(wide(name) + L"=" + wide(*value));
  }
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return upper(a.substr(0, a.find(L'=', 1))) < upper(b.substr(0, b.find(L'=', 1)));
  });
  std::wstring out;
  for (const auto& entry : entries) {
    out += entry;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

void read_all(HANDLE from, std::string& into) {
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
}

}  // namespace

ChildResult run_child(const std::string& program, const ChildOptions& options) {
  ChildResult result;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err_read = nullptr,
         err_write = nullptr;
  auto close_all = [&] {
    for (HANDLE* h : {&in_read, &in_write, &out_read, &out_write, &err_read, &err_write}) {
      if (*h != nullptr) ::CloseHandle(*h);
      *h = nullptr;
    }
  };
  if (!::CreatePipe(&in_read, &in_write, &inheritable, 0) || !::CreatePipe(&out_read, &out_write, &inheritable, 0) ||
      !::CreatePipe(&err_read, &err_write, &inheritable, 0)) {
    result.spawn_error = "CreatePipe: " + error_text(::GetLastError());
    close_all();
    return result;
  }
  // Our ends stay ours.
  for (HANDLE h : {in_write, out_read, err_read}) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);

  std::wstring command_line = quoted(wide(program));
  for (const auto& arg : options.args) command_line += L" " + quoted(wide(arg));
  std::wstring environment = child_environment(options.env);

  PROCESS_INFORMATION process{};
  const std::wstring application = wide(program);
  BOOL started = FALSE;
  DWORD start_error = 0;
  // Wine 8 now and then refuses to start a program whose file another
  // process reads at that moment ("Internal error", 1359); Windows does not.
  // A few tries ride that out.
  for (int attempt = 0; attempt < 5; ++attempt) {
    start_error = platform::win::create_process_with_handles(application, command_line, {in_read, out_write, err_write},
                                                             CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                                             environment.data(), nullptr, process);
    started = start_error == 0;
    if (started || start_error != ERROR_INTERNAL_ERROR) break;
    ::Sleep(100);
  }
  // The child's ends belong to the child now: our copies would keep the
  // pipes open after it ends.
  for (HANDLE* h : {&in_read, &out_write, &err_write}) {
    ::CloseHandle(*h);
    *h = nullptr;
  }
  if (!started) {
    result.spawn_error = "CreateProcessW " + program + ": " + error_text(start_error);
    close_all();
    return result;
  }
  ::CloseHandle(process.hThread);

  std::thread writer([&] {
    std::size_t written = 0;
    while (written < options.input.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(options.input.size() - written, 1 << 16));
      if (!::WriteFile(in_write, options.input.data() + written, chunk, &n, nullptr)) break;  // the child has gone
      written += n;
    }
    ::CloseHandle(in_write);
    in_write = nullptr;
  });
  std::thread error_reader([&] { read_all(err_read, result.err); });
  read_all(out_read, result.out);
  error_reader.join();
  writer.join();
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (::GetExitCodeProcess(process.hProcess, &code)) result.exit_code = static_cast<int>(code);
  ::CloseHandle(process.hProcess);
  close_all();
  return result;
}

}  // namespace kestrova_test

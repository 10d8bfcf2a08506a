#pragma once
// Windows only: a new process whose standard handles are the only handles it
// inherits. Included by *_win.cpp files (the OS layer, the release tool's
// runner, the tests' child processes).

#include <windows.h>

#include <string>

namespace platform::win {

struct StandardHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

// CreateProcessW of `application` with `command_line` (which the call may
// change), `flags`, `environment` (null: this process's) and `directory`
// (null: this process's). The standard handles are the child's and, through
// a handle list, the only handles it inherits (each must be inheritable);
// null or invalid ones are left out; when no handle list can be made, no
// process is started. Gives 0 and the new process, or the system's error code.
DWORD create_process_with_handles(const std::wstring& application, std::wstring& command_line,
                                  const StandardHandles& handles, DWORD flags, void* environment,
                                  const wchar_t* directory, PROCESS_INFORMATION& process);

}  // namespace platform::win

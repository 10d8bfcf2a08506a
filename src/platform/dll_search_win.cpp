// Windows: the default DLL directories and the hook of the delay-load helper.
#include "platform/dll_search.hpp"

#include <windows.h>
#include <delayimp.h>

namespace {

// Called by the delay-load helper of mingw-w64 (__delayLoadHelper2) before it
// loads a DLL whose first function is called; a module returned here is used
// instead of its own LoadLibraryA(name), which would search the executable's
// folder first unless restrict_dll_search ran. The launcher delay-loads only
// system DLLs (cmake/WindowsExecutable.cmake), so System32 is the one place to
// look. Returning null lets the helper try itself and raise its own error.
FARPROC WINAPI load_from_system32(unsigned note, PDelayLoadInfo info) {
  if (note != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  return reinterpret_cast<FARPROC>(::LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

// The helper reads this hook by name; defined here, it replaces the empty one
// of the runtime library, and is in place before any constructor runs.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = load_from_system32;
}

namespace platform {

void restrict_dll_search() {
  // Windows 8 and later (and 7 with KB2533623) have it; a launcher that cannot
  // set it still loads its delay-loaded DLLs from System32 through the hook.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace platform

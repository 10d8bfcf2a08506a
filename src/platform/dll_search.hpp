#pragma once
// Where the process looks for the libraries it loads by name.

namespace platform {

// Limits every later load of a library by name to the system's own folder:
// on Windows the search no longer starts in the executable's folder (where a
// downloaded launcher may lie beside anything else that was downloaded), nor
// in the current folder or PATH. The launcher's delay-loaded system DLLs are
// loaded from System32 alone even before this runs. A no-op on POSIX, whose
// loader never searches the program's folder. Call first thing in main.
void restrict_dll_search();

}  // namespace platform

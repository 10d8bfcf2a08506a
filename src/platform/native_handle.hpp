#pragma once
// The system's own handle of an open object (a file, a folder, a lock, a
// process), kept inside the OS layer's types: a descriptor on POSIX, a HANDLE
// on Windows. Only the OS layer's own files look inside; callers hold the
// RAII types of the facility headers.

namespace platform {

#if defined(_WIN32)
using NativeHandle = void*;                      // HANDLE
inline constexpr NativeHandle kNoHandle = nullptr;  // INVALID_HANDLE_VALUE is turned into this
#else
using NativeHandle = int;  // a file descriptor
inline constexpr NativeHandle kNoHandle = -1;
#endif

}  // namespace platform

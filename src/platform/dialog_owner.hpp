#pragma once
// The window that owns the prompts the system shows for us (on Windows the
// approval prompt of an installer started elevated): the launcher's main
// window while it is open, none in the head-less modes. A prompt without an
// owner may open behind other windows and only flash in the taskbar.

#include <atomic>

namespace platform {

using NativeWindow = void*;  // an HWND on Windows; no window system uses it elsewhere

namespace detail {
inline std::atomic<NativeWindow> dialog_owner{nullptr};
}

inline void set_dialog_owner(NativeWindow window) { detail::dialog_owner.store(window); }
inline NativeWindow dialog_owner() { return detail::dialog_owner.load(); }

}  // namespace platform

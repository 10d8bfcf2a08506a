// Windows: a console control handler (Ctrl-C, Ctrl-Break, closing the console)
// sets an event that wait_for waits on.
#include <windows.h>

#include <string>

#include "platform/os_error.hpp"
#include "stop_signal.hpp"

namespace release_tool {
namespace {

HANDLE stop_event() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_event(DWORD kind) {
  if (kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT || kind == CTRL_CLOSE_EVENT) {
    ::SetEvent(stop_event());
    return TRUE;  // handled: the process ends when the waiting command returns
  }
  return FALSE;
}

}  // namespace

core::Result<StopSignals> StopSignals::block() {
  if (stop_event() == nullptr) return core::fail("cannot watch for Ctrl-C: " + platform::last_os_error_text());
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    return core::fail("cannot watch for Ctrl-C: " + platform::last_os_error_text());
  }
  return StopSignals();
}

bool StopSignals::wait_for(std::chrono::milliseconds limit) {
  if (arrived_) return true;
  const DWORD wait = limit.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(limit.count(), INFINITE - 1));
  arrived_ = ::WaitForSingleObject(stop_event(), wait) == WAIT_OBJECT_0;
  return arrived_;
}

}  // namespace release_tool

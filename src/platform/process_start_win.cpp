// Windows: CreateProcessW with a handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
#include "platform/process_start_win.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace platform::win {

DWORD create_process_with_handles(const std::wstring& application, std::wstring& command_line,
                                  const StandardHandles& handles, DWORD flags, void* environment,
                                  const wchar_t* directory, PROCESS_INFORMATION& process) {
  // Without a list the child would inherit every inheritable handle of this
  // process, those of other threads' children included.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {handles.input, handles.output, handles.error}) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  SIZE_T attribute_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<std::uint8_t> attribute_buffer(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  const bool initialized = !inherited.empty() && ::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size);
  const bool have_list = initialized && ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                                    inherited.data(), inherited.size() * sizeof(HANDLE),
                                                                    nullptr, nullptr);
  if (!inherited.empty() && !have_list) {
    // Never a child that inherits everything, nor one without its handles.
    const DWORD error = ::GetLastError();
    if (initialized) ::DeleteProcThreadAttributeList(attributes);
    return error != 0 ? error : ERROR_INVALID_FUNCTION;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles.input;
  startup.StartupInfo.hStdOutput = handles.output;
  startup.StartupInfo.hStdError = handles.error;
  if (have_list) startup.lpAttributeList = attributes;
  const BOOL started = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                                        have_list ? TRUE : FALSE,
                                        flags | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0), environment, directory,
                                        &startup.StartupInfo, &process);
  const DWORD error = started ? 0 : ::GetLastError();
  if (have_list) ::DeleteProcThreadAttributeList(attributes);
  return started ? 0 : (error != 0 ? error : ERROR_INVALID_FUNCTION);
}

}  // namespace platform::win

// Windows: CreateFileW with CREATE_NEW and an access list that admits only the
// file's owner, FlushFileBuffers.
#include <windows.h>
#include <sddl.h>

#include <string>

#include "core/utf8_path.hpp"
#include "platform/os_error.hpp"
#include "secret_file.hpp"

namespace release_tool {

// Succeeds only when the write, the flush and the close all have. The file is opened with share
// mode 0, so nobody else can open it until the handle is closed.
core::Status write_new_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const std::string name = core::utf8_from_path(path);
  // Protected (no inherited entries), full access for the owner only: the
  // counterpart of mode 0600.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The access list is built first and handed to the creating call, so the file does not exist
  // with wider access even for a moment. A failure here returns before anything is created.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return core::fail("cannot create " + name + ": " + platform::last_os_error_text());
  }
  // FALSE keeps child processes from inheriting the handle.
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // CREATE_NEW fails on any existing entry, a link included.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Taken before LocalFree, which may change the last error; it means a failure only if the handle
  // is invalid.
  const DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) {
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      return core::fail(name + " already exists; a key file is never replaced");
    }
    return core::fail("cannot create " + name + ": " + platform::os_error_text(static_cast<int>(error)));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr)) {
      std::string text = platform::last_os_error_text();
      ::CloseHandle(file);
      return core::fail("cannot write " + name + ": " + text);
    }
    // Advances by what was accepted, so a partial write continues at the next byte. Empty input
    // skips the loop and leaves an empty file.
    done += written;
  }
  const bool synced = ::FlushFileBuffers(file) != 0;
  // The flush error is read before CloseHandle can replace it, and the close error is used only if
  // the flush succeeded, so the first failure is the one reported.
  std::string text = synced ? std::string() : platform::last_os_error_text();
  const bool closed = ::CloseHandle(file) != 0;
  if (!closed && synced) text = platform::last_os_error_text();
  if (!synced || !closed) return core::fail("cannot write " + name + ": " + text);
  return {};
}

}  // namespace release_tool

// POSIX: flock on a file in the user's runtime folder.
#include "platform/named_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/folders.hpp"
#include "platform/os_error.hpp"

namespace platform {
namespace {

// "Local\Kestrova.H5.LaunchAndUpdate.v1" -> "Kestrova.H5.LaunchAndUpdate.v1.lock";
// separators are replaced so the name stays one file in the runtime folder.
std::string lock_file_name(std::string_view name) {
  constexpr std::string_view kLocal = "Local\\";
  if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return out + ".lock";
}

}  // namespace

core::Result<std::optional<NamedLock>> NamedLock::acquire(std::string_view name,
                                                          std::chrono::milliseconds wait) {
  ASSIGN_OR_RETURN(std::filesystem::path dir, runtime_dir());
  std::filesystem::path file = dir / lock_file_name(name);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::fail(last_os_error_text());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<NamedLock>(NamedLock(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string text = last_os_error_text();
      ::close(fd);
      return core::fail(text);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::optional<NamedLock>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

NamedLock::NamedLock(NamedLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

NamedLock::~NamedLock() {
  // Closing the last descriptor of the open file drops the flock.
  if (handle_ >= 0) ::close(handle_);
}

}  // namespace platform

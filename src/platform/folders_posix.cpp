// POSIX: XDG base folders, /proc/self/exe and getpid.
#include "platform/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/os_error.hpp"

namespace platform {
namespace {

// Resolves the per-user folders from environment variables and the executable's path from /proc.
// The two XDG lookups share one helper that tries its own variable and then HOME; a value that
// does not start with a slash counts as unset, which covers the empty string too. The lock folder
// never falls back to HOME but to a folder named after the user id, which is checked before it is
// returned.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

core::Result<std::filesystem::path> xdg_dir(const char* variable, const char* below_home) {
  if (auto dir = absolute_env(variable)) return *dir;
  if (auto home = absolute_env("HOME")) return *home / below_home;
  return core::fail(std::string("Neither ") + variable + " nor HOME names a folder.");
}

}  // namespace

core::Result<std::filesystem::path> roaming_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

core::Result<std::filesystem::path> local_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

core::Result<std::filesystem::path> runtime_dir() {
  if (auto dir = absolute_env("XDG_RUNTIME_DIR")) return *dir;
  std::filesystem::path dir = "/tmp/kestrova-runtime-" + std::to_string(getuid());
  // EEXIST is no failure, since a folder left by an earlier call is reused once it passes the
  // checks below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(last_os_error_text());
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under this name fails the S_ISDIR test even
  // when it points to a folder. Mode 0755 is refused as well, because 0755 & 0077 leaves 0055.
  if (lstat(dir.c_str(), &st) != 0) return core::fail(last_os_error_text());
  // Another user could have made the folder first to watch or steal our locks.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0) {
    return core::fail("The lock folder " + dir.string() + " is not a private folder of this user.");
  }
  return dir;
}

core::Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(os_error_text(ec.value()));
  return path;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace platform

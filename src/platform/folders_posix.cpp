// POSIX: XDG base folders, TMPDIR and mkdir, /proc/self/exe and getpid.
#include "platform/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/os_error.hpp"
#include "platform/random_name.hpp"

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

core::Result<std::filesystem::path> make_private_temp_folder(std::string_view prefix) {
  // A relative TMPDIR would depend on the working folder; it is not taken.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path root = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
  // Collisions of six random characters are rare; the bound only ends a
  // folder that keeps failing with EEXIST for another reason.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path folder = root / (std::string(prefix) + random_name_part());
    // mkdir fails on any existing entry, links included, as mkdtemp does.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return core::fail(last_os_error_text());
  }
  return core::fail(os_error_text(EEXIST));
}

}  // namespace platform

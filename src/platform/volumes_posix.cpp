// POSIX: the device number of stat, and rmdir.
#include "platform/volumes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace platform {

// Each path must exist, because stat fails otherwise and its error text is returned. stat follows
// symbolic links, so a link is judged by the device its target lies on.
core::Result<bool> same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0) return core::fail(last_os_error_text());
  if (::stat(b.c_str(), &sb) != 0) return core::fail(last_os_error_text());
  return sa.st_dev == sb.st_dev;
}

core::Result<bool> remove_empty_folder(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) == 0) return true;
  // POSIX lets rmdir report a folder with entries as ENOTEMPTY or EEXIST, so both mean false.
  if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return false;
  return core::fail(last_os_error_text());
}

}  // namespace platform

// Linux: syncfs on a descriptor of the folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "file_system_flush.hpp"

namespace release_tool {

core::Status flush_file_system(const std::filesystem::path& folder) {
  // O_DIRECTORY makes a path to anything but a folder fail here; the descriptor only tells syncfs
  // which file system to flush.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail("cannot open " + folder.string() + ": " + std::strerror(errno));
  const bool flushed = ::syncfs(fd) == 0;
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!flushed) return core::fail("cannot flush the file system of " + folder.string() + ": " + std::strerror(error));
  return {};
}

}  // namespace release_tool

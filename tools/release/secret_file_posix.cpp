// POSIX: open with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, fsync.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "secret_file.hpp"

namespace release_tool {

core::Status write_new_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL makes the test for an existing file and the creation one step. The umask can only take
  // bits away from 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return core::fail(path.string() + " already exists; a key file is never replaced");
    return core::fail("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  std::size_t done = 0;
  // A write may accept fewer bytes than asked: if 60 of 100 are taken, the next call sends 40 from
  // offset 60. An interrupted call wrote nothing and is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Copied before close, which may overwrite errno.
      std::string error = std::strerror(errno);
      ::close(fd);
      return core::fail("cannot write " + path.string() + ": " + error);
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  // Runs even after a failed fsync, so the descriptor is released.
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) return core::fail("cannot write " + path.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace release_tool

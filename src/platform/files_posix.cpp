// POSIX: lstat, realpath, open flags, fsync and rename.
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/os_error.hpp"

namespace platform {
namespace {

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error (a deferred write error can surface here).
  core::Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return core::fail(last_os_error_text());
    return {};
  }

 private:
  int fd_;
};

core::Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(last_os_error_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

core::Status write_flushed(const fs::path& path, std::span<const std::uint8_t> bytes, int flags) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
  if (fd.get() < 0) return core::fail(last_os_error_text());
  RETURN_IF_ERROR(write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return core::fail(last_os_error_text());
  return fd.close();
}

}  // namespace

core::Result<LinkStatus> link_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return LinkStatus::absent;
    return core::fail(last_os_error_text());
  }
  return S_ISLNK(st.st_mode) ? LinkStatus::symbolic_link : LinkStatus::plain;
}

core::Result<fs::path> canonical_path(const fs::path& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return core::fail(last_os_error_text());
  return fs::path(buf);
}

bool is_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_empty_directory(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

core::Status create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return core::fail(os_error_text(ec.value()));
  return {};
}

core::Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::fail(last_os_error_text());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(last_os_error_text());
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return core::fail("The file " + path.string() + " is larger than " + std::to_string(max_bytes) +
                        " bytes.");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

core::Status write_file_flushed(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write_flushed(path, bytes, O_TRUNC);
}

core::Status write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write_flushed(path, bytes, O_EXCL);
}

core::Status copy_file_replace(const fs::path& from, const fs::path& to) {
  ASSIGN_OR_RETURN(std::string content, read_file(from, UINT64_MAX));
  return write_file_flushed(to, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
}

core::Status rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return core::fail(last_os_error_text());
  // Flush the folder entry; a failure here does not undo the rename, so it is
  // not reported.
  fs::path parent = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace platform

// Linux: mkdtemp, the immutable flag through ioctl, setenv, lstat, SIGKILL.
#include "support/test_os.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/utf8_path.hpp"

namespace kestrova_test {

namespace fs = std::filesystem;

// mkdtemp replaces the six X characters inside `pattern` itself and creates the folder in the same
// step, with access for the owner alone. The string therefore has to be writable, and after the
// call it holds the real path to return.
core::Result<fs::path> make_temp_folder(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return core::fail("no temporary folder: " + ec.message());
  std::string pattern = core::utf8_from_path(base / (std::string(prefix) + "XXXXXX"));
  if (::mkdtemp(pattern.data()) == nullptr) return core::fail(std::string("mkdtemp: ") + std::strerror(errno));
  return core::path_from_utf8(pattern);
}

// Returns an empty string on success and the system's error text otherwise. Changing this flag
// needs the CAP_LINUX_IMMUTABLE capability, so an ordinary user gets an error text back.
std::string set_immutable(const fs::path& path, bool on) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW makes a
  // symbolic link fail instead of changing its target.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::strerror(errno);
  int flags = 0;
  std::string error;
  // FS_IOC_SETFLAGS replaces the whole set of flags, so the present ones are read first and only
  // the immutable bit is changed.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    error = std::strerror(errno);
  } else {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = std::strerror(errno);
  }
  ::close(fd);
  return error;
}

std::string set_read_only(const fs::path& path, bool on) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  // Switching on and off again is not symmetric: 0664 becomes 0444, and then 0644, because only
  // the owner's write bit comes back.
  const mode_t mode = on ? (st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (st.st_mode | S_IWUSR);
  if (::chmod(path.c_str(), mode & 07777) != 0) return std::strerror(errno);
  return {};
}

std::intptr_t hold_file(const fs::path& path, std::string& error) {
  // The flag lives on the file, not in a handle, so the token is a plain 0 and release_held_file
  // works from the path.
  error = set_immutable(path, true);
  return 0;
}

void release_held_file(const fs::path& path, std::intptr_t) { set_immutable(path, false); }

void make_removable(const fs::path& path, bool is_folder) {
  // The flag has to go first, since chmod is refused on an immutable folder. Deleting what is in a
  // folder needs write and search permission on it, hence 0700.
  set_immutable(path, false);
  if (is_folder) ::chmod(path.c_str(), 0700);
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// A variable set to an empty value gives an empty string, not nullopt. The text is copied because
// a later setenv may invalidate getenv's pointer.
std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A link whose target is gone still counts as existing. Every lstat failure, a denied folder on
// the way included, reads as false.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The target is stored as given, so a relative one is resolved from the link's own folder. POSIX
// links have no folder kind, so the last argument is ignored.
core::Status create_link(const fs::path& target, const fs::path& link, bool) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return core::fail(std::string("symlink: ") + std::strerror(errno));
  return {};
}

void kill_process(std::uint32_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

void shut_down_socket(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

core::Status set_modified_ns(const fs::path& path, std::int64_t ns) {
  // Division truncates towards zero, so -1 ns gives 0 seconds and a rest of -1, which the step
  // below turns into -1 seconds and 999999999 ns.
  std::int64_t seconds = ns / 1000000000, rest = ns % 1000000000;
  if (rest < 0) {  // before 1970: whole seconds round down, nanoseconds stay positive
    --seconds;
    rest += 1000000000;
  }
  // The first entry is the access time, which UTIME_OMIT leaves alone.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(rest)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return core::fail(std::string("utimensat: ") + std::strerror(errno));
  return {};
}

// An inode number is unique only within one file system, so compare only files on the same one.
// Links are followed.
core::Result<std::uint64_t> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fail(std::string("stat: ") + std::strerror(errno));
  return static_cast<std::uint64_t>(st.st_ino);
}

std::string mount_small_file_system(const fs::path& at, std::uint64_t bytes, bool read_only) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  const unsigned long flags = MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
  if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) != 0) return std::strerror(errno);
  return {};
}

// MNT_DETACH takes the mount out of the tree at once, even with files still open on it; the file
// system itself goes when the last user lets go.
void unmount_small_file_system(const fs::path& at) { ::umount2(at.c_str(), MNT_DETACH); }

std::string trust_root_for_user(const fs::path&, bool) {
  return "Linux keeps no trusted roots per user for a test to add to";
}

bool system_trusts_root(const fs::path&) { return false; }

core::Result<SavedProxySettings> set_user_proxy(const std::string&, const std::string&, const std::string&) {
  return core::fail(std::string("Linux keeps no proxy settings for programs to read"));
}

void restore_user_proxy(const SavedProxySettings&) {}

bool running_under_wine() { return false; }

}  // namespace kestrova_test

// POSIX: lstat, realpath, open flags, fsync, rename, statvfs and walks through
// folder descriptors (openat, unlinkat).
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#if defined(__linux__)
#include <sys/utsname.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"

namespace platform {
namespace {

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  // Takes over `fd`. A negative value, as a failed open() returns, is accepted and means there is
  // nothing to close, so callers can wrap first and test get() afterwards.
  explicit Fd(int fd) : handle_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // An error of this close is dropped. A writer that needs it calls close() first, which leaves
    // -1 here.
    if (handle_ >= 0) ::close(handle_);
  }
  int get() const { return handle_; }
  // Closes now and reports the error (a deferred write error can surface here).
  core::Status close() {
    // The member is cleared before the system call, so the destructor does not close the same
    // number again, even when this close fails; by then another thread may have been given that
    // number. Call it only while a descriptor is held: -1 would be passed on and come back as an
    // error.
    int fd = handle_;
    handle_ = -1;
    if (::close(fd) != 0) return core::fail(last_os_error_text());
    return {};
  }

 private:
  int handle_;
};

// A path with a NUL byte cannot be handed to the kernel: c_str() would cut it
// there and name another file. Such a path names nothing.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Writes until the whole span is out, since one write() may take only part of it: of 100 bytes the
// first call may take 60, then `done` is 60 and the next call offers the other 40. An empty span
// succeeds without a system call.
core::Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal came before anything was written; `done` is unchanged, so the same bytes are
      // offered again.
      if (errno == EINTR) continue;
      return core::fail(last_os_error_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The common path of write_file_flushed() and write_new_file(), which differ in `flags`: O_TRUNC
// empties an existing file, O_EXCL refuses one. Success means that writing, flushing and closing
// all went through; the folder entry of a new file is not flushed here.
core::Status write_flushed(const fs::path& path, std::span<const std::uint8_t> bytes, int flags) {
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  // 0644 counts only when the file is created, less the bits of the umask; an existing file keeps
  // its mode. O_CLOEXEC keeps the descriptor out of programs started by exec.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
  if (fd.get() < 0) return core::fail(last_os_error_text());
  RETURN_IF_ERROR(write_all(fd.get(), bytes));
  // write() may leave the data in the kernel's cache and close() does not flush it, so the flush
  // has to come between the two.
  if (::fsync(fd.get()) != 0) return core::fail(last_os_error_text());
  return fd.close();
}

}  // namespace

namespace {

// Serves stat(), lstat() and fstatat() results alike. For a device, fifo or socket both flags come
// out false.
FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and the nanosecond remainder become one count since the Unix epoch: 2 s and 5 ns give
  // 2000000005.
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return info;
}

}  // namespace

// Looks at the name itself, so a link is reported as a link even when its target is missing.
// `plain_info` is filled only along with LinkStatus::plain and emptied first, so no value of an
// earlier call survives another outcome. Plain covers folders and devices too; the flags in the
// info tell them apart.
core::Result<LinkStatus> link_status(const fs::path& path, std::optional<FileInfo>& plain_info) {
  plain_info.reset();
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a part before the last is no folder, as in "a.txt/b" where a.txt is a
    // file: nothing can exist there, so this is an answer. Other failures, such as a denied
    // folder, leave the question open and are errors.
    if (errno == ENOENT || errno == ENOTDIR) return LinkStatus::absent;
    return core::fail(last_os_error_text());
  }
  if (S_ISLNK(st.st_mode)) return LinkStatus::symbolic_link;
  plain_info = info_of(st);
  return LinkStatus::plain;
}

core::Result<LinkStatus> link_status(const fs::path& path) {
  std::optional<FileInfo> ignored;
  return link_status(path, ignored);
}

// realpath() resolves links, "." and "..", and needs the whole path to exist: a missing file is an
// error here.
core::Result<fs::path> canonical_path(const fs::path& path) {
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return core::fail(last_os_error_text());
  return fs::path(buf);
}

// stat() follows links, so a link to a regular file counts. A failure of any kind reads as false;
// file_info() gives the reason instead.
bool is_regular_file(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// False does not prove that there are entries: a missing path, a file or an unreadable folder
// gives false too.
bool is_empty_directory(const fs::path& path) {
  if (has_nul(path)) return false;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // readdir() may also list the folder itself and its parent, which do not count. The loop is
    // left by break, not return, so that closedir() still runs.
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Creates missing parents too, and a folder that exists already is no error. With the error_code
// overload a system error is returned, not thrown.
core::Status create_directories(const fs::path& path) {
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return core::fail(os_error_text(ec.value()));
  return {};
}

// Makes one level and fails when the name is taken, so success means that this very call made the
// folder.
core::Status create_directory_new(const fs::path& path) {
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  if (::mkdir(path.c_str(), 0755) != 0) return core::fail(last_os_error_text());
  return {};
}

// Refuses a file larger than `max_bytes` instead of cutting it, as read_file_head() does. The
// limit is held against the bytes really read, so it also covers a pipe or a file that grows
// meanwhile.
core::Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::fail(last_os_error_text());
  std::string out;
  // Room for the size the file has now (it may still change while read):
  // growing a multi-megabyte string step by step costs more than reading it.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(last_os_error_text());
    }
    if (n == 0) break;
    // Tested before the append: with max_bytes 10, a file of 10 bytes passes and one of 11 is
    // refused.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return core::fail("The file " + path.string() + " is larger than " + std::to_string(max_bytes) +
                        " bytes.");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Returns at most `limit` bytes, or less when the file ends before. With a limit of 0 the file is
// still opened, so a missing one is an error, and the result is empty.
core::Result<std::string> read_file_head(const fs::path& path, std::uint64_t limit) {
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::fail(last_os_error_text());
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Keeps the request within the limit: for 70000 the first call asks for 65536 and, if that
    // came in full, the next for 4464.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(last_os_error_text());
    }
    if (n == 0) break;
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

// rename() replaces the target in one step: others see the old file or the new one. Both paths
// must lie on one file system. The content of `from` is not flushed here, so its writer must have
// done that before.
core::Status rename_replace(const fs::path& from, const fs::path& to) {
  if (has_nul(from) || has_nul(to)) return core::fail(os_error_text(EINVAL));
  if (::rename(from.c_str(), to.c_str()) != 0) return core::fail(last_os_error_text());
  // Flush the folder entry; a failure here does not undo the rename, so it is
  // not reported.
  fs::path parent = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  // For a bare name such as "a.txt" parent_path() is empty, and the folder to flush is ".".
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

core::Result<FileInfo> file_info(const fs::path& path) {
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fail(last_os_error_text());
  return info_of(st);
}

// An absent file counts as success, so the call can be repeated. A link is removed itself, not its
// target.
core::Status remove_file(const fs::path& path) {
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::fail(last_os_error_text());
  return {};
}

namespace {

TreeEntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return TreeEntryKind::file;
  if (S_ISDIR(mode)) return TreeEntryKind::folder;
  if (S_ISLNK(mode)) return TreeEntryKind::link;
  return TreeEntryKind::other;
}

// The entries of the open folder `fd` (without "." and ".."), each with its
// kind read by fstatat without following a link. Takes over `fd`.
std::optional<TreeEntryKind> kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return TreeEntryKind::file;
    case DT_DIR:
      return TreeEntryKind::folder;
    case DT_LNK:
      return TreeEntryKind::link;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return TreeEntryKind::other;
  }
}

core::Result<std::vector<std::pair<std::string, TreeEntryKind>>> list_folder(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return core::fail(os_error_text(error));
  }
  // The copy shares its position with `fd`, which an earlier listing moved.
  ::rewinddir(dir);
  std::vector<std::pair<std::string, TreeEntryKind>> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The folder's own record of the kind, where the file system keeps one
    // (a folder of thousands of files then costs no look at each); else a
    // look at the entry, which an entry removed meanwhile fails.
    if (const std::optional<TreeEntryKind> kind = kind_of_dirent(entry->d_type)) {
      entries.emplace_back(name, *kind);
    } else if (struct stat st {}; ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entries.emplace_back(name, kind_of(st.st_mode));
    }
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return core::fail(os_error_text(error));
  return entries;
}

// Opens the folder `name` of the open folder `parent` (or the path `name`
// when `parent` is AT_FDCWD). O_NOFOLLOW refuses a link put there since the
// entry was listed, so the walk never leaves the tree.
int open_folder_at(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Lists the open folder `fd` and walks into its folders; fails only when
// `fd` itself cannot be listed.
core::Status walk_folder(int fd, const fs::path& at, const std::function<void(const TreeEntry&)>& visit) {
  ASSIGN_OR_RETURN(auto entries, list_folder(::dup(fd)));
  for (const auto& [name, kind] : entries) {
    const fs::path path = at / name;
    visit(TreeEntry{path, kind});
    if (kind != TreeEntryKind::folder) continue;
    Fd child(open_folder_at(fd, name.c_str()));
    if (child.get() >= 0) (void)walk_folder(child.get(), path, visit);
  }
  return {};
}

// Removes what the open folder `fd` holds; `first_error` keeps the first
// failure, and the removal goes on past it.
void empty_folder(int fd, std::optional<std::string>& first_error) {
  auto entries = list_folder(::dup(fd));
  if (!entries) {
    if (!first_error) first_error = entries.error();
    return;
  }
  for (const auto& [name, kind] : *entries) {
    if (kind == TreeEntryKind::folder) {
      Fd child(open_folder_at(fd, name.c_str()));
      if (child.get() >= 0) {
        empty_folder(child.get(), first_error);
      } else if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
        if (!first_error) first_error = last_os_error_text();
        continue;
      }
      // A link that replaced the folder meanwhile: unlinkat with
      // AT_REMOVEDIR refuses it, and the plain unlink below removes it.
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      if (errno != ENOTDIR) {
        if (!first_error) first_error = last_os_error_text();
        continue;
      }
    }
    // A file or a link: the link itself goes, never what it names.
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT && !first_error) first_error = last_os_error_text();
  }
}

}  // namespace

core::Status walk_tree(const fs::path& root, const std::function<void(const TreeEntry&)>& visit) {
  if (has_nul(root)) return core::fail(os_error_text(EINVAL));
  Fd fd(open_folder_at(AT_FDCWD, root.c_str()));
  if (fd.get() < 0) return core::fail(last_os_error_text());
  return walk_folder(fd.get(), root, visit);
}

core::Status remove_tree(const fs::path& path) {
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::fail(last_os_error_text());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::fail(last_os_error_text());
    return {};
  }
  std::optional<std::string> first_error;
  {
    Fd fd(open_folder_at(AT_FDCWD, path.c_str()));
    if (fd.get() >= 0) {
      empty_folder(fd.get(), first_error);
    } else if (errno != ELOOP && errno != ENOTDIR) {
      return core::fail(last_os_error_text());
    }
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    // A link that replaced the folder after the lstat goes as a link.
    if (errno != ENOTDIR || ::unlink(path.c_str()) != 0) {
      if (!first_error) first_error = last_os_error_text();
    }
  }
  if (first_error) return core::fail(*first_error);
  return {};
}

core::Status remove_zone_mark(const fs::path&) { return {}; }

core::Result<std::uint64_t> free_space(const fs::path& folder) {
  if (has_nul(folder)) return core::fail(os_error_text(EINVAL));
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return core::fail(last_os_error_text());
  // f_bavail counts in units of f_frsize; where that is left at 0, f_bsize serves instead.
  const std::uint64_t block = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail leaves out the blocks reserved for root. With 1000 blocks of 4096 bytes the result is
  // 4096000.
  return static_cast<std::uint64_t>(vfs.f_bavail) * block;
}

// The sharing mode has no effect here, since open() does not shut other processes out. The
// read-ahead advice is a hint, and its result is ignored.
core::Result<File> File::open_read(const fs::path& path, Sharing) {
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(last_os_error_text());
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return File(fd);
}

core::Result<File> File::create_new(const fs::path& path) {
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return core::fail(last_os_error_text());
  return File(fd);
}

// The source is left at -1, so that just one object closes the descriptor.
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

// One successful read, which may bring less than the buffer holds; 0 for a non-empty buffer means
// the end of the data. Only an interrupted call is repeated.
core::Result<std::size_t> File::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(handle_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::fail(last_os_error_text());
  }
}

// Repeats read() until the buffer is full or the data ends, so a count below buffer.size() means
// the end was reached. After an error the bytes already read are not reported.
core::Result<std::size_t> File::read_full(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ASSIGN_OR_RETURN(std::size_t n, read(buffer.subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

core::Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::pread(handle_, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(last_os_error_text());
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// The qualified name is needed: a plain write_all would find this member, not the function on a
// descriptor.
core::Status File::write_all(std::span<const std::uint8_t> bytes) { return platform::write_all(handle_, bytes); }

void File::start_writeback(std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  // Only starts the writing; errors would surface again at sync().
  (void)::sync_file_range(handle_, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

core::Status File::sync() {
  if (::fsync(handle_) != 0) return core::fail(last_os_error_text());
  return {};
}

core::Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return core::fail(last_os_error_text());
  // st_size tells the length of the content only for a regular file, so others are refused.
  // open_append() relies on this as its check of the file type.
  if (!S_ISREG(st.st_mode)) return core::fail(os_error_text(EINVAL));
  return static_cast<std::uint64_t>(st.st_size);
}

#if defined(__linux__)
namespace {

// Whether syncfs through `fd` reports every write error of its file system
// since `fd` was opened: Linux keeps such a record per file system from 5.8
// on, and these file systems also write their metadata and flush the disk's
// cache in syncfs. Elsewhere (a network or FUSE file system, an older kernel)
// syncfs may report nothing, and each file is checked on its own.
bool syncfs_reports_errors(int fd) {
  // Worked out once per process, as the running kernel does not change. A release starting "5.15"
  // gives major 5 and minor 15 and passes, "6.1" passes by its major number, "4.19" does not; text
  // without two numbers counts as no.
  static const bool kernel_records_errors = [] {
    struct utsname name {};
    if (::uname(&name) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  if (!kernel_records_errors) return false;
  struct statfs fs_info {};
  if (::fstatfs(fd, &fs_info) != 0) return false;
  constexpr long kExt = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E;
  const long type = static_cast<long>(fs_info.f_type);
  return type == kExt || type == kXfs || type == kBtrfs;
}

}  // namespace
#endif

// `opened_before` must have been opened before the files were written: an error recorded earlier
// than that is not reported through it. With null, or where syncfs cannot be relied on, every file
// is checked by itself. The first error ends the call.
core::Status sync_files(std::span<File* const> files, const Directory* opened_before) {
  if (files.empty()) return {};
#if defined(__linux__)
  // One flush of the file system writes every file's data and metadata in
  // one journal commit instead of one commit per file. fdatasync then finds
  // nothing left to write; it still reports an error of that very file's
  // writing, which the file system flush may attribute to nobody.
  const bool anchored = opened_before != nullptr && syncfs_reports_errors(opened_before->handle_);
  // Without an anchor a single file gains nothing from a flush of the whole file system.
  if (!anchored && files.size() == 1) return files.front()->sync();
  const int flush_fd = anchored ? opened_before->handle_ : files.front()->handle_;
  if (::syncfs(flush_fd) != 0) return core::fail(last_os_error_text());
  struct stat anchor {};
  const bool anchor_known = anchored && ::fstat(flush_fd, &anchor) == 0;
  for (File* file : files) {
    // Every error since the anchor was opened came out of its syncfs: a file
    // of its file system needs no check of its own.
    struct stat st {};
    // Equal device numbers mean the same file system as the anchor. A file elsewhere was not
    // covered by that syncfs, so it goes on to fdatasync, which then does the writing too; so does
    // a file whose fstat fails.
    if (anchor_known && ::fstat(file->handle_, &st) == 0 && st.st_dev == anchor.st_dev) continue;
    if (::fdatasync(file->handle_) != 0) return core::fail(last_os_error_text());
  }
  return {};
#else
  (void)opened_before;
  if (files.size() == 1) return files.front()->sync();
  for (File* file : files) RETURN_IF_ERROR(file->sync());
  return {};
#endif
}

core::Status sync_file_system(const fs::path& folder) {
  if (has_nul(folder)) return core::fail(os_error_text(EINVAL));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail("cannot open " + folder.string() + ": " + last_os_error_text());
#if defined(__linux__)
  const bool flushed = ::syncfs(fd) == 0;
#else
  const bool flushed = ::fsync(fd) == 0;
#endif
  // Kept before close(), which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!flushed) return core::fail("cannot flush the file system of " + folder.string() + ": " + os_error_text(error));
  return {};
}

// A second call, or one on a moved-from object, finds -1 and succeeds. The member is cleared
// first, so a failed close is not tried again by the destructor.
core::Status File::close() {
  int fd = handle_;
  handle_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return core::fail(last_os_error_text());
  return {};
}

// Walks down from "/" one part at a time, each opened relative to the folder before it. "/a/./b"
// opens "/", then "a", then "b". O_NOFOLLOW on the whole path would guard only its last part; here
// a link at any level fails the call. Every folder on the way must be readable, since it is opened
// with O_RDONLY.
core::Result<Directory> Directory::open_nofollow(const fs::path& path) {
  if (!path.is_absolute()) return core::fail("Not an absolute folder: " + path.string());
  if (has_nul(path)) return core::fail(os_error_text(EINVAL));
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail(last_os_error_text());
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(fd);
    // The parent is closed by now on both outcomes, so exactly one descriptor is open from step to
    // step.
    if (next < 0) return core::fail(os_error_text(error));
    fd = next;
  }
  return Directory(fd);
}

core::Result<LinkStatus> Directory::child_status(const std::string& name, std::optional<FileInfo>& plain_info,
                                                 const fs::path* /*full_path*/) const {
  plain_info.reset();
  // Only one plain name of this folder is taken; a slash would let the lookup leave it or pass
  // through a link. The view is given its length 2, or it would end before the NUL.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return core::fail(os_error_text(EINVAL));
  }
  struct stat st {};
  if (::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return LinkStatus::absent;
    return core::fail(last_os_error_text());
  }
  if (S_ISLNK(st.st_mode)) return LinkStatus::symbolic_link;
  plain_info = info_of(st);
  return LinkStatus::plain;
}

Directory::Directory(Directory&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Directory::~Directory() {
  if (handle_ >= 0) ::close(handle_);
}

core::Result<File> Directory::create_new(const std::string& name) {
  if (name.find('\0') != std::string::npos) return core::fail(os_error_text(EINVAL));
  int fd = ::openat(handle_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return core::fail(last_os_error_text());
  return File(fd);
}

core::Result<File> Directory::open_read(const std::string& name) {
  if (name.find('\0') != std::string::npos) return core::fail(os_error_text(EINVAL));
  int fd = ::openat(handle_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::fail(last_os_error_text());
  return File(fd);
}

// Opens an existing file and does not create one; a link is refused.
core::Result<File> Directory::open_append(const std::string& name) {
  if (name.find('\0') != std::string::npos) return core::fail(os_error_text(EINVAL));
  int fd = ::openat(handle_, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::fail(last_os_error_text());
  // From here the object owns the descriptor, so the error returns below close it.
  File file(fd);
  // O_NONBLOCK keeps a fifo from blocking the open; only a regular file will do.
  ASSIGN_OR_RETURN(std::uint64_t size, file.size());
  (void)size;
  // F_SETFL replaces the status flags: leaving out O_NONBLOCK clears it, and O_APPEND has to be
  // repeated or it would be cleared as well.
  if (::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) return core::fail(last_os_error_text());
  return file;
}

core::Status Directory::truncate(const std::string& name, std::uint64_t size) {
  if (name.find('\0') != std::string::npos) return core::fail(os_error_text(EINVAL));
  int fd = ::openat(handle_, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::fail(last_os_error_text());
  File file(fd);
  ASSIGN_OR_RETURN(std::uint64_t length, file.size());
  if (size > length) return core::fail(os_error_text(EINVAL));
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return core::fail(last_os_error_text());
  return file.close();
}

core::Status Directory::remove(const std::string& name) {
  if (::unlinkat(handle_, name.c_str(), 0) != 0 && errno != ENOENT) return core::fail(last_os_error_text());
  return {};
}

// Both names are looked up in the held folder, wherever its path leads by now, and an existing
// target is replaced. The waiting time is not used here. The change is flushed by sync(), not by
// this call.
core::Status Directory::rename(const std::string& from, const std::string& to, std::chrono::milliseconds) {
  if (::renameat(handle_, from.c_str(), handle_, to.c_str()) != 0) return core::fail(last_os_error_text());
  return {};
}

// Flushes the folder's entries, such as names created, renamed or removed in it; the content of
// its files needs File::sync() or sync_files().
core::Status Directory::sync() {
  if (::fsync(handle_) != 0) return core::fail(last_os_error_text());
  return {};
}

}  // namespace platform

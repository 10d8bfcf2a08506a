#pragma once
// File-system facilities: metadata without following links, canonical paths,
// exclusive create, flushed writes and rename-replace.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"
#include "platform/native_handle.hpp"

namespace platform {

namespace fs = std::filesystem;

// What a path names, read without following a link at the path itself.
enum class LinkStatus {
  absent,         // nothing there (or a parent is not a folder)
  plain,          // a file, folder or other object that is not a link
  symbolic_link,  // a link that names another place (Windows: a name surrogate)
  other_reparse,  // another redirecting object (Windows only; never on Linux)
};
core::Result<LinkStatus> link_status(const fs::path& path);

// The absolute form with every link resolved; fails when the path does not exist.
core::Result<fs::path> canonical_path(const fs::path& path);

// True when `path` names a regular file, following links.
bool is_regular_file(const fs::path& path);
// True when `path` names a folder, following links.
bool is_directory(const fs::path& path);

// True when the folder can be listed and has no entries; a folder that cannot
// be listed is not empty.
bool is_empty_directory(const fs::path& path);

// Creates the folder and its missing parents (existing ones are fine).
core::Status create_directories(const fs::path& path);
// Creates one folder whose parent exists; it must not exist yet.
core::Status create_directory_new(const fs::path& path);

// Reads a whole file, refusing one longer than `max_bytes`.
core::Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes);
// Reads at most `limit` bytes from the start of a file; callers that refuse
// oversized files ask for one byte more than they accept.
core::Result<std::string> read_file_head(const fs::path& path, std::uint64_t limit);

// Creates or truncates `path`, writes `bytes` and flushes them to the disk.
core::Status write_file_flushed(const fs::path& path, std::span<const std::uint8_t> bytes);

// Creates `path`, which must not exist yet, writes `bytes` and flushes them.
core::Status write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes);

// Replaces `path` with `bytes` so that a crash leaves either the old file or
// the new one: writes a sibling named after `path`, ".tmp-" and this
// process's id, flushes it and renames it over `path` (rename_replace). The
// sibling is removed when a step fails.
core::Status write_file_replacing(const fs::path& path, std::span<const std::uint8_t> bytes);

// Copies `from` over `to` (replacing it) and flushes the copy.
core::Status copy_file_replace(const fs::path& from, const fs::path& to);

// Renames `from` onto `to`, replacing `to` atomically, and flushes the folder
// entry so that the rename survives a crash. A read-only `to` is replaced too
// (Windows refuses that to a plain rename; POSIX allows it): callers that
// must keep a read-only file check for it first.
core::Status rename_replace(const fs::path& from, const fs::path& to);

// What `stat` tells of a path, following links.
struct FileInfo {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  // Last-write time in nanoseconds since 1970-01-01 UTC; negative before 1970.
  std::int64_t modified_ns = 0;
};
// Fails with the system's text (also when nothing is there).
core::Result<FileInfo> file_info(const fs::path& path);

// link_status that also gives the metadata of a plain object it found (for
// an object that is no link this is what file_info would read).
core::Result<LinkStatus> link_status(const fs::path& path, std::optional<FileInfo>& plain_info);

// Removes a file (a link: the link itself), read-only or not; a missing file
// is not an error. A folder is refused.
core::Status remove_file(const fs::path& path);

// What walk_tree met, read without following a link.
enum class TreeEntryKind {
  file,    // a regular file
  folder,  // a folder, which the walk enters
  link,    // a symbolic link, junction or other reparse point, never entered
  other,   // anything else (a device, socket or pipe)
};
struct TreeEntry {
  fs::path path;  // `root` joined with the entry's relative path
  TreeEntryKind kind;
};

// Calls `visit` for every entry below the folder `root`, a folder before what
// it holds. Never enters a link, a junction or any other reparse point, also
// when one replaces a folder during the walk: what such a link names is never
// seen. A folder below `root` that cannot be listed is passed over. Fails
// when `root` is not a folder that can be listed, or is itself a link.
// Blocks on the disk.
core::Status walk_tree(const fs::path& root, const std::function<void(const TreeEntry&)>& visit);

// Removes `path` and, when it is a folder, everything in it. A link found
// anywhere, `path` itself included, is removed as a link: nothing it names is
// touched. Read-only files are removed too. A missing `path` is no error.
// Goes on past what it cannot remove and fails with the first such error.
core::Status remove_tree(const fs::path& path);

// Lets the system forget that the file came from another computer: on
// Windows the "Zone.Identifier" stream that a browser or an unpacker puts on
// a downloaded file, for which the shell asks the user before it starts the
// program ("Open File - Security Warning", SmartScreen). The file's content
// and last-write time stay as they are. A file without the mark is fine.
// POSIX has no such mark: does nothing.
core::Status remove_zone_mark(const fs::path& file);

// Bytes that this user may still write on the file system that holds the
// existing folder `folder` (what the system reserves for root not counted).
// Fails with the system's text.
core::Result<std::uint64_t> free_space(const fs::path& folder);

// Who else may use a file while it is open for reading.
enum class Sharing {
  // Anyone may read, write, rename or remove it meanwhile.
  any,
  // Others may only read it: on Windows nobody can write, replace, rename or
  // remove it while this handle is open (FILE_SHARE_READ). POSIX has no such
  // mode; there the caller keeps the file in a folder that is its own.
  readers_only,
};

// An open file, closed when it goes out of scope.
class Directory;

class File {
 public:
  static core::Result<File> open_read(const fs::path& path, Sharing sharing = Sharing::any);
  // Creates `path` for writing; it must not exist yet.
  static core::Result<File> create_new(const fs::path& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to `buffer.size()` bytes; 0 at the end of the file.
  core::Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // Fills `buffer` as far as the file goes; fewer bytes only at its end.
  core::Result<std::size_t> read_full(std::span<std::uint8_t> buffer);
  // Fills `buffer` from `offset` on as far as the file goes. On Windows it
  // moves the position that read() goes on from: use one or the other on a
  // file, not both.
  core::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
  core::Status write_all(std::span<const std::uint8_t> bytes);
  // Asks the system to start writing the given range to the disk without
  // waiting for it, so that a later sync() finds little left to do. A hint:
  // where the system has no such call it does nothing.
  void start_writeback(std::uint64_t offset, std::uint64_t length);
  // Flushes the data to the disk.
  core::Status sync();
  // Closes now and reports a deferred error.
  core::Status close();
  // The size of the open file; fails when it is not a regular file.
  core::Result<std::uint64_t> size() const;

 private:
  friend class Directory;
  friend core::Status sync_files(std::span<File* const> files, const Directory* opened_before);
  explicit File(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoHandle;
};

// Makes the data of every file in `files` durable, as File::sync does for
// one, sharing the cost where the system can: on Linux one flush of the
// whole file system, then a per-file check that reports any file whose data
// could not be written. Every file must be open for writing.
// `opened_before` (optional) is a folder that was opened before any of
// `files` was created. Where a flush of the file system through it reports
// every write error of that file system since it was opened (Linux 5.8 and
// later, on ext2/3/4, XFS and Btrfs), the flush goes through it and the
// per-file check is left out for the files on its file system: on a disk
// that honours flushes, each such check also flushed the disk's cache again.
core::Status sync_files(std::span<File* const> files, const Directory* opened_before = nullptr);

// Flushes everything written to the file system that holds the existing
// folder `folder` (file data and names) to the disk in one call: what a batch
// of new files costs once instead of once per file. Blocks until the disk
// has it. Where the system has no such call, flushes the folder itself.
core::Status sync_file_system(const fs::path& folder);

// A folder opened without following a link anywhere on its path. Files
// created, renamed and removed through it stay in that very folder even if a
// part of its path is swapped for a link after it was opened.
class Directory {
 public:
  // Opens the absolute folder `path` one component at a time, refusing links.
  static core::Result<Directory> open_nofollow(const fs::path& path);

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // Creates the file `name` in this folder; it must not exist and must not be a link.
  core::Result<File> create_new(const std::string& name);
  // Opens the existing file `name` of this folder for reading; a link is refused.
  core::Result<File> open_read(const std::string& name);
  // Opens the existing file `name` of this folder for writing at its end; a
  // link or anything but a regular file is refused.
  core::Result<File> open_append(const std::string& name);
  // Cuts the existing regular file `name` of this folder to `size` bytes
  // (no longer than it is); a link is refused.
  core::Status truncate(const std::string& name, std::uint64_t size);
  // Removes the file `name`; a missing file is not an error.
  core::Status remove(const std::string& name);
  // Renames `from` onto `to` within this folder, replacing `to` atomically.
  // Windows refuses to replace a file that another program holds open
  // without sharing its removal; for up to `readers_grace` the rename is
  // tried again, so that a passing reader's hold does not fail it (a lasting
  // one, like a running program's, still does). POSIX replaces an open file.
  core::Status rename(const std::string& from, const std::string& to,
                      std::chrono::milliseconds readers_grace = std::chrono::milliseconds(0));
  // Flushes the folder's entries (after a rename) to the disk.
  core::Status sync();
  // link_status of the entry `name` of this folder, read through the folder
  // without following a link (a missing entry is `absent`). `full_path`,
  // when given, is that entry's whole path: where a look through the handle
  // costs more than one by path (Windows first asks for the handle's own
  // path), the entry is looked at by that path instead.
  core::Result<LinkStatus> child_status(const std::string& name, std::optional<FileInfo>& plain_info,
                                        const fs::path* full_path = nullptr) const;

 private:
  friend core::Status sync_files(std::span<File* const> files, const Directory* opened_before);
  explicit Directory(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoHandle;
};

}  // namespace platform

// Windows: CreateFileW handles, reparse tags, FlushFileBuffers, renames and
// removals through handles (with the flags that ignore the read-only
// attribute), FindFirstFileExW walks and the Zone.Identifier stream.
#include "platform/files.hpp"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "core/utf8_path.hpp"
#include "platform/os_error.hpp"
#include "platform/read_only_win.hpp"
#include "platform/wide_win.hpp"

namespace platform {
namespace {

using win::has_nul;
using win::win32_path;

// Every access a reader allows others: a file being read may still be
// replaced by a rename or removed, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE to_handle(NativeHandle h) { return static_cast<HANDLE>(h); }

// Closes a handle on every path out of a function.
class Handle {
 public:
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, other calls use null. Both become null
  // here, so one test serves the whole class. The constructor leaves the thread's last error
  // alone, so callers can still read it after a failed open.
  explicit Handle(HANDLE h) : handle_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Hands the handle to the caller, who must close it; the destructor then has nothing to do.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  core::Status close() {
    // Emptied before the call, so the destructor does not close the handle a second time, even
    // when closing fails here.
    HANDLE h = std::exchange(handle_, nullptr);
    if (h != nullptr && !::CloseHandle(h)) return core::fail(last_os_error_text());
    return {};
  }

 private:
  HANDLE handle_;
};

auto invalid_name() { return core::fail(os_error_text(ERROR_INVALID_NAME)); }

// Opens `path` only to read its attributes. `follow` false opens a link or
// other reparse point itself instead of what it points to.
HANDLE open_attributes(const fs::path& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // needed to open a folder
  // Without this flag CreateFileW follows the link, and the attributes would be those of its
  // target.
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return ::CreateFileW(win32_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// A FILETIME is one 64-bit count in two halves: high 1 and low 5 give 4294967301. The high half is
// widened before the shift, which would otherwise push it out of its 32 bits.
std::uint64_t file_time_value(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FileInfo info_of(const BY_HANDLE_FILE_INFORMATION& data) {
  FileInfo info;
  info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Windows has no attribute bit that marks every ordinary file, so regular means neither folder
  // nor device. File::size() also asks for the handle's type, as these bits alone do not rule out
  // a pipe.
  info.regular = !info.directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.modified_ns = win::unix_ns_from_file_time(file_time_value(data.ftLastWriteTime));
  return info;
}

// The second code is given when a folder on the way is missing, so both mean that nothing exists
// under the name.
bool is_absent_error(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

core::Result<BY_HANDLE_FILE_INFORMATION> handle_info(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(h, &data)) return core::fail(last_os_error_text());
  return data;
}

// WriteFile counts in 32 bits, so a large span goes out in pieces of at most 1 GiB: 2.5 GiB takes
// two full pieces and one of half a GiB. The loop advances by what was really written. An empty
// span succeeds without a call.
core::Status write_all(HANDLE h, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) return core::fail(last_os_error_text());
    done += written;
  }
  return {};
}

// The common path of write_file_flushed() and write_new_file(): CREATE_ALWAYS empties an existing
// file, CREATE_NEW fails on one. While the file is open others may read it, but not write, rename
// or remove it. Success includes the flush and the close.
core::Status write_flushed(const fs::path& path, std::span<const std::uint8_t> bytes, DWORD disposition) {
  if (has_nul(path)) return invalid_name();
  Handle file(::CreateFileW(win32_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return core::fail(last_os_error_text());
  RETURN_IF_ERROR(write_all(file.get(), bytes));
  if (!::FlushFileBuffers(file.get())) return core::fail(last_os_error_text());
  return file.close();
}

// The folder an open handle names, as a path Win32 calls accept ("\\?\C:\x").
core::Result<std::wstring> final_path(HANDLE h) {
  std::wstring buffer(512, L'\0');
  for (;;) {
    // The result has two meanings. If the buffer is large enough it is the length without the
    // terminator; if not, it is the size needed with it. For a path of 600 characters the first
    // call returns 601, the buffer grows to 602, and the second call returns 600. The loop, not a
    // single retry, covers a folder renamed to a longer path in between.
    const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return core::fail(last_os_error_text());
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n + 1);
  }
}

// Turns a child's name into a full path for calls that take no folder handle. The base is asked
// from the handle each time, so it is the folder's present path. It names the same folder
// afterwards only because open_nofollow() holds that folder without delete sharing.
core::Result<std::wstring> child_path(HANDLE folder, const std::string& name) {
  // One plain name of this folder: no separator, no "." or "..", no stream.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) {
    return core::fail(os_error_text(ERROR_INVALID_NAME));
  }
  ASSIGN_OR_RETURN(std::wstring base, final_path(folder));
  // The root of a drive already ends in a backslash, "\\?\C:\", while other folders do not;
  // without this test one of them would get two or none.
  if (!base.ends_with(L'\\')) base += L'\\';
  return base + win::wide_from_utf8(name);
}

// A name that is a link or other reparse point is refused, as O_NOFOLLOW does.
core::Status refuse_reparse_point(HANDLE h) {
  // Asks the open handle, not the path, so the answer is about the very file that will be used. It
  // works only if the handle was opened with FILE_FLAG_OPEN_REPARSE_POINT; otherwise the link has
  // already been followed and the bit is that of the target.
  ASSIGN_OR_RETURN(BY_HANDLE_FILE_INFORMATION data, handle_info(h));
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return core::fail(os_error_text(ERROR_CANT_ACCESS_FILE));
  }
  return {};
}

// The information classes and flags of Windows 10 1709 and 1809 that the
// headers declare only for a newer _WIN32_WINNT than the layer builds for
// (it must start on every Windows 10).
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;

// FILE_RENAME_INFO as FileRenameInfoEx reads it: a flag word where the
// classic class has its one BOOLEAN.
struct RenameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};
static_assert(offsetof(RenameInfoEx, RootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInfoEx, FileName) == offsetof(FILE_RENAME_INFO, FileName));

struct DispositionInfoEx {
  DWORD Flags;
};

// What a system that lacks a class or flag answers (older Windows: invalid
// parameter; FAT and some network file systems: not supported; Wine 8:
// invalid parameter for every one of them).
bool is_unsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Renames the open file `h` to `target` (a full path, or a name below
// `root`), replacing what is there. `ex_flags` 0 uses the classic class.
// Gives 0 or the system's error.
DWORD rename_handle(HANDLE h, HANDLE root, const std::wstring& target, DWORD ex_flags) {
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + name_bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  if (ex_flags != 0) {
    reinterpret_cast<RenameInfoEx*>(buffer.data())->Flags = ex_flags;
  } else {
    info->ReplaceIfExists = TRUE;
  }
  info->RootDirectory = root;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.data(), name_bytes);
  const auto info_class = ex_flags != 0 ? kFileRenameInfoEx : FileRenameInfo;
  if (::SetFileInformationByHandle(h, info_class, info, static_cast<DWORD>(buffer.size()))) return 0;
  return ::GetLastError();
}

// The attributes of an open handle, or INVALID_FILE_ATTRIBUTES.
DWORD attributes_of(HANDLE h) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return INVALID_FILE_ATTRIBUTES;
  return basic.FileAttributes;
}

// Sets the attributes of an open handle (opened with FILE_WRITE_ATTRIBUTES),
// leaving its times alone (0 means "unchanged").
bool set_attributes(HANDLE h, DWORD attributes) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Opens `path` itself (a link as the link) to change its attributes.
HANDLE open_attribute_writer(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The read-only attribute of a rename's target taken off for the classic
// rename and put back unless the rename went through (then the file that
// carried it is gone).
class ClearedReadOnly {
 public:
  ClearedReadOnly() = default;
  ClearedReadOnly(const ClearedReadOnly&) = delete;
  ClearedReadOnly& operator=(const ClearedReadOnly&) = delete;
  ~ClearedReadOnly() {
    if (attributes_ == 0) return;
    Handle h(open_attribute_writer(path_));
    if (h) (void)set_attributes(h.get(), attributes_);
  }
  // Clears the attribute of `path` when it is set. Nothing at `path` is
  // fine. Gives 0 or the system's error.
  DWORD clear(const std::wstring& path) {
    Handle h(open_attribute_writer(path));
    if (!h) {
      const DWORD error = ::GetLastError();
      return is_absent_error(error) ? 0 : error;
    }
    const DWORD attributes = attributes_of(h.get());
    if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return 0;
    if (!set_attributes(h.get(), attributes & ~FILE_ATTRIBUTE_READONLY)) return ::GetLastError();
    path_ = path;
    attributes_ = attributes;
    return 0;
  }
  void keep_cleared() { attributes_ = 0; }

 private:
  std::wstring path_;
  DWORD attributes_ = 0;  // what to put back; 0 when nothing was changed
};

// Renames the open file `source` (opened by the path `source_path`) onto
// `target` (a full path Win32 accepts), replacing a file there even when it
// is read-only. `name`, when given, is the same target as a name below the
// folder handle `root`, which is tried first so that the file lands in that
// very folder. Closes `source` when the last way needs the paths instead.
// Gives 0 or the system's error.
DWORD rename_over(Handle& source, const std::wstring& source_path, const std::wstring& target, HANDLE root,
                  const std::string* name, win::ReadOnlyWays ways, win::ReadOnlyWay& way) {
  const std::wstring relative = name != nullptr ? win::wide_from_utf8(*name) : std::wstring();
  if (ways == win::ReadOnlyWays::any) {
    way = win::ReadOnlyWay::flags;
    // POSIX semantics: the name changes at once even while another program
    // reads the old file with delete sharing, as a rename does on POSIX.
    const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly;
    const DWORD error = rename_handle(source.get(), name != nullptr ? root : nullptr,
                                      name != nullptr ? relative : target, flags);
    if (!is_unsupported(error)) return error;
  }
  way = win::ReadOnlyWay::cleared_attribute;
  ClearedReadOnly cleared;
  if (const DWORD error = cleared.clear(target); error != 0) return error;
  DWORD error = ERROR_INVALID_PARAMETER;
  if (name != nullptr) error = rename_handle(source.get(), root, relative, 0);
  if (is_unsupported(error)) {
    // A system that cannot rename relative to a handle (Wine) gets the full
    // path, once the source's own handle no longer stands in the way.
    if (!::CloseHandle(source.release())) return ::GetLastError();
    error = ::MoveFileExW(source_path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                ? 0
                : ::GetLastError();
  }
  if (error == 0) cleared.keep_cleared();
  return error;
}

// Opens `path` itself (a link as the link) for its removal.
HANDLE open_for_removal(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// What a removal through a handle is allowed to take.
enum class Removable { file_or_link, anything };

// Removes `path` itself through a handle, read-only or not: a file, a link
// or junction as the link (never what it names), or, when `removable` allows
// it, an empty folder. The handle does what DeleteFileW or RemoveDirectoryW
// would, as the entry's kind demands, without their refusal of a read-only
// entry. Gives 0 or the system's error (ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND when nothing is there).
DWORD remove_entry(const std::wstring& path, Removable removable, win::ReadOnlyWays ways, win::ReadOnlyWay& way) {
  Handle h(open_for_removal(path));
  if (!h) return ::GetLastError();
  const DWORD attributes = attributes_of(h.get());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  // What DeleteFileW answers for a folder.
  if (folder && removable == Removable::file_or_link) return ERROR_ACCESS_DENIED;
  if (ways == win::ReadOnlyWays::any) {
    way = win::ReadOnlyWay::flags;
    // POSIX semantics: the name goes at once, even while a reader that
    // shares deletion still has the file open.
    DispositionInfoEx info{kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly};
    if (::SetFileInformationByHandle(h.get(), kFileDispositionInfoEx, &info, sizeof info)) return 0;
    const DWORD error = ::GetLastError();
    if (!is_unsupported(error)) return error;
  }
  way = win::ReadOnlyWay::cleared_attribute;
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only && !set_attributes(h.get(), attributes & ~FILE_ATTRIBUTE_READONLY)) return ::GetLastError();
  // The entry goes when the handle closes, at the end of this function.
  FILE_DISPOSITION_INFO info{TRUE};
  if (::SetFileInformationByHandle(h.get(), FileDispositionInfo, &info, sizeof info)) return 0;
  const DWORD error = ::GetLastError();
  if (read_only) (void)set_attributes(h.get(), attributes);
  return error;
}

// Asks for the entries of `folder` to be on the disk. The rename is in the
// file system's journal already; a folder that cannot be flushed (FAT, a
// share, no write access to it) keeps it all the same, so a failure is not
// reported.
void flush_folder_of(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return;
  std::wstring folder = path.substr(0, separator);
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
  Handle h(::CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h) (void)::FlushFileBuffers(h.get());
}

}  // namespace

// Opens the name itself and sorts it by its attributes. `plain_info` is emptied first and filled
// only for LinkStatus::plain, so a link, another reparse point, an absent name or an error leaves
// it without a value.
core::Result<LinkStatus> link_status(const fs::path& path, std::optional<FileInfo>& plain_info) {
  plain_info.reset();
  if (has_nul(path)) return invalid_name();
  Handle h(open_attributes(path, /*follow=*/false));
  if (!h) {
    const DWORD error = ::GetLastError();
    if (is_absent_error(error)) return LinkStatus::absent;
    return core::fail(os_error_text(static_cast<int>(error)));
  }
  ASSIGN_OR_RETURN(BY_HANDLE_FILE_INFORMATION data, handle_info(h.get()));
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // The attribute bit only says that there is a reparse point; its kind is in the tag, which
    // takes this second query.
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return core::fail(last_os_error_text());
    }
    // Symbolic links and junctions carry the name-surrogate bit: they name
    // another place. Other reparse points (cloud files, dedup) do not.
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) return LinkStatus::symbolic_link;
    return LinkStatus::other_reparse;
  }
  plain_info = info_of(data);
  return LinkStatus::plain;
}

core::Result<LinkStatus> link_status(const fs::path& path) {
  std::optional<FileInfo> ignored;
  return link_status(path, ignored);
}

// The system works out the path from an open handle, with links followed, so the file or folder
// must exist.
core::Result<fs::path> canonical_path(const fs::path& path) {
  if (has_nul(path)) return invalid_name();
  Handle h(open_attributes(path, /*follow=*/true));
  if (!h) return core::fail(last_os_error_text());
  ASSIGN_OR_RETURN(std::wstring text, final_path(h.get()));
  return win::strip_verbatim_prefix(std::move(text));
}

// Follows links through file_info(). Any failure, a missing file as much as a denied one, reads as
// false.
bool is_regular_file(const fs::path& path) {
  auto info = file_info(path);
  return info && info->regular;
}

bool is_directory(const fs::path& path) {
  auto info = file_info(path);
  return info && info->directory;
}

// False also covers a path that could not be listed, such as a missing folder, so it does not
// prove that there are entries.
bool is_empty_directory(const fs::path& path) {
  if (has_nul(path)) return false;
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileExW(win32_path(path / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                   nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool empty = true;
  do {
    const std::wstring_view name = entry.cFileName;
    // The listing includes the folder itself and its parent, which do not count. The loop is left
    // by break so that FindClose() still runs.
    if (name != L"." && name != L"..") {
      empty = false;
      break;
    }
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
  return empty;
}

// Creates the missing folders from the top down by calling itself for the parent first. For
// C:\a\b\c with only C:\a present, the call for c calls b, which calls a; that one returns at
// once, then b and c are made. If a step fails, the folders made before it stay.
core::Status create_directories(const fs::path& path) {
  if (has_nul(path)) return invalid_name();
  if (platform::is_directory(path)) return {};
  const fs::path parent = path.parent_path();
  // The recursion ends at a root: the parent of C:\a is "C:\", whose relative_path() is empty, and
  // a root cannot be created. An empty parent, as of the bare name "a", ends it too.
  if (!parent.empty() && parent != path && !parent.relative_path().empty()) RETURN_IF_ERROR(platform::create_directories(parent));
  if (::CreateDirectoryW(win32_path(path).c_str(), nullptr)) return {};
  const DWORD error = ::GetLastError();
  // Another process may have made the folder since the test above, which is as good as making it
  // here. If a file has the name, the error stands.
  if (error == ERROR_ALREADY_EXISTS && platform::is_directory(path)) return {};
  return core::fail(os_error_text(static_cast<int>(error)));
}

// Makes one level and fails when the name exists, so success means that this very call made the
// folder.
core::Status create_directory_new(const fs::path& path) {
  if (has_nul(path)) return invalid_name();
  if (!::CreateDirectoryW(win32_path(path).c_str(), nullptr)) return core::fail(last_os_error_text());
  return {};
}

// Fails when the file has more than `max_bytes`, rather than returning a part. The limit is held
// against the bytes read, so a file that grows meanwhile cannot pass it.
core::Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
  ASSIGN_OR_RETURN(File file, File::open_read(path));
  std::string out;
  // Only a hint that saves regrowing the string. size() fails for a pipe, and then reading goes on
  // without it.
  if (auto size = file.size(); size && *size > 0) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, max_bytes)));
  }
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    ASSIGN_OR_RETURN(std::size_t n, file.read(buf));
    if (n == 0) break;
    // Tested before the append: with max_bytes 10, a file of 10 bytes passes and one of 11 is
    // refused.
    if (out.size() + n > max_bytes) {
      return core::fail("The file " + core::utf8_from_path(path) + " is larger than " + std::to_string(max_bytes) +
                        " bytes.");
    }
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

core::Result<std::string> read_file_head(const fs::path& path, std::uint64_t limit) {
  ASSIGN_OR_RETURN(File file, File::open_read(path));
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  while (out.size() < limit) {
    // Keeps the request within the limit: for 70000 the first read asks for 65536 and, if that
    // came in full, the next for 4464. A limit of 0 skips the loop and gives an empty string.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - out.size()));
    ASSIGN_OR_RETURN(std::size_t n, file.read(std::span(buf).first(want)));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

core::Status write_file_flushed(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write_flushed(path, bytes, CREATE_ALWAYS);
}

core::Status write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write_flushed(path, bytes, CREATE_NEW);
}

core::Status rename_replace(const fs::path& from, const fs::path& to) {
  RETURN_IF_ERROR(win::replace_ignoring_read_only(from, to, win::ReadOnlyWays::any));
  return {};
}

namespace win {

core::Result<ReadOnlyWay> replace_ignoring_read_only(const fs::path& from, const fs::path& to, ReadOnlyWays ways) {
  if (has_nul(from) || has_nul(to)) return invalid_name();
  std::error_code ec;
  // The rename by handle takes a complete path (a relative one would be read
  // against the source's folder).
  const fs::path target = to.is_absolute() ? to : fs::absolute(to, ec);
  if (ec) return core::fail(ec.message());
  const std::wstring source_path = win32_path(from);
  const std::wstring target_path = win32_path(target);
  Handle source(::CreateFileW(source_path.c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!source) return core::fail(last_os_error_text());
  ReadOnlyWay way = ReadOnlyWay::flags;
  if (const DWORD error = rename_over(source, source_path, target_path, nullptr, nullptr, ways, way); error != 0) {
    return core::fail(os_error_text(static_cast<int>(error)));
  }
  (void)source.close();
  flush_folder_of(target_path);
  return way;
}

core::Result<std::optional<ReadOnlyWay>> remove_ignoring_read_only(const fs::path& path, ReadOnlyWays ways) {
  if (has_nul(path)) return invalid_name();
  ReadOnlyWay way = ReadOnlyWay::flags;
  const DWORD error = remove_entry(win32_path(path), Removable::file_or_link, ways, way);
  if (is_absent_error(error)) return std::optional<ReadOnlyWay>();
  if (error != 0) return core::fail(os_error_text(static_cast<int>(error)));
  return std::optional<ReadOnlyWay>(way);
}

}  // namespace win

// Describes the target of a link, unlike link_status(); a link whose target is missing is an
// error.
core::Result<FileInfo> file_info(const fs::path& path) {
  if (has_nul(path)) return invalid_name();
  Handle h(open_attributes(path, /*follow=*/true));
  if (!h) return core::fail(last_os_error_text());
  ASSIGN_OR_RETURN(BY_HANDLE_FILE_INFORMATION data, handle_info(h.get()));
  return info_of(data);
}

core::Status remove_file(const fs::path& path) {
  RETURN_IF_ERROR(win::remove_ignoring_read_only(path, win::ReadOnlyWays::any));
  return {};
}

namespace {

// Opens the folder `path` to list it, refusing a link, junction or other
// reparse point there. Held without delete sharing: while it is open the
// folder cannot be renamed, removed or swapped for a link, so its listing is
// the listing of this very folder. Gives the handle or the system's error.
core::Result<HANDLE> open_folder_to_list(const std::wstring& path) {
  Handle h(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return core::fail(last_os_error_text());
  const DWORD attributes = attributes_of(h.get());
  if (attributes == INVALID_FILE_ATTRIBUTES) return core::fail(last_os_error_text());
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return core::fail(os_error_text(ERROR_CANT_ACCESS_FILE));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return core::fail(os_error_text(ERROR_DIRECTORY));
  return h.release();
}

TreeEntryKind kind_of(DWORD attributes) {
  // A link or junction carries the reparse attribute whatever it names; so
  // do other reparse points, which are never entered either.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return TreeEntryKind::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return TreeEntryKind::folder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return TreeEntryKind::other;
  return TreeEntryKind::file;
}

struct Listed {
  std::wstring name;
  TreeEntryKind kind;
};

// The entries of the folder open as `folder`, read by its final path.
core::Result<std::vector<Listed>> list_open_folder(HANDLE folder, std::wstring& base) {
  ASSIGN_OR_RETURN(base, final_path(folder));
  if (!base.ends_with(L'\\')) base += L'\\';
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW((base + L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return core::fail(last_os_error_text());
  std::vector<Listed> entries;
  DWORD error = 0;
  for (;;) {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") entries.push_back(Listed{std::wstring(name), kind_of(data.dwFileAttributes)});
    if (!::FindNextFileW(find, &data)) {
      error = ::GetLastError();
      break;
    }
  }
  ::FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return core::fail(os_error_text(static_cast<int>(error)));
  return entries;
}

core::Status walk_folder(const std::wstring& path, const fs::path& at,
                         const std::function<void(const TreeEntry&)>& visit) {
  ASSIGN_OR_RETURN(HANDLE opened, open_folder_to_list(path));
  Handle folder(opened);  // held until everything below has been walked
  std::wstring base;
  ASSIGN_OR_RETURN(std::vector<Listed> entries, list_open_folder(folder.get(), base));
  for (const Listed& entry : entries) {
    const fs::path child = at / fs::path(entry.name);
    visit(TreeEntry{child, entry.kind});
    // A folder swapped for a link since the listing is refused when opened.
    if (entry.kind == TreeEntryKind::folder) (void)walk_folder(base + entry.name, child, visit);
  }
  return {};
}

// Removes everything in the folder `path`; `first_error` keeps the first
// failure and the removal goes on past it.
void empty_folder(const std::wstring& path, std::optional<std::string>& first_error) {
  const auto note = [&](DWORD error) {
    if (error != 0 && !is_absent_error(error) && !first_error) first_error = os_error_text(static_cast<int>(error));
  };
  auto opened = open_folder_to_list(path);
  if (!opened) {
    if (!first_error) first_error = opened.error();
    return;
  }
  Handle folder(*opened);
  std::wstring base;
  auto entries = list_open_folder(folder.get(), base);
  if (!entries) {
    if (!first_error) first_error = entries.error();
    return;
  }
  win::ReadOnlyWay way = win::ReadOnlyWay::flags;
  for (const Listed& entry : *entries) {
    const std::wstring child = base + entry.name;
    if (entry.kind == TreeEntryKind::folder) empty_folder(child, first_error);
    // Opened as itself: a link or junction goes as a link, also one that
    // took a folder's place since the listing.
    note(remove_entry(child, Removable::anything, win::ReadOnlyWays::any, way));
  }
}

}  // namespace

core::Status walk_tree(const fs::path& root, const std::function<void(const TreeEntry&)>& visit) {
  if (has_nul(root)) return invalid_name();
  return walk_folder(win32_path(root), root, visit);
}

core::Status remove_tree(const fs::path& path) {
  if (has_nul(path)) return invalid_name();
  const std::wstring text = win32_path(path);
  std::optional<FileInfo> info;
  ASSIGN_OR_RETURN(LinkStatus status, link_status(path, info));
  if (status == LinkStatus::absent) return {};
  std::optional<std::string> first_error;
  if (status == LinkStatus::plain && info && info->directory) empty_folder(text, first_error);
  win::ReadOnlyWay way = win::ReadOnlyWay::flags;
  const DWORD error = remove_entry(text, Removable::anything, win::ReadOnlyWays::any, way);
  if (error != 0 && !is_absent_error(error) && !first_error) first_error = os_error_text(static_cast<int>(error));
  if (first_error) return core::fail(*first_error);
  return {};
}

core::Status remove_zone_mark(const fs::path& file) {
  if (has_nul(file)) return invalid_name();
  const std::wstring path = win32_path(file);
  Handle h(open_attribute_writer(path));
  if (!h) return core::fail(last_os_error_text());
  FILE_BASIC_INFO before{};
  if (!::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &before, sizeof before)) {
    return core::fail(last_os_error_text());
  }
  if (!::DeleteFileW((path + L":Zone.Identifier").c_str())) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return {};
    return core::fail(os_error_text(static_cast<int>(error)));
  }
  // The stamp a digest cache holds stays valid: a stream's removal may count
  // as a write of the file, and its content did not change.
  FILE_BASIC_INFO after{};
  if (::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &after, sizeof after) &&
      after.LastWriteTime.QuadPart != before.LastWriteTime.QuadPart) {
    FILE_BASIC_INFO restore{};
    restore.LastWriteTime = before.LastWriteTime;
    if (!::SetFileInformationByHandle(h.get(), FileBasicInfo, &restore, sizeof restore)) {
      return core::fail(last_os_error_text());
    }
  }
  return {};
}

core::Result<std::uint64_t> free_space(const fs::path& folder) {
  if (has_nul(folder)) return invalid_name();
  ULARGE_INTEGER available{};
  std::wstring text = win32_path(folder);
  // GetDiskFreeSpaceExW requires the trailing backslash for a network share, and accepts it for
  // other folders.
  if (!text.ends_with(L'\\')) text += L'\\';
  // The first number is what the calling user may still take, so a disk quota lowers it below the
  // free space of the volume.
  if (!::GetDiskFreeSpaceExW(text.c_str(), &available, nullptr, nullptr)) return core::fail(last_os_error_text());
  return static_cast<std::uint64_t>(available.QuadPart);
}

core::Result<File> File::open_read(const fs::path& path, Sharing sharing) {
  if (has_nul(path)) return invalid_name();
  // readers_only keeps others from opening the file for writing or deletion while it is held, and
  // the open itself fails if someone already has it open that way. The other mode lets a writer
  // replace the file under the reader.
  const DWORD share = sharing == Sharing::readers_only ? FILE_SHARE_READ : kShareAll;
  HANDLE h = ::CreateFileW(win32_path(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::fail(last_os_error_text());
  return File(h);
}

core::Result<File> File::create_new(const fs::path& path) {
  if (has_nul(path)) return invalid_name();
  // CREATE_NEW fails on an existing name. Others may read, rename or remove the new file while it
  // is open, but not write to it.
  HANDLE h = ::CreateFileW(win32_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::fail(last_os_error_text());
  return File(h);
}

// The source is left with kNoHandle, so that just one object closes the handle.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::CloseHandle(to_handle(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

File::~File() {
  if (handle_ != kNoHandle) ::CloseHandle(to_handle(handle_));
}

core::Result<std::size_t> File::read(std::span<std::uint8_t> buffer) {
  // ReadFile takes a 32-bit count, so one call brings at most 1 GiB even for a larger buffer.
  // Fewer bytes than asked are no sign of the end; read_full() repeats the call for callers that
  // need a full buffer.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD n = 0;
  if (!::ReadFile(to_handle(handle_), buffer.data(), want, &n, nullptr)) {
    // The writing end of a pipe has gone: the end of the data, as on POSIX.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return core::fail(last_os_error_text());
  }
  return static_cast<std::size_t>(n);
}

// Stops when the buffer is full or read() returns 0, so a count below buffer.size() means the data
// has ended. After an error the bytes already read are not reported.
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
    // A handle opened for plain reads: the read starts at the offset given
    // here and ends before ReadFile returns (and moves the file position).
    OVERLAPPED at{};
    const std::uint64_t from = offset + filled;
    at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - filled, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(to_handle(handle_), buffer.data() + filled, want, &n, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return core::fail(last_os_error_text());
    }
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

core::Status File::write_all(std::span<const std::uint8_t> bytes) {
  // The qualified name is needed: a plain write_all would find this member, not the function on a
  // handle.
  return platform::write_all(to_handle(handle_), bytes);
}

void File::start_writeback(std::uint64_t, std::uint64_t) {
  // Windows has no call that starts the writing of a range without waiting.
}

core::Status File::sync() {
  if (!::FlushFileBuffers(to_handle(handle_))) return core::fail(last_os_error_text());
  return {};
}

core::Result<std::uint64_t> File::size() const {
  ASSIGN_OR_RETURN(BY_HANDLE_FILE_INFORMATION data, handle_info(to_handle(handle_)));
  const FileInfo info = info_of(data);
  // Size is given only for a regular file on a disk. The attributes rule out folders, and
  // GetFileType() rules out pipes and consoles. open_append() relies on this as its check of the
  // file type.
  if (!info.regular || ::GetFileType(to_handle(handle_)) != FILE_TYPE_DISK) {
    return core::fail(os_error_text(ERROR_INVALID_PARAMETER));
  }
  return info.size;
}

core::Status sync_files(std::span<File* const> files, const Directory* /*opened_before*/) {
  // Windows has no flush of a whole file system for an ordinary user: each
  // file is flushed on its own.
  for (File* file : files) RETURN_IF_ERROR(file->sync());
  return {};
}

core::Status sync_file_system(const fs::path& folder) {
  if (has_nul(folder)) return invalid_name();
  // A volume flush needs administrator rights; the folder's own entries are
  // what a batch of new files adds, and flushing them is what a user may do.
  Handle h(::CreateFileW(win32_path(folder).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return core::fail("cannot open " + core::utf8_from_path(folder) + ": " + last_os_error_text());
  // This code is the answer of a file system that has no such flush, and it counts as success, as
  // in Directory::sync().
  if (!::FlushFileBuffers(h.get()) && ::GetLastError() != ERROR_INVALID_FUNCTION) {
    return core::fail("cannot flush the file system of " + core::utf8_from_path(folder) + ": " +
                      last_os_error_text());
  }
  return {};
}

core::Status File::close() {
  // The member is emptied first, so neither a second close() nor the destructor closes the handle
  // again.
  HANDLE h = to_handle(std::exchange(handle_, kNoHandle));
  if (h != nullptr && !::CloseHandle(h)) return core::fail(last_os_error_text());
  return {};
}

// First checks each folder from the root down, then opens the last one and keeps it. For C:\a\b
// the loop looks at C:\a and C:\a\b. A link or other reparse point at any of these levels fails
// the call, and so does a file in place of a folder.
core::Result<Directory> Directory::open_nofollow(const fs::path& path) {
  if (!path.is_absolute()) return core::fail("Not an absolute folder: " + core::utf8_from_path(path));
  if (has_nul(path)) return invalid_name();
  // Each folder on the way is looked at itself, not through a link.
  fs::path at = path.root_path();
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    at /= part;
    Handle h(open_attributes(at, /*follow=*/false));
    if (!h) return core::fail(last_os_error_text());
    ASSIGN_OR_RETURN(BY_HANDLE_FILE_INFORMATION data, handle_info(h.get()));
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return core::fail(os_error_text(ERROR_CANT_ACCESS_FILE));
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return core::fail(os_error_text(ERROR_DIRECTORY));
  }
  // Held without delete sharing: while it is open, Windows refuses to rename
  // or remove this folder or any folder above it, so names built from its
  // final path keep naming this very folder.
  HANDLE h = ::CreateFileW(win32_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::fail(last_os_error_text());
  // Owned from here on, so the error return below closes the handle.
  Directory dir(h);
  // The last folder is checked again on the handle that is kept, since it may have been replaced
  // after the loop looked at it.
  if (auto checked = refuse_reparse_point(h); !checked) return core::fail(checked.error());
  return dir;
}

core::Result<LinkStatus> Directory::child_status(const std::string& name, std::optional<FileInfo>& plain_info,
                                                 const fs::path* full_path) const {
  plain_info.reset();
  // A given `full_path` is used instead of the folder and `name`, neither of which is then looked
  // at; the caller must pass the path of that same child. It spares the query for the folder's
  // path.
  if (full_path != nullptr) return link_status(*full_path, plain_info);
  ASSIGN_OR_RETURN(std::wstring path, child_path(to_handle(handle_), name));
  return link_status(fs::path(path), plain_info);
}

Directory::Directory(Directory&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::CloseHandle(to_handle(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

Directory::~Directory() {
  if (handle_ != kNoHandle) ::CloseHandle(to_handle(handle_));
}

// The new name is checked by child_path(), so the file lands directly in this folder.
core::Result<File> Directory::create_new(const std::string& name) {
  ASSIGN_OR_RETURN(std::wstring path, child_path(to_handle(handle_), name));
  // CREATE_NEW fails on any existing entry, a link included.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::fail(last_os_error_text());
  return File(h);
}

core::Result<File> Directory::open_read(const std::string& name) {
  ASSIGN_OR_RETURN(std::wstring path, child_path(to_handle(handle_), name));
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::fail(last_os_error_text());
  File file(h);
  // The open above did not follow a link but opened the link itself, so it has to be refused here.
  // `file` owns the handle already and closes it on this return.
  RETURN_IF_ERROR(refuse_reparse_point(h));
  return file;
}

core::Result<File> Directory::open_append(const std::string& name) {
  ASSIGN_OR_RETURN(std::wstring path, child_path(to_handle(handle_), name));
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::fail(last_os_error_text());
  File file(h);
  RETURN_IF_ERROR(refuse_reparse_point(h));
  // Called for its check, not its value: it fails for anything but a regular file on a disk. It
  // needs the FILE_READ_ATTRIBUTES asked for above.
  ASSIGN_OR_RETURN(std::uint64_t size, file.size());
  (void)size;
  return file;
}

core::Status Directory::truncate(const std::string& name, std::uint64_t size) {
  ASSIGN_OR_RETURN(std::wstring path, child_path(to_handle(handle_), name));
  // Setting the end of a file needs FILE_WRITE_DATA, which open_append's
  // handle leaves out on purpose.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::fail(last_os_error_text());
  File file(h);
  RETURN_IF_ERROR(refuse_reparse_point(h));
  ASSIGN_OR_RETURN(std::uint64_t length, file.size());
  if (size > length) return core::fail(os_error_text(ERROR_INVALID_PARAMETER));
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) return core::fail(last_os_error_text());
  return file.close();
}

core::Status Directory::remove(const std::string& name) {
  ASSIGN_OR_RETURN(std::wstring path, child_path(to_handle(handle_), name));
  win::ReadOnlyWay way = win::ReadOnlyWay::flags;
  const DWORD error = remove_entry(path, Removable::file_or_link, win::ReadOnlyWays::any, way);
  if (error != 0 && !is_absent_error(error)) return core::fail(os_error_text(static_cast<int>(error)));
  return {};
}

core::Status Directory::rename(const std::string& from, const std::string& to,
                               std::chrono::milliseconds readers_grace) {
  ASSIGN_OR_RETURN(std::wstring from_path, child_path(to_handle(handle_), from));
  ASSIGN_OR_RETURN(std::wstring to_path, child_path(to_handle(handle_), to));
  // One try: 0, or the system's error code.
  const auto attempt = [&]() -> DWORD {
    Handle source(::CreateFileW(from_path.c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!source) return ::GetLastError();
    // The new name is given relative to this folder's handle, so it lands in
    // this very folder. A system that cannot rename relative to a handle
    // (Wine) gets the full path instead, which the held folder handle pins.
    win::ReadOnlyWay way = win::ReadOnlyWay::flags;
    return rename_over(source, from_path, to_path, to_handle(handle_), &to, win::ReadOnlyWays::any, way);
  };
  const auto until = std::chrono::steady_clock::now() + readers_grace;
  for (;;) {
    const DWORD error = attempt();
    if (error == 0) return {};
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= until) return core::fail(os_error_text(static_cast<int>(error)));
    ::Sleep(20);
  }
}

// FlushFileBuffers needs a handle with write access, which is why open_nofollow() asks for
// GENERIC_WRITE on a folder.
core::Status Directory::sync() {
  // A file system without a flush of folder entries (FAT, network shares)
  // answers ERROR_INVALID_FUNCTION: there is nothing more to make durable.
  if (!::FlushFileBuffers(to_handle(handle_)) && ::GetLastError() != ERROR_INVALID_FUNCTION) {
    return core::fail(last_os_error_text());
  }
  return {};
}

}  // namespace platform

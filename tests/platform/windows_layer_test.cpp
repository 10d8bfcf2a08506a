// The Windows OS layer against the real system (Windows, or Wine in CI).
// What Wine cannot do is skipped there, with the reason.
#include <winsock2.h>
#include <windows.h>
#include <winioctl.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/utf8_path.hpp"
#include "platform/case_fold.hpp"
#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/named_lock.hpp"
#include "platform/os_error.hpp"
#include "platform/network.hpp"
#include "platform/process.hpp"
#include "platform/read_only_win.hpp"
#include "platform/volumes.hpp"
#include "platform/wide_win.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wine's ntdll exports `wine_get_version` and the Windows one does not. ntdll is loaded in every
// process, so asking for its handle is enough and there is nothing to free. Tests use the answer
// to skip, or to choose the expected result.
bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// This is a view and not a copy, so the string must outlive it. A literal passed in becomes a
// temporary that lives until the end of the full expression, which covers the call it is written
// in. Storing the span in a variable would leave it dangling.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two random numbers are joined so that parallel or repeated runs do not meet on the same folder,
// file or lock name.
std::string random_name() {
  std::random_device device;
  return std::to_string(device()) + std::to_string(device());
}

// A fresh folder below the temporary folder with a non-ASCII name, removed
// afterwards.
class WindowsLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The accented letters send each path of these tests through the conversion between UTF-8 and
    // wide text.
    root_ = fs::temp_directory_path() / core::path_from_utf8("kestrova-Játékok-" + random_name());
    ASSERT_TRUE(platform::create_directories(root_)) << core::utf8_from_path(root_);
  }
  void TearDown() override {
    // Google Test also calls TearDown after a fatal failure in the body or in SetUp. The
    // error_code form keeps a cleanup problem from throwing over the real failure.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// The steps build on each other: `file` goes from "one" to "three" by a write in place and then to
// "new" by the rename, which also uses up `other`. The size of 3 checked later is that of "new".
TEST_F(WindowsLayerTest, ExclusiveCreateFlushedWriteAndRenameReplace) {
  const fs::path file = root_ / core::path_from_utf8("első.txt");
  ASSERT_TRUE(platform::write_new_file(file, bytes_of("one")));
  EXPECT_FALSE(platform::write_new_file(file, bytes_of("two"))) << "an existing file is never opened";
  EXPECT_EQ(*platform::read_file(file, 100), "one");

  ASSERT_TRUE(platform::write_file_flushed(file, bytes_of("three")));
  EXPECT_EQ(*platform::read_file(file, 100), "three");
  // "three" has 5 bytes. With a limit of 4 read_file fails instead of cutting, while
  // read_file_head below gives just the first bytes asked for.
  EXPECT_FALSE(platform::read_file(file, 4)) << "longer than the limit";
  EXPECT_EQ(*platform::read_file_head(file, 2), "th");

  const fs::path other = root_ / "other.txt";
  ASSERT_TRUE(platform::write_new_file(other, bytes_of("new")));
  ASSERT_TRUE(platform::rename_replace(other, file)) << platform::rename_replace(other, file).error();
  EXPECT_EQ(*platform::read_file(file, 100), "new");
  EXPECT_FALSE(platform::is_regular_file(other));

  auto info = platform::file_info(file);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 3u);
  // The system clock counts from 1970, as the file stamp should. Being within an hour of now shows
  // both the unit and the starting year: a raw Windows file time counts 100 ns steps from 1601 and
  // would be far off.
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::llabs(now_ns - info->modified_ns), 3600LL * 1000000000LL) << "a file time in Unix nanoseconds";

  ASSERT_TRUE(platform::remove_file(file));
  EXPECT_TRUE(platform::remove_file(file)) << "a missing file is not an error";
  EXPECT_FALSE(platform::file_info(file));
}

// The Visual C++ installer is held this way between its check and its run.
TEST_F(WindowsLayerTest, ReadersOnlyHandleKeepsTheFileFromBeingChangedOrReplaced) {
  const fs::path file = root_ / core::path_from_utf8("vc_redist.x86.exe");
  const fs::path other = root_ / "other.exe";
  ASSERT_TRUE(platform::write_new_file(file, bytes_of("verified")));
  ASSERT_TRUE(platform::write_new_file(other, bytes_of("swapped")));
  {
    // The inner block sets how long the file is held. The handle closes at its end, and the later
    // replace of the same file depends on that.
    auto held = platform::File::open_read(file, platform::Sharing::readers_only);
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(platform::rename_replace(other, file)) << "replaced while held";
    EXPECT_FALSE(platform::write_file_flushed(file, bytes_of("changed"))) << "written while held";
    EXPECT_FALSE(platform::remove_file(file)) << "removed while held";
    // This rename goes through the standard library and not the platform layer, so its failure
    // shows that the system itself enforces the hold.
    std::error_code ec;
    fs::rename(file, root_ / "moved.exe", ec);
    EXPECT_TRUE(ec) << "renamed while held";
    EXPECT_EQ(*platform::read_file(file, 100), "verified") << "other readers may read";
  }
  // With the default sharing the same replace goes through.
  {
    // The write runs while `shared` is still open; the rename after the block runs once it has
    // closed.
    auto shared = platform::File::open_read(file);
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_TRUE(platform::write_file_flushed(file, bytes_of("changed")));
  }
  ASSERT_TRUE(platform::rename_replace(other, file));
  EXPECT_EQ(*platform::read_file(file, 100), "swapped");
}

// The attributes are read first and written back with one bit changed, because SetFileAttributesW
// replaces the whole set. The assertions return from this helper alone, so a failure here is
// recorded but the calling test goes on.
void set_read_only(const fs::path& path, bool on) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << core::utf8_from_path(path);
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), on ? attributes | FILE_ATTRIBUTE_READONLY
                                                    : attributes & ~FILE_ATTRIBUTE_READONLY));
}
// INVALID_FILE_ATTRIBUTES has all bits set, so without the first check a missing file would read
// as read-only.
bool is_read_only(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}
// Works for files and folders alike without opening them. Any failure of the query reads as "not
// there".
bool is_there(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

using platform::win::ReadOnlyWay;
using platform::win::ReadOnlyWays;

// Windows refuses a plain rename onto a read-only file and its deletion
// (Wine 8 allows the rename, refuses the deletion). Each way past it is
// taken: the flags where the system has them (Windows 10 1809 and later on
// NTFS; Wine 8 has none, so it falls back there), and the clearing of the
// attribute that older systems and FAT get.
struct WayCase {
  const char* what;
  ReadOnlyWays ways;
  // The way the call must report having used, which can differ from the one it tried first.
  ReadOnlyWay taken;
};
// Built at run time because the first row depends on the system. Under Wine both rows expect the
// cleared attribute, the first one through the fallback.
std::vector<WayCase> way_cases() {
  return {{"flags first", ReadOnlyWays::any, under_wine() ? ReadOnlyWay::cleared_attribute : ReadOnlyWay::flags},
          {"attribute cleared first", ReadOnlyWays::classic_only, ReadOnlyWay::cleared_attribute}};
}

// Each round must leave both names free for the next. The replace uses up `source`, which
// write_new_file needs absent, and the removal takes `target` away.
TEST_F(WindowsLayerTest, ReadOnlyFileIsReplacedAndRemovedEitherWay) {
  const fs::path target = root_ / "L2.exe";
  const fs::path source = root_ / "L2.exe.l2download-1-2";
  for (const WayCase& c : way_cases()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::write_file_flushed(target, bytes_of("old")));
    set_read_only(target, true);
    ASSERT_TRUE(platform::write_new_file(source, bytes_of("verified")));
    auto replaced = platform::win::replace_ignoring_read_only(source, target, c.ways);
    ASSERT_TRUE(replaced) << replaced.error();
    // Success alone would not show which way was used: a silent fallback to clearing the attribute
    // would pass the other checks.
    EXPECT_EQ(*replaced, c.taken);
    EXPECT_EQ(*platform::read_file(target, 100), "verified");
    EXPECT_FALSE(is_read_only(target)) << "the name now holds the new file, with its own attributes";
    EXPECT_FALSE(is_there(source));

    set_read_only(target, true);
    auto removed = platform::win::remove_ignoring_read_only(target, c.ways);
    ASSERT_TRUE(removed) << removed.error();
    // The result has two layers: the outer one carries an error, the inner one is empty when there
    // was nothing to remove. The expected value is wrapped to match the inner layer.
    EXPECT_EQ(*removed, std::optional<ReadOnlyWay>(c.taken));
    EXPECT_FALSE(is_there(target));
    auto again = platform::win::remove_ignoring_read_only(target, c.ways);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, std::nullopt) << "nothing was there";
  }
}

// Both calls must fail while the target is held, and neither may leave a trace: same content,
// attribute still set, source still present. On the classic way the attribute may already be
// cleared when the refusal comes, so it has to be restored.
TEST_F(WindowsLayerTest, FailedReplaceOfAReadOnlyFileLeavesItAsItWas) {
  const fs::path target = root_ / "L2.exe";
  const fs::path source = root_ / "new.exe";
  for (const WayCase& c : way_cases()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::write_file_flushed(target, bytes_of("old")));
    // The failed replace leaves `source` behind, so the second round finds it there.
    // write_new_file would refuse it; this call overwrites.
    ASSERT_TRUE(platform::write_file_flushed(source, bytes_of("new")));
    set_read_only(target, true);
    {
      // A running game holds its files this way: readers only, no deletion.
      auto held = platform::File::open_read(target, platform::Sharing::readers_only);
      ASSERT_TRUE(held) << held.error();
      EXPECT_FALSE(platform::win::replace_ignoring_read_only(source, target, c.ways));
      EXPECT_FALSE(platform::win::remove_ignoring_read_only(target, c.ways));
    }
    // Checked after the block, when the handle that blocked both calls has closed.
    EXPECT_EQ(*platform::read_file(target, 100), "old");
    EXPECT_TRUE(is_read_only(target)) << "a cleared attribute is put back";
    EXPECT_EQ(*platform::read_file(source, 100), "new");
    // The next round writes to `target` again, which a read-only file would refuse.
    set_read_only(target, false);
  }
}

// Every way the layer replaces and removes client files goes past the
// attribute; a folder is never taken for a file.
TEST_F(WindowsLayerTest, LayerReplacesAndRemovesReadOnlyFiles) {
  ASSERT_TRUE(platform::create_directories(root_ / "System"));
  // The Directory rows of the table use this handle through lambdas that capture it by reference,
  // so it must outlive `cases`.
  auto dir = platform::Directory::open_nofollow(root_ / "System");
  ASSERT_TRUE(dir) << dir.error();
  struct Case {
    const char* what;
    // Selects the checks after the run: a replace must leave the new content under `to` and use up
    // `from`, a removal must leave nothing under `to`.
    bool replaces;
    std::function<core::Status(const fs::path& from, const fs::path& to)> run;
  };
  const Case cases[] = {
      {"rename_replace", true, [](const fs::path& from, const fs::path& to) { return platform::rename_replace(from, to); }},
      {"Directory::rename", true,
       [&](const fs::path& from, const fs::path& to) {
         // Directory methods take a single UTF-8 name inside their folder and not a path, so both
         // arguments are cut down to their file names.
         return dir->rename(core::utf8_from_path(from.filename()), core::utf8_from_path(to.filename()));
       }},
      {"remove_file", false, [](const fs::path&, const fs::path& to) { return platform::remove_file(to); }},
      {"Directory::remove", false,
       [&](const fs::path&, const fs::path& to) { return dir->remove(core::utf8_from_path(to.filename())); }},
  };
  const fs::path from = root_ / "System" / "a.tmp";
  const fs::path to = root_ / "System" / core::path_from_utf8("Játék.dll");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This write succeeds in each round because `to` is either gone or is the renamed `from`,
    // which never had the read-only attribute.
    ASSERT_TRUE(platform::write_file_flushed(to, bytes_of("old")));
    set_read_only(to, true);
    ASSERT_TRUE(platform::write_file_flushed(from, bytes_of("new")));
    auto done = c.run(from, to);
    ASSERT_TRUE(done) << done.error();
    if (c.replaces) {
      EXPECT_EQ(*platform::read_file(to, 100), "new");
      EXPECT_FALSE(is_there(from));
    } else {
      EXPECT_FALSE(is_there(to));
      // The removing rows never touch `from`, so it is cleared here and the round ends with
      // neither file.
      ASSERT_TRUE(platform::remove_file(from));
    }
  }
  // The read-only handling must not turn into a way to delete folders: the call fails and the
  // folder stays.
  EXPECT_FALSE(platform::remove_file(root_ / "System")) << "a folder is no file";
  EXPECT_TRUE(platform::is_directory(root_ / "System"));
}

// CreateDirectoryW keeps room for an 8.3 file name below a new folder, so its limit is 260 - 12 =
// 248 and not MAX_PATH. The prefix therefore starts at 248 for each path, whether it names a file
// or a folder.
TEST(WindowsPaths, LongPathPrefixFrom248Characters) {
  // Fills the head with x up to the exact length. A head longer than `length` would be cut, so it
  // must be the shorter one.
  const auto padded = [](std::wstring head, std::size_t length) {
    head.resize(length, L'x');
    return head;
  };
  // The share row starts with 250 characters. Its two leading backslashes give way to the UNC form
  // of the prefix, which leaves 248 after it. The system does not normalize a prefixed path, so
  // forward slashes have to be turned into backslashes first.
  const struct {
    const char* what;
    std::wstring path;
    std::wstring expected;
  } cases[] = {
      {"247: fits", padded(L"C:\\Games\\", 247), padded(L"C:\\Games\\", 247)},
      {"248: a folder of it could not be made", padded(L"C:\\Games\\", 248),
       L"\\\\?\\" + padded(L"C:\\Games\\", 248)},
      {"a share", padded(L"\\\\server\\share\\", 250), L"\\\\?\\UNC\\" + padded(L"server\\share\\", 248)},
      {"forward slashes", padded(L"C:/Games/", 250), L"\\\\?\\" + padded(L"C:\\Games\\", 250)},
      {"relative: cannot take the prefix", padded(L"Games\\", 300), padded(L"Games\\", 300)},
      {"prefixed already", L"\\\\?\\" + padded(L"C:\\Games\\", 300), L"\\\\?\\" + padded(L"C:\\Games\\", 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::win::win32_path(fs::path(c.path)), c.expected);
  }
}

// CreateDirectoryW refuses a folder path of 248 to 259 characters without the
// prefix (Wine does not): one of exactly 250, used as a client folder is.
TEST_F(WindowsLayerTest, FolderOf250CharactersHoldsFiles) {
  // The 1 is for the separator. With a root of 60 characters, room is 250 - 60 - 1 = 189, and 60 +
  // 1 + 189 gives 250 again.
  const std::size_t room = 250 - root_.native().size() - 1;
  ASSERT_GT(room, 10u);
  const fs::path folder = root_ / std::wstring(room, L'f');
  ASSERT_EQ(folder.native().size(), 250u);
  auto made = platform::create_directories(folder);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(platform::write_new_file(folder / "a.txt", bytes_of("written")));
  EXPECT_EQ(*platform::read_file(folder / "a.txt", 100), "written");
  ASSERT_TRUE(platform::rename_replace(folder / "a.txt", folder / "b.txt"));
  {
    // Scoped so that the folder handle is closed before the folder itself is removed at the end of
    // the test.
    auto dir = platform::Directory::open_nofollow(folder);
    ASSERT_TRUE(dir) << dir.error();
    ASSERT_TRUE(dir->rename("b.txt", "c.txt"));
  }
  std::vector<std::wstring> listed;
  ASSERT_TRUE(platform::walk_tree(folder, [&](const platform::TreeEntry& e) { listed.push_back(e.path.filename()); }));
  // One entry shows two things: the walk does not report its starting folder, and both renames
  // left nothing under the old names.
  EXPECT_EQ(listed, std::vector<std::wstring>{L"c.txt"});
  EXPECT_TRUE(platform::is_directory(folder));
  ASSERT_TRUE(platform::remove_file(folder / "c.txt"));
  // The value tells whether a folder was removed; an error would be a separate outcome.
  EXPECT_EQ(*platform::remove_empty_folder(folder), true);
  EXPECT_FALSE(is_there(folder));
}

TEST_F(WindowsLayerTest, TreesAreWalkedAndRemovedWithReadOnlyEntries) {
  using Kind = platform::TreeEntryKind;
  const fs::path tree = root_ / core::path_from_utf8("0123456789abcdef-1");
  ASSERT_TRUE(platform::create_directories(tree / "sub" / "deeper"));
  ASSERT_TRUE(platform::write_new_file(tree / "launcher.exe", bytes_of("x")));
  ASSERT_TRUE(platform::write_new_file(tree / "sub" / "deeper" / "result.json", bytes_of("{}")));
  set_read_only(tree / "sub" / "deeper" / "result.json", true);
  // Windows also refuses to remove a folder that carries the read-only attribute, so remove_tree
  // has to get past it on folders as well as on files.
  set_read_only(tree / "sub", true);

  std::vector<std::pair<std::wstring, Kind>> seen;
  ASSERT_TRUE(platform::walk_tree(tree, [&](const platform::TreeEntry& e) {
    // Paths are kept relative and with forward slashes, so the expected list does not contain the
    // random root.
    seen.emplace_back(e.path.lexically_relative(tree).generic_wstring(), e.kind);
  }));
  // Sorted because the test relies on no particular order of the walk.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::wstring, Kind>>{{L"launcher.exe", Kind::file},
                                                             {L"sub", Kind::folder},
                                                             {L"sub/deeper", Kind::folder},
                                                             {L"sub/deeper/result.json", Kind::file}}));
  // A missing starting folder is an error for walk_tree, whereas remove_tree below counts it as
  // done.
  EXPECT_FALSE(platform::walk_tree(tree / "missing", [](const platform::TreeEntry&) {}));

  auto removed = platform::remove_tree(tree);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(is_there(tree));
  EXPECT_TRUE(platform::remove_tree(tree)) << "nothing left to remove";
}

// Makes `link` a junction to the folder `target` (no privilege needed, unlike
// a symbolic link). Gives the system's error, or 0.
DWORD make_junction(const fs::path& target, const fs::path& link) {
  // A junction starts as an empty folder that is then given reparse data, so `link` must not exist
  // yet and its parent must.
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return ::GetLastError();
  // Backup semantics are needed to open a folder at all. The reparse flag opens the folder itself
  // instead of following what it points to.
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  // The mount-point form of a reparse buffer: tag, length, reserved, the
  // offsets and lengths of the substitute and print names, both names.
  const std::wstring substitute = L"\\??\\" + target.native();
  // The print name is the readable path shown to users; the substitute name with its prefix is the
  // one the system follows.
  const std::wstring& print = target.native();
  std::wstring names = substitute + L'\0' + print + L'\0';
  // Lengths count bytes, at two per wide character, and leave out the terminators. For a target of
  // 4 characters the print name takes 8 bytes and the substitute name, 4 characters longer, takes
  // 16.
  const WORD substitute_bytes = static_cast<WORD>(substitute.size() * 2);
  const WORD print_bytes = static_cast<WORD>(print.size() * 2);
  // The 8 covers the four 16-bit offsets and lengths in front of the names. The tag, length and
  // reserved fields before them are not counted, so the buffer below adds another 8. With the
  // 4-character target the names take 28 bytes, data_bytes is 36 and the buffer 44.
  const WORD data_bytes = static_cast<WORD>(8 + names.size() * 2);
  std::vector<std::uint8_t> buffer(8 + data_bytes, 0);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  // In order: data length, reserved, substitute offset and length, print offset and length.
  // Offsets count from the start of the names, so the print name begins after the substitute name
  // and its two-byte terminator: 16 + 2 = 18 in the example.
  const WORD fields[] = {data_bytes, 0, 0, substitute_bytes, static_cast<WORD>(substitute_bytes + 2), print_bytes};
  std::memcpy(buffer.data(), &tag, 4);
  std::memcpy(buffer.data() + 4, fields, sizeof fields);
  // The names start at byte 16: 4 for the tag and 12 for the six fields.
  std::memcpy(buffer.data() + 16, names.data(), names.size() * 2);
  DWORD returned = 0;
  const bool made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      nullptr, 0, &returned, nullptr);
  // Read before CloseHandle, which may overwrite the last error.
  const DWORD error = made ? 0 : ::GetLastError();
  ::CloseHandle(h);
  // Done after the handle is closed, since it was opened without sharing and would block the
  // removal. A failed attempt thus leaves no plain folder behind.
  if (error != 0) ::RemoveDirectoryW(link.c_str());
  return error;
}

// remove_tree must delete the junction as an entry of its own. Following it would delete files
// outside the tree, which is why `outside` holds a file to check at the end.
TEST_F(WindowsLayerTest, JunctionInATreeIsRemovedButNothingBehindIt) {
  if (under_wine()) GTEST_SKIP() << "Wine 8 cannot create junctions nor report reparse points";
  const fs::path outside = root_ / "outside";
  ASSERT_TRUE(platform::create_directories(outside / "inner"));
  ASSERT_TRUE(platform::write_new_file(outside / "inner" / "precious", bytes_of("keep")));
  const fs::path tree = root_ / "staging" / "0123456789abcdef-1";
  ASSERT_TRUE(platform::create_directories(tree));
  // A file system without junctions is a reason to skip and not a failure, and the system's own
  // text is given with it.
  if (const DWORD error = make_junction(outside, tree / "junction"); error != 0) {
    GTEST_SKIP() << "no junction here: " << platform::os_error_text(static_cast<int>(error));
  }
  std::vector<std::pair<std::wstring, platform::TreeEntryKind>> seen;
  ASSERT_TRUE(platform::walk_tree(root_ / "staging", [&](const platform::TreeEntry& e) {
    seen.emplace_back(e.path.lexically_relative(root_ / "staging").generic_wstring(), e.kind);
  }));
  // `inner` and `precious` are absent from the list: the walk reports the junction as a link and
  // does not go into it.
  EXPECT_EQ(seen, (std::vector<std::pair<std::wstring, platform::TreeEntryKind>>{
                      {L"0123456789abcdef-1", platform::TreeEntryKind::folder},
                      {L"0123456789abcdef-1/junction", platform::TreeEntryKind::link}}));
  auto removed = platform::remove_tree(tree);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(is_there(tree));
  EXPECT_EQ(*platform::read_file(outside / "inner" / "precious", 100), "keep");
}

// The mark a browser or an unpacker leaves on a downloaded file.
TEST_F(WindowsLayerTest, ZoneMarkIsRemovedAndTheFileStampKept) {
  const fs::path file = root_ / "L2.exe";
  ASSERT_TRUE(platform::write_new_file(file, bytes_of("game")));
  // An alternate data stream is addressed as the file path, a colon and the stream name.
  const std::wstring stream = file.native() + L":Zone.Identifier";
  HANDLE mark = ::CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // File systems such as FAT have no streams, so there is nothing to test on them.
  if (mark == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "no alternate data streams on this file system: " << platform::last_os_error_text();
  }
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(mark, zone.data(), static_cast<DWORD>(zone.size()), &written, nullptr));
  ::CloseHandle(mark);
  // An old stamp, as an unpacker gives a file: it must stay.
  HANDLE h = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // FILETIME holds the low half first, then the high half.
  const FILETIME old{0x5A2B3C00, 0x01D9F000};
  // The two null pointers leave the creation and access times alone; only the last write time is
  // set.
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &old));
  ::CloseHandle(h);
  // Taken after the mark and the old stamp are in place, so any later difference comes from
  // remove_zone_mark.
  const auto before = platform::file_info(file);
  ASSERT_TRUE(before);

  auto removed = platform::remove_zone_mark(file);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(is_there(fs::path(stream)));
  // This reads the error left by the attribute query in is_there, so no other system call may come
  // between the two lines. It shows that the stream is really gone, since is_there gives false for
  // other failures too.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(*platform::read_file(file, 100), "game");
  EXPECT_EQ(platform::file_info(file)->modified_ns, before->modified_ns) << "the digest cache's stamp holds";
  EXPECT_TRUE(platform::remove_zone_mark(file)) << "a file without the mark";
  // A missing mark is fine, a missing file is an error.
  EXPECT_FALSE(platform::remove_zone_mark(root_ / "missing.exe"));
}

TEST_F(WindowsLayerTest, LinkStatusOfPlainAbsentAndBelowAFile) {
  const fs::path file = root_ / "plain";
  ASSERT_TRUE(platform::write_new_file(file, bytes_of("x")));
  // Starts empty and is filled by link_status for a plain entry, which saves a second query for
  // the size.
  std::optional<platform::FileInfo> info;
  EXPECT_EQ(*platform::link_status(file, info), platform::LinkStatus::plain);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 1u);
  EXPECT_EQ(*platform::link_status(root_), platform::LinkStatus::plain);
  EXPECT_EQ(*platform::link_status(root_ / "missing"), platform::LinkStatus::absent);
  // A missing parent also counts as absent and not as an error.
  EXPECT_EQ(*platform::link_status(root_ / "missing" / "deeper"), platform::LinkStatus::absent);
}

TEST_F(WindowsLayerTest, LinksAndJunctionsAreNameSurrogates) {
  if (under_wine()) GTEST_SKIP() << "Wine 8 cannot create symbolic links or junctions, nor report reparse tags";
  const fs::path target = root_ / "target";
  ASSERT_TRUE(platform::create_directories(target));
  const fs::path link = root_ / "link";
  // The directory flag must match the kind of target. The other flag lets an account without the
  // privilege create links when developer mode is on.
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this account may not create symbolic links (no developer mode)";
  }
  EXPECT_EQ(*platform::link_status(link), platform::LinkStatus::symbolic_link);
  EXPECT_FALSE(platform::Directory::open_nofollow(link / "below"));
  // The link leads to a real folder, so the refusal comes from its being a link and not from a
  // missing target.
  EXPECT_FALSE(platform::Directory::open_nofollow(link));
}

TEST_F(WindowsLayerTest, CanonicalPathHasNoVerbatimPrefix) {
  const fs::path folder = root_ / core::path_from_utf8("Kestrova");
  ASSERT_TRUE(platform::create_directories(folder / "a"));
  // `a`, `..` and `.` must resolve away, leaving `folder` itself; the checks below look for its
  // name at the end.
  auto canonical = platform::canonical_path(folder / "a" / ".." / ".");
  ASSERT_TRUE(canonical) << canonical.error();
  const std::wstring text = canonical->native();
  EXPECT_FALSE(text.starts_with(L"\\\\?\\")) << core::utf8_from_path(*canonical);
  EXPECT_TRUE(canonical->is_absolute());
  // Compared in lower case, so the spelling of the last name's case does not matter, while the
  // ending still has to be a whole path component.
  EXPECT_TRUE(platform::unicode_lower(core::utf8_from_path(*canonical)).ends_with("\\kestrova"));
  EXPECT_NE(core::utf8_from_path(*canonical).find("Játékok"), std::string::npos);
  EXPECT_FALSE(platform::canonical_path(root_ / "missing"));
}

TEST_F(WindowsLayerTest, PathsLongerThanMaxPathWork) {
  fs::path deep = root_;
  while (deep.native().size() < 300) deep /= std::string(40, 'd');
  // Each step of the loop adds 41 characters, a separator and 40 letters, so the path ends between
  // 300 and 340. That is past MAX_PATH, while each single name stays well below the file system's
  // limit.
  ASSERT_TRUE(platform::create_directories(deep)) << platform::create_directories(deep).error();
  const fs::path file = deep / "file.bin";
  ASSERT_TRUE(platform::write_new_file(file, bytes_of("deep")));
  EXPECT_EQ(*platform::read_file(file, 10), "deep");
  EXPECT_TRUE(platform::is_directory(deep));
  EXPECT_TRUE(platform::rename_replace(file, deep / "moved.bin"));
  EXPECT_TRUE(platform::remove_file(deep / "moved.bin"));
  // Removes only the deepest folder; TearDown takes the rest of the chain.
  EXPECT_EQ(*platform::remove_empty_folder(deep), true);
}

// One file is followed through the calls of a folder handle: created, renamed over another,
// appended to, read, cut and removed. Each expected text depends on the steps before it, so a
// changed step changes the checks below.
TEST_F(WindowsLayerTest, FolderHandleCreatesRenamesAndRemovesInItsFolder) {
  const fs::path folder = root_ / core::path_from_utf8("Játékok") / "Kestrova";
  ASSERT_TRUE(platform::create_directories(folder));
  auto dir = platform::Directory::open_nofollow(folder);
  ASSERT_TRUE(dir) << dir.error();

  auto created = dir->create_new("a.l2download");
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(created->write_all(bytes_of("payload")));
  ASSERT_TRUE(created->sync());
  EXPECT_EQ(*created->size(), 7u);
  ASSERT_TRUE(created->close());
  EXPECT_FALSE(dir->create_new("a.l2download")) << "exclusive";
  // A name with a separator is refused, so a handle cannot be used to reach outside its folder.
  EXPECT_FALSE(dir->create_new("..\\escape")) << "one name of this folder only";

  ASSERT_TRUE(platform::write_new_file(folder / "a.txt", bytes_of("old")));
  // `a.txt` already exists with "old", so this rename has to replace and not just move.
  auto renamed = dir->rename("a.l2download", "a.txt");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_TRUE(dir->sync());
  EXPECT_EQ(*platform::read_file(folder / "a.txt", 100), "payload");

  auto appended = dir->open_append("a.txt");
  ASSERT_TRUE(appended) << appended.error();
  ASSERT_TRUE(appended->write_all(bytes_of("+")));
  ASSERT_TRUE(appended->close());
  auto reader = dir->open_read("a.txt");
  ASSERT_TRUE(reader);
  std::vector<std::uint8_t> buffer(32);
  // The buffer is larger than the file, so the count shows where the file ends: 7 bytes of
  // "payload" and the appended "+".
  EXPECT_EQ(*reader->read_full(buffer), 8u);
  reader = dir->open_read("a.txt");  // the old handle closes

  // Reads at an offset; a cut to fewer bytes, then appends go on from there.
  std::vector<std::uint8_t> middle(4);
  // The content is "payload+", so offset 2 starts at "y" and four bytes give "yloa". From offset 6
  // only "d+" is left, which gives 2.
  EXPECT_EQ(*reader->read_at(2, middle), 4u);
  EXPECT_EQ(std::string(middle.begin(), middle.end()), "yloa");
  EXPECT_EQ(*reader->read_at(6, middle), 2u) << "fewer bytes only at the end";
  // This reader stays open through the cut and the append below, so both must work beside an open
  // reader.
  reader = dir->open_read("a.txt");
  ASSERT_TRUE(dir->truncate("a.txt", 3));
  // The file has 3 bytes by now, and truncate refuses to grow it to 4.
  EXPECT_FALSE(dir->truncate("a.txt", 4)) << "never longer";
  appended = dir->open_append("a.txt");
  ASSERT_TRUE(appended && appended->write_all(bytes_of("!")));
  ASSERT_TRUE(appended->close());
  // The append went to the new end: "pay" from the cut, then "!".
  EXPECT_EQ(*platform::read_file(folder / "a.txt", 100), "pay!");
  // Opened again so that the removal below happens while a reader still has the file open.
  reader = dir->open_read("a.txt");

  EXPECT_TRUE(dir->remove("a.txt"));
  EXPECT_TRUE(dir->remove("a.txt")) << "missing is not an error";
  EXPECT_FALSE(platform::Directory::open_nofollow(fs::path("relative")));
}

TEST_F(WindowsLayerTest, OpenFolderCannotBeRenamedAway) {
  if (under_wine()) GTEST_SKIP() << "Wine lets a folder with open handles be renamed";
  const fs::path folder = root_ / "held";
  ASSERT_TRUE(platform::create_directories(folder));
  auto dir = platform::Directory::open_nofollow(folder);
  ASSERT_TRUE(dir);
  // Calls the system directly, so the refusal comes from the handle that `dir` keeps open and not
  // from a check in the layer.
  EXPECT_FALSE(::MoveFileExW(folder.c_str(), (root_ / "moved").c_str(), 0));
}

TEST_F(WindowsLayerTest, VolumesAndEmptyFolders) {
  ASSERT_TRUE(platform::create_directories(root_ / "x" / "y"));
  EXPECT_EQ(*platform::same_file_system(root_, root_ / "x" / "y"), true);
  EXPECT_TRUE(platform::is_empty_directory(root_ / "x" / "y"));
  EXPECT_FALSE(platform::is_empty_directory(root_ / "x"));
  // `x` still contains `y`. A folder that is not empty gives false and not an error, and so does
  // one that is already gone, as the last of these calls shows.
  EXPECT_EQ(*platform::remove_empty_folder(root_ / "x"), false);
  EXPECT_EQ(*platform::remove_empty_folder(root_ / "x" / "y"), true);
  EXPECT_EQ(*platform::remove_empty_folder(root_ / "x" / "y"), false);
  auto space = platform::free_space(root_);
  ASSERT_TRUE(space) << space.error();
  EXPECT_GT(*space, 0u);
}

TEST(WindowsFolders, LocalAppDataRoamingAndExecutable) {
  auto local = platform::local_data_dir();
  ASSERT_TRUE(local) << local.error();
  EXPECT_TRUE(local->is_absolute());
  auto roaming = platform::roaming_config_dir();
  ASSERT_TRUE(roaming) << roaming.error();
  EXPECT_TRUE(roaming->is_absolute());

  // SetEnvironmentVariableW changes the whole process, so the value is kept and put back for later
  // tests. The checks in between use EXPECT and not ASSERT, so a failure cannot skip the restore.
  const std::wstring saved = local->native();
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  EXPECT_FALSE(platform::local_data_dir()) << "unset";
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", L"relative\\folder");
  EXPECT_FALSE(platform::local_data_dir()) << "relative";
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", saved.c_str());

  auto self = platform::executable_path();
  ASSERT_TRUE(self) << self.error();
  // Compared in lower case because the extension of a Windows program may be written either way.
  EXPECT_EQ(platform::unicode_lower(core::utf8_from_path(self->extension())), ".exe");
  EXPECT_TRUE(platform::is_regular_file(*self));
}

TEST(WindowsExecutable, PeRules) {
  EXPECT_EQ(platform::launcher_arch(), "windows-x86_64");
  auto self = platform::executable_path();
  ASSERT_TRUE(self);
  // Only the head of the program is read, the same number of bytes the header check is meant to
  // work on.
  auto head = platform::read_file_head(*self, platform::kExecutableHeaderBytes);
  ASSERT_TRUE(head);
  std::vector<std::uint8_t> pe(head->begin(), head->end());
  EXPECT_TRUE(platform::check_executable_header(pe)) << "this very test program";

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // Gives a copy of this program's valid header with one change applied, so a row fails for the
  // reason it names. `pe` itself stays intact.
  auto with = [&](auto change) {
    auto copy = pe;
    change(copy);
    return copy;
  };
  // There are two messages. A missing "MZ" or fewer than the 64 bytes of the DOS header means it
  // is no Windows program; a bad header offset, signature or machine means it is not an x64 one.
  // Bytes 60 to 63 hold the offset of the PE header, lowest byte first.
  const Case cases[] = {
      {"no MZ", with([](auto& b) { b[0] = 'Z'; }), "Nem Windows launcher"},
      {"63 bytes", std::vector<std::uint8_t>(pe.begin(), pe.begin() + 63), "Nem Windows launcher"},
      {"header offset 4092 in a 4096-byte read",
       with([](auto& b) {
         b.resize(4096);
         // These bytes spell 0x0FFC, which is 4092. In 4096 bytes that leaves room for the 4-byte
         // signature but not for the machine field after it, so the bounds check has to cover
         // both.
         b[60] = 0xFC, b[61] = 0x0F, b[62] = 0, b[63] = 0;
       }),
       "Nem x64 Windows launcher"},
      {"header offset far outside", with([](auto& b) { b[63] = 0x7F; }), "Nem x64 Windows launcher"},
      {"x86 machine", with([](auto& b) {
         // The two low bytes are enough for the small offset of this program. The machine field
         // follows the 4-byte signature, and 0x4C, 0x01 is 0x014C, the x86 value.
         const std::uint32_t e = b[60] | (b[61] << 8);
         b[e + 4] = 0x4C, b[e + 5] = 0x01;
       }),
       "Nem x64 Windows launcher"},
      {"no PE signature", with([](auto& b) { b[b[60] | (b[61] << 8)] = 'X'; }), "Nem x64 Windows launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = platform::check_executable_header(c.bytes);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

// A Windows mutex belongs to a thread, and its owner can take it again at once. The competing
// attempts therefore run in threads of their own; a second try from this thread would not be busy.
TEST(WindowsNamedLock, BusyForAnotherThreadFreeWhenReleasedOrAbandoned) {
  const std::string name = "Local\\Kestrova.Test." + random_name();
  std::optional<platform::NamedLock> held;
  {
    auto taken = platform::NamedLock::acquire(name, 0ms);
    ASSERT_TRUE(taken && taken->has_value());
    // Moved out of the block so that the lock outlives `taken`, which ends here.
    held = std::move(**taken);
  }
  std::thread([&] {
    auto busy = platform::NamedLock::acquire(name, 50ms);
    ASSERT_TRUE(busy);
    EXPECT_FALSE(busy->has_value());
  }).join();
  // Released on the thread that took it, as Windows requires for a mutex.
  held.reset();
  std::thread([&] {
    auto again = platform::NamedLock::acquire(name, 0ms);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
    // This thread ends while holding it: the mutex is abandoned.
    static std::optional<platform::NamedLock> kept;
    // A static is not destroyed with the thread, so the lock is still held when the thread ends. A
    // local variable would release it properly and nothing would be abandoned.
    kept = std::move(**again);
  }).join();
  auto after_abandon = platform::NamedLock::acquire(name, 1000ms);
  ASSERT_TRUE(after_abandon);
  EXPECT_TRUE(after_abandon->has_value()) << "an abandoned mutex counts as free";
}

class WindowsProcessTest : public ::testing::Test {
 protected:
  fs::path helper_ = core::path_from_utf8(KESTROVA_WIN_HELPER);
};

TEST_F(WindowsProcessTest, ChildExitCodesWaitAndKill) {
  auto child = platform::ChildProcess::start(helper_, {"exit", "7"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(*child->wait(), 7);

  // The minute is only an upper bound: the child must still run during the checks below, and
  // kill_and_wait ends it early.
  auto sleeper = platform::ChildProcess::start(helper_, {"sleep", "60000"});
  ASSERT_TRUE(sleeper) << sleeper.error();
  EXPECT_TRUE(platform::process_exists(sleeper->pid()));
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running);
  // An empty inner value means still running, which is different from a failed query.
  EXPECT_FALSE(running->has_value());
  auto identity = platform::query_process_identity(sleeper->pid());
  ASSERT_TRUE(identity);
  EXPECT_EQ(platform::unicode_lower(fs::path(core::path_from_utf8(identity->image_path)).filename().string()),
            "win_helper.exe");
  // File times count 100 ns steps from 1601. The years up to 1970 are 11,644,473,600 seconds, and
  // ten million steps in each give this number.
  EXPECT_GT(identity->created, 116444736000000000ULL) << "a Windows file time after 1970";
  // The earlier assertion made sure `identity` holds a value, so two failed queries cannot pass as
  // equal.
  EXPECT_EQ(platform::query_process_identity(sleeper->pid()), identity) << "the same process reads the same";

  auto snapshot = platform::process_snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error();
  bool listed = false;
  // Both the process id and the name must match in one entry, since other programs may share the
  // name.
  for (const auto& entry : *snapshot) listed = listed || (entry.pid == sleeper->pid() && entry.executable_name == "win_helper.exe");
  EXPECT_TRUE(listed) << "the census finds the child by its executable's name";

  ASSERT_TRUE(sleeper->kill_and_wait());
  // kill_and_wait returns after the child has ended, so these checks need no waiting of their own.
  EXPECT_FALSE(platform::process_exists(sleeper->pid()));
  EXPECT_FALSE(platform::query_process_identity(sleeper->pid()));
  EXPECT_FALSE(platform::ChildProcess::start(helper_.parent_path() / "missing.exe", {}));
}

TEST_F(WindowsProcessTest, ArgumentsArriveAsWritten) {
  // The helper reads them with program_arguments: UTF-8 from the wide
  // command line, whatever the ANSI code page holds.
  const fs::path out = fs::temp_directory_path() / core::path_from_utf8("kestrova-args-ő-" + random_name() + ".txt");
  // Chosen for Windows quoting rules: an empty argument must not vanish, and a trailing backslash
  // before a closing quote would escape it unless doubled. The path with both a space and a
  // trailing backslash needs this. The last two hold letters that no single ANSI code page covers
  // together.
  const std::vector<std::string> arguments = {"plain", "with space", "", "trailing\\", "C:\\Games\\x y\\",
                                              "a\\\\b", "C:\\Játékok\\Kestrova", "Ελληνικά 漢字"};
  std::vector<std::string> command = {"args", core::utf8_from_path(out)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto child = platform::ChildProcess::start(helper_, command);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(*child->wait(), 0);
  std::ifstream in(out, std::ios::binary);
  std::vector<std::string> seen;
  // The helper writes one argument per line and none of them contains a line break, so splitting
  // gives them back. The empty argument comes back as an empty line.
  for (std::string line; std::getline(in, line);) seen.push_back(line);
  // Closed first, because an open handle could keep the file from being removed.
  in.close();
  EXPECT_EQ(seen, arguments);
  std::error_code ec;
  fs::remove(out, ec);
}

TEST_F(WindowsProcessTest, DetachedStartThroughTheShell) {
  const fs::path folder = fs::temp_directory_path();
  auto pid = platform::start_detached(helper_, {"sleep", "60000"}, folder);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(platform::process_exists(*pid));
  // start_detached gives only a process id, so the test opens its own handle to end the sleeper.
  // SYNCHRONIZE is what allows waiting on it.
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, *pid);
  ASSERT_NE(process, nullptr);
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, 10000);
  ::CloseHandle(process);
  EXPECT_FALSE(platform::start_detached(folder / "missing.exe", {}, folder));
}

// The launcher is a GUI program: a console program it starts would get a
// console window of its own beside the launcher (as the shell gives one).
// A detached console program gets none; a child shares ours, if any.
TEST_F(WindowsProcessTest, AConsoleProgramStartsWithoutAConsoleWindow) {
  const fs::path folder = fs::temp_directory_path() / ("kestrova-console-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(folder);
  // Waits up to 30 seconds for the file and then reads it. The helper writes under another name
  // and renames when done, so a file that is visible is complete. After a timeout the result is
  // empty, which matches neither "window" nor "none".
  const auto seen = [&](const fs::path& file) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !fs::exists(file) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A detached program cannot be waited for through the id alone, which is why its answer is
  // polled for as a file.
  auto pid = platform::start_detached(helper_, {"console", core::utf8_from_path(folder / "detached")}, folder);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(seen(folder / "detached"), "none");

  auto child = platform::ChildProcess::start(helper_, {"console", core::utf8_from_path(folder / "child")});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(*child->wait(), 0);
  // The expected answer depends on how the tests were started: the child reports a window exactly
  // when this process has one.
  EXPECT_EQ(seen(folder / "child"), ::GetConsoleWindow() != nullptr ? "window" : "none");
  std::error_code ec;
  fs::remove_all(folder, ec);
}

TEST(WindowsNetwork, ConnectsAndTimesOut) {
  WSADATA data{};
  // The sockets this test creates itself need Winsock started in this process.
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `address` is still 0, so the system picks a free one; getsockname then reads it
  // back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto port = ntohs(address.sin_port);

  // No accept call is needed: the system completes the connection for a listening socket by
  // itself.
  auto connected = platform::tcp_connect_time("127.0.0.1", port, 2000ms);
  EXPECT_TRUE(connected) << connected.error();
  ::closesocket(listener);

  // The same port as before, now with no listener, so the connection has to fail.
  auto refused = platform::tcp_connect_time("127.0.0.1", port, 2000ms);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(platform::tcp_connect_time("not-an-address", 1, 100ms));
  ::WSACleanup();
}

TEST(WindowsCaseFold, FullLowerCasing) {
  EXPECT_EQ(platform::unicode_lower("C:\\JÁTÉKOK\\ÁRVÍZTŰRŐ"), "c:\\játékok\\árvíztűrő");
  // Only the last sigma takes the final form, CF 82 in UTF-8. Lowering each letter without looking
  // at its place would give the ordinary one.
  EXPECT_EQ(platform::unicode_lower("ΟΔΟΣ"), "οδο\xCF\x82") << "final sigma";
  EXPECT_EQ(platform::unicode_lower("\xC4\xB0"), "i\xCC\x87");
}

}  // namespace

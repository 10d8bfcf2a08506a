// File-system calls on real files, folders and links in a temporary folder.

#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "platform_fixtures.hpp"
#include "support/temp_folder.hpp"
#include "support/test_os.hpp"

namespace {

namespace fs = std::filesystem;
using platform::LinkStatus;
using platform_test::read_text;
using platform_test::write_text;

// Checks the platform layer's file calls against real files, links and folders instead of mocks.
// Each test gets its own temporary folder, sets the scene there, makes the platform call and then
// looks at the result or reads the disk back to see what really changed. Failing calls are checked
// too, some for their error text and some for leaving existing content untouched. Inode numbers,
// read with lstat so that a link is not followed, tell a renamed file from a copied one.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// GoogleTest builds a new fixture for each test, so tmp_ is created before the body and removed
// after it, and tests do not see each other's files.
class Files : public ::testing::Test {
 protected:
  platform_test::TempDir tmp_;
  fs::path at(const char* name) const { return tmp_.path() / name; }
};

TEST_F(Files, LinkStatusDoesNotFollowTheLinkItself) {
  write_text(at("file"), "x");
  fs::create_directory(at("folder"));
  fs::create_symlink(at("file"), at("link_to_file"));
  fs::create_directory_symlink(at("folder"), at("link_to_folder"));
  fs::create_symlink(at("nowhere"), at("dangling"));

  struct Case {
    fs::path path;
    LinkStatus expected;
  };
  // A dangling link still counts as symbolic_link, since its target is not looked at. A path below
  // a plain file is absent rather than an error, the same as one below a missing folder.
  const Case cases[] = {
      {at("missing"), LinkStatus::absent},
      {at("file"), LinkStatus::plain},
      {at("folder"), LinkStatus::plain},
      {at("link_to_file"), LinkStatus::symbolic_link},
      {at("link_to_folder"), LinkStatus::symbolic_link},
      {at("dangling"), LinkStatus::symbolic_link},
      {at("file") / "below", LinkStatus::absent},
      {at("missing") / "below", LinkStatus::absent},
      // The link in the parent is followed; only the last part is not.
      {at("link_to_folder") / "missing", LinkStatus::absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::utf8_from_path(c.path));
    auto got = platform::link_status(c.path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

// A batch flushed through a folder opened before it: the files of that
// folder's file system rely on its flush, one elsewhere (a memory file
// system, where there is one) is still flushed on its own.
TEST_F(Files, SyncFilesThroughAFolderOpenedBeforeKeepsEveryFile) {
  auto anchor = platform::Directory::open_nofollow(tmp_.path());
  ASSERT_TRUE(anchor) << anchor.error();
  fs::create_directory(at("sub"));
  auto sub = platform::Directory::open_nofollow(at("sub"));
  ASSERT_TRUE(sub) << sub.error();
  std::vector<std::pair<fs::path, platform::File>> made;
  for (const char* name : {"a", "b"}) {
    auto file = sub->create_new(name);
    ASSERT_TRUE(file) << file.error();
    made.emplace_back(at("sub") / name, std::move(*file));
  }
  // A file under /dev/shm when that is a file system of its own; removed
  // also when the test fails.
  const fs::path other_path = fs::path("/dev/shm") / ("kestrova-sync-" + std::to_string(::getpid()));
  // Set up before the file is created, so that an early return from a failed ASSERT also removes
  // it. Where the file was never made, the removal does nothing, and its result in ec is ignored.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_other{other_path};
  struct stat here {
  }, there{};
  // Different device numbers mean two file systems. Where /dev/shm is missing or shares the
  // temporary folder's device, the batch is just a and b.
  if (::stat("/dev/shm", &there) == 0 && ::stat(tmp_.path().c_str(), &here) == 0 && here.st_dev != there.st_dev) {
    auto other = platform::File::create_new(other_path);
    ASSERT_TRUE(other) << other.error();
    made.emplace_back(other_path, std::move(*other));
  }
  // These pointers refer into made, so they are collected only after its last emplace_back;
  // growing the vector later could leave them dangling.
  std::vector<platform::File*> files;
  for (auto& [path, file] : made) {
    // Each file holds its own name, so the read at the end also shows if contents were mixed up.
    ASSERT_TRUE(file.write_all(core::as_bytes(path.filename().string())));
    files.push_back(&file);
  }
  EXPECT_TRUE(platform::sync_files(files, &*anchor));
  // The same batch without a folder: the anchor is optional, and flushing files that are already
  // flushed must succeed too.
  EXPECT_TRUE(platform::sync_files(files));
  for (auto& [path, file] : made) {
    ASSERT_TRUE(file.close());
    EXPECT_EQ(read_text(path), path.filename().string());
  }
}

TEST_F(Files, CanonicalPathResolvesLinksAndNeedsAnExistingPath) {
  fs::create_directories(at("real") / "inner");
  write_text(at("real") / "inner" / "file", "x");
  fs::create_directory_symlink(at("real"), at("alias"));
  // The temporary folder may itself be reached through a link, so the expected paths start from
  // the resolved form rather than from at("real").
  const fs::path real = fs::canonical(at("real"));

  auto folder = platform::canonical_path(at("alias"));
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, real);

  auto file = platform::canonical_path(at("alias") / "inner" / ".." / "inner" / "file");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, real / "inner" / "file");

  fs::create_symlink(at("nowhere"), at("dangling"));
  // The dangling link exists as an entry, yet it fails like the missing names because its target
  // cannot be resolved.
  for (const fs::path& missing : {at("missing"), at("alias") / "missing", at("dangling")}) {
    SCOPED_TRACE(core::utf8_from_path(missing));
    auto got = platform::canonical_path(missing);
    ASSERT_FALSE(got) << "gave " << *got;
    EXPECT_NE(got.error().find("os error"), std::string::npos) << got.error();
  }
}

TEST_F(Files, WriteNewFileRefusesAnExistingFileAndLeavesItAlone) {
  write_text(at("taken"), "original");
  auto refused = platform::write_new_file(at("taken"), core::as_bytes("replacement"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("os error"), std::string::npos) << refused.error();
  EXPECT_EQ(read_text(at("taken")), "original");

  // Not through a link either: the target must stay as it was.
  fs::create_symlink(at("taken"), at("link"));
  EXPECT_FALSE(platform::write_new_file(at("link"), core::as_bytes("replacement")));
  EXPECT_EQ(read_text(at("taken")), "original");

  ASSERT_TRUE(platform::write_new_file(at("fresh"), core::as_bytes("content")));
  EXPECT_EQ(read_text(at("fresh")), "content");
}

TEST_F(Files, WriteFileFlushedReplacesTheWholeContent) {
  ASSERT_TRUE(platform::write_file_flushed(at("f"), core::as_bytes("a much longer first content")));
  // The second content is shorter than the first: without truncation the file would read "short"
  // followed by the rest of the old text.
  ASSERT_TRUE(platform::write_file_flushed(at("f"), core::as_bytes("short")));
  EXPECT_EQ(read_text(at("f")), "short");
  ASSERT_TRUE(platform::write_file_flushed(at("f"), {}));
  EXPECT_EQ(fs::file_size(at("f")), 0u);
  EXPECT_FALSE(platform::write_file_flushed(at("missing") / "f", core::as_bytes("x")));
}

TEST_F(Files, RenameReplaceSwapsInTheNewFileWhole) {
  write_text(at("settings.json"), "old");
  write_text(at("settings.json.tmp"), "new");
  // Read before the rename, since the temporary name is gone afterwards.
  const ino_t new_inode = inode_of(at("settings.json.tmp"));

  ASSERT_TRUE(platform::rename_replace(at("settings.json.tmp"), at("settings.json")));
  EXPECT_EQ(read_text(at("settings.json")), "new");
  EXPECT_FALSE(fs::exists(at("settings.json.tmp")));
  // The same file under the new name, not a copy written over the old one:
  // only a rename gives a reader the old or the new content, never a mix.
  EXPECT_EQ(inode_of(at("settings.json")), new_inode);

  auto missing = platform::rename_replace(at("missing.tmp"), at("settings.json"));
  EXPECT_FALSE(missing);
  EXPECT_EQ(read_text(at("settings.json")), "new");
}

TEST_F(Files, ReadAtAnOffsetAndCutAFileShorter) {
  write_text(at("f"), "0123456789");
  auto dir = platform::Directory::open_nofollow(tmp_.path());
  ASSERT_TRUE(dir) << dir.error();
  auto file = dir->open_read("f");
  ASSERT_TRUE(file) << file.error();
  std::vector<std::uint8_t> buffer(4);
  EXPECT_EQ(*file->read_at(3, buffer), 4u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "3456");
  EXPECT_EQ(*file->read_at(8, buffer), 2u) << "fewer bytes only at the end";
  EXPECT_EQ(*file->read_at(20, buffer), 0u);

  ASSERT_TRUE(dir->truncate("f", 4));
  EXPECT_FALSE(dir->truncate("f", 5)) << "never longer";
  auto appended = dir->open_append("f");
  ASSERT_TRUE(appended && appended->write_all(core::as_bytes("!")));
  ASSERT_TRUE(appended->close());
  EXPECT_EQ(read_text(at("f")), "0123!");
  fs::create_symlink(at("f"), at("link"));
  EXPECT_FALSE(dir->truncate("link", 0)) << "a link is refused";
  EXPECT_EQ(read_text(at("f")), "0123!");
}

TEST_F(Files, ReadFileRefusesMoreThanMaxBytes) {
  const std::string big(200000, 'b');  // more than one read buffer
  write_text(at("big"), big);
  write_text(at("empty"), "");

  auto whole = platform::read_file(at("big"), big.size());
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, big);

  // The limit is inclusive: 200000 bytes pass with a limit of 200000 and fail with 199999, and the
  // error names that limit.
  auto over = platform::read_file(at("big"), big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find(std::to_string(big.size() - 1)), std::string::npos) << over.error();

  auto empty = platform::read_file(at("empty"), 0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(platform::read_file(at("big"), 0));
  EXPECT_FALSE(platform::read_file(at("missing"), 100));
}

TEST_F(Files, IsEmptyDirectoryOnlyForAListableFolderWithoutEntries) {
  fs::create_directory(at("empty"));
  fs::create_directory(at("with_file"));
  write_text(at("with_file") / "f", "x");
  fs::create_directory(at("with_hidden"));
  write_text(at("with_hidden") / ".hidden", "x");
  fs::create_directory(at("with_empty_folder"));
  fs::create_directory(at("with_empty_folder") / "sub");
  write_text(at("file"), "");
  fs::create_directory_symlink(at("empty"), at("link_to_empty"));

  struct Case {
    fs::path path;
    bool empty;
  };
  // The function returns a plain bool, so a file, a missing path and a path below a file give
  // false just like a folder with entries. A link to a folder is followed.
  const Case cases[] = {
      {at("empty"), true},
      {at("link_to_empty"), true},
      {at("with_file"), false},
      {at("with_hidden"), false},
      {at("with_empty_folder"), false},
      {at("file"), false},
      {at("missing"), false},
      {at("file") / "below", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::utf8_from_path(c.path));
    EXPECT_EQ(platform::is_empty_directory(c.path), c.empty);
  }
}

TEST_F(Files, IsEmptyDirectoryIsFalseForAnUnreadableFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any folder, so permissions cannot make one unreadable";
  fs::create_directory(at("locked"));
  // Mode 0 takes away the right to list the folder. TempDir sets folders back to 0700 before it
  // deletes them, so nothing has to be undone here.
  ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
  EXPECT_FALSE(platform::is_empty_directory(at("locked")));
}

TEST_F(Files, CopyFileReplaceOverwritesTheTarget) {
  write_text(at("from"), "short");
  write_text(at("to"), "a longer old content");
  ASSERT_TRUE(platform::copy_file_replace(at("from"), at("to")));
  EXPECT_EQ(read_text(at("to")), "short");
  EXPECT_EQ(read_text(at("from")), "short");
  // A missing source must not cost the target its content.
  EXPECT_FALSE(platform::copy_file_replace(at("missing"), at("to")));
  EXPECT_EQ(read_text(at("to")), "short");
}

// A folder outside the tree with a file that must survive whatever is done
// to links that lead to it.
class FileTrees : public Files {
 protected:
  void SetUp() override {
    fs::create_directories(at("outside") / "inner");
    write_text(at("outside") / "secret", "keep me");
    write_text(at("outside") / "inner" / "deep", "keep me too");
  }
  // Every entry walk_tree reports below `root`, relative, in the order met,
  // with its kind.
  std::vector<std::pair<std::string, platform::TreeEntryKind>> walk(const fs::path& root) {
    std::vector<std::pair<std::string, platform::TreeEntryKind>> seen;
    auto walked = platform::walk_tree(root, [&](const platform::TreeEntry& entry) {
      seen.emplace_back(core::generic_utf8_from_path(entry.path.lexically_relative(root)), entry.kind);
    });
    EXPECT_TRUE(walked) << walked.error();
    return seen;
  }
  bool outside_intact() const {
    return read_text(at("outside") / "secret") == "keep me" &&
           read_text(at("outside") / "inner" / "deep") == "keep me too";
  }
};

TEST_F(FileTrees, WalkReportsLinksAsLinksAndNeverEntersThem) {
  using Kind = platform::TreeEntryKind;
  const fs::path root = at("install");
  fs::create_directories(root / "System" / "Deep");
  write_text(root / "System" / "L2.exe", "game");
  write_text(root / "System" / "Deep" / "a.dat", "data");
  fs::create_directory_symlink(at("outside"), root / "System" / "Linked");
  fs::create_symlink(at("outside") / "secret", root / "link.txt");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  auto seen = walk(root);
  // A folder comes before what it holds.
  const auto position = [&](const std::string& path) {
    return std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == path; }) - seen.begin();
  };
  EXPECT_LT(position("System"), position("System/Deep"));
  EXPECT_LT(position("System/Deep"), position("System/Deep/a.dat"));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Kind>>{{"System", Kind::folder},
                                                            {"System/Deep", Kind::folder},
                                                            {"System/Deep/a.dat", Kind::file},
                                                            {"System/L2.exe", Kind::file},
                                                            {"System/Linked", Kind::link},
                                                            {"link.txt", Kind::link},
                                                            {"pipe", Kind::other}}));

  // The root itself must be a folder that is no link.
  fs::create_directory_symlink(root, at("root-link"));
  const struct {
    const char* what;
    fs::path root;
  } refused[] = {{"a link", at("root-link")}, {"missing", at("missing")}, {"a file", root / "System" / "L2.exe"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    bool visited = false;
    EXPECT_FALSE(platform::walk_tree(c.root, [&](const platform::TreeEntry&) { visited = true; }));
    EXPECT_FALSE(visited);
  }
}

TEST_F(FileTrees, WalkDoesNotEnterAFolderSwappedForALinkOnTheWay) {
  const fs::path root = at("install");
  fs::create_directories(root / "Maps");
  write_text(root / "Maps" / "a.unr", "map");
  std::vector<std::string> seen;
  auto walked = platform::walk_tree(root, [&](const platform::TreeEntry& entry) {
    seen.push_back(core::generic_utf8_from_path(entry.path.lexically_relative(root)));
    // Between its listing and the walk into it, the folder becomes a link
    // to the outside folder.
    if (seen.back() == "Maps") {
      fs::rename(root / "Maps", root / "Maps-moved");
      fs::create_directory_symlink(at("outside"), root / "Maps");
    }
  });
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(seen, std::vector<std::string>{"Maps"});
}

TEST_F(FileTrees, RemoveTreeRemovesLinksButNothingTheyName) {
  const fs::path staging = at("staging") / "0123456789abcdef-1";
  fs::create_directories(staging / "sub");
  write_text(staging / "launcher.exe", "x");
  write_text(staging / "sub" / "read-only.json", "{}");
  ASSERT_EQ(::chmod((staging / "sub" / "read-only.json").c_str(), 0444), 0);
  fs::create_directory_symlink(at("outside"), staging / "sub" / "folder-link");
  fs::create_symlink(at("outside") / "secret", staging / "file-link");
  fs::create_directory_symlink(at("outside"), at("staging") / "link-itself");

  const struct {
    const char* what;
    fs::path path;
  } cases[] = {{"a folder holding links", staging}, {"a link to a folder", at("staging") / "link-itself"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto removed = platform::remove_tree(c.path);
    EXPECT_TRUE(removed) << removed.error();
    EXPECT_FALSE(kestrova_test::exists_no_follow(c.path));
    EXPECT_TRUE(outside_intact());
  }
  EXPECT_TRUE(fs::is_empty(at("staging")));
  EXPECT_TRUE(platform::remove_tree(at("staging") / "missing")) << "nothing to remove";
  write_text(at("plain"), "x");
  EXPECT_TRUE(platform::remove_tree(at("plain")));
  EXPECT_FALSE(fs::exists(at("plain")));
}

TEST_F(FileTrees, RemoveTreeGoesOnPastWhatItCannotRemoveAndSaysSo) {
  const fs::path folder = at("staging");
  fs::create_directories(folder / "sub");
  write_text(folder / "a", "x");
  write_text(folder / "sub" / "b", "x");
  write_text(folder / "stuck", "x");
  const std::string refused = kestrova_test::set_immutable(folder / "stuck", true);
  if (!refused.empty()) GTEST_SKIP() << "no immutable flag here: " << refused;
  auto removed = platform::remove_tree(folder);
  kestrova_test::set_immutable(folder / "stuck", false);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Operation not permitted (os error 1)");
  EXPECT_EQ(kestrova_test::list_tree(folder), std::vector<std::string>{"stuck"});
}

}  // namespace

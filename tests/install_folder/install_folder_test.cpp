// The install-path safety checks: a link anywhere in the path is refused,
// missing parts are skipped, the root and paths with ".." are refused before
// anything is created, and missing folders are created.

#include "install_folder/install_folder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/utf8_path.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_folder.hpp"

namespace {

using kestrova_test::FailsWith;
using kestrova_test::IsOk;

namespace fs = std::filesystem;
using kestrova_test::TempFolder;
using kestrova_test::write_text;
using kestrova_test::exists_no_follow;

// Both texts are compared whole, so a change of wording in the checks has to be repeated here. The
// first is the answer to links; the second answers not only the root but also relative, empty and
// ".." paths.
constexpr const char* kLinked = "Linkelt telepítési útvonal nem használható.";
constexpr const char* kRoot = "Válassz külön kliensmappát, ne a meghajtó gyökerét.";

class InstallFolder : public ::testing::Test {
 protected:
  // Each test gets its own tree: a client under "real", a link leading to "real", a link whose
  // target is never created, and a plain file that blocks any folder below it.
  void SetUp() override {
    fs::create_directories(tmp_ / "real" / "client" / "System");
    write_text(tmp_ / "real" / "client" / "System" / "L2.exe", "exe");
    if (!kestrova_test::running_under_wine()) {  // the tests of links skip themselves there
      // The target comes first, then the link to be made.
      kestrova_test::make_folder_link(tmp_ / "real", tmp_ / "linked");
      kestrova_test::make_file_link(tmp_ / "nowhere", tmp_ / "dangling");
    }
    write_text(tmp_ / "file", "x");
  }
  TempFolder tmp_;
};

TEST_F(InstallFolder, CheckRefusesALinkAnywhereInThePath) {
  // This has to come before the table is used: where the links were not made, "linked" would be
  // just a missing folder and pass the check.
  KESTROVA_SKIP_WITHOUT_LINKS();
  // The check looks for links and nothing else, so missing parts and even a path below a regular
  // file pass; creating the folder is what fails there. The trailing slash gets its own case
  // because a system lookup of "linked/" follows the link and would see a plain folder.
  struct Case {
    const char* what;
    fs::path path;
    bool refused;
  } cases[] = {
      {"plain client folder", tmp_ / "real" / "client", false},
      {"file inside the client", tmp_ / "real" / "client" / "System" / "L2.exe", false},
      {"missing parts below a plain folder are skipped", tmp_ / "real" / "new" / "deeper", false},
      {"path below a regular file", tmp_ / "file" / "sub", false},
      {"the link itself", tmp_ / "linked", true},
      {"the link with a trailing slash", core::utf8_from_path(tmp_.path()) + "/linked/", true},
      {"folder below a linked ancestor", tmp_ / "linked" / "client", true},
      {"file deep below a linked ancestor", tmp_ / "linked" / "client" / "System" / "L2.exe", true},
      {"missing folder below a linked ancestor", tmp_ / "linked" / "missing" / "more", true},
      {"dangling link", tmp_ / "dangling", true},
      {"missing folder below a dangling link", tmp_ / "dangling" / "client", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refused) {
      EXPECT_THAT(install_folder::check_install_path(c.path), FailsWith(kLinked));
    } else {
      EXPECT_THAT(install_folder::check_install_path(c.path), IsOk());
    }
  }
}

// All of these get the same text as the root. The path x/../y shows the order of work: the ".."
// must be refused before "x" is created on the way to "y".
TEST_F(InstallFolder, ValidateRefusesRootsAndParentComponentsBeforeCreatingAnything) {
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"the root", "/"},
      {"the root written twice", "//"},
      {"relative path", "games/client"},
      {"empty path", ""},
      {"parent component", core::utf8_from_path(tmp_ / "x" / ".." / "y")},
      {"parent component at the end", core::utf8_from_path(tmp_ / "real" / "..")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto validated = install_folder::validate_install_root(c.path);
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error(), kRoot);
  }
  // Neither name may exist, neither the folder passed through nor the one that the path would come
  // down to.
  EXPECT_FALSE(exists_no_follow(tmp_ / "x"));
  EXPECT_FALSE(exists_no_follow(tmp_ / "y"));
}

// A "." adds no name to the path, so "/./." still has nothing below the root. Comparing the text
// with "/" alone would let these through.
TEST_F(InstallFolder, ValidateTheRootWrittenWithADotIsStillTheRoot) {
  for (const char* path : {"/.", "/./", "/./."}) {
    SCOPED_TRACE(path);
    auto validated = install_folder::validate_install_root(path);
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error(), kRoot);
  }
}

// Three levels are missing here, so one call must create the whole chain. The second call covers
// the path where there is nothing left to create.
TEST_F(InstallFolder, ValidateCreatesMissingFoldersAndAcceptsOneNameBelowTheRoot) {
  const fs::path target = tmp_ / "new" / "games" / "Kestrova-HighFive";
  auto validated = install_folder::validate_install_root(target);
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_TRUE(fs::is_directory(target));
  ASSERT_TRUE(install_folder::validate_install_root(target)) << "an existing folder passes again";

  // One name below the root is enough; the first folder of the temporary
  // folder's path exists already, so nothing is created ("/tmp" on Linux,
  // "C:\users" on Windows).
  const fs::path real = fs::canonical(tmp_.path());
  // For a temporary folder such as /tmp/abc this takes "tmp" and joins it to the root, giving
  // /tmp. Links were resolved beforehand, since a linked part would be refused for another reason.
  const fs::path top = real.root_path() / *real.relative_path().begin();
  auto top_validated = install_folder::validate_install_root(top);
  EXPECT_TRUE(top_validated) << top << ": " << top_validated.error();
}

TEST_F(InstallFolder, ValidateRefusesLinksAndCreatesNothingBehindThem) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  // The first path is the link itself; the second would need new folders beyond it.
  for (const fs::path& path : {tmp_ / "linked", tmp_ / "linked" / "new" / "client"}) {
    SCOPED_TRACE(path);
    auto validated = install_folder::validate_install_root(path);
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error(), kLinked);
  }
  // Folders made through the link would appear under "real", so that is the side to look at.
  EXPECT_FALSE(exists_no_follow(tmp_ / "real" / "new"));
}

// A regular file stands where a parent folder is needed, so creation fails. The wording is the
// system's and differs between platforms; the test asks only for some text that is neither of the
// two fixed ones.
TEST_F(InstallFolder, ValidatePassesOnTheSystemTextWhenTheFolderCannotBeMade) {
  auto validated = install_folder::validate_install_root(tmp_ / "file" / "client");
  ASSERT_FALSE(validated);
  EXPECT_FALSE(validated.error().empty());
  EXPECT_NE(validated.error(), kRoot);
  EXPECT_NE(validated.error(), kLinked);
}

// The marker must sit exactly at System/L2.exe below the given folder. "real" holds it one level
// deeper and so does not count as a client.
TEST_F(InstallFolder, ClientMarkerIsTheFileSystemL2Exe) {
  EXPECT_TRUE(install_folder::holds_client(tmp_ / "real" / "client"));
  EXPECT_FALSE(install_folder::holds_client(tmp_ / "real"));
  // A folder with the marker's name: mere existence is not enough, it has to be a file.
  fs::create_directories(tmp_ / "folder-marker" / "System" / "L2.exe");
  EXPECT_FALSE(install_folder::holds_client(tmp_ / "folder-marker"));
}

}  // namespace

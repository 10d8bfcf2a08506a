// The per-user folders from the XDG variables and HOME, and private
// temporary folders.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/folders.hpp"
#include "platform_fixtures.hpp"

namespace {

using platform_test::ScopedEnv;

// Google Test builds a new fixture for each test, so `env_` saves the four variables before a body
// runs and puts them back afterwards. The tests can set them freely without affecting each other.
class Folders : public ::testing::Test {
 protected:
  ScopedEnv env_{{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}};
};

// An absolute XDG value is used unchanged, for both folders. Otherwise an absolute HOME gets
// `.config` or `.local/share` appended. With neither, the result is an error and not a guessed
// folder.
TEST_F(Folders, ConfigAndDataFollowXdgThenHome) {
  struct Case {
    const char* label;
    const char* xdg;  // nullptr: unset (same value for both XDG variables)
    const char* home;
    std::optional<std::string> config;  // nullopt: an error
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"XDG set", "/srv/xdg", "/home/user", "/srv/xdg", "/srv/xdg"},
      {"XDG set, HOME unset", "/srv/xdg", nullptr, "/srv/xdg", "/srv/xdg"},
      {"XDG unset", nullptr, "/home/user", "/home/user/.config", "/home/user/.local/share"},
      {"XDG relative is ignored", "relative/xdg", "/home/user", "/home/user/.config",
       "/home/user/.local/share"},
      {"XDG empty is ignored", "", "/home/user", "/home/user/.config", "/home/user/.local/share"},
      {"neither set", nullptr, nullptr, std::nullopt, std::nullopt},
      {"XDG unset, HOME relative", nullptr, "home/user", std::nullopt, std::nullopt},
      {"XDG relative, HOME empty", "relative/xdg", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All three are set in every round, with nullptr unsetting, so no row sees values left by the
    // row before.
    ScopedEnv::set("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv::set("XDG_DATA_HOME", c.xdg);
    ScopedEnv::set("HOME", c.home);
    auto config = platform::roaming_config_dir();
    auto data = platform::local_data_dir();
    if (c.config) {
      ASSERT_TRUE(config) << config.error();
      EXPECT_EQ(*config, *c.config);
    } else {
      ASSERT_FALSE(config) << "gave " << *config;
      // The error must name the XDG variable even in the row where HOME is the relative one.
      EXPECT_NE(config.error().find("XDG_CONFIG_HOME"), std::string::npos) << config.error();
    }
    if (c.data) {
      ASSERT_TRUE(data) << data.error();
      EXPECT_EQ(*data, *c.data);
    } else {
      ASSERT_FALSE(data) << "gave " << *data;
      EXPECT_NE(data.error().find("XDG_DATA_HOME"), std::string::npos) << data.error();
    }
  }
}

// The two variables are read independently: one set does not redirect the other.
TEST_F(Folders, EachVariableOnlyMovesItsOwnFolder) {
  ScopedEnv::set("HOME", "/home/user");
  ScopedEnv::set("XDG_CONFIG_HOME", "/srv/config");
  ScopedEnv::set("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(platform::roaming_config_dir().value(), "/srv/config");
  EXPECT_EQ(platform::local_data_dir().value(), "/home/user/.local/share");
}

TEST_F(Folders, RuntimeDirIsTheAbsoluteXdgRuntimeDir) {
  ScopedEnv::set("XDG_RUNTIME_DIR", "/run/user/4242");
  auto dir = platform::runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, "/run/user/4242");
}

TEST_F(Folders, PrivateTempFolderIsNewAndOnlyThisUsers) {
  platform_test::TempDir tmp;
  // Declared after `tmp`, so it is destroyed first and TMPDIR is restored before the folder it
  // pointed to is removed.
  ScopedEnv tmpdir{{"TMPDIR"}};
  ScopedEnv::set("TMPDIR", tmp.path().c_str());
  auto first = platform::make_private_temp_folder("kestrova-vc-x86-");
  auto second = platform::make_private_temp_folder("kestrova-vc-x86-");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  for (const auto& folder : {*first, *second}) {
    EXPECT_EQ(folder.parent_path(), tmp.path());
    EXPECT_TRUE(folder.filename().string().starts_with("kestrova-vc-x86-")) << folder;
    // Six characters follow the prefix: 16 + 6 = 22 here.
    EXPECT_EQ(folder.filename().string().size(), std::string("kestrova-vc-x86-").size() + 6) << folder;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder would fail the S_ISDIR check.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask leaves just the permission bits: full access for the owner, none for group and
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  // A relative TMPDIR would depend on the working folder: /tmp instead.
  ScopedEnv::set("TMPDIR", "relative");
  auto elsewhere = platform::make_private_temp_folder("kestrova-test-");
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_EQ(elsewhere->parent_path(), "/tmp");
  std::error_code ec;
  // This folder lies outside `tmp`, so it needs its own removal. The error_code form keeps a
  // failed cleanup from throwing.
  std::filesystem::remove(*elsewhere, ec);
}

TEST_F(Folders, ExecutablePathNamesThisProgram) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  // Tied to the name of the built test program; renaming that target means changing this line.
  EXPECT_EQ(exe->filename(), "platform_tests");
}

}  // namespace

// The first start of the launcher from a game folder: it installs itself as
// the managed launcher, records where it came from and starts the managed
// copy, which then runs as the launcher (and, in this build without a
// window, ends on its own).

#include "core/utf8_path.hpp"
#include "selftest_fixture.hpp"

namespace self_update_test {
namespace {

class Bootstrap : public Selftest {
 protected:
  fs::path managed() const { return launcher_folder() / "Kestrova Launcher.exe"; }

  // The "ui" lock file of this launcher data folder: only a launcher that
  // runs as the managed copy gets as far as taking it.
  bool ui_lock_taken() const {
    for (const auto& entry : fs::directory_iterator(runtime_folder())) {
      if (core::utf8_from_path(entry.path().filename()).starts_with("Kestrova.Launcher.ui.")) return true;
    }
    return false;
  }
  void forget_ui_lock() {
    for (const auto& entry : fs::directory_iterator(runtime_folder())) {
      if (core::utf8_from_path(entry.path().filename()).starts_with("Kestrova.Launcher.ui.")) fs::remove(entry.path());
    }
  }
  bool managed_running() const { return !processes_below(launcher_folder()).empty(); }
};

TEST_F(Bootstrap, FirstStartInstallsTheManagedLauncherAndALaterOneOnlyStartsIt) {
  const fs::path first_game = tmp_ / "Games" / "First Game";
  const fs::path first_copy = first_game / "KestrovaLauncher";
  copy_with_tail(kSelftestExe, first_copy, "");
  const std::string first_sha = sha256_file(first_copy);

  const auto first = run_program(first_copy, {});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");

  ASSERT_TRUE(fs::exists(managed()));
  EXPECT_EQ(sha256_file(managed()), first_sha);
  EXPECT_NE(fs::status(managed()).permissions() & fs::perms::owner_exec, fs::perms::none);
  const std::string origin = read_text(launcher_folder() / "origin.json");
  EXPECT_EQ(origin, "{\n  \"directory\": \"" + core::utf8_from_path(first_game) + "\"\n}");
  for (const auto& entry : fs::directory_iterator(launcher_folder())) {
    EXPECT_FALSE(core::utf8_from_path(entry.path().filename()).starts_with("bootstrap-")) << entry.path();
  }
  EXPECT_TRUE(eventually([&] { return ui_lock_taken(); })) << "the managed launcher was not started";
  ASSERT_TRUE(eventually([&] { return !managed_running(); }, 20s)) << "the managed launcher did not end";

  // A later start from another game folder with another build: the installed
  // launcher is started as it is, and the origin stays.
  const fs::path second_game = tmp_ / "Games" / "Second";
  const fs::path second_copy = second_game / "KestrovaLauncher";
  copy_with_tail(kSelftestExe, second_copy, "another build");
  forget_ui_lock();
  const auto second = run_program(second_copy, {});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(sha256_file(managed()), first_sha);
  EXPECT_EQ(read_text(launcher_folder() / "origin.json"), origin);
  EXPECT_TRUE(eventually([&] { return ui_lock_taken(); })) << "the managed launcher was not started";
}

}  // namespace
}  // namespace self_update_test

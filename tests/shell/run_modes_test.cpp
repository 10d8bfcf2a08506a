// The launcher executable's run modes as a real process: exact output and
// exit codes of the head-less modes, switches that only count as the first
// argument, and a start that stops on a broken settings file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8_path.hpp"
#include "process_fixture.hpp"
#include "shell/default_config.hpp"

namespace {

using namespace shell_test;
using kestrova_test::list_tree;
using kestrova_test::write_text;

const std::string kLauncher = KESTROVA_LAUNCHER_EXE;
// The line --launcher-build-info prints, with the identity this build was configured with.
const std::string kBuildInfo = R"({"selfUpdate":1,"sequence":)" +
                               std::to_string(shell::default_config().build_sequence) + R"(,"version":)" +
                               core::Json(shell::default_config().launcher_version).dump() + "}\n";

using RunMode = ProcessFixture;

// The switches and exit codes are written out here as the launcher's users
// (the self-updater of older releases, scripts) spell them, not taken from
// core/command_line.hpp: a changed constant must fail this test.
TEST_F(RunMode, HeadlessModesPrintExactlyTheirLinesAndExitWithTheirCodes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--launcher-build-info"}, 0, kBuildInfo, ""},
      {{"--launcher-build-info", "--sentrix-local-test"}, 0, kBuildInfo, ""},
      {{"--apply-launcher-update"}, 2, "", ""},
      {{"--self-update-fixture-crash"}, 42, "", ""},
      {{"--self-update-fixture-crash", "--launcher-build-info"}, 42, "", ""},
      {{"--self-update-fixture-rollback"}, 0, "", ""},
      {{"--self-update-fixture-rollback", "job.json", "fail"}, 0, "", ""},
      {{"--probe-launcher-update"}, 101, "", "probe directory\n"},
      {{"--self-update-fixture-parent"}, 101, "", "fixture\n"},
      {{"--self-update-fixture-health"}, 101, "", "job\n"},
      {{"--verify-updater"}, 101, "", "verification directory required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = run(kLauncher, c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // None of them touches the per-user folders.
  EXPECT_EQ(list_tree(tmp_.path()), (std::vector<std::string>{"config", "data", "home", "runtime"}));
}

TEST_F(RunMode, SwitchesCountOnlyAsTheExactFirstArgument) {
  const std::vector<std::vector<std::string>> not_modes = {
      {"x", "--launcher-build-info"},
      {"--sentrix-local-test", "--launcher-build-info"},
      {"--LAUNCHER-BUILD-INFO"},
      {"--launcher-build-info="},
      {" --launcher-build-info"},
      {"launcher-build-info"},
      {"x", "--self-update-fixture-crash"},
      {"--self-update-fixture-crash "},
  };
  for (const auto& args : not_modes) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto result = run(kLauncher, args);
    EXPECT_EQ(result.out.find("selfUpdate"), std::string::npos) << result.out;
    EXPECT_NE(result.exit_code, 42);
  }
}

TEST_F(RunMode, BrokenSettingsFileStopsTheWindowModeAndStaysUnchanged) {
  struct Case {
    const char* what;
    const char* text;
    const char* cause;  // the exact cause, or nullptr for a reader's text
  } cases[] = {
      {"language de", R"(["h5", {}, ["de", true, false], 4, 0])",
       "Hibás launcherbeállítás; az eredeti fájl megmaradt."},
      {"rate limit above 1 GiB/s", R"(["h5", {}, ["en", true, false], 4, 1073741825])",
       "Hibás launcherbeállítás; az eredeti fájl megmaradt."},
      {"concurrency 300", R"(["h5", {}, ["en", true, false], 300, 0])", nullptr},
      {"duplicate member",
       R"({"project": "h5", "project": "h5", "installDirs": {}, "options": ["en", true, false],
           "concurrency": 4, "rateLimit": 0})",
       nullptr},
      {"truncated", R"({"project": "h5", "installDirs": {)", nullptr},
  };
  fs::create_directories(settings_folder());
  // A launcher started from elsewhere would hand over to the managed copy
  // first; the start that reads the settings is the managed copy's own.
  const fs::path managed = tmp_.path() / "data" / "Kestrova" / "Launcher" / "Kestrova Launcher.exe";
  fs::create_directories(managed.parent_path());
  fs::copy_file(kLauncher, managed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(settings_file(), c.text);
    auto result = run(core::utf8_from_path(managed), {});
    expect_start_refused(result, c.text, c.cause);
  }
}

}  // namespace

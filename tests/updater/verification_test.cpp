// The updater verification run: in-process against a served release, and the
// launcher's command-line mode against a release server that is not there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_line.hpp"
#include "core/utf8_path.hpp"
#include "served_release.hpp"
#include "support/child_process.hpp"
#include "support/result_matchers.hpp"
#include "updater/update_job.hpp"

namespace {

using namespace updater_test;

// The files that a verification run downloads as its sample. Both release tests start from this
// list, one adding files to it and the other spoiling one name.
const std::vector<ReleaseFile> kProbes = {{"System/L2.exe", "game executable"},
                                       {"System/Interface.u", "interface package"},
                                       {"System/Interface.xdat", "interface layout"},
                                       {"System/KestrovaLobbyTime.dll", "lobby time adapter"}};

// Two files beyond the probes make the counts differ: the manifest lists 6 files, but only 4 are
// downloaded.
TEST(UpdaterVerification, DownloadsTheProbesOnceAndWritesTheReceipt) {
  ServedRelease release;
  std::vector<ReleaseFile> files = kProbes;
  files.push_back({"System/Engine.dll", "engine library"});
  files.push_back({"Maps/Giran.unr", "giran map"});
  release.publish(files);
  TempFolder tmp;
  const fs::path folder = tmp / "verify";
  fs::create_directories(folder);
  // A receipt left from an earlier run must be replaced, not kept or appended to.
  write_text(folder / "verification.json", "an older receipt");

  auto done = updater::run_updater_verification(release.config(), folder);
  ASSERT_THAT(done, kestrova_test::IsOk());
  // Compared as exact text: sorted keys, two-space indent and no newline at the end.
  EXPECT_EQ(read_text(folder / "verification.json"),
            "{\n"
            "  \"cachePendingFiles\": 0,\n"
            "  \"downloadedProbeFiles\": 4,\n"
            "  \"manifestFiles\": 6,\n"
            "  \"result\": \"PASS\",\n"
            "  \"signature\": \"verified\"\n"
            "}");
  for (const auto& f : kProbes) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(read_text(folder / f.path), f.content);
    EXPECT_EQ(release.blob_requests(f.path), 1) << "the second pass must come from the cache";
  }
  // The full listing shows that Engine.dll and Giran.unr were not fetched and that no temporary
  // file stayed behind.
  EXPECT_EQ(kestrova_test::list_tree(folder),
            (std::vector<std::string>{".kestrova-file-cache.json", "System", "System/Interface.u",
                                      "System/Interface.xdat", "System/KestrovaLobbyTime.dll", "System/L2.exe",
                                      "verification.json"}));
}

TEST(UpdaterVerification, ReleaseWithoutEveryProbeIsRefused) {
  ServedRelease release;
  std::vector<ReleaseFile> files = kProbes;
  files.erase(files.begin() + 2);  // no System/Interface.xdat
  // Same content under another letter case. The release still has four files, so neither counting
  // them nor ignoring case would notice the missing probe.
  files.push_back({"System/interface.XDAT", "interface layout"});  // the name must match exactly
  release.publish(files);
  TempFolder tmp;
  auto done = updater::run_updater_verification(release.config(), tmp / "verify");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Hiányos reprezentatív kiadás.");
  EXPECT_TRUE(kestrova_test::list_tree(tmp / "verify").empty());
  // The refusal comes from the manifest alone, before a single blob is requested.
  for (const auto& f : files) EXPECT_EQ(release.blob_requests(f.path), 0) << f.path;
}

TEST(UpdaterVerification, LauncherModeFailsWithOneErrorLineWithoutAReleaseServer) {
  TempFolder tmp;
  for (const char* sub : {"config", "data", "home"}) fs::create_directories(tmp / sub);
  kestrova_test::ChildOptions options;
  options.args = {core::command_line::kVerifyUpdater, core::utf8_from_path(tmp / "verify")};
  // Config, data and home folders all point into the temporary folder, which keeps the child
  // process away from the user's own.
  options.env = {{"XDG_CONFIG_HOME", core::utf8_from_path(tmp / "config")},
                 {"XDG_DATA_HOME", core::utf8_from_path(tmp / "data")},
                 {"HOME", core::utf8_from_path(tmp / "home")}};
  auto result = kestrova_test::run_child(KESTROVA_LAUNCHER_EXE, options);
  ASSERT_EQ(result.spawn_error, "");
  EXPECT_EQ(result.exit_code, core::command_line::kExitVerificationFailed) << result.err;
  EXPECT_EQ(result.out, "");
  // Must stop here on empty output: size() - 1 would wrap round to npos, which is also what find
  // returns, and the next check would pass.
  ASSERT_FALSE(result.err.empty());
  // The first newline is also the last character, so there is exactly one line and it is
  // terminated.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  // A failed run leaves no receipt that could be taken for a pass.
  EXPECT_FALSE(fs::exists(tmp / "verify" / "verification.json"));
}

}  // namespace

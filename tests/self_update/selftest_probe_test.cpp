// `--probe-launcher-update DIR`: fetch, verify and stage the current release
// into a probe folder and describe it in verification.json.

#include "core/utf8_path.hpp"
#include "selftest_fixture.hpp"

namespace self_update_test {
namespace {

TEST_F(Selftest, ProbeStagesTheReleaseAndDescribesItOnce) {
  start_server();
  const PublishedRelease release = publish(newer_launcher_build());
  const fs::path probe = tmp_ / "probe";

  const auto first = run_launcher({cli::kProbeLauncherUpdate, core::utf8_from_path(probe)});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  const auto folders = staging_folders(probe);
  ASSERT_EQ(folders.size(), 1u);
  const fs::path stage = folders[0];
  EXPECT_EQ(sha256_file(stage / "launcher.exe"), release.sha256);
  EXPECT_EQ(read_text(stage / "manifest.json"), release.manifest);
  const std::string verification = read_text(probe / "verification.json");
  EXPECT_EQ(verification,
            "{\n"
            "  \"sequence\": 2026111702,\n"
            "  \"sha256\": \"" +
                release.sha256 +
                "\",\n"
                "  \"signatureVerified\": true,\n"
                "  \"stage\": \"" +
                core::utf8_from_path(stage) +
                "\",\n"
                "  \"status\": \"PASS\",\n"
                "  \"version\": \"0.4.6\"\n"
                "}");

  // A second probe stages again but may not replace the description.
  const auto second = run_launcher({cli::kProbeLauncherUpdate, core::utf8_from_path(probe)});
  EXPECT_EQ(second.exit_code, cli::kExitFailed);
  const auto lines = kestrova_test::split_lines(second.err);
  ASSERT_EQ(lines.lines.size(), 1u) << second.err;
  EXPECT_TRUE(lines.complete);
  EXPECT_FALSE(lines.lines[0].empty());
  EXPECT_EQ(staging_folders(probe).size(), 2u);
  EXPECT_EQ(read_text(probe / "verification.json"), verification);

  // Nothing is applied and no lock is taken.
  EXPECT_FALSE(fs::exists(launcher_folder()));
  EXPECT_TRUE(kestrova_test::list_tree(runtime_folder()).empty());
}

TEST_F(Selftest, ProbeNeedsAnAbsoluteFolderBeforeAnyNetworkAccess) {
  // No release server runs: a probe that went to the network first would
  // fail with a connection error instead.
  const std::string relative = "probe-" + std::to_string(::getpid()) + "-relative";
  const auto got = run_launcher({cli::kProbeLauncherUpdate, relative});
  EXPECT_EQ(got.exit_code, cli::kExitFailed);
  EXPECT_EQ(got.err, "Abszolút próbamappa szükséges\n");
  EXPECT_EQ(got.out, "");
  EXPECT_FALSE(kestrova_test::exists_no_follow(relative));

  // The same probe with an absolute folder does reach for the server.
  const auto absolute = run_launcher({cli::kProbeLauncherUpdate, core::utf8_from_path(tmp_ / relative)});
  EXPECT_EQ(absolute.exit_code, cli::kExitFailed);
  EXPECT_NE(absolute.err, "Abszolút próbamappa szükséges\n");
}

}  // namespace
}  // namespace self_update_test

// `--self-update-e2e`: two complete updates of throw-away launcher copies
// through the real helper processes, one kept and one rolled back.

#include "core/utf8_path.hpp"
#include "selftest_fixture.hpp"

namespace self_update_test {
namespace {

constexpr std::string_view kPriorMark = "Kestrova prior-image integration fixture";
constexpr std::string_view kFixtureSettings =
    R"({"project":"h5","installDirs":{"h5":"D:\\Existing Game With Spaces\\H5","interlude":"E:\\Other"},)"
    R"("options":{"language":"hu","windowed":true,"lowDetail":false},"concurrency":7,"rateLimit":123456})";

std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(core::utf8_from_path(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// The test build as each case prepares it: marked so that it differs from every real build.
std::string prior_sha256() { return sha256_of(read_text(kSelftestExe) + std::string(kPriorMark)); }

TEST_F(Selftest, EndToEndKeepsTheFirstUpdateAndRollsTheSecondBack) {
  start_server();
  const PublishedRelease release = publish(newer_launcher_build());
  const std::string prior = prior_sha256();

  const auto run = run_launcher({cli::kSelfUpdateE2e});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");

  // One line of compact JSON.
  const auto lines = kestrova_test::split_lines(run.out);
  ASSERT_EQ(lines.lines.size(), 1u) << run.out;
  ASSERT_TRUE(lines.complete);
  const core::Json summary = parse(lines.lines[0]);
  EXPECT_EQ(core::dump_compact(summary).value_or(""), lines.lines[0]);
  ASSERT_TRUE(summary.contains("cases") && summary["cases"].is_array() && summary["cases"].size() == 2) << run.out;

  const fs::path kept = summary["cases"][0].value("root", "");
  const fs::path rolled_back = summary["cases"][1].value("root", "");
  const core::Json expected = {{"cases",
                                {{{"binaryChanged", true},
                                  {"processHandoff", true},
                                  {"root", core::utf8_from_path(kept)},
                                  {"settingsByteIdentical", true},
                                  {"status", "UPDATED"}},
                                 {{"binaryChanged", true},
                                  {"processHandoff", true},
                                  {"root", core::utf8_from_path(rolled_back)},
                                  {"settingsByteIdentical", true},
                                  {"status", "ROLLED_BACK"}}}},
                               {"signatureVerified", true},
                               {"status", "PASS"},
                               {"version", "0.4.6"}};
  EXPECT_EQ(summary, expected);
  for (const fs::path& root : {kept, rolled_back}) {
    EXPECT_EQ(root.parent_path(), test_root());
    EXPECT_TRUE(std::regex_match(core::utf8_from_path(root.filename()), std::regex("[0-9]+"))) << root;
    EXPECT_EQ(read_text(root / "settings.json"), kFixtureSettings);
  }
  EXPECT_NE(kept, rolled_back);

  // The receipt: the same summary, written once, pretty.
  std::vector<fs::path> receipts;
  for (const auto& entry : fs::directory_iterator(test_root())) {
    if (entry.is_regular_file()) receipts.push_back(entry.path());
  }
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_TRUE(std::regex_match(core::utf8_from_path(receipts[0].filename()), std::regex("receipt-[0-9]+\\.json")))
      << receipts[0];
  EXPECT_EQ(read_text(receipts[0]), core::dump_pretty(summary).value_or(""));

  // First case: the release stays, the prior executable is kept as previous.exe.
  {
    SCOPED_TRACE("kept");
    const auto folders = staging_folders(kept);
    ASSERT_EQ(folders.size(), 1u);
    const fs::path staging = folders[0];
    EXPECT_TRUE(std::regex_match(core::utf8_from_path(staging.filename()),
                                 std::regex(release.sha256.substr(0, 16) + "-[0-9]+")));
    EXPECT_EQ(file_names(staging), (std::vector<std::string>{"apply.exe", "healthy.json", "helper-ready.json",
                                                             "job.json", "manifest.json", "previous.exe",
                                                             "result.json"}));
    EXPECT_EQ(sha256_file(kept / "Kestrova Launcher.exe"), release.sha256);
    EXPECT_EQ(sha256_file(staging / "previous.exe"), prior);
    EXPECT_EQ(read_text(staging / "manifest.json"), release.manifest);
    EXPECT_EQ(parse(read_text(staging / "result.json")),
              (core::Json{{"sha256", release.sha256}, {"status", "UPDATED"}, {"version", "0.4.6"}}));
    EXPECT_EQ(read_text(staging / "healthy.json"),
              "{\n  \"sequence\": 2026111702,\n  \"sha256\": \"" + release.sha256 + "\"\n}");
    EXPECT_FALSE(fs::exists(kept / "rejected.json"));
  }

  // Second case: the new launcher ends at once and the marked prior one comes back.
  {
    SCOPED_TRACE("rolled back");
    const auto folders = staging_folders(rolled_back);
    ASSERT_EQ(folders.size(), 1u);
    const fs::path staging = folders[0];
    EXPECT_EQ(file_names(staging), (std::vector<std::string>{"apply.exe", "failed.exe", "helper-ready.json",
                                                             "job.json", "manifest.json", "result.json"}));
    EXPECT_EQ(sha256_file(rolled_back / "Kestrova Launcher.exe"), prior);
    EXPECT_EQ(sha256_file(staging / "failed.exe"), release.sha256);
    EXPECT_EQ(parse(read_text(staging / "result.json")),
              (core::Json{{"reason", "New launcher did not acknowledge startup"}, {"status", "ROLLED_BACK"}}));
    EXPECT_EQ(read_text(rolled_back / "rejected.json"),
              "{\n  \"sequence\": 2026111702,\n  \"sha256\": \"" + release.sha256 + "\"\n}");
    // Judged when it ended, not after the 30 s health wait.
    EXPECT_LE(seconds_between(staging / "helper-ready.json", staging / "result.json"), 5.0);

    // The job as the fixture parent wrote it: the record's own key order.
    const std::string job_text = read_text(staging / "job.json");
    std::vector<std::size_t> at;
    for (const char* key : {"root", "parentPid", "parentCreated", "envelope", "oldSha256", "fixture", "failHealth"}) {
      at.push_back(job_text.find("\n  \"" + std::string(key) + "\": "));
      EXPECT_NE(at.back(), std::string::npos) << key << " in " << job_text;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << job_text;
    const core::Json job = parse(job_text);
    EXPECT_EQ(job.value("root", ""), core::utf8_from_path(rolled_back));
    EXPECT_EQ(job.value("envelope", ""), release.manifest);
    EXPECT_EQ(job.value("oldSha256", ""), prior);
    EXPECT_EQ(job.value("fixture", false), true);
    EXPECT_EQ(job.value("failHealth", false), true);
  }

  // The run never touches the real managed launcher.
  EXPECT_FALSE(fs::exists(launcher_folder()));
}

// Runs for about 35 s: the helper waits the full 30 s health time for a new
// launcher that never acknowledges its start.
TEST_F(Selftest, Slow35s_EndToEndFailsWhenTheNewLauncherNeverAcknowledges) {
  start_server();
  // The fake client is an x86-64 program that ignores its arguments and stays alive.
  const fs::path silent = tmp_ / "builds" / "silent-launcher";
  copy_with_tail(kFakeClient, silent, "\nsilent launcher build\n");
  const PublishedRelease release = publish_by_hand(silent);
  const std::string prior = prior_sha256();

  const auto run = run_launcher({cli::kSelfUpdateE2e});
  EXPECT_EQ(run.exit_code, cli::kExitFailed);
  EXPECT_EQ(run.err, "Fixture result mismatch\n");
  EXPECT_EQ(run.out, "");

  // The first case stopped the run: one run folder, no receipt.
  const auto runs = subfolders(test_root());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(file_names(test_root()), (std::vector<std::string>{core::utf8_from_path(runs[0].filename())}));
  const fs::path root = runs[0];
  const auto folders = staging_folders(root);
  ASSERT_EQ(folders.size(), 1u);
  const fs::path staging = folders[0];

  EXPECT_EQ(parse(read_text(staging / "result.json"))["status"], "ROLLED_BACK");
  EXPECT_EQ(sha256_file(root / "Kestrova Launcher.exe"), prior);
  EXPECT_EQ(sha256_file(staging / "failed.exe"), release.sha256);
  EXPECT_EQ(parse(read_text(root / "rejected.json")),
            (core::Json{{"sequence", kNewerSequence}, {"sha256", release.sha256}}));
  EXPECT_FALSE(fs::exists(staging / "healthy.json"));
  // It was started in health mode with the job, and given the full wait.
  const std::string started = read_text(root / "fake-client-runs.jsonl");
  EXPECT_NE(started.find(core::Json(cli::kFixtureHealth).dump()), std::string::npos) << started;
  EXPECT_NE(started.find(core::utf8_from_path(staging / "job.json")), std::string::npos) << started;
  const double waited = seconds_between(staging / "helper-ready.json", staging / "result.json");
  EXPECT_GE(waited, 25.0);
  EXPECT_LE(waited, 60.0);
}

}  // namespace
}  // namespace self_update_test

// The helper process (`--apply-launcher-update JOB`) of the test build: a
// failed check before the swap ends it with exit code 2, silently, with the
// managed launcher untouched. The running parent launcher is played by a copy
// of the fake client at the managed launcher's path. And the fixture parent
// (`--self-update-fixture-parent STAGING`) that starts the helper.

#include <future>

#include "core/utf8_path.hpp"
#include "selftest_fixture.hpp"

namespace self_update_test {
namespace {

TEST_F(Selftest, HelperProcessStopsSilentlyBeforeTheSwap) {
  auto publisher = Publisher::from_secret_file(kKeys / "release-secret.key");
  ASSERT_TRUE(publisher);
  const fs::path root = test_root() / "1763400000000000000";
  const fs::path staging = root / "staging" / "s1";
  const fs::path target = root / "Kestrova Launcher.exe";
  fs::create_directories(staging);
  copy_with_tail(kFakeClient, target, "");
  copy_with_tail(kFakeClient, staging / "launcher.exe", "\nthe new launcher\n");
  const std::string executable = read_text(staging / "launcher.exe");
  const std::string envelope = publisher->envelope(release_record(executable).dump());
  write_text(staging / "manifest.json", envelope);
  const std::string old_sha = sha256_file(target);

  struct Case {
    const char* name;
    std::string job_old_sha;
    bool leftover_backup;
  };
  const Case cases[] = {
      {"the managed launcher changed after the job was written", sha256_of("the launcher as it was"), false},
      {"a backup is left over from an interrupted run", old_sha, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.leftover_backup) write_text(staging / "previous.exe", "left over");
    auto parent = platform::ChildProcess::start(target, {});
    ASSERT_TRUE(parent) << parent.error();
    std::optional<platform::ProcessIdentity> identity;
    ASSERT_TRUE(eventually([&] {
      identity = platform::query_process_identity(parent->pid());
      return identity && identity->image_path == core::utf8_from_path(target);
    }));
    core::OrderedJson job = core::OrderedJson::object();
    job["root"] = core::utf8_from_path(root);
    job["parentPid"] = parent->pid();
    job["parentCreated"] = identity->created;
    job["envelope"] = envelope;
    job["oldSha256"] = c.job_old_sha;
    job["fixture"] = true;
    job["failHealth"] = false;
    const fs::path job_path = staging / "job.json";
    write_text(job_path, job.dump(2));
    auto tree = [&] {
      auto entries = kestrova_test::list_tree(root);
      std::erase(entries, "fake-client-runs.jsonl");
      std::erase(entries, "staging/s1/helper-ready.json");
      return entries;
    };
    const auto before = tree();

    auto helper = std::async(std::launch::async, [&] {
      return run_launcher({cli::kApplyLauncherUpdate, core::utf8_from_path(job_path)});
    });
    // Once the helper is ready, the parent ends, as a real parent would.
    while (helper.wait_for(20ms) != std::future_status::ready) {
      if (fs::exists(staging / "helper-ready.json")) {
        EXPECT_TRUE(parent->kill_and_wait());
        break;
      }
    }
    const auto got = helper.get();
    EXPECT_EQ(got.exit_code, cli::kExitFailed);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(tree(), before) << "files were moved";
    EXPECT_EQ(sha256_file(target), old_sha);
    EXPECT_TRUE(read_text(staging / "launcher.exe") == executable);
    // The helper reports ready as soon as it holds the job, before its checks.
    EXPECT_TRUE(fs::exists(staging / "helper-ready.json"));

    (void)parent->kill_and_wait();
    for (const char* name : {"job.json", "helper-ready.json", "previous.exe"}) fs::remove(staging / name);
  }
}

// The fixture parent finds the run folder two levels above the staging folder
// it is given, however the path is written.
TEST_F(Selftest, FixtureParentTakesAStagingFolderWrittenWithATrailingSlash) {
  start_server();
  const PublishedRelease release = publish(newer_launcher_build());
  const fs::path root = test_root() / "1763400000000000000";
  fs::create_directories(root);
  // The probe stages the release into the run folder's own staging tree.
  ASSERT_EQ(run_launcher({cli::kProbeLauncherUpdate, core::utf8_from_path(root)}).exit_code, 0);
  const auto folders = staging_folders(root);
  ASSERT_EQ(folders.size(), 1u);
  const fs::path staging = folders[0];
  const fs::path target = root / "Kestrova Launcher.exe";
  copy_with_tail(kSelftestExe, target, "an older build");

  const auto parent = run_program(target, {cli::kFixtureParent, core::utf8_from_path(staging) + "/"});
  EXPECT_EQ(parent.exit_code, 0) << parent.err;
  EXPECT_TRUE(eventually([&] { return fs::exists(staging / "result.json"); }, 20s));
  EXPECT_EQ(parse(read_text(staging / "result.json"))["status"], "UPDATED");
  EXPECT_EQ(sha256_file(target), release.sha256);
}

}  // namespace
}  // namespace self_update_test

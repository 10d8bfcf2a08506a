// Two real builds of the launcher that differ only in their version and
// release sequence, each in its real window under a virtual display: the old
// build updates itself to the new one exactly once and stays there, and a
// release that would make the new build offer itself again is never applied.

#include <gmock/gmock.h>

#include <csignal>
#include <regex>

#include "core/utf8_path.hpp"
#include "selftest_fixture.hpp"
#include "support/result_matchers.hpp"

namespace self_update_test {
namespace {

constexpr const char* kManifestPath = "/updater/launcher/manifest.json";
std::string blob_path(const std::string& sha256) { return "/updater/launcher/blobs/" + sha256 + ".exe"; }

class TwoBuilds : public Selftest {
 protected:
  fs::path managed() const { return launcher_folder() / self_update::kManagedLauncherName; }

  // Starts the managed launcher as the desktop does, with the test's folders.
  void start_managed() {
    ScopedEnv env;
    for (const auto& [name, value] : environment()) env.set(name, value ? value->c_str() : nullptr);
    env.set("DISPLAY", display_.c_str());
    auto pid = platform::start_detached(managed(), {cli::kManagedStart}, launcher_folder());
    ASSERT_THAT(pid, kestrova_test::IsOk());
  }

  // Closes every launcher of the test's folders, as the window's close does.
  void close_launchers() {
    for (std::uint32_t pid : processes_below(tmp_.path())) ::kill(static_cast<pid_t>(pid), SIGTERM);
    ASSERT_TRUE(eventually([&] { return processes_below(tmp_.path()).empty(); }, 20s));
  }

  // How many times a launcher's day log tells a release check's outcome: the
  // window writes each stage of the launcher update that its page is shown.
  int settled_checks() const {
    static const std::regex settled("launcher update: (current|unavailable|rollback|ready)\\b");
    int count = 0;
    std::error_code ec;
    for (const auto& log : fs::directory_iterator(tmp_ / "data" / "Kestrova" / "Logs", ec)) {
      for (const auto& line : kestrova_test::split_lines(read_text(log.path())).lines) {
        if (std::regex_search(line, settled)) ++count;
      }
    }
    return count;
  }

  // Starts the managed launcher and waits until its release check has asked
  // for the release and its outcome is on the page.
  void start_and_let_it_check() {
    const int asked = requests_for(kManifestPath);
    const int settled = settled_checks();
    start_managed();
    ASSERT_TRUE(eventually([&] { return requests_for(kManifestPath) > asked; }, 60s)) << "no release check";
    ASSERT_TRUE(eventually([&] { return settled_checks() > settled; }, 60s)) << "the check's outcome was not shown";
  }

  // The release tool on `executable`, with the version and sequence it was built with.
  kestrova_test::ChildResult publish_as_built(const fs::path& executable, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"publish-launcher",
                                     "--key",
                                     core::utf8_from_path(kKeys / "release-secret.key"),
                                     "--exe",
                                     core::utf8_from_path(executable),
                                     "--out",
                                     core::utf8_from_path(tmp_ / "server")};
    args.insert(args.end(), more.begin(), more.end());
    return kestrova_test::run_child(core::utf8_from_path(kReleaseTool), {.args = args});
  }

  const std::string display_ = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
};

TEST_F(TwoBuilds, OldBuildUpdatesToTheNewOneOnceAndStays) {
  ASSERT_FALSE(display_.empty()) << "needs a display: run under xvfb-run";
  start_server();
  fs::create_directories(launcher_folder());
  copy_over(kSelftestExe, managed());
  make_executable(managed());

  // The publisher ships the new build; version and sequence come from it.
  const fs::path next = newer_launcher_build();
  const auto published = publish_as_built(next);
  ASSERT_EQ(published.exit_code, 0) << published.err;
  EXPECT_NE(published.out.find("published launcher 0.4.6: sequence 2026111702"), std::string::npos) << published.out;
  const std::string next_sha = sha256_file(next);
  const std::string next_blob = blob_path(next_sha);

  // The old launcher stages it, its page applies it, the helper swaps, and
  // the new launcher's page acknowledges its start.
  start_managed();
  fs::path staging;
  ASSERT_TRUE(eventually(
      [&] {
        const auto folders = staging_folders(launcher_folder());
        if (folders.size() != 1) return false;
        staging = folders[0];
        return read_text(staging / "result.json").find("\"status\"") != std::string::npos;
      },
      120s))
      << "the update did not finish";
  EXPECT_EQ(parse(read_text(staging / "result.json")),
            (core::Json{{"sha256", next_sha}, {"status", "UPDATED"}, {"version", "0.4.6"}}));
  EXPECT_EQ(sha256_file(managed()), next_sha);

  // The new launcher runs on alone (the helper and the old launcher end) and
  // applies nothing more: a launcher started by an update checks no more
  // before its next start, so a while of watching is all there is to do.
  EXPECT_TRUE(eventually([&] { return processes_below(tmp_.path()).size() == 1; }, 60s))
      << "the new launcher alone should run";
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(staging_folders(launcher_folder()), std::vector<fs::path>{staging});
  EXPECT_EQ(requests_for(next_blob), 1);
  EXPECT_EQ(processes_below(tmp_.path()).size(), 1u) << "the new launcher alone should run";
  EXPECT_EQ(sha256_file(managed()), next_sha);

  // Started again by the player, it finds its own release current.
  close_launchers();
  start_and_let_it_check();
  EXPECT_EQ(requests_for(next_blob), 1);

  // The tool refuses to release the new build under a higher sequence...
  const auto refused = publish_as_built(next, {"--sequence", std::to_string(kNewerSequence + 1)});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("differs from the sequence 2026111702"), std::string::npos) << refused.err;

  // ...and a release signed by hand that way is never applied: the running
  // executable itself counts as installed,
  close_launchers();
  publish_by_hand(next, kNewerSequence + 1, "0.4.7");
  start_and_let_it_check();
  EXPECT_EQ(requests_for(next_blob), 1);

  // and another executable must carry the build info its release names.
  close_launchers();
  const fs::path relabelled = tmp_ / "builds" / "launcher-relabelled";
  copy_with_tail(next, relabelled, "\nthe new build, released under another sequence\n");
  const PublishedRelease forced = publish_by_hand(relabelled, kNewerSequence + 1, "0.4.7");
  start_and_let_it_check();
  // Its staging folder is made before the request and removed once the build
  // info is refused; a slow build (the sanitizers' under load) may take
  // longer than the check's grace for the download and the refusal.
  EXPECT_TRUE(eventually(
      [&] {
        return requests_for(blob_path(forced.sha256)) == 1 &&
               staging_folders(launcher_folder()) == std::vector<fs::path>{staging};
      },
      60s));
  EXPECT_EQ(requests_for(blob_path(forced.sha256)), 1);

  EXPECT_EQ(sha256_file(managed()), next_sha);
  EXPECT_EQ(staging_folders(launcher_folder()), std::vector<fs::path>{staging}) << "a staging folder was left behind";
  EXPECT_FALSE(fs::exists(launcher_folder() / "rejected.json"));
  close_launchers();
}

}  // namespace
}  // namespace self_update_test

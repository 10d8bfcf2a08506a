// The background release check and the download into a staging folder,
// against a real HTTPS server on 127.0.0.1.

#include <atomic>
#include <regex>
#include <thread>

#include "core/utf8_path.hpp"
#include "platform/folders.hpp"
#include "self_update/build_info.hpp"
#include "self_update/release.hpp"
#include "self_update/self_updater.hpp"
#include "served_launcher.hpp"

namespace self_update_test {
namespace {

using kestrova_test::Reply;
using self_update::LauncherUpdateStatus;
using self_update::SelfUpdater;

constexpr const char* kDownloading = "A launcher új verziója letöltődik. A beállításaid megmaradnak.";
constexpr const char* kReady = "Launcherfrissítés kész, automatikus újraindítás következik.";
constexpr const char* kRollback = "A korábbi launcher visszaállt; ez a kiadás kihagyva.";
// Only a prefix: the cause of the failure follows it directly, as in the prefix plus "Hiányzó
// LOCALAPPDATA".
constexpr const char* kUnavailable = "A launcher önfrissítése most nem érhető el: ";

class ReleaseCheck : public ::testing::Test {
 protected:
  LauncherFolders folders_;
  ServedLauncher served_;
  const std::string executable_ = launcher_image(4096);

  // The check runs to its end on the calling thread, so the status returned is the final one.
  // Stages in between can only be seen from a second thread, as the download test does.
  LauncherUpdateStatus check(SelfUpdater& state) {
    self_update::run_release_check(served_.config(), state);
    return state.status();
  }
  std::vector<fs::path> staged_folders() const { return subfolders(folders_.launcher_folder() / "staging"); }
};

TEST_F(ReleaseCheck, ReleaseOfThisBuildsSequenceIsCurrent) {
  const std::string manifest = served_.publish(executable_, kRunningSequence);
  SelfUpdater state;
  EXPECT_EQ(check(state), (LauncherUpdateStatus{"current", "0.4.6", ""}));
  EXPECT_FALSE(state.staged());
  // The manifest alone settles that the release is current, so the executable must not be
  // requested even once.
  EXPECT_EQ(served_.server().request_count(blob_path(sha256_of(executable_))), 0);
  EXPECT_TRUE(staged_folders().empty());
}

TEST_F(ReleaseCheck, NewerReleaseIsDownloadedIntoAStagingFolderAndReady) {
  const std::string manifest = served_.publish(executable_, kNewerSequence);
  const std::string sha = sha256_of(executable_);
  // The executable's answer waits a moment, so that the download stage can be seen.
  Reply slow = Reply::text(executable_);
  // The poll below looks about every 5 ms, so a delay of 1500 ms leaves it room for some hundreds
  // of looks while the download stage lasts. Without the delay the stage could pass between two
  // looks.
  slow.head_delay = std::chrono::milliseconds(1500);
  served_.server().set_reply(blob_path(sha), slow);

  SelfUpdater state;
  // Set by the checker thread after its last status and polled by the test thread, hence atomic.
  // The final status is read only after the join.
  std::atomic<bool> done{false};
  std::thread checker([&] {
    self_update::run_release_check(served_.config(), state);
    done = true;
  });
  std::vector<LauncherUpdateStatus> seen;
  while (!done) {
    LauncherUpdateStatus now = state.status();
    // A status is stored only when it differs from the last one stored, so the list holds the
    // changes and not every poll.
    if (seen.empty() || !(seen.back() == now)) seen.push_back(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  checker.join();

  const LauncherUpdateStatus downloading{"downloading", "0.4.6", kDownloading};
  // Only the download stage is asked for. Shorter stages may fall between two polls, and demanding
  // the full sequence would make the test depend on timing.
  EXPECT_NE(std::find(seen.begin(), seen.end(), downloading), seen.end()) << "the download stage was never shown";
  EXPECT_EQ(state.status(), (LauncherUpdateStatus{"ready", "0.4.6", kReady}));

  const auto folders = staged_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(state.staged(), folders[0]);
  // The folder is named by the first 16 digits of the digest, a dash and a number. The number
  // keeps repeated downloads of one release apart.
  EXPECT_TRUE(std::regex_match(core::utf8_from_path(folders[0].filename()), std::regex(sha.substr(0, 16) + "-[0-9]+")))
      << folders[0];
  // Comparing inside EXPECT_TRUE keeps a failure from printing two binary images of several
  // thousand bytes.
  EXPECT_TRUE(read_text(folders[0] / "launcher.exe") == executable_);
  // The manifest is kept byte for byte as it was served, not written anew from parsed values.
  EXPECT_EQ(read_text(folders[0] / "manifest.json"), manifest);
}

TEST_F(ReleaseCheck, UpperCaseDigestIsDownloadedFromTheLowerCaseAddress) {
  core::OrderedJson record = release_record(executable_);
  const std::string sha = record["sha256"];
  // Only the spelling changes, the digest stays the same. The record must still match the
  // downloaded bytes, and the blob's address must use lower case because the server knows it under
  // that name.
  record["sha256"] = upper(sha);
  served_.publish(record, executable_);

  SelfUpdater state;
  EXPECT_EQ(check(state).stage, "ready") << state.status().message;
  EXPECT_EQ(served_.server().request_count("/updater/launcher/blobs/" + sha + ".exe"), 1);
  // The folder name takes the digest as the record spells it.
  const auto folders = staged_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(core::utf8_from_path(folders[0].filename()).starts_with(upper(sha).substr(0, 16) + "-")) << folders[0];
}

TEST_F(ReleaseCheck, OnlyARejectionOfExactlyThisReleaseSkipsIt) {
  served_.publish(executable_);
  const std::string sha = sha256_of(executable_);
  const std::string blob = blob_path(sha);
  struct Case {
    const char* name;
    std::string rejected;  // rejected.json in the launcher folder
    bool skipped;
  };
  // A release is skipped when the sequence is equal as a number and the digest is equal as text;
  // further keys and layout do not matter. Anything else, even an upper-case digest or the right
  // sequence in quotes, counts as no rejection and the release is downloaded.
  const Case cases[] = {
      {"this release", R"({"sequence":2026111702,"sha256":")" + sha + R"("})", true},
      {"this release, pretty and with more keys",
       "{\n  \"note\": 1,\n  \"sequence\": 2026111702,\n  \"sha256\": \"" + sha + "\"\n}", true},
      {"the sequence as a string", R"({"sequence":"2026111702","sha256":")" + sha + R"("})", false},
      {"another sequence", R"({"sequence":2026111703,"sha256":")" + sha + R"("})", false},
      {"another digest", R"({"sequence":2026111702,"sha256":")" + sha256_of("x") + R"("})", false},
      {"the digest in upper case", R"({"sequence":2026111702,"sha256":")" + upper(sha) + R"("})", false},
      {"not JSON", R"({"sequence":2026111702,)", false},
      {"an array", R"([2026111702,")" + sha + R"("])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folders_.launcher_folder());
    fs::create_directories(folders_.launcher_folder());
    write_text(folders_.launcher_folder() / "rejected.json", c.rejected);
    // The server counts over the whole test, so each case compares with the count at its own
    // start. A skipped release must leave it unchanged and any other must raise it by exactly one.
    const int downloads = served_.server().request_count(blob);

    // A new updater for each case, so nothing remembered from an earlier check can influence this
    // one.
    SelfUpdater state;
    const LauncherUpdateStatus got = check(state);
    if (c.skipped) {
      EXPECT_EQ(got, (LauncherUpdateStatus{"rollback", "0.4.6", kRollback}));
      EXPECT_FALSE(state.staged());
      EXPECT_EQ(served_.server().request_count(blob), downloads);
      EXPECT_TRUE(staged_folders().empty());
    } else {
      EXPECT_EQ(got, (LauncherUpdateStatus{"ready", "0.4.6", kReady}));
      EXPECT_EQ(served_.server().request_count(blob), downloads + 1);
    }
    EXPECT_EQ(read_text(folders_.launcher_folder() / "rejected.json"), c.rejected) << "rejected.json was changed";
  }
}

TEST_F(ReleaseCheck, EveryFailureIsReportedAsUnavailableWithTheCause) {
  const std::string sha = sha256_of(executable_);
  struct Case {
    const char* name;
    std::function<void(ScopedEnv&)> arrange;
    std::optional<std::string> cause;  // nullopt: any text of the HTTP client or system
  };
  // The server is stopped by the last case.
  const Case cases[] = {
      {"a launcher folder that is a link",
       [&](ScopedEnv&) {
         served_.publish(executable_);
         // The data folder has to exist before the link is made in it, and the launcher folder
         // must not, which the removal at the start of each case ensures.
         fs::create_directories(folders_.tmp() / "elsewhere");
         fs::create_directories(folders_.data_folder());
         fs::create_directory_symlink(folders_.tmp() / "elsewhere", folders_.launcher_folder());
       },
       "Linkelt launcherútvonal nem használható."},
      {"no local data folder",
       [&](ScopedEnv& env) {
         served_.publish(executable_);
         env.set("XDG_DATA_HOME", nullptr);
         env.set("HOME", nullptr);
       },
       "Hiányzó LOCALAPPDATA"},
      {"a manifest signed by a stranger",
       [&](ScopedEnv&) { served_.publish_body(Publisher().envelope(release_record(executable_).dump())); },
       "Érvénytelen launcher-aláírás"},
      {"an executable that is not on the server",
       [&](ScopedEnv&) {
         served_.publish(executable_);
         // The manifest stays valid and is read first, so the failure comes only at the download,
         // after a newer release has been found.
         served_.server().set_reply(blob_path(sha), Reply::with_status(404));
       },
       std::nullopt},
      {"a server that is down",
       [&](ScopedEnv&) {
         served_.publish(executable_);
         served_.server().stop();
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folders_.launcher_folder());  // a link goes, not what it names
    // Declared inside the loop so that variables a case unsets are back before the next case
    // starts.
    ScopedEnv env;
    c.arrange(env);
    SelfUpdater state;
    const LauncherUpdateStatus got = check(state);
    EXPECT_EQ(got.stage, "unavailable");
    // The version stays empty even where the manifest was read and its version known, as with the
    // executable missing from the server.
    EXPECT_EQ(got.version, "");
    if (c.cause) {
      EXPECT_EQ(got.message, kUnavailable + *c.cause);
    } else {
      EXPECT_TRUE(got.message.starts_with(kUnavailable)) << got.message;
      // Longer than the bare prefix means that some cause was added, whatever its wording.
      EXPECT_GT(got.message.size(), std::string(kUnavailable).size()) << "the cause is missing";
    }
    EXPECT_FALSE(state.staged());
  }
}

TEST_F(ReleaseCheck, ReleaseOfTheRunningExecutableIsCurrentWhateverItsSequence) {
  // A release published under a higher sequence than its build carries: once
  // installed, it must not offer itself again.
  auto self = platform::executable_path();
  ASSERT_TRUE(self) << self.error();
  const std::string running = read_text(*self);
  // By its sequence this release is newer than the running build and would be offered. What stops
  // it is that its digest is that of the running file, so the check cannot rest on the sequence
  // alone.
  served_.publish(release_record(running, kNewerSequence + 5), running);
  SelfUpdater state;
  EXPECT_EQ(check(state), (LauncherUpdateStatus{"current", "0.4.6", ""}));
  EXPECT_EQ(served_.server().request_count(blob_path(sha256_of(running))), 0);
  EXPECT_TRUE(staged_folders().empty());
}

TEST_F(ReleaseCheck, DownloadedExecutableMustCarryTheBuildInfoItsReleaseNames) {
  struct Case {
    const char* name;
    std::string executable;
    std::string refusal;
  };
  // The release is signed and its digest fits the file, so only the embedded record can give the
  // fault away. The two mismatches differ from the release in one field each, sequence or version,
  // so both fields have to be compared.
  const Case cases[] = {
      {"no build info", elf_image(4096), std::string(self_update::kNoBuildInfo)},
      {"built with the running sequence", launcher_image(4096, kRunningSequence, "0.4.6"),
       std::string(self_update::kBuildInfoMismatch)},
      {"built as another version", launcher_image(4096, kNewerSequence, "0.4.7"),
       std::string(self_update::kBuildInfoMismatch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folders_.launcher_folder());
    served_.publish(c.executable);
    const std::string blob = blob_path(sha256_of(c.executable));
    // The same updater serves both checks of a case, because it is what remembers the refusal. The
    // request count of 1 after the second check shows that the file was not fetched again.
    SelfUpdater state;
    EXPECT_EQ(check(state), (LauncherUpdateStatus{"unavailable", "", kUnavailable + c.refusal}));
    EXPECT_FALSE(state.staged());
    // Here the staging folder is cleared after the refusal, unlike a direct call of
    // download_release, which leaves its folder behind when it fails.
    EXPECT_TRUE(staged_folders().empty()) << "the refused download was left behind";
    // The next check of the same process repeats the refusal without a download.
    EXPECT_EQ(check(state), (LauncherUpdateStatus{"unavailable", "", kUnavailable + c.refusal}));
    EXPECT_EQ(served_.server().request_count(blob), 1);
  }
}

TEST_F(ReleaseCheck, LoopEndsAfterTheCheckThatStagedARelease) {
  served_.publish(executable_);
  SelfUpdater state;
  // With a pause of zero a loop that failed to stop would ask for the manifest again at once. The
  // single request counted below shows that it ended after the first check.
  self_update::release_check_loop(served_.config(), state, std::chrono::seconds(0));
  EXPECT_EQ(state.status().stage, "ready");
  EXPECT_EQ(served_.server().request_count(kManifestPath), 1);
}

// --- download_release --------------------------------------------------------------

class Download : public ::testing::Test {
 protected:
  TempFolder tmp_;
  ServedLauncher served_;
  const std::string executable_ = launcher_image(5000);
  // Members are initialised in the order of their declaration, so served_ and executable_ have to
  // stand above this line. Publishing here means each test starts with the release already on the
  // server.
  std::string manifest_ = served_.publish(executable_);
  const std::string blob_ = blob_path(sha256_of(executable_));
  const fs::path launcher_folder_ = tmp_ / "Launcher";

  core::Result<fs::path> download() {
    return self_update::download_release(served_.config(), launcher_folder_, manifest_);
  }
};

TEST_F(Download, ServerAnswersAreCheckedAgainstTheRelease) {
  auto reply = [&](std::string body, std::optional<std::uint64_t> announced, bool chunked) {
    Reply r = Reply::text(std::move(body));
    r.announced_length = announced;
    r.chunked = chunked;
    return r;
  };
  const std::uint64_t size = executable_.size();
  std::string altered = executable_;
  // Flipping one bit keeps the size, so both the length check and the byte count pass and only the
  // digest can reveal the change.
  altered[100] ^= 1;
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> error;  // "" for the HTTP client's own text
  };
  // Three checks are told apart by their errors. An announced length that is off by one is refused
  // as a wrong size, a chunked body with too many or too few bytes as incomplete, and a body of
  // the right size with other content by its digest.
  const Case cases[] = {
      {"the exact bytes", reply(executable_, std::nullopt, false), std::nullopt},
      {"the exact bytes without a length", reply(executable_, std::nullopt, true), std::nullopt},
      {"a length one above the size", reply(executable_, size + 1, false), "Hibás launcher letöltési méret"},
      {"a length one below the size", reply(executable_, size - 1, false), "Hibás launcher letöltési méret"},
      {"one byte more without a length", reply(executable_ + "x", std::nullopt, true), "Hiányos launcher letöltés"},
      {"far more without a length", reply(executable_ + std::string(300000, 'x'), std::nullopt, true),
       "Hiányos launcher letöltés"},
      {"one byte less without a length", reply(executable_.substr(1), std::nullopt, true),
       "Hiányos launcher letöltés"},
      {"other bytes of the same size", reply(altered, std::nullopt, false), "Launcher fájlellenőrzési hiba"},
      {"a missing executable", Reply::with_status(404, "gone"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served_.server().set_reply(blob_, c.reply);
    // Folders of earlier cases stay, so the new one shows as a growth by one. The last in the list
    // is taken for it, and after a successful download the returned path must be the same.
    const auto before = subfolders(launcher_folder_ / "staging");
    auto got = download();
    const auto after = subfolders(launcher_folder_ / "staging");
    // Every download has a folder of its own, kept whatever the outcome.
    ASSERT_EQ(after.size(), before.size() + 1);
    const fs::path folder = after.back();
    if (!c.error) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, folder);
      EXPECT_TRUE(read_text(folder / "launcher.exe") == executable_);
      EXPECT_EQ(read_text(folder / "manifest.json"), manifest_);
      continue;
    }
    ASSERT_FALSE(got);
    if (c.error->empty()) {
      EXPECT_FALSE(got.error().empty());
    } else {
      EXPECT_EQ(got.error(), *c.error);
    }
    EXPECT_TRUE(fs::exists(folder / "launcher.exe")) << "the partial file is left in place";
    // Never more than one byte over the size is written.
    EXPECT_LE(fs::file_size(folder / "launcher.exe"), size + 1);
    // The manifest is written only for an executable that passed its checks, so a folder left by a
    // failed download never has one beside the partial file.
    EXPECT_FALSE(fs::exists(folder / "manifest.json"));
  }
}

// A mirror serves the same release folder: the check and the download pass
// over an origin that is gone or serves damaged bytes, and a failure of
// every origin gives the first one's error.
TEST_F(Download, OriginsAreAskedInTurnUntilOneGivesAVerifiedCopy) {
  auto mirror = kestrova_test::TestTlsServer::start({.root = served_.root()});
  ASSERT_TRUE(mirror) << mirror.error();
  // Starting a server and stopping it again gives an address that was just in use but where
  // nothing answers any more. The origin is copied before the stop.
  auto gone = kestrova_test::TestTlsServer::start({});
  ASSERT_TRUE(gone) << gone.error();
  const std::string gone_origin = gone->origin();
  gone->stop();
  std::string altered = executable_;
  altered[100] ^= 1;

  struct Case {
    const char* what;
    bool first_gone;
    // Replies put in place of what the release folder would give; without one, the server answers
    // from its files.
    std::optional<Reply> first_manifest, first_blob, mirror_blob;
    bool succeeds;
  };
  // In the last case the two origins fail differently, the first with altered bytes and the mirror
  // with status 503, so the error returned shows whose failure is reported.
  const Case cases[] = {
      {"the first origin is gone", true, std::nullopt, std::nullopt, std::nullopt, true},
      {"the first origin serves a damaged executable", false, std::nullopt, Reply::text(altered), std::nullopt, true},
      {"the first origin serves a damaged manifest", false, Reply::text("{}"), std::nullopt, std::nullopt, true},
      {"every origin fails", false, std::nullopt, Reply::text(altered), Reply::with_status(503), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes its own copy, so an origin replaced by the dead one does not carry over
    // into the next case.
    core::Config config = served_.config();
    if (c.first_gone) config.release_origin = gone_origin;
    config.release_mirrors = {mirror->origin()};
    // Every path is either set or cleared in each round. Otherwise the damaged executable of the
    // second case would still be served in the third, where only the manifest should be bad.
    for (auto [server, path, reply] : {std::tuple{&served_.server(), std::string(kManifestPath), c.first_manifest},
                                       std::tuple{&served_.server(), blob_, c.first_blob},
                                       std::tuple{&*mirror, blob_, c.mirror_blob}}) {
      if (reply) {
        server->set_reply(path, *reply);
      } else {
        server->clear_reply(path);
      }
    }
    // Fetching the manifest has to succeed in every case, the last included, because there only
    // the executables are bad. A damaged "{}" must be rejected while fetching, so that the mirror
    // gets asked.
    auto manifest = self_update::fetch_release_manifest(config);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(*manifest, manifest_);
    auto got = self_update::download_release(config, launcher_folder_, *manifest);
    if (c.succeeds) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(read_text(*got / "launcher.exe") == executable_);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Launcher fájlellenőrzési hiba");  // the first origin's
    }
  }
}

TEST_F(Download, TwoDownloadsInARowGetTwoFolders) {
  auto first = download();
  auto second = download();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // Both downloads carry the same digest and thus the same 16 digits in front, so only the number
  // behind the dash separates them. The second must not reuse or overwrite the first one's folder.
  EXPECT_NE(*first, *second);
  for (const fs::path& folder : {*first, *second}) {
    EXPECT_EQ(folder.parent_path(), launcher_folder_ / "staging");
    EXPECT_TRUE(read_text(folder / "launcher.exe") == executable_);
  }
}

TEST_F(Download, LinkedLauncherFolderIsRefusedBeforeAnythingIsWritten) {
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", launcher_folder_);
  auto got = download();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Linkelt launcherútvonal nem használható.");
  EXPECT_TRUE(kestrova_test::list_tree(tmp_ / "elsewhere").empty());
  // The link check comes before the network as well: the executable is not even requested when
  // there is no allowed place to put it.
  EXPECT_EQ(served_.server().request_count(blob_), 0);
}

}  // namespace
}  // namespace self_update_test

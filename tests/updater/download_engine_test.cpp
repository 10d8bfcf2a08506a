// The download phase through whole jobs against a server that misbehaves on
// purpose: retries and their texts, what stays on disk after a failure,
// pause and cancel mid-transfer, links in the way, and the worker arithmetic.

#include "updater/download_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8_path.hpp"
#include "platform/folders.hpp"
#include "served_release.hpp"
#include "support/patterned_bytes.hpp"
#include "updater/release_fetch.hpp"
#include "updater/update_job.hpp"

namespace {

using namespace updater_test;
using kestrova_test::Reply;
using std::chrono::milliseconds;
using updater::UpdateProgress;

TEST(DownloadWorkers, CountAndRateShares) {
  struct Case {
    unsigned concurrency;
    std::size_t pending;
    unsigned workers;
  } counts[] = {
      {16, 3, 3}, {4, 0, 1}, {0, 5, 1}, {0, 0, 1}, {20, 40, 16}, {255, 100, 16}, {4, 4, 4}, {1, 100, 1},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(testing::Message() << c.concurrency << " / " << c.pending);
    EXPECT_EQ(updater::worker_count(c.concurrency, c.pending), c.workers);
  }
  struct Rate {
    std::uint64_t limit;
    unsigned workers;
    std::uint64_t each;
  } rates[] = {
      {0, 4, 0}, {10, 16, 1}, {1, 16, 1}, {100, 3, 33}, {1073741824, 16, 67108864}, {7, 1, 7},
  };
  for (const auto& r : rates) {
    SCOPED_TRACE(testing::Message() << r.limit << " / " << r.workers);
    EXPECT_EQ(updater::per_worker_rate(r.limit, r.workers), r.each);
  }
}

class Download : public ::testing::Test {
 protected:
  void publish(std::vector<ReleaseFile> files) { release_.publish(std::move(files)); }
  fs::path dir() const { return tmp_ / "HighFive"; }
  core::Result<UpdateProgress> run(unsigned concurrency = 4) {
    return run_job(updater_, release_.config(), dir(), false, concurrency);
  }
  // Answers the blob of `path` with `reply` instead of the file.
  void misbehave(const std::string& path, Reply reply) {
    release_.server().set_reply(release_.blob_path(path), std::move(reply));
  }
  // A good body for `path` that arrives in `pieces` pieces, `interval` apart.
  Reply slow(const std::string& path, std::size_t pieces, milliseconds interval) {
    const std::string& content = release_.file(path).content;
    Reply reply = Reply::text(content);
    reply.piece_size = (content.size() + pieces - 1) / pieces;
    reply.piece_interval = interval;
    return reply;
  }
  std::vector<std::string> temp_files() const { return names_containing(dir(), ".l2download-"); }
  // Waits until the running `job` has made a temporary file; a job that ended
  // first fails the wait with its outcome instead of letting it run out.
  ::testing::AssertionResult temp_file_made(std::future<core::Result<UpdateProgress>>& job) const {
    const auto ended = [&] { return job.wait_for(milliseconds(0)) == std::future_status::ready; };
    (void)eventually([&] { return !temp_files().empty() || ended(); });
    if (!temp_files().empty()) return ::testing::AssertionSuccess();
    if (!ended()) return ::testing::AssertionFailure() << "no temporary file was made";
    const auto done = job.get();
    return ::testing::AssertionFailure() << "the job ended before it made a temporary file: "
                                         << (done ? std::string("it finished") : done.error());
  }

  TempFolder tmp_;
  ServedRelease release_;
  Recorder recorder_;
  updater::Updater updater_{recorder_.sink()};
};

TEST_F(Download, ReportsFollowOneFileAtATime) {
  publish({{"System/L2.exe", "game executable"}, {"System/Interface.u", "interface package"}});
  install_file(dir(), "System/Interface.u", "an older interface package");
  // The second body waits until the first file is in place, so the two are
  // never placed in one batch, however the threads are scheduled.
  Reply held = Reply::text(release_.file("System/Interface.u").content);
  held.piece_size = 4;
  held.hold_until = [this] { return fs::exists(dir() / "System/L2.exe"); };
  misbehave("System/Interface.u", held);
  auto done = run(/*concurrency=*/1);
  ASSERT_TRUE(done) << done.error();

  using Step = std::pair<std::string, std::string>;  // file, operation
  std::vector<Step> steps;
  for (const auto& r : recorder_.of_stage("downloading")) {
    if (steps.empty() || steps.back() != Step{r.file, r.operation}) steps.emplace_back(r.file, r.operation);
    if (r.file.empty()) continue;
    EXPECT_EQ(r.message, "Kliensfájlok frissítése");
    EXPECT_EQ(r.destination, core::utf8_from_path(dir() / r.file));
    EXPECT_EQ(r.file_total_bytes, release_.file(r.file).content.size());
    EXPECT_EQ(r.pending_files, 2u);
    if (r.operation != "downloading") {
      EXPECT_EQ(r.file_completed_bytes, r.file_total_bytes);
    }
    if (r.file == "System/Interface.u") {
      // The first file is placed and counted before the second one is followed.
      EXPECT_EQ(r.completed_files, 1u);
      EXPECT_GE(r.completed_bytes, release_.file("System/L2.exe").content.size());
    }
  }
  // The second file's body came after the first file was counted, and the
  // focus is dropped just after that count: the second file's first reports
  // may still find it taken, but its placing is reported after the first
  // file's, on the same placing thread. Its steps are a tail of its sequence
  // that holds at least "replacing".
  const std::vector<Step> first{{"", ""},
                                {"System/L2.exe", "downloading"},
                                {"System/L2.exe", "verified"},
                                {"System/L2.exe", "copying"}};
  const std::vector<Step> second{{"System/Interface.u", "downloading"},
                                 {"System/Interface.u", "verified"},
                                 {"System/Interface.u", "replacing"}};
  ASSERT_GT(steps.size(), first.size());
  EXPECT_EQ(std::vector<Step>(steps.begin(), steps.begin() + first.size()), first);
  const std::vector<Step> rest(steps.begin() + first.size(), steps.end());
  ASSERT_LE(rest.size(), second.size());
  EXPECT_EQ(rest, std::vector<Step>(second.end() - rest.size(), second.end()));
  // The final record keeps the last file's details.
  EXPECT_EQ(done->file, "System/Interface.u");
  EXPECT_EQ(done->operation, "complete");
}

TEST_F(Download, AnnouncedLengthMismatchFailsEveryAttemptWhileTheOtherFileIsPlaced) {
  publish({{"System/L2.exe", "game executable"},
           {"System/Interface.u", std::string(12000, 'u')},
           {"System/Engine.dll", "engine library"}});
  Reply longer = Reply::text("game executable");
  longer.announced_length = std::string("game executable").size() + 1;
  misbehave("System/L2.exe", longer);
  // Still streaming when the first file fails for good: the rest of its body
  // comes only once the job has given that file up.
  Reply held = Reply::text(std::string(12000, 'u'));
  held.piece_size = 1000;
  std::atomic<bool> given_up{false};
  held.hold_until = [&given_up] { return given_up.load(); };
  misbehave("System/Interface.u", held);

  updater::UpdateRequest request{dir(), 2, 0, false};
  request.file_failed = [&given_up](const std::string& path) {
    if (path == "System/L2.exe") given_up = true;
  };
  auto done = updater::run_update(updater_, release_.config(), request);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "A letöltött fájl mérete eltér a manifesttől.");
  EXPECT_EQ(release_.blob_requests("System/L2.exe"), 3);
  EXPECT_FALSE(fs::exists(dir() / "System/L2.exe"));
  EXPECT_EQ(updater_.current_status().stage, "error");
  EXPECT_EQ(updater_.current_status().message, done.error());

  EXPECT_EQ(read_text(dir() / "System/Interface.u"), std::string(12000, 'u'));
  const auto cache = updater::load_cache(dir());
  EXPECT_TRUE(cache.contains("System/Interface.u"));
  EXPECT_FALSE(cache.contains("System/L2.exe"));
  EXPECT_TRUE(temp_files().empty());
  // Once a file has failed for good no worker takes another one.
  EXPECT_EQ(release_.blob_requests("System/Engine.dll"), 0);
  EXPECT_FALSE(fs::exists(dir() / "System/Engine.dll"));
}

// Several MiB in pieces that fit neither the write buffer nor the writeback
// steps: every byte lands once and in order.
TEST_F(Download, LargeFileInUnevenPiecesIsPlacedByteForByte) {
  const std::string content = kestrova_test::patterned_bytes((9 << 20) + 12345);
  publish({{"System/L2.exe", "game executable"}, {"Textures/World.utx", content}});
  Reply reply = Reply::text(content);
  reply.piece_size = 100003;
  misbehave("Textures/World.utx", reply);
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(read_text(dir() / "Textures/World.utx") == content);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(Download, BodyLongerThanTheManifestSizeIsRefused) {
  publish({{"System/L2.exe", "game executable"}});
  Reply extra = Reply::text("game executable!");  // one byte more, no length announced
  extra.chunked = true;
  misbehave("System/L2.exe", extra);
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Túl nagy letöltött fájl.");
  EXPECT_EQ(release_.blob_requests("System/L2.exe"), 3);
  EXPECT_FALSE(fs::exists(dir() / "System/L2.exe"));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(Download, CorruptBodyIsRetriedAndItsBytesAreTakenBackEachTime) {
  const std::string content(10000, 'c');
  publish({{"System/L2.exe", content}});
  std::string corrupt = content;
  corrupt[5000] = 'X';
  Reply reply = Reply::text(corrupt);
  reply.piece_size = 2000;
  reply.piece_interval = milliseconds(80);  // each attempt reports while it streams
  misbehave("System/L2.exe", reply);

  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Sérült letöltés: System/L2.exe");
  EXPECT_EQ(release_.blob_requests("System/L2.exe"), 3);
  EXPECT_FALSE(fs::exists(dir() / "System/L2.exe"));
  EXPECT_TRUE(temp_files().empty());

  // The only file of the job: the overall count may never run ahead of the
  // bytes of the attempt in progress.
  int streaming = 0;
  for (const auto& r : recorder_.of_stage("downloading")) {
    if (r.operation != "downloading" || r.file_completed_bytes == 0) continue;
    ++streaming;
    EXPECT_EQ(r.completed_bytes, r.file_completed_bytes);
  }
  EXPECT_GE(streaming, 3);
  EXPECT_LE(updater_.current_status().completed_bytes, content.size());
}

TEST_F(Download, ServerErrorIsRetried) {
  publish({{"System/L2.exe", "game executable"}});
  const std::string blob = release_.blob_path("System/L2.exe");
  release_.server().set_reply(blob, Reply::with_status(500, "busy"));
  // The server recovers after the first refusal (the engine waits 300 ms
  // before its second attempt).
  auto recover = std::async(std::launch::async, [&] {
    if (eventually([&] { return release_.server().request_count(blob) >= 1; })) release_.server().clear_reply(blob);
  });
  auto done = run();
  recover.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(release_.server().request_count(blob), 2);
  EXPECT_EQ(read_text(dir() / "System/L2.exe"), "game executable");
  EXPECT_EQ(done->completed_files, 1u);
}

// A client unpacked from a read-only medium or archive keeps read-only
// files; Windows refuses a plain rename onto them and their removal.
TEST_F(Download, ReadOnlyClientFileIsReplaced) {
  publish({{"System/L2.exe", "new game executable"}, {"System/L2.ini", "settings of the game"}});
  install_file(dir(), "System/L2.exe", "old one");
  install_file(dir(), "System/L2.ini", "old settings");
  for (const char* file : {"System/L2.exe", "System/L2.ini"}) {
    const std::string refused = kestrova_test::set_read_only(dir() / file, true);
    ASSERT_TRUE(refused.empty()) << refused;
  }

  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(dir() / "System/L2.exe"), "new game executable");
  EXPECT_EQ(read_text(dir() / "System/L2.ini"), "settings of the game");
  EXPECT_EQ(done->completed_files, 2u);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(Download, DestinationThatCannotBeReplacedKeepsTheOldFile) {
  publish({{"System/L2.exe", "new game executable"}});
  install_file(dir(), "System/L2.exe", "old one");
  // Held as the running game holds it (a read-only file is replaced).
  kestrova_test::HeldFile held(dir() / "System/L2.exe");
  if (!held.error().empty()) GTEST_SKIP() << "the file cannot be held here: " << held.error();

  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("Nem cserélhető a kliensfájl; zárd be a játékot: ", 0), 0u) << done.error();
  EXPECT_GT(done.error().size(), std::string("Nem cserélhető a kliensfájl; zárd be a játékot: ").size());
  // The rename is tried again; the verified file is not fetched again.
  EXPECT_EQ(release_.blob_requests("System/L2.exe"), 1);
  EXPECT_EQ(read_text(dir() / "System/L2.exe"), "old one");
  EXPECT_TRUE(temp_files().empty());
  // "replacing" was announced, "replaced" never happened.
  EXPECT_TRUE(updater_.current_status().recent_actions.empty());
}

TEST_F(Download, CancelStopsARunningTransferAndCleansUp) {
  publish({{"System/L2.exe", std::string(200 * 1024, 'g')}});
  // The rest of the body comes only after the cancel: a transfer that
  // ignored it would finish the file.
  Reply held = slow("System/L2.exe", 50, milliseconds(1));
  held.hold_until = [this] { return updater_.control.cancelled(); };
  misbehave("System/L2.exe", held);
  auto job = std::async(std::launch::async, [&] { return run(); });
  ASSERT_TRUE(temp_file_made(job));

  updater_.control.cancel();
  auto done = job.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "A frissítés megszakítva.");
  EXPECT_EQ(updater_.current_status().stage, "error");
  EXPECT_EQ(updater_.current_status().message, "A frissítés megszakítva.");
  EXPECT_EQ(release_.blob_requests("System/L2.exe"), 1);  // a cancel is not retried
  EXPECT_TRUE(temp_files().empty());
  EXPECT_FALSE(fs::exists(dir() / "System/L2.exe"));
}

TEST_F(Download, PauseHoldsTheTransferAndResumeFinishesIt) {
  // The first piece is larger than the engine's write buffer, so a part of it
  // is on the disk before the pause.
  const std::string content(1024 * 1024, 'p');
  publish({{"System/L2.exe", content}});
  // After its first piece the body waits for the pause; then it comes as fast
  // as the server can send it, so only the pause can hold it.
  Reply held = slow("System/L2.exe", 3, milliseconds(0));
  held.hold_until = [this] { return updater_.control.paused(); };
  misbehave("System/L2.exe", held);
  auto job = std::async(std::launch::async, [&] { return run(/*concurrency=*/1); });
  auto temp_size = [&]() -> std::uintmax_t {
    auto temps = temp_files();
    std::error_code ec;
    return temps.size() == 1 ? fs::file_size(dir() / temps[0], ec) : 0;
  };
  ASSERT_TRUE(eventually([&] { return temp_size() > 0; }));

  // The temporary file sits beside the destination under a name of this process.
  const auto temps = temp_files();
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_TRUE(std::regex_match(temps[0], std::regex("System/L2\\.exe\\.l2download-" + std::to_string(platform::current_pid()) +
                                                    "-[0-9]+")))
      << temps[0];

  updater_.control.pause();
  // The worker stops at the gate before it writes the next piece.
  ASSERT_TRUE(updater_.control.wait_until_parked(1, std::chrono::seconds(60)));
  const auto held_size = temp_size();
  const auto held_status = updater_.current_status();
  // The server sends the rest at once now: had the pause not held the
  // transfer, a moment would be enough to see more bytes.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(temp_size(), held_size);
  EXPECT_LT(held_size, content.size());
  EXPECT_EQ(updater_.current_status().completed_bytes, held_status.completed_bytes);
  EXPECT_EQ(job.wait_for(milliseconds(0)), std::future_status::timeout);

  updater_.control.resume();
  auto done = job.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(dir() / "System/L2.exe"), content);
  EXPECT_EQ(release_.blob_requests("System/L2.exe"), 1);  // the same transfer went on
}

TEST_F(Download, CancelWhilePausedEndsTheJob) {
  publish({{"System/L2.exe", std::string(200 * 1024, 'g')}});
  Reply held = slow("System/L2.exe", 50, milliseconds(1));
  held.hold_until = [this] { return updater_.control.paused(); };
  misbehave("System/L2.exe", held);
  auto job = std::async(std::launch::async, [&] { return run(/*concurrency=*/1); });
  ASSERT_TRUE(temp_file_made(job));
  updater_.control.pause();
  ASSERT_TRUE(updater_.control.wait_until_parked(1, std::chrono::seconds(60)));

  updater_.control.cancel();  // the pause flag stays set
  auto done = job.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "A frissítés megszakítva.");
  EXPECT_TRUE(temp_files().empty());
  EXPECT_FALSE(fs::exists(dir() / "System/L2.exe"));
}

TEST_F(Download, RateLimitedTransferStaysCancellable) {
  publish({{"System/L2.exe", std::string(100 * 1024, 'r')}});
  // At 1000 bytes per second this file would take well over a minute.
  auto job = std::async(std::launch::async, [&] {
    return updater::run_update(updater_, release_.config(), updater::UpdateRequest{dir(), 4, 1000, false});
  });
  ASSERT_TRUE(temp_file_made(job));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(job.wait_for(milliseconds(0)), std::future_status::timeout) << "the limit was not applied";

  updater_.control.cancel();
  auto done = job.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "A frissítés megszakítva.");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(Download, RecentActionsKeepTheLastTwentyOfTheJob) {
  std::vector<ReleaseFile> files = {{"System/L2.exe", "game executable"}};
  for (int i = 1; i <= 22; ++i) files.push_back({"Textures/T" + std::to_string(i) + ".utx", "t" + std::to_string(i)});
  publish(files);
  auto first = run(/*concurrency=*/1);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->recent_actions.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    const auto& f = files[i + 3];
    EXPECT_EQ(first->recent_actions[i],
              (updater::RecentAction{"copied", f.path, core::utf8_from_path(dir() / f.path)}));
  }

  install_file(dir(), "Textures/T5.utx", "changed");
  auto second = run(/*concurrency=*/1);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->recent_actions,
            (std::vector<updater::RecentAction>{
                {"replaced", "Textures/T5.utx", core::utf8_from_path(dir() / "Textures/T5.utx")}}));
}

TEST_F(Download, LinkedSubfolderStopsTheJobBeforeAnythingIsWritten) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  publish({{"Maps/Giran.unr", "map"}, {"System/L2.exe", "game executable"}, {"Textures/T.utx", "texture"}});
  fs::create_directories(dir());
  fs::create_directories(tmp_ / "outside");
  kestrova_test::make_folder_link(tmp_ / "outside", dir() / "System");

  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Linkelt telepítési útvonal nem használható.");
  // The error status names the entry and the link that stopped it, not the
  // entry checked before it.
  const UpdateProgress status = updater_.current_status();
  EXPECT_EQ(status.stage, "error");
  EXPECT_EQ(status.file, "System/L2.exe");
  EXPECT_EQ(status.destination, core::utf8_from_path(dir() / "System"));
  EXPECT_TRUE(kestrova_test::list_tree(tmp_ / "outside").empty());
  EXPECT_EQ(release_.blob_requests("System/L2.exe"), 0);
}

// Releases made by other tools may hold names too long for the usual
// temporary name; they install all the same.
TEST_F(Download, VeryLongFileNameInstalls) {
  const std::string long_name = "Maps/" + std::string(250, 'm') + ".unr";
  publish({{"System/L2.exe", "game executable"}, {long_name, "a map with a long name"}});
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(dir() / long_name), "a map with a long name");
  EXPECT_TRUE(temp_files().empty());
}

// A killed launcher leaves its temporary files behind; the next job removes
// those whose writer is gone or that are older than the job, and nothing else.
TEST_F(Download, LeftoversOfKilledRunsAreRemovedBeforeDownloading) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  publish({{"System/L2.exe", "game executable"}, {"Maps/kept.l2download-1-2", "a client file of that name"}});
  const std::string self = std::to_string(platform::current_pid());
  // Above any process id the system hands out: its writer is surely gone.
  const std::string gone = "4000000000";
  const std::int64_t hour = 3600LL * 1000000000;
  const std::int64_t now = static_cast<std::int64_t>(updater::now_unix_ns());
  install_file(dir(), "System/L2.exe.l2download-" + gone + "-1", "half a download");
  install_file(dir(), "Maps/Giran.unr.l2download-" + self + "-2", "older than the job");
  set_mtime_ns(dir() / ("Maps/Giran.unr.l2download-" + self + "-2"), now - hour);
  install_file(dir(), "Maps/Deep/a.l2download-" + gone + "-3", "in a sub-folder");
  install_file(dir(), "Maps/Giran.unr.l2move-" + gone + "-7", "a killed move's copy");
  // A live writer whose file is newer than the job may still be writing it.
  install_file(dir(), "Maps/Dion.unr.l2download-" + self + "-4", "being written");
  set_mtime_ns(dir() / ("Maps/Dion.unr.l2download-" + self + "-4"), now + hour);
  install_file(dir(), "Maps/notes.l2download-x-1", "not our pattern");
  install_file(dir(), "Maps/notes.txt", "the player's notes");
  fs::create_directories(tmp_ / "outside");
  write_text(tmp_ / "outside" / ("far.l2download-" + gone + "-5"), "outside the install folder");
  kestrova_test::make_folder_link(tmp_ / "outside", dir() / "Linked");
  kestrova_test::make_file_link(tmp_ / "outside" / ("far.l2download-" + gone + "-5"), dir() / ("Maps/link.l2download-" + gone + "-6"));

  auto done = run();
  ASSERT_TRUE(done) << done.error();
  // (The listing names the link in the folder by the file it leads to.)
  EXPECT_EQ(temp_files(), (std::vector<std::string>{"../outside/far.l2download-" + gone + "-5",
                                                     "Maps/Dion.unr.l2download-" + self + "-4",
                                                     "Maps/kept.l2download-1-2", "Maps/notes.l2download-x-1"}));
  EXPECT_TRUE(fs::is_symlink(dir() / ("Maps/link.l2download-" + gone + "-6")));
  EXPECT_EQ(read_text(dir() / "Maps/notes.txt"), "the player's notes");
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / ("far.l2download-" + gone + "-5")));
  std::vector<std::string> messages;
  for (const auto& r : recorder_.records()) {
    if (r.operation == "removed-temporary-files") messages.push_back(r.message);
  }
  EXPECT_EQ(messages, std::vector<std::string>{"Törölt ideiglenes letöltési fájlok: 4"});

  // Nothing left to remove: the next job says nothing about it.
  recorder_.clear();
  ASSERT_TRUE(run());
  for (const auto& r : recorder_.records()) EXPECT_NE(r.operation, "removed-temporary-files");
}

// A launcher killed while it saved the digest cache leaves the save's
// temporary file at the top of the install folder; the next job removes it
// under the same rules, and leaves alike names elsewhere alone.
TEST_F(Download, LeftoverCacheSavesOfKilledRunsAreRemoved) {
  publish({{"System/L2.exe", "game executable"}});
  const std::string self = std::to_string(platform::current_pid());
  const std::string gone = "4000000000";
  const std::int64_t hour = 3600LL * 1000000000;
  const std::int64_t now = static_cast<std::int64_t>(updater::now_unix_ns());
  const std::string save = ".kestrova-file-cache.json.tmp-";
  struct Case {
    std::string name;
    std::int64_t modified_ns;  // 0: as written
    bool removed;
  } cases[] = {
      {save + gone + "-1", 0, true},               // its writer is gone
      {save + self + "-2", now - hour, true},      // older than the job
      {save + self + "-3", now + hour, false},     // a live writer may still be saving
      {"System/" + save + gone + "-4", 0, false},  // the cache is never saved there
      {save + "x-5", 0, false},                    // not the pattern
      {save + gone + "-6.bak", 0, false},
  };
  for (const auto& c : cases) {
    install_file(dir(), c.name, "a cache being saved");
    if (c.modified_ns != 0) set_mtime_ns(dir() / c.name, c.modified_ns);
  }
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir() / c.name), !c.removed);
  }
  EXPECT_EQ(read_text(dir() / "System/L2.exe"), "game executable");
  std::vector<std::string> messages;
  for (const auto& r : recorder_.records()) {
    if (r.operation == "removed-temporary-files") messages.push_back(r.message);
  }
  EXPECT_EQ(messages, std::vector<std::string>{"Törölt ideiglenes letöltési fájlok: 2"});
}

// Entries that share a digest (hard links, empty files, copies) cost one
// download; the others are copied from the verified file and placed alike.
TEST_F(Download, SharedDigestsAreDownloadedOnceAndCopied) {
  const std::string texture = kestrova_test::patterned_bytes(300000);
  const std::string long_a = "Maps/" + std::string(240, 'a') + ".unr";
  const std::string long_b = "Maps/" + std::string(240, 'b') + ".unr";
  publish({{"System/L2.exe", "game executable"},
           {"Textures/A.utx", texture},
           {"Textures/Copy/B.utx", texture},
           {"Textures/C.utx", texture},
           {"Logs/empty1.log", ""},
           {"Logs/empty2.log", ""},
           {long_a, "same long-named map"},
           {long_b, "same long-named map"}});
  install_file(dir(), "Textures/C.utx", "an older texture");
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  for (const auto& f : release_.files()) {
    SCOPED_TRACE(f.path);
    EXPECT_TRUE(read_text(dir() / f.path) == f.content);
    EXPECT_EQ(release_.blob_requests(f.path), 1);
  }
  EXPECT_TRUE(temp_files().empty());
  EXPECT_EQ(done->completed_files, 8u);
  EXPECT_EQ(done->completed_bytes, done->total_bytes);
  EXPECT_EQ(updater::load_cache(dir()).size(), 8u);
  // Each copy is told like a download.
  std::vector<std::string> placed;
  for (const auto& a : updater_.current_status().recent_actions) placed.push_back(a.operation + " " + a.file);
  EXPECT_NE(std::find(placed.begin(), placed.end(), "replaced Textures/C.utx"), placed.end());
  EXPECT_NE(std::find(placed.begin(), placed.end(), "copied Textures/Copy/B.utx"), placed.end());
}

// A long download phase saves the cache now and then, so that a launcher
// killed in the middle does not check again what it had placed.
TEST_F(Download, CacheIsSavedWhileALongDownloadRuns) {
  publish({{"System/L2.exe", "game executable"},
           {"System/Engine.dll", "engine library"},
           {"Maps/Giran.unr", std::string(50000, 'g')}});
  // The last file waits until the cache on disk lists the other two.
  bool seen = false;
  // The deadline only ends the test when the cache is never saved.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  Reply held = Reply::text(std::string(50000, 'g'));
  held.piece_size = 10000;
  held.hold_until = [&] {
    const auto cache = updater::load_cache(dir());
    seen = seen || (cache.contains("System/L2.exe") && cache.contains("System/Engine.dll"));
    return seen || std::chrono::steady_clock::now() > deadline;
  };
  misbehave("Maps/Giran.unr", held);
  updater::UpdateRequest request{dir(), 4, 0, false};
  request.checkpoint_bytes = 1;
  auto done = updater::run_update(updater_, release_.config(), request);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(seen) << "the cache was not saved before the phase ended";
  EXPECT_EQ(updater::load_cache(dir()).size(), 3u);
}

}  // namespace

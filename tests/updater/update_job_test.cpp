// Whole update jobs against a served release: the reports of each phase, the
// decisions of the check phase, the cache between jobs, and the failures that
// end a job before or after it started.

#include "updater/update_job.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "core/utf8_path.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "served_release.hpp"
#include "support/small_file_system.hpp"

namespace {

using namespace updater_test;
using kestrova_test::Reply;
using updater::RecentAction;
using updater::UpdateProgress;

// Workers finish downloads in an order that is not fixed, so recent actions are put in path order
// before they are compared. The list is taken by value, which leaves the caller's record as
// reported.
std::vector<RecentAction> sorted(std::vector<RecentAction> actions) {
  std::sort(actions.begin(), actions.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
  return actions;
}

// One updater serves every job of a test, so state that one job leaves behind is visible to the
// next. The folder starts out absent, and tests that need other contents publish another release
// in place of the one from SetUp.
class UpdateJob : public ::testing::Test {
 protected:
  void SetUp() override {
    release_.publish({
        {"System/L2.exe", "L2 game executable bytes"},
        {"System/Interface.u", std::string(3000, 'i')},
        {"Maps/Giran.unr", "giran map"},
    });
  }

  fs::path dir() const { return tmp_ / "HighFive"; }
  // The text a report is expected to carry as its destination: the full local path in UTF-8, not
  // the release path.
  std::string local(const std::string& path) const { return core::utf8_from_path(dir() / path); }
  core::Result<UpdateProgress> run(bool force = false) { return run_job(updater_, release_.config(), dir(), force); }

  // A first job that fills the folder; the recorder starts empty afterwards.
  void fill() {
    // ASSERT_TRUE returns from this helper alone and not from the test that called it, which is
    // also why the helper returns void.
    auto done = run();
    ASSERT_TRUE(done) << done.error();
    // Only the recorder is emptied. The server keeps its request counts, so a later count of 1 for
    // a blob means that this first job fetched it and the following job did not.
    recorder_.clear();
  }

  // Takes the size from the published release, not from the disk, so it stays right for files that
  // are absent or hold other bytes.
  std::uint64_t size_of(const std::string& path) const { return release_.file(path).content.size(); }

  TempFolder tmp_;
  ServedRelease release_;
  Recorder recorder_;
  // The updater takes its sink from the recorder, so it has to be declared after it: members are
  // built in this order and destroyed in reverse, which keeps the recorder alive for as long as
  // the updater can report.
  updater::Updater updater_{recorder_.sink()};
};

TEST_F(UpdateJob, EmptyFolderIsFilledAndEveryPhaseReported) {
  // Flags left by the commands while no job ran do not touch the next job.
  updater_.control.pause();
  // If this flag survived into the job, the job would end with an error and the check on its
  // result below would fail. The pause above would show differently, as a job parked at its gate.
  updater_.control.cancel();

  // The job runs on a thread of its own so that this one can watch the pause gate. Called
  // directly, a job held by a leftover pause would block the test forever.
  auto job = std::async(std::launch::async, [&] { return run(); });
  // Either the job ends, or it stops at the pause gate: however slow the
  // machine, one of the two happens.
  while (job.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (updater_.control.parked() > 0) {
      ADD_FAILURE() << "the job is held by a pause requested before it started";
      // Needed before get(), which would otherwise wait for a job that stays parked. The failure
      // is already noted, so the rest of the test can still run.
      updater_.control.resume();
      break;
    }
  }
  auto done = job.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(updater_.running);
  // Repeated reports of one stage count once here: each of the three files reports several times
  // while checking, yet the stage is listed a single time.
  EXPECT_EQ(recorder_.stages(), (std::vector<std::string>{"manifest", "checking", "downloading", "ready"}));

  // Whole records are compared, so every field not set here has to have its default value: the
  // first report knows neither the version nor any total.
  UpdateProgress manifest_stage;
  manifest_stage.stage = "manifest";
  manifest_stage.message = "Kiadási lista ellenőrzése…";
  EXPECT_EQ(recorder_.records().front(), manifest_stage);

  const auto& files = release_.files();
  const std::uint64_t all_bytes = size_of("System/L2.exe") + size_of("System/Interface.u") + size_of("Maps/Giran.unr");
  // Sum of the sizes of the entries already decided. After a first entry of 24 bytes, the second
  // entry's "checking" and "missing" reports carry 24 completed bytes, and its "update-required"
  // report carries 24 plus its own size.
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    SCOPED_TRACE(f.path);
    EXPECT_EQ(recorder_.check_operations(f.path),
              (std::vector<std::string>{"checking", "missing", "update-required"}));
    for (const auto& r : recorder_.of_stage("checking")) {
      if (r.file != f.path) continue;
      // The counters move only with an entry's closing report. A missing file then counts with its
      // full size although nothing was read, so the check phase's progress still reaches the
      // total.
      const bool last = r.operation == "update-required";
      EXPECT_EQ(r.destination, local(f.path));
      // The message keeps the number of entries finished before this one, even in the closing
      // report: the first entry ends with "0/3" in the text while checked_files is already 1.
      EXPECT_EQ(r.message, "Fájlok ellenőrzése: " + std::to_string(i) + "/3");
      EXPECT_EQ(r.version, "2026.11-h5");
      EXPECT_EQ(r.total_files, 3u);
      EXPECT_EQ(r.checked_files, last ? i + 1 : i);
      EXPECT_EQ(r.total_bytes, all_bytes);
      EXPECT_EQ(r.file_total_bytes, f.content.size());
      EXPECT_EQ(r.file_completed_bytes, last ? f.content.size() : 0u);
      EXPECT_EQ(r.completed_bytes, before + r.file_completed_bytes);
      EXPECT_EQ(r.pending_files, 0u);
      EXPECT_EQ(r.completed_files, 0u);
    }
    before += f.content.size();
  }

  // The byte counters start afresh for the download phase: completed_bytes is back at zero and
  // total_bytes now covers only what has to be fetched. Here that equals the check's total because
  // every file is missing.
  UpdateProgress downloading;
  downloading.stage = "downloading";
  downloading.version = "2026.11-h5";
  downloading.total_files = 3;
  downloading.checked_files = 3;
  downloading.total_bytes = all_bytes;
  downloading.pending_files = 3;
  EXPECT_EQ(recorder_.of_stage("downloading").front(), downloading);

  EXPECT_EQ(done->stage, "ready");
  EXPECT_EQ(done->operation, "complete");
  EXPECT_EQ(done->message, "A kliens naprakész. Indítható.");
  EXPECT_EQ(done->version, "2026.11-h5");
  EXPECT_EQ(done->total_files, 3u);
  EXPECT_EQ(done->checked_files, 3u);
  EXPECT_EQ(done->total_bytes, all_bytes);
  EXPECT_EQ(done->completed_bytes, all_bytes);
  EXPECT_EQ(done->pending_files, 3u);
  EXPECT_EQ(done->completed_files, 3u);
  // Which file finishes last depends on the workers, so its name is not fixed; only that one is
  // named and that it is complete.
  EXPECT_FALSE(done->file.empty());
  EXPECT_EQ(done->file_completed_bytes, done->file_total_bytes);
  EXPECT_EQ(sorted(done->recent_actions),
            (std::vector<RecentAction>{{"copied", "Maps/Giran.unr", local("Maps/Giran.unr")},
                                       {"copied", "System/Interface.u", local("System/Interface.u")},
                                       {"copied", "System/L2.exe", local("System/L2.exe")}}));
  // The returned value, the last report and the stored status have to be the same record, so a
  // caller may use whichever is at hand.
  EXPECT_EQ(recorder_.records().back(), *done);
  EXPECT_EQ(updater_.current_status(), *done);

  // The files, and a record for each of them with the placed file's stamp.
  const auto cache = updater::load_cache(dir());
  EXPECT_EQ(cache.size(), 3u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(read_text(dir() / f.path), f.content);
    ASSERT_TRUE(cache.contains(f.path));
    // The record joins size, last-write time and digest. The time must be that of the file in its
    // final place, since the next job compares it with the file on disk to decide whether hashing
    // can be skipped.
    EXPECT_EQ(cache.at(f.path), (updater::CacheEntry{f.content.size(),
                                                     static_cast<std::uint64_t>(mtime_ns(dir() / f.path)),
                                                     sha256_of(f.content)}));
    // Blobs are asked for with the launcher's agent and may be cached.
    auto seen = release_.server().last_request(release_.blob_path(f.path));
    // The request is dereferenced below, so a blob that was not asked for has to end the test
    // here.
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header("User-Agent"), "Kestrova-Launcher/0.2");
    EXPECT_EQ(seen->header("Cache-Control"), std::nullopt);
  }
  EXPECT_TRUE(names_containing(dir(), ".tmp-").empty());
  EXPECT_TRUE(names_containing(dir(), ".l2download-").empty());
}

TEST_F(UpdateJob, UnchangedFilesAreTakenFromTheCacheWithoutReadingThem) {
  fill();
  const fs::path cache_file = dir() / ".kestrova-file-cache.json";
  // Read before the second job, so that an unchanged time afterwards shows the cache file was left
  // alone.
  const auto cache_written = fs::last_write_time(cache_file);
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  // Nothing was hashed or placed: the cache file is not written again.
  EXPECT_EQ(fs::last_write_time(cache_file), cache_written);
  for (const auto& f : release_.files()) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(recorder_.check_operations(f.path), (std::vector<std::string>{"checking", "cached", "checked"}));
    // The single request is the one made by fill().
    EXPECT_EQ(release_.blob_requests(f.path), 1);
  }
  for (const auto& r : recorder_.of_stage("checking")) {
    if (r.operation == "cached") {
      // A cached entry reports its full size as completed although no byte of it was read, so
      // progress moves on as if it had been hashed.
      EXPECT_EQ(r.file_completed_bytes, size_of(r.file));
    }
  }
  EXPECT_EQ(again->pending_files, 0u);
  EXPECT_EQ(again->completed_files, 0u);
  // After the check the totals describe the downloads, not the client, so they are zero when
  // nothing is pending.
  EXPECT_EQ(again->total_bytes, 0u);
  EXPECT_EQ(again->completed_bytes, 0u);
  EXPECT_TRUE(again->recent_actions.empty());
  // The download stage is reported even when it has nothing to do, so the order of stages stays
  // the same for an up-to-date client.
  EXPECT_EQ(recorder_.of_stage("downloading").front().pending_files, 0u);

  // Other bytes of the same size under the same last-write time: the record
  // vouches for the file, so its content is never looked at.
  const std::string other(size_of("System/Interface.u"), 'X');
  swap_content_keep_stamp(dir() / "System/Interface.u", other);
  recorder_.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(recorder_.check_operations("System/Interface.u"),
            (std::vector<std::string>{"checking", "cached", "checked"}));
  // The swapped bytes are still there: the job neither noticed nor repaired them. Only a forced
  // check or a lost record makes it read such a file again.
  EXPECT_EQ(read_text(dir() / "System/Interface.u"), other);

  // A broken cache file counts as empty: everything is hashed once more and
  // the next saved cache replaces it.
  write_text(dir() / ".kestrova-file-cache.json", "{\"files\": garbage");
  recorder_.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(recorder_.check_operations("System/L2.exe"), (std::vector<std::string>{"checking", "hashing", "checked"}));
  // Interface.u still holds the swapped bytes. Without its record it is hashed, found wrong and
  // downloaded again, so it too has a record in the new cache.
  EXPECT_EQ(updater::load_cache(dir()).size(), 3u);
}

// In a large client the cache's reader looks at the files the cache lists
// from the last one back while the check's look-ahead takes them in manifest
// order; whichever thread looked at a file, it is decided once, and right.
TEST_F(UpdateJob, LargeClientEveryFileDecidedOnceWhileTwoThreadsLookAtThem) {
  // Wine's file calls are slow: fewer files there still keep both threads busy.
#ifdef _WIN32
  constexpr int kFiles = 400;
#else
  constexpr int kFiles = 2000;
#endif
  // The executable takes index 0, so the release has kFiles + 1 entries and the file numbered i
  // sits at index i + 1.
  std::vector<ReleaseFile> files = {{"System/L2.exe", "L2 game executable bytes"}};
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(
        {"Data" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".dat", "content " + std::to_string(i)});
  }
  release_.publish(files);
  fill();
  // Changes are placed near both ends and in the middle because the two threads start from
  // opposite ends. With 2000 files the touched ones are at indexes 1, 1000 and 2000, the removed
  // ones at 2 and 1999.
  const std::vector<std::string> touched = {files[1].path, files[kFiles / 2].path, files.back().path};
  const std::vector<std::string> removed = {files[2].path, files[kFiles - 1].path};
  // Five seconds back, given in nanoseconds, is a difference that coarse file times still show.
  // The bytes stay the same, so hashing finds the file correct and nothing is downloaded.
  for (const auto& path : touched) set_mtime_ns(dir() / path, mtime_ns(dir() / path) - 5000000000LL);
  for (const auto& path : removed) fs::remove(dir() / path);

  auto again = run();
  ASSERT_TRUE(again) << again.error();
  // Only the removed files are pending; a touched file whose digest still matches must not be
  // counted.
  EXPECT_EQ(again->pending_files, removed.size());
  std::map<std::string, std::vector<std::string>> operations;
  for (const auto& r : recorder_.of_stage("checking")) operations[r.file].push_back(r.operation);
  // Every entry has reports and no unknown path does. This also keeps the lookup below from
  // quietly adding an empty list.
  ASSERT_EQ(operations.size(), files.size());
  for (const auto& f : files) {
    std::vector<std::string> expected = {"checking", "cached", "checked"};
    if (std::find(touched.begin(), touched.end(), f.path) != touched.end()) expected[1] = "hashing";
    if (std::find(removed.begin(), removed.end(), f.path) != removed.end())
      expected = {"checking", "missing", "update-required"};
    auto& seen = operations[f.path];
    // std::unique merges neighbours only. "checking, hashing, hashing, checked" shrinks to the
    // expected three, while a file decided a second time would leave a longer list and fail.
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());  // repeated "hashing" reports
    EXPECT_EQ(seen, expected) << f.path;
  }
  for (const auto& path : removed) EXPECT_EQ(read_text(dir() / path), release_.file(path).content);
}

TEST_F(UpdateJob, TouchedFileIsHashedAgainAndItsRecordReplaced) {
  fill();
  const fs::path exe = dir() / "System/L2.exe";
  // Moves the time away from the recorded one and leaves the bytes alone, so the file has to be
  // hashed, proves correct and needs no download.
  set_mtime_ns(exe, mtime_ns(exe) - 5000000000LL);
  ASSERT_TRUE(run());
  EXPECT_EQ(recorder_.check_operations("System/L2.exe"), (std::vector<std::string>{"checking", "hashing", "checked"}));
  EXPECT_EQ(recorder_.check_operations("System/Interface.u"),
            (std::vector<std::string>{"checking", "cached", "checked"}));
  EXPECT_EQ(release_.blob_requests("System/L2.exe"), 1);
  // Keeps the count of the last hashing report, which has to reach the file's size; earlier
  // reports may show less.
  std::uint64_t last_hashed = 0;
  for (const auto& r : recorder_.of_stage("checking")) {
    if (r.file == "System/L2.exe" && r.operation == "hashing") last_hashed = r.file_completed_bytes;
  }
  EXPECT_EQ(last_hashed, size_of("System/L2.exe"));
  // The new record takes over the changed time, so a further job could use the cache for this file
  // again.
  EXPECT_EQ(updater::load_cache(dir()).at("System/L2.exe").modified_ns, static_cast<std::uint64_t>(mtime_ns(exe)));
}

TEST_F(UpdateJob, ForceHashesEveryFileDespiteMatchingRecords) {
  fill();
  // After fill() every record matches its file, so without force each entry would be "cached"; any
  // hashing seen here comes from the flag.
  auto forced = run(/*force=*/true);
  ASSERT_TRUE(forced) << forced.error();
  for (const auto& f : release_.files()) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(recorder_.check_operations(f.path), (std::vector<std::string>{"checking", "hashing", "checked"}));
    // Still only the request from fill(): forcing means reading again, not downloading again.
    EXPECT_EQ(release_.blob_requests(f.path), 1);
  }
  EXPECT_EQ(forced->pending_files, 0u);
}

// Files are read on every core, but the check reports them one entry at a
// time in manifest order: an entry's reports never interleave with another's,
// its byte counts only grow and end at its size, and the totals only grow.
TEST_F(UpdateJob, ReadsOnManyThreadsAreReportedInManifestOrder) {
  std::vector<ReleaseFile> files = {{"System/L2.exe", "L2 game executable bytes"}};
  for (int i = 0; i < 40; ++i) {
    // Sizes jump about so that reads finish out of order: 1000 bytes for i = 0, 8919 for i = 1,
    // 294003 for i = 37 and only 1922 for i = 38. Numbering from 100 keeps the names at three
    // digits, so sorting them as text gives their numeric order.
    files.push_back({"Data/f" + std::to_string(100 + i) + ".dat", std::string(1000 + (i * 7919) % 300000, 'a' + i % 26)});
  }
  release_.publish(files);
  fill();
  // Forced, because entries taken from the cache would not be read and the threads would have
  // nothing to race over.
  auto forced = run(/*force=*/true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(forced->pending_files, 0u);

  std::vector<std::string> order;
  std::map<std::string, std::uint64_t> hashed;
  std::uint64_t completed = 0, checked = 0;
  for (const auto& r : recorder_.of_stage("checking")) {
    // A change of file opens a new run of reports. If that file is already in the list, its
    // reports were split by another entry's, which is the interleaving being ruled out.
    if (order.empty() || order.back() != r.file) {
      EXPECT_EQ(std::find(order.begin(), order.end(), r.file), order.end()) << r.file << " reported again later";
      order.push_back(r.file);
    }
    EXPECT_GE(r.completed_bytes, completed) << r.file;
    EXPECT_GE(r.checked_files, checked) << r.file;
    completed = r.completed_bytes;
    checked = r.checked_files;
    if (r.operation == "hashing") {
      // A file seen for the first time starts at zero in the map, so its first hashing report
      // passes with any count.
      EXPECT_GE(r.file_completed_bytes, hashed[r.file]) << r.file;
      hashed[r.file] = r.file_completed_bytes;
    }
  }
  std::vector<std::string> manifest_order;
  for (const auto& f : release_.files()) manifest_order.push_back(f.path);
  // Equality also catches entries that were never reported, which the loop above cannot notice.
  EXPECT_EQ(order, manifest_order);
  for (const auto& f : release_.files()) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(recorder_.check_operations(f.path), (std::vector<std::string>{"checking", "hashing", "checked"}));
    EXPECT_EQ(hashed[f.path], f.content.size());
  }
}

TEST_F(UpdateJob, EachLocalStateGetsItsDecision) {
  const std::vector<ReleaseFile> files = {
      {"System/L2.exe", "L2 game executable bytes"},
      {"System/Interface.u", "interface package"},
      {"System/Interface.xdat", "interface layout"},
      {"System/Engine.dll", "engine library"},
      {"System/Option.ini", "[Video]\nGamma=1\n", true},
      {"System/User.ini", "[User]\n", true},
  };
  // This release replaces the one from SetUp, so the fixture's map is not among the files counted
  // below. The flag set on the two .ini entries marks them as preserved.
  release_.publish(files);
  install_file(dir(), "System/L2.exe", "L2 game executable bytes");      // correct, no record yet
  install_file(dir(), "System/Interface.xdat", "layout of another size");  // wrong size
  // Both texts have 14 bytes, so the size cannot tell them apart and only the digest shows the
  // difference.
  install_file(dir(), "System/Engine.dll", "ENGINE LIBRARY");               // right size, wrong bytes
  install_file(dir(), "System/Option.ini", "the player's own options");    // preserved, whatever it holds

  auto done = run();
  ASSERT_TRUE(done) << done.error();
  const std::vector<std::string> upToDate = {"checking", "hashing", "checked"};
  const std::vector<std::string> missing = {"checking", "missing", "update-required"};
  EXPECT_EQ(recorder_.check_operations("System/L2.exe"), upToDate);
  EXPECT_EQ(recorder_.check_operations("System/Interface.u"), missing);
  // A wrong size settles the matter without reading the file, so no "hashing" is reported, unlike
  // for Engine.dll below.
  EXPECT_EQ(recorder_.check_operations("System/Interface.xdat"),
            (std::vector<std::string>{"checking", "size-mismatch", "update-required"}));
  EXPECT_EQ(recorder_.check_operations("System/Engine.dll"),
            (std::vector<std::string>{"checking", "hashing", "update-required"}));
  EXPECT_EQ(recorder_.check_operations("System/Option.ini"),
            (std::vector<std::string>{"checking", "preserving", "checked"}));
  // Being preserved protects only a file that exists; a missing one is downloaded like any other.
  EXPECT_EQ(recorder_.check_operations("System/User.ini"), missing);
  for (const auto& r : recorder_.of_stage("checking")) {
    if (r.operation == "preserving") {
      // The release's size is reported, not that of the file on disk: 16 bytes, although the
      // player's own text has 24.
      EXPECT_EQ(r.file_completed_bytes, size_of("System/Option.ini"));
    }
    if (r.operation == "size-mismatch" || r.operation == "missing") {
      EXPECT_EQ(r.file_completed_bytes, 0u);
    }
  }

  // Two missing files, one of the wrong size and one with the wrong bytes. The executable proved
  // correct by its digest, and the existing Option.ini is kept.
  EXPECT_EQ(done->pending_files, 4u);
  EXPECT_EQ(done->total_bytes, size_of("System/Interface.u") + size_of("System/Interface.xdat") +
                                   size_of("System/Engine.dll") + size_of("System/User.ini"));
  // "replaced" is used where an older file stood in the place and "copied" where there was none.
  EXPECT_EQ(sorted(done->recent_actions),
            (std::vector<RecentAction>{{"replaced", "System/Engine.dll", local("System/Engine.dll")},
                                       {"copied", "System/Interface.u", local("System/Interface.u")},
                                       {"replaced", "System/Interface.xdat", local("System/Interface.xdat")},
                                       {"copied", "System/User.ini", local("System/User.ini")}}));
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    const bool kept = f.path == "System/Option.ini";
    EXPECT_EQ(read_text(dir() / f.path), kept ? "the player's own options" : f.content);
  }
  EXPECT_EQ(release_.blob_requests("System/Option.ini"), 0);
  // A correct file without a record costs a hash but no download.
  EXPECT_EQ(release_.blob_requests("System/L2.exe"), 0);
  // A preserved file is never recorded: nothing vouches for its content.
  EXPECT_FALSE(updater::load_cache(dir()).contains("System/Option.ini"));
}

TEST_F(UpdateJob, CancelDuringTheCheckPhaseSavesNothing) {
  // Only the first entry is installed, so the job has something to hash and accept before the
  // cancel takes effect.
  install_file(dir(), "System/L2.exe", "L2 game executable bytes");
  // Cancels as soon as the first entry has been hashed and found correct.
  updater::Updater* self = nullptr;
  std::vector<std::string> checked;
  // The callback has to reach the updater that is being built from it, so it goes through a
  // pointer that is filled in before the job starts.
  updater::Updater updater([&](const updater::UpdateProgress& record) {
    if (record.stage != "checking") return;
    checked.push_back(record.file + " " + record.operation);
    // Cancelling from inside the report is deterministic: the flag is set before the job can go on
    // to the next entry, so no report about another file may follow.
    if (record.operation == "checked") self->control.cancel();
  });
  self = &updater;
  auto done = run_job(updater, release_.config(), dir());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "A frissítés megszakítva.");
  EXPECT_EQ(updater.current_status().stage, "error");
  EXPECT_EQ(checked, (std::vector<std::string>{"System/L2.exe checking", "System/L2.exe hashing",
                                               "System/L2.exe hashing", "System/L2.exe checked"}));
  // The digest found for the first file is lost with the job.
  EXPECT_FALSE(fs::exists(dir() / ".kestrova-file-cache.json"));
  for (const auto& f : release_.files()) EXPECT_EQ(release_.blob_requests(f.path), 0) << f.path;
}

TEST_F(UpdateJob, SecondJobIsRefusedWhileOneRuns) {
  // 16 KiB sent in 1 KiB pieces 40 ms apart takes around 600 ms, which leaves time to see the
  // download stage and pause the job within it.
  const std::string slow(16 * 1024, 's');
  release_.publish({{"System/L2.exe", slow}});
  Reply reply = Reply::text(slow);
  reply.piece_size = 1024;
  reply.piece_interval = std::chrono::milliseconds(40);
  release_.server().set_reply(release_.blob_path("System/L2.exe"), reply);

  auto first = std::async(std::launch::async, [&] { return run(); });
  // The pause has to wait for this stage, since flags set before a job starts are dropped and
  // would not hold it.
  ASSERT_TRUE(eventually([&] { return updater_.current_status().stage == "downloading"; }));
  updater_.control.pause();  // keeps the first job in its download phase

  // The folder is the same, but the refusal comes from the updater being busy. It returns at once
  // on this thread although the first job is paused.
  auto second = run();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Már fut kliensfrissítés.");
  EXPECT_TRUE(updater_.running);
  EXPECT_TRUE(updater_.control.paused()) << "the refused job must not reset the running job's flags";
  // The refusal goes to its caller only. The shared status still belongs to the running job and
  // must not turn into an error.
  EXPECT_NE(updater_.current_status().stage, "error");

  // Has to come before get(), which would otherwise wait on a job that stays paused.
  updater_.control.resume();
  auto finished = first.get();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(read_text(dir() / "System/L2.exe"), slow);
  for (const auto& r : recorder_.records()) EXPECT_NE(r.stage, "error") << r.message;
}

TEST_F(UpdateJob, UnusableFolderFailsAndKeepsThePreviousReport) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  fill();
  fs::create_directories(tmp_ / "real");
  kestrova_test::make_folder_link(tmp_ / "real", tmp_ / "linked");
  const std::string root_text = "Válassz külön kliensmappát, ne a meghajtó gyökerét.";
  // The first three folders get the same text: a root, a relative path and a path with ".." in it,
  // even though the last would resolve to a usable folder. The fourth is well formed but passes
  // through a link in its parent.
  struct Case {
    fs::path folder;
    std::string error;
  } cases[] = {
      {"/", root_text},
      {"relative/HighFive", root_text},
      {tmp_ / "a" / ".." / "HighFive", root_text},
      {tmp_ / "linked" / "HighFive", "Linkelt telepítési útvonal nem használható."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Taken anew for each case, because the error of one case is part of the previous report of
    // the next.
    const UpdateProgress before = updater_.current_status();
    const std::size_t reports = recorder_.records().size();
    auto failed = run_job(updater_, release_.config(), c.folder);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_FALSE(updater_.running);

    // The job fails before its first stage report, so version, totals and counters of the last job
    // stay, and only the stage, the message and the recent actions differ.
    UpdateProgress expected = before;
    expected.stage = "error";
    expected.message = c.error;
    expected.recent_actions.clear();  // every job starts with an empty list
    EXPECT_EQ(updater_.current_status(), expected);
    // Exactly one new report, the error itself; a "manifest" report would make it two.
    EXPECT_EQ(recorder_.records().size(), reports + 1);
  }
  // Neither refused path may leave a trace: nothing was created behind the link, nor in the
  // working directory for the relative folder.
  EXPECT_TRUE(kestrova_test::list_tree(tmp_ / "real").empty());
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(UpdateJob, ManifestFailureLeavesOnlyTheErrorText) {
  fill();
  // The cases run in order on one server: the first puts a badly signed manifest in place and the
  // second deletes it, so neither depends on a good manifest being restored.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"signed by someone else",
       [&] { release_.publish_body(PublisherKey().envelope(ServedRelease::payload_for(release_.files(), "x"))); },
       "A kiadási manifest aláírása érvénytelen."},
      {"missing", [&] { fs::remove(release_.root() / "updater/h5/manifest.json"); },
       "HTTP status client error (404 Not Found) for url (" + release_.server().url(kManifestPath) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    // Built from an empty record, unlike for an unusable folder: the manifest stage has already
    // been reported by then and cleared what the last job left.
    UpdateProgress expected;
    expected.stage = "error";
    expected.message = c.error;
    EXPECT_EQ(updater_.current_status(), expected);
  }
  // The installed files are left alone.
  for (const auto& f : release_.files()) EXPECT_EQ(read_text(dir() / f.path), f.content);
}

TEST_F(UpdateJob, LinkedCacheFileStopsTheJobBeforeAnyCheck) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  fs::create_directories(dir());
  write_text(tmp_ / "elsewhere.json", "not ours");
  kestrova_test::make_file_link(tmp_ / "elsewhere.json", dir() / ".kestrova-file-cache.json");
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Linkelt telepítési útvonal nem használható.");
  // The job gets past the manifest but reports no "checking", so the link is noticed before any
  // file is looked at.
  EXPECT_EQ(recorder_.stages(), (std::vector<std::string>{"manifest", "error"}));
  // The link's target must be untouched, which shows that the cache was not written through it.
  EXPECT_EQ(read_text(tmp_ / "elsewhere.json"), "not ours");
  for (const auto& f : release_.files()) EXPECT_EQ(release_.blob_requests(f.path), 0) << f.path;
}

TEST_F(UpdateJob, CacheThatCannotBeSavedFailsTheJobButKeepsThePlacedFiles) {
  // A folder under the cache's name makes the save fail while the job can still check and
  // download, so the failure comes after the files were placed.
  fs::create_directories(dir() / ".kestrova-file-cache.json");  // a folder where the file belongs
  auto done = run();
  ASSERT_FALSE(done);
  // The wording is not fixed here; it only has to exist and be the same in the result and in the
  // status.
  EXPECT_FALSE(done.error().empty());
  EXPECT_EQ(updater_.current_status().stage, "error");
  EXPECT_EQ(updater_.current_status().message, done.error());
  for (const auto& f : release_.files()) EXPECT_EQ(read_text(dir() / f.path), f.content);
}

TEST_F(UpdateJob, TooLittleFreeSpaceIsRefusedBeforeAnyDownload) {
  const fs::path small = tmp_ / "small";
  fs::create_directories(small);
  // The whole file system has 1 MiB. With the old map of 400 KiB on it, less than 624 KiB is left,
  // which is too little for 700 KiB but more than the 300 KiB of growth.
  kestrova_test::SmallFileSystem mounted(small, 1 << 20);
  if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a small file system: " << mounted.error();
  const fs::path folder = small / "HighFive";
  const std::string old_map(400 << 10, 'o');
  release_.publish({{"System/L2.exe", "L2 game executable bytes"}, {"Maps/Giran.unr", old_map}});
  ASSERT_TRUE(run_job(updater_, release_.config(), folder));

  // The new map would grow the folder by only 300 KiB, but the old copy stays
  // until the new one is complete, so all of its 700 KiB must fit.
  release_.publish({{"System/L2.exe", "L2 game executable bytes"}, {"Maps/Giran.unr", std::string(700 << 10, 'n')}});
  auto free_now = platform::free_space(folder);
  ASSERT_TRUE(free_now) << free_now.error();
  // These two bounds make the test meaningful: with free space outside them, counting only the
  // growth and counting the full new file would lead to the same decision.
  ASSERT_GT(*free_now, 300u << 10);
  ASSERT_LT(*free_now, 700u << 10);
  // The refusal text contains the free space, which differs between systems, so the expected text
  // is computed from the value just read.
  const auto expected = updater::check_free_space(700 << 10, *free_now);
  ASSERT_FALSE(expected);
  // The first job did report downloads, and the loop below must see only the reports of the
  // refused one.
  recorder_.clear();

  auto refused = run_job(updater_, release_.config(), folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), expected.error());
  EXPECT_EQ(refused.error().rfind("Nincs elég szabad hely a kliensmappa meghajtóján: még ", 0), 0u) << refused.error();
  EXPECT_EQ(updater_.current_status().stage, "error");
  for (const auto& r : recorder_.records()) EXPECT_NE(r.stage, "downloading");
  // Requests are counted for the new map's blob. The old map was fetched by the first job, but it
  // was other content and does not count here.
  EXPECT_EQ(release_.blob_requests("Maps/Giran.unr"), 0);
  EXPECT_EQ(read_text(folder / "Maps/Giran.unr"), old_map);
}

TEST(UpdateJobFreeSpace, RefusalNamesWhatIsMissingRoundedUp) {
  // Sizes are shown in binary units with a decimal comma, and fractions are rounded up to one
  // decimal so that the text never asks for too little. 1025 bytes are 1.001 KiB and become "1,1
  // KiB"; 3 GiB and one byte become "3,1 GiB". Whole bytes get no decimal: 1025 needed with 1023
  // free leaves "2 B". Needing exactly what is free is accepted.
  constexpr std::uint64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB;
  struct Case {
    std::uint64_t needed, available;
    const char* error;  // nullptr: the download fits
  } cases[] = {
      {0, 0, nullptr},
      {5 * GiB, 5 * GiB, nullptr},
      {1, 0, "Nincs elég szabad hely a kliensmappa meghajtóján: még 1 B kell (a letöltéshez 1 B szükséges, szabad 0 B)."},
      {2 * GiB, 512 * MiB,
       "Nincs elég szabad hely a kliensmappa meghajtóján: még 1,5 GiB kell (a letöltéshez 2,0 GiB szükséges, "
       "szabad 512,0 MiB)."},
      {KiB + 1, 1023,
       "Nincs elég szabad hely a kliensmappa meghajtóján: még 2 B kell (a letöltéshez 1,1 KiB szükséges, "
       "szabad 1023 B)."},
      {3 * GiB + 1, 0,
       "Nincs elég szabad hely a kliensmappa meghajtóján: még 3,1 GiB kell (a letöltéshez 3,1 GiB szükséges, "
       "szabad 0 B)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.needed) + " needed, " + std::to_string(c.available) + " free");
    auto checked = updater::check_free_space(c.needed, c.available);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace

namespace {

// Several workers report at once: what they report never runs backwards,
// neither the bytes nor the files, however their reports interleave.
TEST(UpdateJobProgress, DownloadCountersOnlyMoveForwardWithManyWorkers) {
  TempFolder tmp;
  ServedRelease release;
  std::vector<ReleaseFile> files = {{"System/L2.exe", "L2 game executable bytes"}};
  for (int i = 0; i < 300; ++i) {
    // Sizes grow from 2000 to 13063 bytes, so the workers finish at different moments and their
    // reports mix.
    files.push_back({"Data/file-" + std::to_string(i), std::string(2000 + 37 * i, static_cast<char>('a' + i % 26))});
  }
  release.publish(files);
  Recorder recorder;
  updater::Updater updater(recorder.sink());
  auto done = run_job(updater, release.config(), tmp / "HighFive", false, 8);
  ASSERT_TRUE(done) << done.error();

  const auto reports = recorder.of_stage("downloading");
  // With 301 files this asks for about two reports per file, so the comparison below cannot pass
  // merely because there was little to compare.
  ASSERT_GT(reports.size(), 600u);
  int backwards = 0;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    // Each pair of neighbouring reports adds 1 if either counter fell, whichever it was, so the
    // total is the number of steps backwards.
    backwards += reports[i].completed_bytes < reports[i - 1].completed_bytes ||
                 reports[i].completed_files < reports[i - 1].completed_files;
  }
  EXPECT_EQ(backwards, 0);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A network drop during a job: the job waits, says so, and goes on when the
// network is back, keeping what it had placed; with the network gone for
// good, it fails with the transport's text once its waits are used up.
class NetworkDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    release_.publish({
        {"System/L2.exe", "L2 game executable bytes"},
        {"Maps/Giran.unr", std::string(40000, 'g')},
    });
  }
  // Each entry in the list pays for one more attempt after a network failure, so a list of two
  // allows three attempts in all. Tests pass their own waits to stay short.
  core::Result<UpdateProgress> run(std::vector<std::chrono::milliseconds> waits) {
    updater::UpdateRequest request{tmp_ / "HighFive", 2, 0, false};
    request.network_waits = std::move(waits);
    return updater::run_update(updater_, release_.config(), request);
  }

  TempFolder tmp_;
  ServedRelease release_;
  Recorder recorder_;
  updater::Updater updater_{recorder_.sink()};
};

TEST_F(NetworkDrop, JobWaitsForTheNetworkAndGoesOnWhereItWas) {
  const std::string map = release_.file("Maps/Giran.unr").content;
  // The server's front answers "unavailable" for a while.
  release_.server().set_reply(release_.blob_path("Maps/Giran.unr"), Reply::with_status(503));
  // The network comes back while the job waits.
  std::thread network([&] {
    ASSERT_TRUE(eventually([&] { return updater_.current_status().stage == "waiting-network"; }, 30s));
    release_.server().set_reply(release_.blob_path("Maps/Giran.unr"), Reply::text(map));
  });
  // Each wait is long enough for the other thread to notice the stage and swap the reply; the
  // second is a reserve in case the first retry comes too early.
  auto done = run({1500ms, 1500ms});
  // Joined before any ASSERT can leave the test, since destroying a thread that is still joinable
  // ends the whole program.
  network.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->stage, "ready");
  EXPECT_EQ(read_text(tmp_ / "HighFive" / "Maps/Giran.unr"), map);
  EXPECT_EQ(release_.blob_requests("System/L2.exe"), 1) << "a placed file was downloaded again";

  const auto waiting = recorder_.of_stage("waiting-network");
  ASSERT_FALSE(waiting.empty());
  // The wait of 1500 ms is announced as 2 seconds, rounded up, followed by the text of the failure
  // that caused it.
  EXPECT_TRUE(waiting[0].message.starts_with("Várakozás a hálózatra, újrapróbálás 2 mp múlva: " +
                                             std::string(net::kServerErrorPrefix)))
      << waiting[0].message;
  // The job returns straight to downloading after the wait: neither the manifest nor the check is
  // repeated.
  EXPECT_EQ(recorder_.stages(),
            (std::vector<std::string>{"manifest", "checking", "downloading", "waiting-network", "downloading", "ready"}));
  // The second round counts on from what the first placed.
  const auto downloads = recorder_.of_stage("downloading");
  for (std::size_t i = 1; i < downloads.size(); ++i) {
    EXPECT_GE(downloads[i].completed_files, downloads[i - 1].completed_files);
  }
}

TEST_F(NetworkDrop, ManifestIsAskedAgainAndAServerThatStaysDownEndsTheJob) {
  release_.server().set_reply(kManifestPath, Reply::with_status(503));
  auto failed = run({10ms, 10ms});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(net::kServerErrorPrefix)) << failed.error();
  // The first request and one after each of the two waits. The last failure has no wait left and
  // ends the job, so there are only two waiting reports.
  EXPECT_EQ(release_.server().request_count(kManifestPath), 3);
  EXPECT_EQ(recorder_.of_stage("waiting-network").size(), 2u);
  EXPECT_EQ(updater_.current_status().stage, "error");

  // A server that cannot be reached at all: the same, with the transport's text.
  recorder_.clear();
  // With the server stopped there is no HTTP answer at all, so the error comes from the transport
  // and has a different prefix from the 503 above.
  release_.server().stop();
  auto unreachable = run({10ms});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with(net::kTransportErrorPrefix)) << unreachable.error();
  EXPECT_EQ(recorder_.of_stage("waiting-network").size(), 1u);
}

TEST_F(NetworkDrop, ARefusalThatNoWaitCanMendFailsAtOnce) {
  // A 404 is a definite answer, not an outage, so the job must fail without using the two waits it
  // was given.
  release_.server().set_reply(kManifestPath, Reply::with_status(404));
  ASSERT_FALSE(run({10ms, 10ms}));
  EXPECT_TRUE(recorder_.of_stage("waiting-network").empty());
}

}  // namespace

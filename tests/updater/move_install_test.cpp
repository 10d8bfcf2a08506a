// Moving an installed client to another folder: on one file system, onto
// another (a real tmpfs, when the test may mount one), the player's own
// files, refusals and a cancel half-way.

#include "updater/move_install.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/utf8_path.hpp"
#include "served_release.hpp"
#include "support/small_file_system.hpp"

namespace {

using namespace updater_test;

std::uint64_t inode_of(const fs::path& path) {
  const auto identity = kestrova_test::file_identity(path);
  EXPECT_TRUE(identity.has_value()) << path;
  return identity.value_or(0);
}

class MoveInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    release_.publish({{"System/L2.exe", "game executable"},
                      {"System/Interface.u", std::string(3 << 20, 'i')},  // a few copy chunks
                      {"Maps/world/north.map", "northern map"},
                      {"Maps/world/south.map", "southern map"}});
    ASSERT_TRUE(run_job(installer_, release_.config(), old_)) << "install";
    // The player's own files: one beside the client's, one in a folder of its own.
    write_text(old_ / "System" / "my-notes.txt", "mine");
    fs::create_directories(old_ / "Screenshots");
    write_text(old_ / "Screenshots" / "shot.png", "picture");
  }

  // A move request whose store step counts its calls.
  updater::MoveRequest request_to(const fs::path& to) {
    updater::MoveRequest request{old_, to, nullptr};
    request.store_new_folder = [this]() -> core::Status {
      ++stores_;
      return {};
    };
    return request;
  }

  // Every release file is in `dir` with its content.
  void expect_release_in(const fs::path& dir) {
    for (const auto& f : release_.files()) {
      SCOPED_TRACE(f.path);
      EXPECT_EQ(read_text(dir / f.path), f.content);
    }
  }

  // A check of `dir` finds every file vouched for by the cache: nothing is
  // hashed and nothing downloaded.
  void expect_cache_vouches_in(const fs::path& dir) {
    Recorder recorder;
    updater::Updater checker(recorder.sink());
    auto done = run_job(checker, release_.config(), dir);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->completed_files, 0u);
    for (const auto& f : release_.files()) {
      SCOPED_TRACE(f.path);
      EXPECT_EQ(recorder.check_operations(f.path), (std::vector<std::string>{"checking", "cached", "checked"}));
    }
  }

  void expect_player_files_stay() {
    EXPECT_EQ(read_text(old_ / "System" / "my-notes.txt"), "mine");
    EXPECT_EQ(read_text(old_ / "Screenshots" / "shot.png"), "picture");
  }

  TempFolder tmp_;
  fs::path old_ = tmp_ / "Old" / "HighFive";
  ServedRelease release_;
  updater::Updater installer_;
  int stores_ = 0;
};

TEST_F(MoveInstall, OnOneFileSystemRenamesTheClientAndLeavesThePlayersFiles) {
  const auto to = tmp_ / "New" / "HighFive";
  fs::create_directories(to);
  const std::uint64_t exe_inode = inode_of(old_ / "System" / "L2.exe");
  Recorder recorder;
  updater::Updater mover(recorder.sink());
  mover.remember_manifest(installer_.last_manifest());

  auto moved = updater::run_move(mover, release_.config(), request_to(to));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(stores_, 1);

  expect_release_in(to);
  EXPECT_EQ(inode_of(to / "System" / "L2.exe"), exe_inode) << "renamed, not copied";
  for (const auto& f : release_.files()) EXPECT_FALSE(fs::exists(old_ / f.path)) << f.path;
  EXPECT_FALSE(fs::exists(old_ / updater::kCacheFileName));
  expect_player_files_stay();
  // Emptied folders go, a folder with the player's file stays.
  EXPECT_FALSE(fs::exists(old_ / "Maps"));
  EXPECT_TRUE(fs::is_directory(old_ / "System"));
  EXPECT_FALSE(fs::exists(to / "Screenshots"));

  EXPECT_EQ(recorder.stages(), (std::vector<std::string>{"moving", "moved"}));
  std::uint64_t last_completed = 0;
  for (const auto& r : recorder.of_stage("moving")) {
    EXPECT_GE(r.completed_bytes, last_completed) << "never backwards";
    last_completed = r.completed_bytes;
    EXPECT_EQ(r.total_files, 4u);
  }
  EXPECT_EQ(moved->stage, "moved");
  EXPECT_EQ(moved->completed_files, 4u);
  EXPECT_EQ(moved->completed_bytes, moved->total_bytes);
  ASSERT_EQ(moved->recent_actions.size(), 4u);
  EXPECT_EQ(moved->recent_actions[0].operation, "moved");
  EXPECT_EQ(moved->recent_actions[0].destination, core::utf8_from_path(to / moved->recent_actions[0].file));

  expect_cache_vouches_in(to);
}

TEST_F(MoveInstall, OntoAnotherFileSystemCopiesChecksAndOnlyThenRemovesTheOriginals) {
  const auto mount_point = tmp_ / "other";
  fs::create_directories(mount_point);
  kestrova_test::SmallFileSystem other(mount_point, 64 << 20);
  if (!other.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << other.error();
  const auto to = mount_point / "HighFive";
  fs::create_directories(to);
  // A stamp the cache does not know: this file is hashed on its way over.
  set_mtime_ns(old_ / "System" / "Interface.u", 1'000'000'000);
  // A move into this folder killed half-way left its copy under way, so
  // large that the client fits only once it is gone.
  fs::create_directories(to / "System");
  write_text(to / "System" / "Interface.u.l2move-4000000000-1", std::string(62 << 20, 'h'));

  // A fresh launcher that has verified no manifest yet fetches it.
  Recorder recorder;
  updater::Updater mover(recorder.sink());
  auto moved = updater::run_move(mover, release_.config(), request_to(to));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(stores_, 1);
  EXPECT_EQ(recorder.stages(), (std::vector<std::string>{"manifest", "moving", "moved"}));

  expect_release_in(to);
  for (const auto& f : release_.files()) EXPECT_FALSE(fs::exists(old_ / f.path)) << f.path;
  EXPECT_TRUE(names_containing(to, ".l2move-").empty());
  expect_player_files_stay();
  bool verified = false;
  for (const auto& r : recorder.of_stage("moving")) verified |= r.operation == "verified";
  EXPECT_TRUE(verified);

  expect_cache_vouches_in(to);
}

TEST_F(MoveInstall, RefusalsChangeNothing) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  const auto outside = tmp_ / "Elsewhere";
  fs::create_directories(outside);
  kestrova_test::make_file_link(outside, tmp_ / "linked");
  fs::create_directories(old_ / "Inner");

  const auto tiny = tmp_ / "tiny";
  fs::create_directories(tiny);
  kestrova_test::SmallFileSystem small(tiny, 1 << 20);  // less than the client

  struct Case {
    const char* name;
    fs::path to;
    std::string text;
  };
  std::vector<Case> cases = {
      {"target inside the old folder", old_ / "Inner",
       "Az új telepítési mappa nem lehet a régin belül, és a régi sem az újon belül."},
      {"old folder inside the target", tmp_ / "Old",
       "Az új telepítési mappa nem lehet a régin belül, és a régi sem az újon belül."},
      {"the same folder", old_, "Az új telepítési mappa nem lehet a régin belül, és a régi sem az újon belül."},
      {"a target behind a link", tmp_ / "linked" / "HighFive", "Linkelt telepítési útvonal nem használható."},
  };
  if (small.error().empty()) {
    cases.push_back({"a target without room", tiny, "Nincs elég szabad hely a kliensmappa meghajtóján: még "});
  }

  updater::Updater mover;
  mover.remember_manifest(installer_.last_manifest());
  const auto before = kestrova_test::list_tree(old_);
  const auto cache_before = read_text(old_ / updater::kCacheFileName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto moved = updater::run_move(mover, release_.config(), request_to(c.to));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().substr(0, c.text.size()), c.text);
    EXPECT_EQ(kestrova_test::list_tree(old_), before);
    EXPECT_EQ(read_text(old_ / updater::kCacheFileName), cache_before);
    EXPECT_EQ(stores_, 0);
    EXPECT_EQ(mover.current_status().stage, "error");
  }
  EXPECT_TRUE(kestrova_test::list_tree(outside).empty());
  expect_release_in(old_);
}

TEST_F(MoveInstall, CancelHalfWayKeepsTheRestInPlaceAndWhatMovedValid) {
  const auto to = tmp_ / "New" / "HighFive";
  fs::create_directories(to);
  std::atomic<updater::Updater*> self{nullptr};
  std::atomic<int> moved_files{0};
  // The player presses cancel as soon as the first file has moved.
  updater::Updater mover([&](const updater::UpdateProgress& record) {
    if (record.stage != "moving" || record.operation != "moved") return;
    if (moved_files.fetch_add(1) == 0) self.load()->control.cancel();
  });
  self = &mover;
  mover.remember_manifest(installer_.last_manifest());

  auto moved = updater::run_move(mover, release_.config(), request_to(to));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), updater::kCancelledText);
  EXPECT_EQ(stores_, 0);
  EXPECT_EQ(moved_files.load(), 1);

  // The first file of the release is in the new folder, the rest where it was.
  const auto& first = release_.files().front();
  EXPECT_EQ(read_text(to / first.path), first.content);
  EXPECT_FALSE(fs::exists(old_ / first.path));
  for (std::size_t i = 1; i < release_.files().size(); ++i) {
    const auto& f = release_.files()[i];
    SCOPED_TRACE(f.path);
    EXPECT_EQ(read_text(old_ / f.path), f.content);
    EXPECT_FALSE(fs::exists(to / f.path));
  }
  EXPECT_TRUE(fs::exists(old_ / updater::kCacheFileName));
  expect_player_files_stay();
  // The moved file is recorded in the new folder's cache.
  const auto cache = updater::load_cache(to);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(first.path));

  // Moving again finishes the job.
  auto again = updater::run_move(mover, release_.config(), request_to(to));
  ASSERT_TRUE(again) << again.error();
  expect_release_in(to);
  expect_cache_vouches_in(to);
}

}  // namespace

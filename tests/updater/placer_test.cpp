// The placer on real files: a batch is flushed and renamed over its
// destinations, a file that cannot be placed is dropped without holding up
// the others, and the cache's checkpoints come when they are due.

#include "updater/placer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "served_release.hpp"

namespace {

using namespace updater_test;
using updater::ByteLease;
using updater::CompletedBytes;
using updater::Entry;
using updater::VerifiedFile;

class Placer : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_ / "HighFive"; }

  // A verified temporary file for `entry` holding `content`, open and not
  // flushed, its bytes leased from `completed_`.
  VerifiedFile verified(const Entry& entry, const std::string& content) {
    const fs::path destination = dir() / core::path_from_utf8(entry.path);
    fs::create_directories(destination.parent_path());
    auto& folder = folders_[core::utf8_from_path(destination.parent_path())];
    if (!folder) {
      auto opened = platform::Directory::open_nofollow(destination.parent_path());
      EXPECT_TRUE(opened) << opened.error();
      folder = std::make_shared<platform::Directory>(std::move(*opened));
    }
    const std::string temp_name = core::utf8_from_path(destination.filename()) + ".l2download-1-1";
    auto file = folder->create_new(temp_name);
    EXPECT_TRUE(file) << file.error();
    EXPECT_TRUE(file->write_all(core::as_bytes(content)));
    ByteLease lease = completed_.lease();
    lease.add(content.size());
    return VerifiedFile{&entry, destination, folder, temp_name, std::move(*file), sha256_of(content),
                        std::move(lease)};
  }

  // Places `files` on a placing thread of its own, as one producer would.
  void place(std::vector<VerifiedFile> files) {
    updater::Placer placer(settings(), 1);
    std::thread placing([&] { placer.run(); });
    placer.hand_over(files);
    placer.producer_done();
    placing.join();
    placed_ = placer.take_placed();
  }

  updater::PlacerSettings settings() {
    updater::PlacerSettings s{updater_};
    s.checkpoint = checkpoint_;
    s.checkpoint_bytes = checkpoint_bytes_;
    s.checkpoint_interval = std::chrono::hours(1);
    s.report = [this](const Entry& e, const fs::path&, std::uint64_t, const char* op) {
      reports_.push_back(std::string(op) + " " + e.path);
    };
    s.placed = [this](const Entry& e) { placed_files_.push_back(e.path); };
    s.failed = [this](const Entry& e, const fs::path&, const std::string& text) {
      failures_.push_back(e.path + ": " + text);
    };
    return s;
  }

  TempFolder tmp_;
  updater::Updater updater_;
  CompletedBytes completed_;
  std::unordered_map<std::string, std::shared_ptr<platform::Directory>> folders_;
  std::function<void(const updater::PlacedRecords&)> checkpoint_;
  std::uint64_t checkpoint_bytes_ = std::uint64_t{1} << 30;
  updater::PlacedRecords placed_;
  std::vector<std::string> reports_, placed_files_, failures_;
};

TEST_F(Placer, BatchIsPlacedAndAFileThatCannotBeRenamedIsDropped) {
  const Entry exe{"System/L2.exe", 15, sha256_of("game executable")};
  const Entry blocked{"System/Engine.dll", 14, sha256_of("engine library")};
  const Entry map{"Maps/Giran.unr", 9, sha256_of("giran map")};
  install_file(dir(), "System/L2.exe", "an older executable");
  // A folder with a file in it stands where the library goes: no rename can
  // replace it.
  install_file(dir(), "System/Engine.dll/inside.txt", "in the way");
  std::vector<VerifiedFile> files;
  files.push_back(verified(exe, "game executable"));
  files.push_back(verified(blocked, "engine library"));
  files.push_back(verified(map, "giran map"));
  place(std::move(files));

  EXPECT_EQ(read_text(dir() / "System/L2.exe"), "game executable");
  EXPECT_EQ(read_text(dir() / "Maps/Giran.unr"), "giran map");
  EXPECT_EQ(read_text(dir() / "System/Engine.dll/inside.txt"), "in the way");
  EXPECT_TRUE(names_containing(dir(), ".l2download-").empty());
  EXPECT_EQ(placed_files_, (std::vector<std::string>{"System/L2.exe", "Maps/Giran.unr"}));
  ASSERT_EQ(placed_.size(), 2u);
  EXPECT_EQ(placed_[0].first, "System/L2.exe");
  EXPECT_EQ(placed_[0].second.size, 15u);
  EXPECT_EQ(placed_[0].second.sha256, sha256_of("game executable"));
  EXPECT_EQ(static_cast<std::int64_t>(placed_[0].second.modified_ns), mtime_ns(dir() / "System/L2.exe"));
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0].rfind("System/Engine.dll: Nem cserélhető a kliensfájl; zárd be a játékot: ", 0), 0u)
      << failures_[0];
  // The placed files' bytes stay counted, the dropped one's are given back.
  EXPECT_EQ(completed_.total(), 15u + 9u);
  EXPECT_EQ(reports_, (std::vector<std::string>{"replacing System/L2.exe", "replacing System/Engine.dll",
                                                "copying Maps/Giran.unr"}));
  std::vector<std::string> actions;
  updater_.emit_progress(updater_.current_status());  // the stored status takes the recent actions
  for (const auto& a : updater_.current_status().recent_actions) actions.push_back(a.operation + " " + a.file);
  EXPECT_EQ(actions, (std::vector<std::string>{"replaced System/L2.exe", "copied Maps/Giran.unr"}));
}

TEST_F(Placer, CheckpointComesOnlyWhenDue) {
  const Entry exe{"System/L2.exe", 15, sha256_of("game executable")};
  const Entry map{"Maps/Giran.unr", 9, sha256_of("giran map")};
  struct Case {
    const char* name;
    std::uint64_t bytes;
    bool due;
  } cases[] = {{"after every byte", 1, true}, {"the bytes of both files", 24, true}, {"never", 25, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<updater::PlacedRecords> calls;
    checkpoint_ = [&](const updater::PlacedRecords& placed) { calls.push_back(placed); };
    checkpoint_bytes_ = c.bytes;
    std::vector<VerifiedFile> files;
    files.push_back(verified(exe, "game executable"));
    files.push_back(verified(map, "giran map"));
    place(std::move(files));
    ASSERT_EQ(!calls.empty(), c.due);
    // The last call lists every file placed so far.
    if (c.due) {
      EXPECT_EQ(calls.back().size(), 2u);
    }
  }
}

}  // namespace

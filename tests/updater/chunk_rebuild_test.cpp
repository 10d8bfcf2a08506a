// Rebuilding a large file from its old copy against a real HTTPS server that
// counts the file bytes it sends: only what changed is fetched, the result is
// byte-identical, a kill's leftover is continued, and every fault is an error
// the caller can fall back from (the server's answers, a damaged chunk, a
// damaged or foreign index).

#include "updater/chunk_rebuild.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "net/byte_ranges.hpp"
#include "support/patterned_bytes.hpp"
#include "support/small_file_system.hpp"
#include "support/temp_folder.hpp"
#include "support/test_os.hpp"
#include "support/test_tls_server.hpp"
#include "support/trusting_client.hpp"

namespace {

using kestrova_test::Reply;
using kestrova_test::TestTlsServer;
using ::testing::HasSubstr;

constexpr std::size_t kFileBytes = 4 << 20;

std::string sha256_of(const std::string& bytes) { return *core::sha256_hex(core::as_bytes(bytes)); }

// The old copy: the new file with bytes changed in three places and 1000
// bytes inserted in a fourth.
std::string old_copy_of(std::string bytes) {
  for (std::size_t at : {100000u, 1500000u, 3000000u}) bytes[at] ^= 0x5A;
  bytes.insert(2000000, std::string(1000, 'k'));
  return bytes;
}

class ChunkRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrova_test::write_text(release_ / "blob", new_file_);
    auto builder = chunking::ChunkIndexBuilder::create();
    ASSERT_TRUE(builder);
    ASSERT_TRUE(builder->add(core::as_bytes(new_file_)));
    auto index = builder->finish();
    ASSERT_TRUE(index) << index.error();
    index_ = std::move(*index);
    auto encoded = chunking::encode_chunk_index(index_);
    ASSERT_TRUE(encoded) << encoded.error();
    index_bytes_.assign(encoded->begin(), encoded->end());
    kestrova_test::write_text(release_ / "index", index_bytes_);
    start_server(true);
    auto folder = platform::Directory::open_nofollow(install_.path());
    ASSERT_TRUE(folder) << folder.error();
    folder_.emplace(std::move(*folder));
  }

  void start_server(bool ranges) {
    server_.reset();
    auto server = TestTlsServer::start({.root = release_.path(), .ranges = ranges});
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    auto http = kestrova_test::client_trusting(*server_);
    ASSERT_TRUE(http) << http.error();
    http_.emplace(std::move(*http));
  }

  core::Result<updater::RebuildOutcome> rebuild(const updater::RebuildHooks& hooks = {},
                                                platform::Directory* folder = nullptr) {
    const updater::RebuildRequest request{&*http_, server_->url("/blob"), &index_, sha256_of(new_file_),
                                          folder ? folder : &*folder_, "archive.pak", "archive.pak.part"};
    return updater::rebuild_from_chunks(request, hooks);
  }

  std::string rebuilt() const { return kestrova_test::read_text(install_ / "archive.pak.part"); }

  const std::string new_file_ = kestrova_test::patterned_bytes(kFileBytes);
  kestrova_test::TempFolder release_;
  kestrova_test::TempFolder install_;
  chunking::ChunkIndex index_;
  std::string index_bytes_;
  std::optional<TestTlsServer> server_;
  std::optional<net::HttpClient> http_;
  std::optional<platform::Directory> folder_;
};

TEST_F(ChunkRebuild, FetchesOnlyTheChunksThatChanged) {
  kestrova_test::write_text(install_ / "archive.pak", old_copy_of(new_file_));
  std::uint64_t planned_fetch = 0, counted = 0;
  updater::RebuildHooks hooks;
  hooks.planned = [&](std::uint64_t, std::uint64_t fetch) { planned_fetch = fetch; };
  hooks.fetched = [&](std::size_t bytes) {
    counted += bytes;
    return core::Status{};
  };
  auto outcome = rebuild(hooks);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(rebuilt() == new_file_);
  // Four edits touch a few chunks each, out of about a hundred.
  EXPECT_GT(outcome->fetched_bytes, 0u);
  EXPECT_LT(outcome->fetched_bytes, kFileBytes / 8);
  EXPECT_EQ(outcome->fetched_bytes + outcome->reused_bytes, kFileBytes);
  EXPECT_EQ(server_->file_bytes_sent(), outcome->fetched_bytes);
  EXPECT_EQ(planned_fetch, outcome->fetched_bytes);
  EXPECT_EQ(counted, outcome->fetched_bytes);
  EXPECT_EQ(kestrova_test::read_text(install_ / "archive.pak"), old_copy_of(new_file_)) << "the old copy is only read";
}

// The player's progress counts what is fetched: the totals must come while
// the first fetch is still under way, not after it (at a slow line the
// first request alone takes long). In a file well over the look-ahead a
// chunk near its start is fetched long before the cut is over.
TEST_F(ChunkRebuild, ThePlanComesWhileTheFirstFetchIsUnderWay) {
  const std::string big = kestrova_test::patterned_bytes(64 << 20);
  std::string old_big = big;
  old_big[512 << 10] ^= 0x5A;
  kestrova_test::write_text(release_ / "big", big);
  kestrova_test::write_text(install_ / "big.pak", old_big);
  auto builder = chunking::ChunkIndexBuilder::create();
  ASSERT_TRUE(builder && builder->add(core::as_bytes(big)));
  auto index = builder->finish();
  ASSERT_TRUE(index) << index.error();

  std::mutex mutex;
  std::condition_variable planned_cv;
  bool planned = false;
  std::optional<bool> planned_during_fetch;
  updater::RebuildHooks hooks;
  hooks.planned = [&](std::uint64_t, std::uint64_t) {
    std::lock_guard lock(mutex);
    planned = true;
    planned_cv.notify_all();
  };
  hooks.fetched = [&](std::size_t) {
    std::unique_lock lock(mutex);
    if (!planned_during_fetch) {
      planned_during_fetch = planned_cv.wait_for(lock, std::chrono::seconds(20), [&] { return planned; });
    }
    return core::Status{};
  };
  const updater::RebuildRequest request{&*http_, server_->url("/big"), &*index, sha256_of(big), &*folder_,
                                        "big.pak", "big.pak.part"};
  auto outcome = updater::rebuild_from_chunks(request, hooks);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(kestrova_test::read_text(install_ / "big.pak.part") == big);
  EXPECT_LT(outcome->fetched_bytes, 256u << 10);
  EXPECT_EQ(planned_during_fetch, true);
}

// The old copy's own index, kept from the release it came from, stands in
// for its cut; the whole-file check catches an index that does not describe
// the copy, for the caller to cut it after all.
TEST_F(ChunkRebuild, TheOldCopysKeptIndexStandsInForItsCut) {
  const std::string old_copy = old_copy_of(new_file_);
  kestrova_test::write_text(install_ / "archive.pak", old_copy);
  auto builder = chunking::ChunkIndexBuilder::create();
  ASSERT_TRUE(builder && builder->add(core::as_bytes(old_copy)));
  auto old_index = builder->finish();
  ASSERT_TRUE(old_index) << old_index.error();
  const auto rebuild_with = [&](const chunking::ChunkIndex& kept) {
    updater::RebuildRequest request{&*http_, server_->url("/blob"), &index_, sha256_of(new_file_), &*folder_,
                                    "archive.pak", "archive.pak.part"};
    request.old_index = &kept;
    return updater::rebuild_from_chunks(request, {});
  };
  {
    auto outcome = rebuild_with(*old_index);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(rebuilt() == new_file_);
    EXPECT_LT(outcome->fetched_bytes, kFileBytes / 8);
    EXPECT_EQ(outcome->fetched_bytes + outcome->reused_bytes, kFileBytes);
  }  // closed before it is removed: Windows keeps an open file's name
  std::filesystem::remove(install_ / "archive.pak.part");

  // The copy changed where its index says otherwise.
  std::string changed = old_copy;
  changed[kFileBytes / 2] ^= 0x11;
  kestrova_test::write_text(install_ / "archive.pak", changed);
  auto refused = rebuild_with(*old_index);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), updater::kRebuiltFileMismatch);
}

TEST_F(ChunkRebuild, WithoutAnOldCopyEveryChunkIsFetched) {
  auto outcome = rebuild();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(rebuilt() == new_file_);
  EXPECT_EQ(outcome->fetched_bytes, kFileBytes);
  EXPECT_EQ(outcome->reused_bytes, 0u);
}

// What a killed round left is kept up to its last whole chunk that matches.
TEST_F(ChunkRebuild, GoesOnFromWhatAnEarlierRoundLeft) {
  struct Case {
    const char* what;
    std::string left;
    bool keeps_some;
  };
  const Case cases[] = {
      {"a prefix cut inside a chunk", new_file_.substr(0, 1000000), true},
      {"a prefix with a damaged tail", new_file_.substr(0, 900000) + std::string(50000, 'x'), true},
      {"nothing that matches", std::string(300000, 'x'), false},
      {"the whole file", new_file_, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kestrova_test::write_text(install_ / "archive.pak.part", c.left);
    const auto sent_before = server_->file_bytes_sent();
    auto outcome = rebuild();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(rebuilt() == new_file_);
    EXPECT_EQ(server_->file_bytes_sent() - sent_before, outcome->fetched_bytes);
    if (c.keeps_some) {
      EXPECT_GT(outcome->reused_bytes, 0u);
      EXPECT_LT(outcome->fetched_bytes, kFileBytes - 800000);
    } else {
      EXPECT_EQ(outcome->fetched_bytes, kFileBytes);
    }
    std::filesystem::remove(install_ / "archive.pak.part");
  }
}

TEST_F(ChunkRebuild, FaultsAreErrorsAndTheLeftoverStaysAPrefix) {
  kestrova_test::write_text(install_ / "archive.pak", old_copy_of(new_file_));
  std::string damaged = new_file_;
  damaged[1500000] ^= 1;  // inside a chunk that must be fetched
  struct Case {
    const char* what;
    bool ranges;
    std::optional<std::string> served;
    const char* error;
  };
  const Case cases[] = {
      {"a server that ignores ranges", false, std::nullopt, "the server ignored the range request"},
      {"a damaged chunk", true, damaged, "a fetched chunk does not match its digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kestrova_test::write_text(release_ / "blob", c.served.value_or(new_file_));
    start_server(c.ranges);
    auto outcome = rebuild();
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error(), HasSubstr(c.error));
    const std::string left = rebuilt();
    EXPECT_TRUE(new_file_.starts_with(left)) << "what is left is a prefix of the new file";
    std::filesystem::remove(install_ / "archive.pak.part");
  }
  // A cancel while fetching stops the rebuild with the cancel's text.
  kestrova_test::write_text(release_ / "blob", new_file_);
  start_server(true);
  updater::RebuildHooks cancel;
  cancel.fetched = [](std::size_t) { return core::fail(std::string("cancelled")); };
  auto cancelled = rebuild(cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled");
}

// The copy from the old copy stops as soon as the job is cancelled, while
// the cut and the fetch still run beside it.
TEST_F(ChunkRebuild, ACancelStopsTheCopyFromTheOldCopy) {
  kestrova_test::write_text(install_ / "archive.pak", new_file_);
  int asked = 0;
  updater::RebuildHooks cancel;
  cancel.keep_going = [&]() -> core::Status {
    if (++asked > 2) return core::fail(std::string("cancelled"));
    return {};
  };
  auto cancelled = rebuild(cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled");
  const std::string left = rebuilt();
  EXPECT_LT(left.size(), new_file_.size());
  EXPECT_TRUE(new_file_.starts_with(left)) << "what is left is a prefix of the new file";
}

// A disk that fills up while the new file is written ends the rebuild with
// the system's error; the old copy stays as it was.
TEST_F(ChunkRebuild, AFullDiskEndsTheRebuildAndKeepsTheOldCopy) {
  const std::filesystem::path small = install_ / "small";
  std::filesystem::create_directory(small);
  kestrova_test::SmallFileSystem mounted(small, kFileBytes + kFileBytes / 2);
  if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a small file system: " << mounted.error();
  const std::string old_copy = old_copy_of(new_file_);
  kestrova_test::write_text(small / "archive.pak", old_copy);
  auto folder = platform::Directory::open_nofollow(small);
  ASSERT_TRUE(folder) << folder.error();
  auto outcome = rebuild({}, &*folder);
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), ::testing::Not(HasSubstr("chunk rebuild")));
  EXPECT_TRUE(kestrova_test::read_text(small / "archive.pak") == old_copy);
  const std::string left = kestrova_test::read_text(small / "archive.pak.part");
  EXPECT_TRUE(new_file_.starts_with(left)) << "what is left is a prefix of the new file";
}

TEST_F(ChunkRebuild, TheIndexMustMatchItsDigestAndItsFile) {
  const std::string digest = sha256_of(index_bytes_);
  auto index = updater::fetch_chunk_index(*http_, server_->url("/index"), digest, kFileBytes);
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(*index, index_);

  struct Case {
    const char* what;
    std::string digest;
    std::uint64_t file_size;
    const char* error;
  };
  const Case cases[] = {
      {"another digest", sha256_of("x"), kFileBytes, "does not match its digest"},
      {"another file's size", digest, kFileBytes + 1, "made for a file of another size"},
      {"more bytes than an index of the file can have", digest, 10, "longer than an index of this file can be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = updater::fetch_chunk_index(*http_, server_->url("/index"), c.digest, c.file_size);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr(c.error));
  }
}

}  // namespace

// Patches by chunks, end to end: a release published by the real tool with
// chunk indexes, installed, then changed and published again; the launcher's
// update fetches only the changed parts of the large file from a real TLS
// server that counts what it sends, falls back to the whole file when the
// server ignores ranges or the index is damaged, repairs a damaged copy by
// one chunk, and always ends with the release's bytes.

#include "release_fixture.hpp"
#include "support/patterned_bytes.hpp"
#include "support/test_tls_server.hpp"
#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "updater/file_cache.hpp"
#include "updater/release_fetch.hpp"
#include "updater/update_job.hpp"
#include "updater/updater_state.hpp"

namespace release_test {
namespace {

constexpr std::size_t kArchiveBytes = 24 << 20;

// The next release's archive: bytes changed in a few places, 1000 bytes
// inserted in one.
std::string next_archive(std::string bytes) {
  for (std::size_t at : {1000000u, 7000000u, 15000000u, 23000000u}) bytes[at] ^= 0x33;
  bytes.insert(12000000, std::string(1000, 'p'));
  return bytes;
}

class ChunkPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = make_tool_keys(tmp_ / "keys");
    make_small_client(client());
    write_text(client() / "Maps/archive.pak", kestrova_test::patterned_bytes(kArchiveBytes));
    publish("1");
    start_server(true);
    fs::create_directories(install());
    auto first = update();
    ASSERT_TRUE(first) << first.error();
  }

  void publish(const std::string& version) {
    ChildResult result = run_tool({"publish-client", "--key", core::utf8_from_path(keys_.secret_file), "--version",
                                   version, "--source", core::utf8_from_path(client()), "--out",
                                   core::utf8_from_path(root())});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  void start_server(bool ranges) {
    server_.reset();
    auto server = kestrova_test::TestTlsServer::start({.root = root(), .ranges = ranges});
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
  }

  core::Result<updater::UpdateProgress> update(const fs::path& state_dir = {}) {
    core::Config config;
    config.release_state_dir = state_dir;
    config.release_origin = server_->origin();
    config.release_public_key = keys_.public_hex;
    config.extra_ca_file = core::utf8_from_path(server_->ca_file());
    config.network_retry_waits = {};
    updater::Updater state;
    return updater::run_update(state, config, updater::UpdateRequest{install(), 4, 0, false});
  }

  // The blob of the archive's chunk index in the release folder.
  fs::path index_blob() {
    auto manifest = updater::verify_client_manifest(read_text(root() / "updater/h5/manifest.json"), keys_.public_hex);
    EXPECT_TRUE(manifest) << manifest.error();
    for (const auto& entry : manifest->files) {
      if (entry.path == "Maps/archive.pak" && entry.chunk_index) return root() / "updater/blobs" / *entry.chunk_index;
    }
    ADD_FAILURE() << "the archive has no chunk index";
    return {};
  }

  bool installed_is_published() const {
    return read_text(install() / "Maps/archive.pak") == read_text(client() / "Maps/archive.pak");
  }

  fs::path client() const { return tmp_ / "client"; }
  fs::path root() const { return tmp_ / "root"; }
  fs::path install() const { return tmp_ / "install"; }

  TempFolder tmp_;
  ToolKeys keys_;
  std::optional<kestrova_test::TestTlsServer> server_;
};

TEST_F(ChunkPatch, AChangedArchiveFetchesItsChangedChunksOrFallsBackToTheWholeFile) {
  struct Case {
    const char* what;
    bool ranges;
    bool damage_index;
    bool by_chunks;
  };
  const Case cases[] = {
      {"ranges served", true, false, true},
      {"a server that ignores ranges", false, false, false},
      {"a damaged index", true, true, false},
  };
  std::string archive = read_text(client() / "Maps/archive.pak");
  int version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    archive = next_archive(archive);
    write_text(client() / "Maps/archive.pak", archive);
    publish(std::to_string(++version));
    if (c.damage_index) write_text(index_blob(), "not an index");
    start_server(c.ranges);

    auto done = update();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->stage, "ready");
    EXPECT_EQ(done->completed_files, 1u);
    EXPECT_TRUE(installed_is_published());
    const std::uint64_t sent = server_->file_bytes_sent();
    if (c.by_chunks) {
      // Five edits touch a few chunks of about 38 KiB each; the index is a
      // thousandth of the file.
      EXPECT_LT(sent, archive.size() / 20);
      EXPECT_GT(done->reused_bytes, archive.size() - archive.size() / 20);
      EXPECT_EQ(done->completed_bytes + done->reused_bytes, archive.size());
    } else {
      EXPECT_GE(sent, archive.size());
      EXPECT_EQ(done->reused_bytes, 0u);
      EXPECT_EQ(done->completed_bytes, archive.size());
    }
    // Nothing of the rebuild is left beside the archive.
    for (const auto& name : kestrova_test::list_tree(install() / "Maps")) EXPECT_EQ(name, "archive.pak");
  }
}

// A launcher killed in the middle of a rebuild leaves the new file's first
// part beside the archive; the next job's rebuild goes on after it instead of
// fetching its chunks again. A leftover that is no such part costs nothing.
TEST_F(ChunkPatch, AKilledRebuildIsContinuedByTheNextJob) {
  const std::string next = next_archive(read_text(client() / "Maps/archive.pak"));
  write_text(client() / "Maps/archive.pak", next);
  publish("2");
  struct Case {
    const char* what;
    std::string left;
    bool continued;
  };
  const Case cases[] = {
      {"bytes of nothing", std::string(3 << 20, 'z'), false},
      // The new file up to past its third change: fewer chunks to fetch.
      {"the first half of the new file", next.substr(0, 12 << 20), true},
  };
  const std::string installed = read_text(install() / "Maps/archive.pak");
  std::optional<std::uint64_t> without_leftover;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(install() / "Maps/archive.pak", installed);
    // Above any process id the system hands out: its writer is surely gone.
    write_text(install() / "Maps/archive.pak.l2download-4000000000-1", c.left);
    const std::uint64_t sent_before = server_->file_bytes_sent();
    auto done = update();
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(installed_is_published());
    for (const auto& name : kestrova_test::list_tree(install() / "Maps")) EXPECT_EQ(name, "archive.pak");
    const std::uint64_t sent = server_->file_bytes_sent() - sent_before;
    if (!c.continued) {
      without_leftover = sent;
    } else {
      // Three of the five changes lie in the part left: their chunks are
      // not fetched again, the other two are.
      ASSERT_TRUE(without_leftover);
      EXPECT_GT(sent, 0u);
      EXPECT_LT(sent * 4, *without_leftover * 3);
    }
  }
}

// An archive's index is kept in the launcher's data folder, named by the
// archive's digest, for its next patch (after a rebuild and after a whole
// download); only the current release's stay.
// Where the kept index does not describe the old copy after all (changed
// without a new size or time, so the cache still vouches for it), the
// rebuild cuts the copy instead of downloading the whole file.
TEST_F(ChunkPatch, TheNextPatchTakesTheOldCopysChunksFromItsKeptIndex) {
  const fs::path state = tmp_ / "state";
  const auto kept_files = [&] {
    std::vector<std::string> names;
    if (!fs::exists(state / "ChunkIndexes")) return names;
    for (const auto& entry : fs::recursive_directory_iterator(state / "ChunkIndexes")) {
      if (entry.is_regular_file()) names.push_back(core::utf8_from_path(entry.path().filename()));
    }
    return names;
  };
  const auto kept_name = [](const std::string& bytes) { return *core::sha256_hex(core::as_bytes(bytes)) + ".chunks"; };
  std::string archive = read_text(client() / "Maps/archive.pak");
  // A file downloaded whole keeps its index too, fetched after it.
  fs::remove(install() / "Maps/archive.pak");
  ASSERT_TRUE(update(state));
  EXPECT_TRUE(installed_is_published());
  EXPECT_EQ(kept_files(), std::vector<std::string>{kept_name(archive)});
  for (int version = 2; version <= 4; ++version) {
    SCOPED_TRACE(version);
    archive = next_archive(archive);
    write_text(client() / "Maps/archive.pak", archive);
    publish(std::to_string(version));
    if (version == 4) {
      // The old copy changes where its kept index says otherwise; its time stays.
      const fs::path installed = install() / "Maps/archive.pak";
      const auto time = fs::last_write_time(installed);
      std::string bytes = read_text(installed);
      bytes[4000000] ^= 0x44;
      write_text(installed, bytes);
      fs::last_write_time(installed, time);
    }
    const std::uint64_t sent_before = server_->file_bytes_sent();
    auto done = update(state);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(installed_is_published());
    EXPECT_LT(server_->file_bytes_sent() - sent_before, archive.size() / 10);
    EXPECT_EQ(kept_files(), std::vector<std::string>{kept_name(archive)});
  }
}

TEST_F(ChunkPatch, ADamagedCopyIsRepairedByOneChunk) {
  std::string damaged = read_text(install() / "Maps/archive.pak");
  damaged[5000000] ^= 1;
  write_text(install() / "Maps/archive.pak", damaged);
  const std::uint64_t sent_before = server_->file_bytes_sent();
  auto done = update();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(installed_is_published());
  // The index and the one chunk that holds the flipped byte.
  EXPECT_LE(server_->file_bytes_sent() - sent_before, std::uint64_t{64 << 10} + kArchiveBytes / 1000);
  EXPECT_GT(done->reused_bytes, kArchiveBytes - (64 << 10));
  EXPECT_EQ(done->completed_files, 1u);
}

}  // namespace
}  // namespace release_test

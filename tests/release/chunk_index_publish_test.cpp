// Chunk indexes of a published client: which files get one, what it holds,
// and that today's update path installs such a release byte for byte.

#include <algorithm>
#include <map>
#include <set>

#include "chunking/chunk_index.hpp"
#include "core/config.hpp"
#include "core/sha256.hpp"
#include "release_fixture.hpp"
#include "support/patterned_bytes.hpp"
#include "support/test_tls_server.hpp"
#include "updater/file_cache.hpp"
#include "updater/release_fetch.hpp"
#include "updater/update_job.hpp"
#include "updater/updater_state.hpp"

namespace release_test {
namespace {

constexpr std::size_t kIndexFrom = std::size_t{16} << 20;  // the tool's threshold

class ChunkIndexPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = make_tool_keys(tmp_ / "keys");
    make_small_client(client());
    // Around the threshold, and one file of several read buffers past it.
    const std::string bytes = kestrova_test::patterned_bytes(kIndexFrom + (5 << 20) + 17);
    write_text(client() / "Maps/below.unr", bytes.substr(3, kIndexFrom - 1));
    write_text(client() / "Maps/at.unr", bytes.substr(1, kIndexFrom));
    write_text(client() / "Maps/large.unr", bytes);
  }

  ChildResult publish(const std::string& version, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish-client", "--key",    core::utf8_from_path(keys_.secret_file),
                                     "--version",      version,    "--source",
                                     core::utf8_from_path(client()), "--out", core::utf8_from_path(root())};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args);
  }
  updater::Manifest published_manifest() {
    auto manifest = updater::verify_client_manifest(read_text(root() / "updater/h5/manifest.json"), keys_.public_hex);
    EXPECT_TRUE(manifest) << manifest.error();
    return manifest ? *manifest : updater::Manifest{};
  }
  std::set<std::string> blob_names() {
    std::set<std::string> names;
    for (const auto& name : kestrova_test::list_tree(root() / "updater/blobs")) names.insert(name);
    return names;
  }

  fs::path client() const { return tmp_ / "client"; }
  fs::path root() const { return tmp_ / "root"; }

  TempFolder tmp_;
  ToolKeys keys_;
};

// Files of 16 MiB or more name an index blob; the index, named by its digest,
// covers the file with chunks whose digests are those of the file's bytes.
// The indexes do not depend on the run, and a missing one is written again.
TEST_F(ChunkIndexPublish, LargeFilesNameAnIndexOfTheirChunks) {
  ChildResult result = publish("1");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("2 chunk indexes"), std::string::npos) << result.out;

  std::set<std::string> expected_blobs;
  std::map<std::string, std::string> indexes;  // path -> index digest
  for (const updater::Entry& entry : published_manifest().files) {
    SCOPED_TRACE(entry.path);
    expected_blobs.insert(entry.sha256);
    EXPECT_EQ(entry.chunk_index.has_value(), entry.size >= kIndexFrom);
    if (!entry.chunk_index) continue;
    indexes[entry.path] = *entry.chunk_index;
    expected_blobs.insert(*entry.chunk_index);
    const std::string index_bytes = read_text(root() / "updater/blobs" / *entry.chunk_index);
    auto digest = core::sha256_hex(core::as_bytes(index_bytes));
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, *entry.chunk_index);
    auto index = chunking::decode_chunk_index(core::as_bytes(index_bytes));
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->file_size, entry.size);
    const std::string file = read_text(client() / entry.path);
    for (const chunking::Chunk& chunk : index->chunks) {
      auto chunk_digest = core::sha256_hex(core::as_bytes(file).subspan(chunk.offset, chunk.length));
      ASSERT_TRUE(chunk_digest);
      EXPECT_EQ(core::hex_encode(chunk.sha256), *chunk_digest);
    }
    // The index is about a thousandth of the file.
    EXPECT_LE(index_bytes.size() * 1000, entry.size);
  }
  EXPECT_EQ(blob_names(), expected_blobs);
  EXPECT_EQ(indexes.size(), 2u);

  // Publishing again (every file's blob there, one index removed) names the
  // same indexes and writes the missing one again.
  const fs::path removed = root() / "updater/blobs" / indexes["Maps/large.unr"];
  const std::string removed_bytes = read_text(removed);
  fs::remove(removed);
  ASSERT_EQ(publish("2").exit_code, 0);
  EXPECT_TRUE(read_text(removed) == removed_bytes);
  for (const updater::Entry& entry : published_manifest().files) {
    EXPECT_EQ(entry.chunk_index.has_value(), indexes.contains(entry.path)) << entry.path;
    if (entry.chunk_index) {
      EXPECT_EQ(indexes[entry.path], *entry.chunk_index) << entry.path;
    }
  }
  EXPECT_EQ(blob_names(), expected_blobs);

  // Without indexes the entries carry no member and no index blob is added.
  const fs::path plain_root = tmp_ / "plain";
  ChildResult plain = run_tool({"publish-client", "--key", core::utf8_from_path(keys_.secret_file), "--version", "3",
                                "--source", core::utf8_from_path(client()), "--out", core::utf8_from_path(plain_root),
                                "--no-chunk-index"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("0 chunk indexes"), std::string::npos) << plain.out;
  const std::string envelope = read_text(plain_root / "updater/h5/manifest.json");
  auto manifest = updater::verify_client_manifest(envelope, keys_.public_hex);
  ASSERT_TRUE(manifest) << manifest.error();
  for (const updater::Entry& entry : manifest->files) EXPECT_EQ(entry.chunk_index, std::nullopt) << entry.path;
  EXPECT_EQ(kestrova_test::list_tree(plain_root / "updater/blobs").size(), manifest->files.size());
}

TEST_F(ChunkIndexPublish, TheFlagIsAFlag) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--no-chunk-index", "--no-chunk-index"}, std::vector<std::string>{"--chunk-index"}}) {
    SCOPED_TRACE(extra.back());
    ChildResult result = publish("1", extra);
    EXPECT_EQ(result.exit_code, 64) << result.err;
    EXPECT_FALSE(fs::exists(root()));
  }
}

// The launcher of today installs a release with indexes through its normal
// update path, from a real TLS server, identical to the client published.
TEST_F(ChunkIndexPublish, TheUpdatePathInstallsAnIndexedReleaseByteForByte) {
  ASSERT_EQ(publish("1").exit_code, 0);
  auto server = kestrova_test::TestTlsServer::start({.root = root()});
  ASSERT_TRUE(server) << server.error();
  core::Config config;
  config.release_origin = server->origin();
  config.release_public_key = keys_.public_hex;
  config.extra_ca_file = core::utf8_from_path(server->ca_file());
  config.network_retry_waits = {};

  const fs::path install = tmp_ / "install";
  fs::create_directories(install);
  updater::Updater state;
  auto done = updater::run_update(state, config, updater::UpdateRequest{install, 4, 0, false});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->stage, "ready");
  EXPECT_EQ(done->completed_files, 4u);

  std::vector<std::string> installed;
  for (const auto& path : kestrova_test::list_tree(install)) {
    if (fs::is_regular_file(install / path) && path != updater::kCacheFileName) installed.push_back(path);
  }
  std::vector<std::string> published;
  for (const auto& path : kestrova_test::list_tree(client())) {
    if (fs::is_regular_file(client() / path)) published.push_back(path);
  }
  std::sort(installed.begin(), installed.end());
  std::sort(published.begin(), published.end());
  ASSERT_EQ(installed, published);
  for (const std::string& path : published) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(read_text(install / path) == read_text(client() / path));
  }
  server->stop();
}

}  // namespace
}  // namespace release_test

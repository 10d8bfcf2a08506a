// The file survey: what it finds per manifest entry whichever thread looked,
// the digests it reads in manifest order, a cache it cannot load, and stops
// at every moment of its life.

#include "updater/file_survey.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/utf8_path.hpp"
#include "platform/file_digest.hpp"
#include "served_release.hpp"

namespace {

using namespace updater_test;
using updater::Cache;
using updater::Entry;
using updater::FileSurvey;
using updater::Finding;

Entry entry_for(const std::string& path, std::string_view content, bool preserve = false) {
  return Entry{path, content.size(), sha256_of(content), preserve};
}

std::string content_of(int i) { return "content of file " + std::to_string(i) + std::string(i % 97, 'x'); }

// A client of many files over a few folders with a saved cache that lists
// every other one of them, and some paths the manifest does not list.
class Survey : public ::testing::Test {
 protected:
  static constexpr int kFiles = 600;

  void SetUp() override {
    Cache cache;
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = "Data" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".dat";
      manifest_.files.push_back(entry_for(path, content_of(i)));
      if (i % 10 == 3) continue;  // missing
      install_file(dir(), path, content_of(i));
      if (i % 2 == 0) {
        const auto stamp = updater::file_stamp(dir() / path).value();
        cache[path] = {stamp.size, stamp.modified_ns, sha256_of(content_of(i))};
      }
    }
    for (int i = 0; i < 50; ++i) cache["Old/gone" + std::to_string(i) + ".dat"] = {1, 1, sha256_of("x")};
    ASSERT_THAT(updater::save_cache(dir(), cache), kestrova_test::IsOk());
    saved_ = cache;
  }

  fs::path dir() const { return tmp_ / "client"; }

  TempFolder tmp_;
  updater::Manifest manifest_;
  Cache saved_;
};

// Whatever thread looked at an entry, at(i) tells what is at its path and the
// cache's record of it; every file to read gets its own digest, in order.
TEST_F(Survey, EveryEntryIsFoundAndReadInManifestOrder) {
  const struct {
    const char* name;
    unsigned threads;
    bool force;
  } cases[] = {{"one thread", 1, false}, {"many threads", 8, false}, {"many threads, forced", 8, true},
               {"one per core, forced", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSurvey survey(c.threads);
    survey.start(dir());
    auto cache = survey.cache();
    ASSERT_TRUE(cache) << cache.error();
    EXPECT_EQ(**cache, saved_);
    survey.follow(manifest_, c.force);
    for (std::size_t i = 0; i < manifest_.files.size(); ++i) {
      const Entry& entry = manifest_.files[i];
      SCOPED_TRACE(entry.path);
      const updater::SurveyedFile& found = survey.at(i);
      ASSERT_TRUE(found.status) << found.status.error();
      EXPECT_EQ(found.local, core::utf8_from_path(dir() / core::path_from_utf8(entry.path)));
      const bool listed = saved_.contains(entry.path);
      ASSERT_EQ(found.record != nullptr, listed);
      if (listed) {
        EXPECT_EQ(*found.record, saved_.at(entry.path));
      }
      const bool present = i % 10 != 3;
      ASSERT_EQ(found.leaf.has_value(), present);
      if (!present) continue;
      EXPECT_TRUE(found.leaf->regular);
      EXPECT_EQ(found.leaf->size, entry.size);

      std::vector<std::uint64_t> progress;
      auto verdict = updater::decide_entry(entry, found.leaf, found.local, found.record, c.force, [&](const auto&) {
        return survey.digest(i, std::chrono::milliseconds(0), [&](std::uint64_t done) { progress.push_back(done); });
      });
      ASSERT_TRUE(verdict) << verdict.error();
      EXPECT_TRUE(verdict->up_to_date);
      const bool read = c.force || !listed;
      EXPECT_EQ(verdict->finding, read ? Finding::read : Finding::cached);
      if (read) {
        ASSERT_TRUE(verdict->record);
        EXPECT_EQ(verdict->record->sha256, entry.sha256);
      }
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      for (auto done : progress) EXPECT_LE(done, entry.size);
    }
  }
}

// A broken file is an empty cache, silently; every entry is still found.
TEST_F(Survey, BrokenCacheCountsAsEmpty) {
  write_text(dir() / ".kestrova-file-cache.json", "{\"files\": broken");
  FileSurvey survey(3);
  survey.start(dir());
  auto cache = survey.cache();
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_TRUE((*cache)->empty());
  survey.follow(manifest_, false);
  for (std::size_t i = 0; i < manifest_.files.size(); ++i) {
    EXPECT_EQ(survey.at(i).record, nullptr);
    EXPECT_EQ(survey.at(i).leaf.has_value(), i % 10 != 3);
  }
}

// A linked cache file is refused with the path check's text.
TEST_F(Survey, LinkedCacheIsRefused) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  fs::remove(dir() / ".kestrova-file-cache.json");
  write_text(tmp_ / "elsewhere.json", "{}");
  kestrova_test::make_file_link(tmp_ / "elsewhere.json", dir() / ".kestrova-file-cache.json");
  FileSurvey survey(3);
  survey.start(dir());
  auto cache = survey.cache();
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error(), "Linkelt telepítési útvonal nem használható.");
}

// A path the cache does not list, one below a missing folder, and a manifest
// path the rule refuses, each in its own entry.
TEST_F(Survey, EntriesTheCacheDoesNotList) {
  install_file(dir(), "New/added.dat", "added");
  updater::Manifest manifest;
  manifest.files = {entry_for("New/added.dat", "added"), entry_for("Nowhere/a.dat", "a"),
                    entry_for("System/../escape.dat", "e"), entry_for(manifest_.files[0].path, content_of(0))};
  FileSurvey survey(2);
  survey.start(dir());
  ASSERT_TRUE(survey.cache());
  survey.follow(manifest, false);
  EXPECT_TRUE(survey.at(0).status);
  EXPECT_EQ(survey.at(0).record, nullptr);
  ASSERT_TRUE(survey.at(0).leaf);
  EXPECT_EQ(survey.at(0).leaf->size, 5u);
  auto digest = survey.digest(0, std::chrono::milliseconds(100), {});
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(digest->sha256, sha256_of("added"));
  EXPECT_TRUE(survey.at(1).status);
  EXPECT_FALSE(survey.at(1).leaf);
  ASSERT_FALSE(survey.at(2).status);
  EXPECT_EQ(survey.at(2).status.error(), "Érvénytelen manifest útvonal: System/../escape.dat");
  ASSERT_NE(survey.at(3).record, nullptr);  // listed: the record comes with it
}

// A survey may end at any moment: before its cache is read, while it waits
// for a manifest, while its threads read, halfway through a check.
TEST_F(Survey, StopsWhereverItIs) {
  // Files large enough that the reads are still under way when it stops.
  updater::Manifest large;
  const std::string big(4 << 20, 'b');
  for (int i = 0; i < 12; ++i) {
    const std::string path = "Big/b" + std::to_string(i) + ".bin";
    install_file(dir(), path, big);
    large.files.push_back(Entry{path, big.size(), std::string(64, '0'), false});
  }
  for (const int moment : {0, 1, 2, 3}) {
    SCOPED_TRACE(moment);
    FileSurvey survey(4);
    survey.start(dir());
    if (moment >= 1) {
      ASSERT_TRUE(survey.cache());
    }
    if (moment >= 2) survey.follow(large, /*force=*/true);
    if (moment >= 3) {
      ASSERT_TRUE(survey.at(0).leaf);
      ASSERT_TRUE(survey.digest(0, std::chrono::milliseconds(100), {}));
    }
    survey.stop();
    // The cache stays after the threads are gone.
    if (moment >= 1) {
      EXPECT_TRUE(survey.cache());
    }
  }
}

// The survey's threads hash through buffers of their own: any buffer size
// gives the file's digest, the question after each chunk sees the bytes so
// far, and a "no" ends the read.
TEST(HashFileThroughABuffer, SameDigestAnyChunkAndAStop) {
  TempFolder tmp;
  const std::string content = content_of(7) + std::string(100000, 'q');
  write_text(tmp / "f.bin", content);
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> buffer(size);
    std::vector<std::uint64_t> seen;
    auto digest = platform::hash_file(tmp / "f.bin", buffer, [&](std::uint64_t done) {
      seen.push_back(done);
      return true;
    });
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, sha256_of(content));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), content.size());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
  std::vector<std::uint8_t> buffer(4096);
  int asked = 0;
  auto stopped = platform::hash_file(tmp / "f.bin", buffer, [&](std::uint64_t) { return ++asked < 3; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), platform::kHashStopped);
  EXPECT_EQ(asked, 3);
  auto missing = platform::hash_file(tmp / "none.bin", buffer, nullptr);
  EXPECT_FALSE(missing);
}

}  // namespace

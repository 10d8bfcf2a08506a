// The file cache on disk: its exact text, what loads as empty, and the
// crash-safe save that refuses links.

#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "served_release.hpp"
#include "updater/file_cache.hpp"

namespace {

using namespace updater_test;
using updater::Cache;
using updater::CacheEntry;

// Digests in the form a record holds: 64 lower-case hex digits, the length of a SHA-256 digest.
// The trust test needs kA in lower case, because it sets it against 64 upper-case A's.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Checks the whole text first, then that save and load keep it. Path bytes compare as unsigned
// values: A (0x41) comes before S (0x53), S before b (0x62), and z (0x7a) before the first byte of
// ü (0xc3).
TEST(FileCache, TextIsCompactWithPathsInByteOrder) {
  // The pairs stand in another order than the expected text, so the sorting shows.
  // 18446744073709551615 is the largest unsigned 64-bit value and must come out digit for digit,
  // which a detour through a double would lose.
  const Cache cache = {
      {"b", {1, 2, kA}},
      {"System/\xc3\xbcnnep.dat", {3, 1700000000123456789ULL, kB}},  // "ü" sorts after every ASCII letter
      {"System/z.dat", {0, 0, kA}},
      {"A", {18446744073709551615ULL, 5, kB}},
  };
  auto text = updater::serialize_cache(cache);
  // GoogleTest evaluates the streamed part when the check fails, so error() is not called on a
  // good result. ASSERT then leaves the test before the dereference below.
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"files":{"A":{"size":18446744073709551615,"modified_ns":5,"sha256":")" + kB +
                       R"("},"System/z.dat":{"size":0,"modified_ns":0,"sha256":")" + kA +
                       R"("},"System/)" "\xc3\xbc" R"(nnep.dat":{"size":3,"modified_ns":1700000000123456789,"sha256":")" + kB +
                       R"("},"b":{"size":1,"modified_ns":2,"sha256":")" + kA + R"("}}})");

  TempFolder dir;
  ASSERT_TRUE(updater::save_cache(dir.path(), cache));
  // The file must hold the bytes of serialize_cache with nothing added, not even a final newline.
  EXPECT_EQ(read_text(dir / ".kestrova-file-cache.json"), *text);
  EXPECT_EQ(updater::load_cache(dir.path()), cache);
  EXPECT_EQ(kestrova_test::list_tree(dir.path()), std::vector<std::string>{".kestrova-file-cache.json"});
}

// The text is written as a stream; names that need escaping must come out
// exactly as the JSON writer writes them, and load back unchanged.
TEST(FileCache, NamesNeedingEscapesAreWrittenAsTheJsonWriterWritesThem) {
  const std::string names[] = {
      "quote\"d",  "back\\slash",        "tab\there",       "line\nbreak", "\x01\x1f",
      "del\x7f",   "\xe2\x82\xac euro", "emoji \xf0\x9f\x8e\xae", "slash/ok",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const Cache cache = {{name, {7, 8, kA}}};
    auto text = updater::serialize_cache(cache);
    ASSERT_TRUE(text) << text.error();
    // The comparison below is of text, so the members must be added in the order the cache writes
    // them: size, modified_ns, sha256.
    core::OrderedJson record = core::OrderedJson::object();
    record["size"] = 7;
    record["modified_ns"] = 8;
    record["sha256"] = kA;
    core::OrderedJson files = core::OrderedJson::object();
    files[name] = record;
    core::OrderedJson root = core::OrderedJson::object();
    root["files"] = files;
    EXPECT_EQ(*text, *core::dump_compact(root));
    TempFolder dir;
    ASSERT_TRUE(updater::save_cache(dir.path(), cache));
    EXPECT_EQ(updater::load_cache(dir.path()), cache);
  }
  EXPECT_EQ(*updater::serialize_cache({}), R"({"files":{}})");
  // A name that is not UTF-8 cannot be written as JSON: an error, not a broken file.
  EXPECT_FALSE(updater::serialize_cache({{"bad\xff", {1, 2, kA}}}));
}

TEST(FileCache, AnythingButTheExactShapeLoadsAsEmpty) {
  // A record without a fault. The cases that embed it are refused for what stands around it, not
  // for the record.
  const std::string good = R"({"size":1,"modified_ns":2,"sha256":")" + kA + R"("})";
  // 18446744073709551616 is one more than 64 unsigned bits hold. 01 and +1 are not JSON numbers,
  // while 1.0 and 1e3 are, but not written as integers. The names b, a, b show that a repeated
  // name must be found even when another stands between.
  const std::string broken[] = {
      "",
      "{}",
      "garbage",
      "[]",
      R"({"files":[]})",
      R"({"files":null})",
      R"({"files":{"a":[1,2,"x"]}})",
      R"({"files":{"a":{"size":"1","modified_ns":2,"sha256":"x"}}})",
      R"({"files":{"a":{"size":-1,"modified_ns":2,"sha256":"x"}}})",
      R"({"files":{"a":{"size":1,"sha256":"x"}}})",
      // One bad record spoils the file; no half cache is used.
      R"({"files":{"a":)" + good + R"(,"b":{"size":1,"modified_ns":2,"sha256":3}}})",
      // The strict reader's refusals hold for the cache too.
      R"({"files":{"a":)" + good + R"(,"a":)" + good + "}}",
      R"({"files":{"a":{"size":1,"size":1,"modified_ns":2,"sha256":"x"}}})",
      R"({"files":{},"files":{}})",
      R"({"files":{"a":{"size":18446744073709551616,"modified_ns":2,"sha256":"x"}}})",
      R"({"files":{"a":{"size":01,"modified_ns":2,"sha256":"x"}}})",
      R"({"files":{"a":{"size":1.0,"modified_ns":2,"sha256":"x"}}})",
      R"({"files":{"a":{"size":1e3,"modified_ns":2,"sha256":"x"}}})",
      R"({"files":{"a":{"size":+1,"modified_ns":2,"sha256":"x"}}})",
      R"({"files":{"a":{"size":1,"modified_ns":2,"sha256":"x"}})",
      R"({"files":{"a":{"size":1,"modified_ns":2,"sha256":"x"}}}})",
      R"({"files":{"b":)" + good + R"(,"a":)" + good + R"(,"b":)" + good + "}}",
      "\xEF\xBB\xBF"
      R"({"files":{"a":)" +
          good + "}}",
      R"({"files":{"a":)" + good + "}} x",
      std::string(R"({"files":{"a":)" + good + "}}") + std::string(1, '\0'),
  };
  TempFolder dir;
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    // Each text replaces the one before it in the same folder. load_cache has no error to report
    // here; an unusable file simply gives a cache without records.
    write_text(dir / ".kestrova-file-cache.json", text);
    EXPECT_TRUE(updater::load_cache(dir.path()).empty());
  }
  // The same record in a well-formed file does load; members of other names,
  // whatever they hold, are passed over.
  write_text(dir / ".kestrova-file-cache.json", R"({"files":{"a":)" + good + "}}");
  EXPECT_EQ(updater::load_cache(dir.path()), (Cache{{"a", {1, 2, kA}}}));
  // Unknown members stand before and after files and ahead of the known ones inside the record, so
  // skipping must work at both levels and through nested values.
  write_text(dir / ".kestrova-file-cache.json",
             R"({"note":{"x":[1,{"y":null}],"z":-3},"files":{"a":{"extra":[{"q":1}],"size":1,"modified_ns":2,)"
             R"("sha256":")" + kA + R"("}},"more":[true]})");
  EXPECT_EQ(updater::load_cache(dir.path()), (Cache{{"a", {1, 2, kA}}}));
  // Names out of byte order, and white space, read as any JSON reader would.
  write_text(dir / ".kestrova-file-cache.json", R"({"files":{"b":)" + good + R"(,"a":)" + good + "}}");
  EXPECT_EQ(updater::load_cache(dir.path()), (Cache{{"a", {1, 2, kA}}, {"b", {1, 2, kA}}}));
  write_text(dir / ".kestrova-file-cache.json", "{ \"files\" : {\"a\" :\n" + good + "} }\n");
  EXPECT_EQ(updater::load_cache(dir.path()), (Cache{{"a", {1, 2, kA}}}));
  // No file at all.
  fs::remove(dir / ".kestrova-file-cache.json");
  EXPECT_TRUE(updater::load_cache(dir.path()).empty());
}

// serialize_cache's layout is read by a quick scan, anything else by the
// strict reader. Whatever the scan takes, the strict reader takes with the
// same records; `quick` says which texts the scan must take, so that the fast
// path cannot quietly stop being used.
TEST(FileCache, TheQuickScanAgreesWithTheStrictReader) {
  const std::string good = R"({"size":1,"modified_ns":2,"sha256":")" + kA + R"("})";
  const Cache written = {{"System/L2.exe", {4, 9, kA}}, {"Játék/ü.dat", {1, 2, kB}}, {"del\x7f", {0, 0, kA}}};
  struct Case {
    std::string text;
    bool quick;
  };
  const Case cases[] = {
      {*updater::serialize_cache(written), true},
      {*updater::serialize_cache({}), true},
      {R"({"files":{"a":)" + good + R"(,"b":)" + good + "}}", true},
      {R"({"files":{"a":)" + good + "}}\n", true},
      {R"({"files":{"b":)" + good + R"(,"a":)" + good + "}}", false},  // out of the writer's order
      {R"({"files":{"a":)" + good + R"(,"a":)" + good + "}}", false},
      {R"({"files":{"a\"b":)" + good + "}}", false},
      {"{\"files\":{\"\xC3\x28\":" + good + "}}", false},
      {R"({"files":{"a":{"modified_ns":2,"size":1,"sha256":"x"}}})", false},
      {R"({"files":{"a":{"size":1,"modified_ns":2,"sha256":"x","note":1}}})", false},
      {R"({"files":{"a":{"size":1,"modified_ns":2}}})", false},
      {R"({"files":{"a":{"size":-1,"modified_ns":2,"sha256":"x"}}})", false},
      {R"({"files":{"a":{"size":01,"modified_ns":2,"sha256":"x"}}})", false},
      {R"({"files":{"a":{"size":1e3,"modified_ns":2,"sha256":"x"}}})", false},
      {R"({"files":{"a":{"size":18446744073709551616,"modified_ns":2,"sha256":"x"}}})", false},
      {R"({"files":{"a":{"size":1,"modified_ns":2,"sha256":3}}})", false},
      {R"({"files":{},"note":1})", false},
      {R"({"files":{}} x)", false},
      {R"({"files":{})", false},
      {R"({"files":{},})", false},
      {"\xEF\xBB\xBF" R"({"files":{}})", false},
      {std::string(R"({"files":{}})") + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto quick = updater::scan_plain_cache(c.text);
    auto strict = updater::read_cache_strictly(c.text);
    EXPECT_EQ(quick.has_value(), c.quick);
    if (quick) {
      ASSERT_TRUE(strict) << strict.error();
      EXPECT_EQ(*quick, *strict);
    }
    auto parsed = updater::parse_cache(c.text);
    EXPECT_EQ(parsed.has_value(), strict.has_value());
  }
  EXPECT_EQ(updater::scan_plain_cache(*updater::serialize_cache(written)), written);
}

TEST(FileCache, SaveReplacesAnOldFileAndLeavesNoTemporaryFile) {
  TempFolder dir;
  // The old content is not a cache, so saving must not depend on being able to read what it
  // replaces.
  write_text(dir / ".kestrova-file-cache.json", "garbage");
  const Cache cache = {{"System/L2.exe", {4, 9, kA}}};
  ASSERT_TRUE(updater::save_cache(dir.path(), cache));
  EXPECT_EQ(updater::load_cache(dir.path()), cache);
  EXPECT_EQ(kestrova_test::list_tree(dir.path()), std::vector<std::string>{".kestrova-file-cache.json"});
}

TEST(FileCache, SaveRefusesALinkedCachePathOrFolder) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  TempFolder tmp;
  const Cache cache = {{"System/L2.exe", {4, 9, kA}}};

  // The cache file itself is a link to a file elsewhere.
  fs::create_directories(tmp / "client");
  // The link's target exists and has a known text, so a save that wrote through the link would
  // show in the last check of this part.
  write_text(tmp / "elsewhere.json", "untouched");
  kestrova_test::make_file_link(tmp / "elsewhere.json", tmp / "client" / ".kestrova-file-cache.json");
  auto linked_file = updater::save_cache(tmp / "client", cache);
  ASSERT_FALSE(linked_file);
  EXPECT_EQ(linked_file.error(), "Linkelt telepítési útvonal nem használható.");
  EXPECT_EQ(read_text(tmp / "elsewhere.json"), "untouched");

  // The install folder is reached through a link.
  fs::create_directories(tmp / "real");
  kestrova_test::make_folder_link(tmp / "real", tmp / "via-link");
  auto linked_folder = updater::save_cache(tmp / "via-link", cache);
  ASSERT_FALSE(linked_folder);
  EXPECT_EQ(linked_folder.error(), "Linkelt telepítési útvonal nem használható.");
  // The refusal must come before anything is written: neither the cache nor a temporary file may
  // appear behind the link.
  EXPECT_TRUE(kestrova_test::list_tree(tmp / "real").empty());
}

TEST(FileCache, TrustNeedsSameSizeTimeAndDigestIgnoringCase) {
  const updater::Entry entry{"System/L2.exe", 10, std::string(64, 'A')};
  const Cache cache = {{"System/L2.exe", {10, 500, kA}}};
  // Equals the size and time in the record. The checks below change one input at a time, so each
  // refusal has a single cause.
  const updater::FileStamp same{10, 500};
  EXPECT_TRUE(updater::is_trusted(cache, entry, same, false));
  EXPECT_FALSE(updater::is_trusted(cache, entry, same, /*force=*/true));
  EXPECT_FALSE(updater::is_trusted(cache, entry, {11, 500}, false));
  EXPECT_FALSE(updater::is_trusted(cache, entry, {10, 501}, false));
  EXPECT_FALSE(updater::is_trusted(cache, {"System/L2.exe", 10, kB}, same, false));
  // The record is looked up under the exact path.
  EXPECT_FALSE(updater::is_trusted(cache, {"system/l2.exe", 10, kA}, same, false));
}

TEST(FileCache, StampFollowsLinksAndReportsMissingFiles) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  TempFolder dir;
  write_text(dir / "file", "12345");
  set_mtime_ns(dir / "file", 1700000000123456789LL);
  kestrova_test::make_file_link(dir / "file", dir / "link");
  for (const char* name : {"file", "link"}) {
    SCOPED_TRACE(name);
    auto stamp = updater::file_stamp(dir / name);
    ASSERT_TRUE(stamp) << stamp.error();
    // The link must report the target's five bytes and the target's time, not values of its own.
    EXPECT_EQ(*stamp, (updater::FileStamp{5, 1700000000123456789ULL}));
  }
  auto missing = updater::file_stamp(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());

  // One second before the zero of the time scale. modified_ns is unsigned, so such a time must
  // give an error and not wrap round to a huge number.
  set_mtime_ns(dir / "file", -1000000000LL);
  EXPECT_FALSE(updater::file_stamp(dir / "file"));
}

}  // namespace

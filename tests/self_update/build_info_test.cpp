// A launcher's build info: its JSON form and the record found among an
// executable's bytes without running it.

#include "self_update/build_info.hpp"
#include "self_update_fixture.hpp"

namespace self_update_test {
namespace {

using self_update::BuildInfo;

TEST(BuildInfo, JsonIsTheLauncherBuildInfoLineAndReadsBackStrictly) {
  const BuildInfo info{2026121301, "0.5.0"};
  EXPECT_EQ(self_update::parse_build_info(R"({"selfUpdate":1,"sequence":2026121301,"version":"0.5.0"})"), info);

  // Each text is a well-formed record with a single fault, so a refusal can only come from that
  // fault. The repeated key gives sequence 5 and then 6, so a parser that quietly kept one of them
  // would fail here.
  const std::pair<const char*, const char*> refused[] = {
      {"another format", R"({"selfUpdate":2,"sequence":5,"version":"1"})"},
      {"sequence 0", R"({"selfUpdate":1,"sequence":0,"version":"1"})"},
      {"a version with a space", R"({"selfUpdate":1,"sequence":5,"version":"1 2"})"},
      {"a sequence as text", R"({"selfUpdate":1,"sequence":"5","version":"1"})"},
      {"a missing key", R"({"selfUpdate":1,"version":"1"})"},
      {"an unknown key", R"({"selfUpdate":1,"sequence":5,"version":"1","x":1})"},
      {"a repeated key", R"({"selfUpdate":1,"sequence":5,"sequence":6,"version":"1"})"},
  };
  for (const auto& [name, json] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(self_update::parse_build_info(json));
  }
}

class ReadBuildInfo : public ::testing::Test {
 protected:
  TempFolder tmp_;
  // The marker is 20 bytes and the JSON 45, so the record takes 65 bytes. The offsets in the tests
  // below are chosen against these lengths.
  const std::string record_ = R"(kestrova-build-info:{"selfUpdate":1,"sequence":7,"version":"1.2"})";

  core::Result<BuildInfo> read(const std::string& bytes) {
    write_text(tmp_ / "launcher", bytes);
    return self_update::read_build_info(tmp_ / "launcher");
  }
  // `size` bytes of filler with `text` placed at `at`.
  static std::string placed(std::size_t size, std::size_t at, const std::string& text) {
    // The replace swaps as many bytes as it inserts, so the result keeps exactly `size` bytes as
    // long as `at` plus the text fits. A text running past the end would lengthen the string
    // instead.
    std::string bytes(size, '\0');
    bytes.replace(at, text.size(), text);
    return bytes;
  }
};

TEST_F(ReadBuildInfo, RecordIsFoundWhereverItLies) {
  constexpr std::size_t kBlock = 1 << 20;
  // The offsets put 1 MiB boundaries in awkward places for a reader working in blocks. At kBlock -
  // 30 the marker is whole and the JSON is cut after 10 bytes; at kBlock - 5 the marker itself is
  // cut after 5 bytes; at kBlock the record starts right on the boundary.
  const std::size_t at[] = {0, 100, kBlock - 30, kBlock - 5, kBlock, 3 * kBlock - 40};
  for (std::size_t offset : at) {
    SCOPED_TRACE(offset);
    // Zero bytes after the record, as a string constant has, and none at the end.
    for (std::size_t tail : {std::size_t{1}, std::size_t{0}}) {
      auto info = read(placed(offset + record_.size() + tail, offset, record_));
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(*info, (BuildInfo{7, "1.2"}));
    }
  }
}

TEST_F(ReadBuildInfo, MissingOrConflictingRecordsAreRefused) {
  const std::string other = R"(kestrova-build-info:{"selfUpdate":1,"sequence":8,"version":"1.2"})";
  // The marker alone, as the reading code itself holds it, is no record.
  const std::string needle = std::string("kestrova-build-info:") + '\0';
  struct Case {
    const char* name;
    std::string bytes;
    // Without a value the case must read back as sequence 7, version 1.2; with one, reading must
    // fail with exactly this text.
    std::optional<std::string_view> error;
  };
  // A bare marker must not end the search, since a record may follow it. Equal records count as
  // one even 3 MiB apart, while records differing only in sequence, 7 against 8, are ambiguous.
  const Case cases[] = {
      {"no record", std::string(5000, 'x'), self_update::kNoBuildInfo},
      {"the marker alone", placed(5000, 10, needle), self_update::kNoBuildInfo},
      {"the marker alone, then the record", placed(5000, 10, needle) + record_, std::nullopt},
      {"the same record twice", record_ + std::string(3 << 20, '\0') + record_, std::nullopt},
      {"two different records", record_ + std::string(100, '\0') + other, self_update::kAmbiguousBuildInfo},
      {"an unterminated record", "kestrova-build-info:{\"selfUpdate\":1", self_update::kNoBuildInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = read(c.bytes);
    if (c.error) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error(), *c.error);
    } else {
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(*info, (BuildInfo{7, "1.2"}));
    }
  }
  EXPECT_FALSE(self_update::read_build_info(tmp_ / "no such file"));
}

TEST(BuildInfoOfTheBuilds, TestBuildsCarryTheirOwnRecords) {
  // These files come from the build, not from `placed`, so this also covers the record as the
  // compiler and linker really lay it out.
  const std::pair<const char*, BuildInfo> builds[] = {
      {KESTROVA_LAUNCHER_SELFTEST_EXE, {kRunningSequence, "0.4.5"}},
      {KESTROVA_LAUNCHER_SELFTEST_NEXT_EXE, {kNewerSequence, "0.4.6"}},
  };
  for (const auto& [file, expected] : builds) {
    SCOPED_TRACE(file);
    auto info = self_update::read_build_info(file);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, expected);
  }
}

}  // namespace
}  // namespace self_update_test
